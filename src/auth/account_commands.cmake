# The e-mail and password account commands, with their input checks (Unicode
# white space and lower-casing come from the dictionary's ICU helpers).
find_package(ICU REQUIRED COMPONENTS uc)
target_sources(quillora_auth PRIVATE ${CMAKE_CURRENT_LIST_DIR}/account_commands.cpp)
target_link_libraries(quillora_auth PRIVATE quillora_settings ICU::uc)
