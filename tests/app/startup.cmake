# Start-up, install record, application commands and their argument helpers.
quillora_test(app_startup_test LABEL unit
  SOURCES command_args_test.cpp install_record_test.cpp app_commands_test.cpp show_rule_test.cpp
  LIBS quillora_app)

# The setup hook runs once per process, so its test is a program of its own.
quillora_test(app_setup_test LABEL integration SOURCES setup_sequence_test.cpp LIBS quillora_app)
