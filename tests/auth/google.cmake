# Google sign-in. The sign-in cases bind the real callback ports, so they hold
# the lock google_callback_ports and never run two at once.
quillora_test(google_callback_test LABEL integration SOURCES google_callback_test.cpp
  LIBS quillora_auth)
find_package(OpenSSL REQUIRED)
quillora_test(google_sign_in_test LABEL integration SOURCES google_sign_in_test.cpp
  LIBS quillora_auth quillora_app quillora_fake_backend OpenSSL::Crypto
  LOCKS google_callback_ports)
