# The desktop shell: GTK 3 windows with WebKitGTK 4.1 webviews, and the tray
# through Ayatana AppIndicator.
pkg_check_modules(QUILLORA_SHELL_DEPS REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xext)
add_library(quillora_platform_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/shell/gtk_shell.cpp)
target_include_directories(quillora_platform_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quillora_platform_shell
  PUBLIC quillora_platform quillora_common
  PRIVATE PkgConfig::QUILLORA_SHELL_DEPS)
