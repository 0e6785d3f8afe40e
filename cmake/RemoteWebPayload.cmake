# The signed web UI repository: its update origin and the compiled-in
# bootstrap root. Nothing at run time overrides either.

set(REPOSITORY_ORIGIN "https://updates.brackmoor-veltane.test" CACHE STRING
    "Update origin of the signed repositories: https:// and one host name, no port, no path")
if(NOT REPOSITORY_ORIGIN MATCHES "^https://[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
  message(FATAL_ERROR "REPOSITORY_ORIGIN must be https:// followed by one lower-case host name")
endif()

# A repository's published root metadata, compiled in: sets <prefix>_PRESENT,
# _BASE64, _SHA256 (upper case) and _LENGTH from the file `file` names (none
# when empty: a build without a root, whose loader refuses).
function(brackmoor_compiled_tuf_root prefix file what)
  set(present false)
  set(b64 "")
  set(sha "")
  set(length 0)
  if(file)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "the ${what} trust root file does not exist")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(SIZE ${file} length)
    if(length LESS 1 OR length GREATER 65536)
      message(FATAL_ERROR "the ${what} trust root must hold 1 to 65536 bytes")
    endif()
    file(SHA256 ${file} sha)
    string(TOUPPER ${sha} sha)
    execute_process(COMMAND base64 -w 0 ${file} OUTPUT_VARIABLE b64 RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the ${what} trust root could not be encoded")
    endif()
    set(present true)
  endif()
  set(${prefix}_PRESENT ${present} PARENT_SCOPE)
  set(${prefix}_BASE64 "${b64}" PARENT_SCOPE)
  set(${prefix}_SHA256 "${sha}" PARENT_SCOPE)
  set(${prefix}_LENGTH ${length} PARENT_SCOPE)
endfunction()

# The root file of one repository: the packaging configuration's line, or
# the cache setting (never both, so a release cannot mix them up).
function(brackmoor_packaged_tuf_root part setting)
  set(file "${${setting}}")
  if(DEFINED brackmoor_release_${part})
    if(file)
      message(FATAL_ERROR "${part} is named by both the packaging configuration and ${setting}")
    endif()
    set(file ${brackmoor_release_${part}})
  endif()
  set(brackmoor_tuf_root_file "${file}" PARENT_SCOPE)
endfunction()

# The packaging configuration names the repository's published root
# metadata; a build without one has no record, and the loader refuses.
set(BRACKMOOR_UI_TUF_ROOT_FILE "" CACHE FILEPATH
    "Published root metadata of the web UI repository, compiled into a packaged launcher")
brackmoor_packaged_tuf_root(ui-tuf-root BRACKMOOR_UI_TUF_ROOT_FILE)
brackmoor_compiled_tuf_root(BRACKMOOR_UI_TUF_ROOT "${brackmoor_tuf_root_file}" "web UI")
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
if(TARGET bench_remote_web_payload)
  target_sources(bench_remote_web_payload PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tuf_repository_builder.cpp
                                                ${CMAKE_SOURCE_DIR}/tests/support/https_test_server.cpp)
  target_include_directories(bench_remote_web_payload PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_remote_web_payload PRIVATE OpenSSL::SSL Boost::headers)
endif()

# The signed native repository's bootstrap root, compiled in the same way.
# Its keys must be separate from the web UI root's; the loader checks that at
# run time.
set(BRACKMOOR_NATIVE_TUF_ROOT_FILE "" CACHE FILEPATH
    "Published root metadata of the native update repository, compiled into a packaged launcher")
brackmoor_packaged_tuf_root(native-tuf-root BRACKMOOR_NATIVE_TUF_ROOT_FILE)
brackmoor_compiled_tuf_root(BRACKMOOR_NATIVE_TUF_ROOT "${brackmoor_tuf_root_file}" "native")
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_native_tuf_root.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_native_tuf_root.hpp @ONLY)
