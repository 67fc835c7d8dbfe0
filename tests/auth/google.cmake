# Google sign-in. Tests that bind the real callback ports hold the lock
# google_callback_ports, so no two of them run at once.
quillora_test(google_callback_test LABEL integration SOURCES google_callback_test.cpp
  LIBS quillora_auth)
