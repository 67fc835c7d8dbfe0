# Keyboard watch: XInput2 raw key events on the root window.
pkg_check_modules(QUILLORA_KEYBOARD_X REQUIRED IMPORTED_TARGET x11 xi)
add_library(quillora_platform_keyboard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/keyboard/x11_keyboard.cpp)
target_link_libraries(quillora_platform_keyboard
  PUBLIC quillora_platform
  PRIVATE PkgConfig::QUILLORA_KEYBOARD_X)
