# Interface targets through which layers pick up outside libraries; modules that
# need a library add it here once.
find_package(Threads REQUIRED)
add_library(quenbry_platform_deps INTERFACE)
target_link_libraries(quenbry_platform_deps INTERFACE Threads::Threads)
# The X11 display backend: Xlib with the shared-memory and shape extensions.
find_package(X11 REQUIRED)
if(NOT X11_Xext_FOUND)
  message(FATAL_ERROR "libXext (libxext-dev) is needed by the X11 display backend")
endif()
target_link_libraries(quenbry_platform_deps INTERFACE X11::X11 X11::Xext)
add_library(quenbry_net_deps INTERFACE)
include(${CMAKE_SOURCE_DIR}/cmake/Libutp.cmake)
target_link_libraries(quenbry_net_deps INTERFACE quenbry_libutp)
add_library(quenbry_client_deps INTERFACE)
# The skin archive reader (unzipper, at the top of the tree) reads with Debian's
# minizip; the tools that pack skin archives write with it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
find_package(ZLIB REQUIRED)
