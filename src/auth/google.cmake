# Google sign-in: the PKCE flow, the browser opener and the loopback callback
# server.
find_package(ICU REQUIRED COMPONENTS uc)
find_package(OpenSSL REQUIRED)
target_sources(quillora_auth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/callback_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callback_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/google_sign_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/google_browser.cpp)
target_link_libraries(quillora_auth PRIVATE ICU::uc OpenSSL::Crypto)
