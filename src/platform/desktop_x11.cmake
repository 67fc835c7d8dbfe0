# The X11 layers of the desktop services the dictation engine uses: the
# foreground application, pointer and monitors, the clipboard and synthetic
# key events.
pkg_check_modules(QUILLORA_DESKTOP_X11 REQUIRED IMPORTED_TARGET x11 xtst xrandr)
add_library(quillora_desktop_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11/error_trap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11/x11_foreground.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11/x11_monitors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11/x11_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11/x11_key_sender.cpp)
target_link_libraries(quillora_desktop_x11 PUBLIC quillora_platform PRIVATE PkgConfig::QUILLORA_DESKTOP_X11)
