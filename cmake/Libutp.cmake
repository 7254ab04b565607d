# libutp, the uTP transport, built from the source bundled in the npm package named
# in cmake/libutp.lock. tools/fetch-libutp.sh fetches the tarball into the
# dependency cache (tools/setup.sh runs it on a fresh machine) and refuses one whose
# digest differs from the committed integrity string; nothing of it is committed.
set(_libutp_lock ${CMAKE_SOURCE_DIR}/cmake/libutp.lock)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_libutp_lock})
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/fetch-libutp.sh
  OUTPUT_VARIABLE _libutp_tarball
  RESULT_VARIABLE _libutp_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _libutp_result EQUAL 0 OR NOT EXISTS "${_libutp_tarball}")
  message(FATAL_ERROR "libutp: no checked source tarball (tools/fetch-libutp.sh failed)")
endif()

# Unpack again whenever the checked tarball differs from the one unpacked last.
file(SHA512 ${_libutp_tarball} _libutp_digest)
set(_libutp_root ${CMAKE_BINARY_DIR}/_deps/libutp)
set(_libutp_stamp ${_libutp_root}/unpacked.sha512)
set(_libutp_unpacked "")
if(EXISTS ${_libutp_stamp})
  file(READ ${_libutp_stamp} _libutp_unpacked)
endif()
if(NOT _libutp_unpacked STREQUAL _libutp_digest)
  file(REMOVE_RECURSE ${_libutp_root})
  file(ARCHIVE_EXTRACT INPUT ${_libutp_tarball} DESTINATION ${_libutp_root}
       PATTERNS "package/deps/libutp/*")
  file(WRITE ${_libutp_stamp} ${_libutp_digest})
endif()
set(LIBUTP_SOURCE_DIR ${_libutp_root}/package/deps/libutp)

# The six portable sources; libutp_inet_ntop.cpp serves Windows only.
set(_libutp_sources)
foreach(_f utp_api utp_callbacks utp_hash utp_internal utp_packedsockaddr utp_utils)
  list(APPEND _libutp_sources ${LIBUTP_SOURCE_DIR}/${_f}.cpp)
endforeach()
add_library(quenbry_libutp STATIC ${_libutp_sources})
set_target_properties(quenbry_libutp PROPERTIES
  CXX_STANDARD 17 CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(quenbry_libutp PRIVATE POSIX)
# Outside code: none of our warning flags (and none of its own warnings shown).
target_compile_options(quenbry_libutp PRIVATE -O2 -fno-exceptions -fno-rtti -w)
# SYSTEM keeps its header's warnings out of our -Werror builds.
target_include_directories(quenbry_libutp SYSTEM PUBLIC ${LIBUTP_SOURCE_DIR})
