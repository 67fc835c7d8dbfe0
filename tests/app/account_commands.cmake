# The e-mail and password account commands through the command table.
quillora_test(app_account_commands_test LABEL integration SOURCES account_commands_test.cpp
  LIBS quillora_app quillora_fake_backend)
