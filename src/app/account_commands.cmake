# The e-mail and password account commands.
target_sources(quillora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/account_commands.cpp)
target_link_libraries(quillora_app PUBLIC quillora_auth)
