# Google sign-in as a page command.
target_sources(quillora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/google_commands.cpp)
target_link_libraries(quillora_app PUBLIC quillora_auth)
