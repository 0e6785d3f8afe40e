# The signed web UI repository: its update origin and the compiled-in
# bootstrap root. Nothing at run time overrides either.

set(REPOSITORY_ORIGIN "https://updates.brackmoor-veltane.test" CACHE STRING
    "Update origin of the signed repositories: https:// and one host name, no port, no path")
if(NOT REPOSITORY_ORIGIN MATCHES "^https://[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
  message(FATAL_ERROR "REPOSITORY_ORIGIN must be https:// followed by one lower-case host name")
endif()

# The packaging configuration names the repository's published root
# metadata; a build without one has no record, and the loader refuses.
set(BRACKMOOR_UI_TUF_ROOT_FILE "" CACHE FILEPATH
    "Published root metadata of the web UI repository, compiled into a packaged launcher")
set(BRACKMOOR_UI_TUF_ROOT_PRESENT false)
set(BRACKMOOR_UI_TUF_ROOT_BASE64 "")
set(BRACKMOOR_UI_TUF_ROOT_SHA256 "")
set(BRACKMOOR_UI_TUF_ROOT_LENGTH 0)
if(BRACKMOOR_UI_TUF_ROOT_FILE)
  if(NOT EXISTS ${BRACKMOOR_UI_TUF_ROOT_FILE})
    message(FATAL_ERROR "BRACKMOOR_UI_TUF_ROOT_FILE names no file")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRACKMOOR_UI_TUF_ROOT_FILE})
  file(SIZE ${BRACKMOOR_UI_TUF_ROOT_FILE} BRACKMOOR_UI_TUF_ROOT_LENGTH)
  if(BRACKMOOR_UI_TUF_ROOT_LENGTH LESS 1 OR BRACKMOOR_UI_TUF_ROOT_LENGTH GREATER 65536)
    message(FATAL_ERROR "the web UI trust root must hold 1 to 65536 bytes")
  endif()
  file(SHA256 ${BRACKMOOR_UI_TUF_ROOT_FILE} BRACKMOOR_UI_TUF_ROOT_SHA256)
  string(TOUPPER ${BRACKMOOR_UI_TUF_ROOT_SHA256} BRACKMOOR_UI_TUF_ROOT_SHA256)
  execute_process(COMMAND base64 -w 0 ${BRACKMOOR_UI_TUF_ROOT_FILE}
                  OUTPUT_VARIABLE BRACKMOOR_UI_TUF_ROOT_BASE64 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the web UI trust root could not be encoded")
  endif()
  set(BRACKMOOR_UI_TUF_ROOT_PRESENT true)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_ui_tuf_root.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_ui_tuf_root.hpp @ONLY)

# The loopback HTTPS server of the repository tests.
if(TARGET bm_testsupport)
  get_target_property(brackmoor_testsupport_type bm_testsupport TYPE)
  if(brackmoor_testsupport_type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(bm_testsupport PUBLIC OpenSSL::SSL Boost::headers Threads::Threads)
    target_include_directories(bm_testsupport PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endif()

# The selection benchmark runs against the same signed repository and
# loopback HTTPS server as the tests.
if(TARGET bench_web_ui_selection)
  target_sources(bench_web_ui_selection PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tuf_repository_builder.cpp
                                                ${CMAKE_SOURCE_DIR}/tests/support/https_test_server.cpp)
  target_include_directories(bench_web_ui_selection PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_web_ui_selection PRIVATE OpenSSL::SSL Boost::headers)
endif()

# The signed native repository's bootstrap root, compiled in the same way
# from the file a packaging configuration names. Its keys must be separate
# from the web UI root's; the loader checks that at run time.
set(BRACKMOOR_NATIVE_TUF_ROOT_FILE "" CACHE FILEPATH
    "Published root metadata of the native update repository, compiled into a packaged launcher")
set(BRACKMOOR_NATIVE_TUF_ROOT_PRESENT false)
set(BRACKMOOR_NATIVE_TUF_ROOT_BASE64 "")
set(BRACKMOOR_NATIVE_TUF_ROOT_SHA256 "")
set(BRACKMOOR_NATIVE_TUF_ROOT_LENGTH 0)
if(BRACKMOOR_NATIVE_TUF_ROOT_FILE)
  if(NOT EXISTS ${BRACKMOOR_NATIVE_TUF_ROOT_FILE})
    message(FATAL_ERROR "BRACKMOOR_NATIVE_TUF_ROOT_FILE names no file")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRACKMOOR_NATIVE_TUF_ROOT_FILE})
  file(SIZE ${BRACKMOOR_NATIVE_TUF_ROOT_FILE} BRACKMOOR_NATIVE_TUF_ROOT_LENGTH)
  if(BRACKMOOR_NATIVE_TUF_ROOT_LENGTH LESS 1 OR BRACKMOOR_NATIVE_TUF_ROOT_LENGTH GREATER 65536)
    message(FATAL_ERROR "the native trust root must hold 1 to 65536 bytes")
  endif()
  file(SHA256 ${BRACKMOOR_NATIVE_TUF_ROOT_FILE} BRACKMOOR_NATIVE_TUF_ROOT_SHA256)
  string(TOUPPER ${BRACKMOOR_NATIVE_TUF_ROOT_SHA256} BRACKMOOR_NATIVE_TUF_ROOT_SHA256)
  execute_process(COMMAND base64 -w 0 ${BRACKMOOR_NATIVE_TUF_ROOT_FILE}
                  OUTPUT_VARIABLE BRACKMOOR_NATIVE_TUF_ROOT_BASE64 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the native trust root could not be encoded")
  endif()
  set(BRACKMOOR_NATIVE_TUF_ROOT_PRESENT true)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_native_tuf_root.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_native_tuf_root.hpp @ONLY)
