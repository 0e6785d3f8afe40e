# The launcher's build settings: the fallback page's pin, the packaged
# layout, and the test-only hooks of its executable. The launcher's libraries
# are declared in cmake/LauncherModules.cmake; settings every one of them
# needs go on the lowest (launcher_launch), whose public settings the others
# inherit.

# The pin of web/launcher-no-connection-fallback.v1.html, generated from the
# page at configure time (a changed page re-runs the configure step).
set(BRACKMOOR_FALLBACK_PAGE_RELATIVE_PATH "web/launcher-no-connection-fallback.v1.html")
set(brackmoor_fallback_page ${CMAKE_SOURCE_DIR}/${BRACKMOOR_FALLBACK_PAGE_RELATIVE_PATH})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${brackmoor_fallback_page})
file(SHA256 ${brackmoor_fallback_page} BRACKMOOR_FALLBACK_PAGE_SHA256)
string(TOUPPER ${BRACKMOOR_FALLBACK_PAGE_SHA256} BRACKMOOR_FALLBACK_PAGE_SHA256)
file(SIZE ${brackmoor_fallback_page} BRACKMOOR_FALLBACK_PAGE_LENGTH)
if(BRACKMOOR_FALLBACK_PAGE_LENGTH LESS 1 OR BRACKMOOR_FALLBACK_PAGE_LENGTH GREATER 16384)
  message(FATAL_ERROR "the no-connection fallback page must hold 1 to 16384 bytes")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_fallback_page_pin.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_fallback_page_pin.hpp @ONLY)
target_include_directories(bm_launcher_launch PUBLIC ${CMAKE_BINARY_DIR}/generated)
# POSIX ACLs of the installed tree (the elevation boundary), from libacl1-dev.
find_library(BRACKMOOR_ACL_LIBRARY acl REQUIRED)
target_link_libraries(bm_launcher_launch PUBLIC ${BRACKMOOR_ACL_LIBRARY})

# BRACKMOOR_PACKAGED_BUILD and BRACKMOOR_LAUNCHER_TEST_HOOKS reach only the
# sources that test them (brackmoor_variant_definitions, CMakeLists.txt).
if(BRACKMOOR_PACKAGED_BUILD)
  # The packaged layout: the resource root is _internal beside the
  # executables, and the tests run from there too.
  configure_file(${brackmoor_fallback_page}
                 ${CMAKE_BINARY_DIR}/bin/_internal/${BRACKMOOR_FALLBACK_PAGE_RELATIVE_PATH} COPYONLY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  # A small second build: only the launcher's tests, which need only the
  # launcher executable, which needs only the launcher's modules.
  set(BRACKMOOR_TEST_FOLDERS launcher launcher/launch launcher/accounts launcher/support launcher/shell)
  # Building test_launcher (the composition's suite) builds the subsystems'
  # launcher suites too, so one target still stands for all of them here.
  function(brackmoor_packaged_launcher_suites)
    if(TARGET test_launcher)
      add_dependencies(test_launcher test_launcher_launch test_launcher_accounts test_launcher_support test_launcher_shell)
    endif()
  endfunction()
  cmake_language(DEFER CALL brackmoor_packaged_launcher_suites)
  set(BRACKMOOR_TEST_APPS brackmoor-launcher serve-mirror-render-gate brackmoor-test-installer)
  # The end-to-end build runs only the installed copy's suites, against the
  # synthetic release its packaging configuration names and the service
  # programs of the ordinary test build.
  if(BRACKMOOR_PACKAGED_E2E)
    if(NOT BRACKMOOR_PACKAGING_CONFIG OR NOT BRACKMOOR_TEST_HOOKS OR NOT BRACKMOOR_E2E_SERVICE_BIN_DIR)
      message(FATAL_ERROR "the packaged end-to-end build needs a packaging configuration, the test hooks and BRACKMOOR_E2E_SERVICE_BIN_DIR")
    endif()
    get_filename_component(BRACKMOOR_E2E_RELEASE_DIR ${BRACKMOOR_PACKAGING_CONFIG} DIRECTORY)
    set(BRACKMOOR_TEST_FOLDERS e2e_startup)
    # The release publishes the test build's installer, not this build's.
    set(BRACKMOOR_TEST_APPS brackmoor-launcher serve-mirror-render-gate)
  endif()
  set_target_properties(serve-mirror-render-gate PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/_internal/tools)
endif()

# The settings page scripts the launcher serves, embedded byte for byte (a
# changed script re-runs the configure step).
function(brackmoor_embed_bytes out_var file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()
brackmoor_embed_bytes(BRACKMOOR_WEB_SETTINGS_METHODS_BYTES ${CMAKE_SOURCE_DIR}/web/launcher-settings-methods.js)
brackmoor_embed_bytes(BRACKMOOR_BORDERLESS_SETTINGS_BYTES ${CMAKE_SOURCE_DIR}/web/launcher-borderless-settings.js)
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_settings_scripts.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_settings_scripts.hpp @ONLY)
# The community page scripts, embedded the same way.
brackmoor_embed_bytes(BRACKMOOR_MULTIPLAYER_BRIDGE_BYTES ${CMAKE_SOURCE_DIR}/web/launcher-multiplayer-bridge.js)
brackmoor_embed_bytes(BRACKMOOR_FRIENDSHIP_BRIDGE_BYTES ${CMAKE_SOURCE_DIR}/web/launcher-friendship-bridge.js)
brackmoor_embed_bytes(BRACKMOOR_PLAY_HOOK_BYTES ${CMAKE_SOURCE_DIR}/web/launcher-play.js)
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_page_scripts.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_page_scripts.hpp @ONLY)

# Release inputs: the pins of the game build's install manifest, the package
# payload manifest, the router runtime manifest and its mitmdump.exe, and
# the offline rewrite's derived manifest, and the supported game executable. A release names the files in a
# packaging configuration (BRACKMOOR_PACKAGING_CONFIG: lines "<input> = <file>",
# files relative to the configuration's folder, "#" starts a comment); the
# pins are their SHA-256, generated into one header. An input left out has
# no pin, and its loader refuses everything.
include(${CMAKE_SOURCE_DIR}/cmake/CheckResourceTree.cmake)
set(BRACKMOOR_PACKAGING_CONFIG "" CACHE FILEPATH "Packaging configuration naming the release inputs")
# The rest of the release: the resource tree installed under _internal, and
# the published roots of the web UI and native repositories compiled in.
set(brackmoor_release_parts resource-tree ui-tuf-root native-tuf-root)
set(brackmoor_release_inputs install-manifest package-payload-manifest router-runtime-manifest mitmdump
    offline-rewrite-manifest game-executable remote-policy remote-addon remote-controller)
foreach(input IN LISTS brackmoor_release_inputs)
  string(TOUPPER ${input} var)
  string(REPLACE "-" "_" var ${var})
  set(BRACKMOOR_PIN_${var} "")
endforeach()
if(BRACKMOOR_PACKAGING_CONFIG)
  if(NOT EXISTS ${BRACKMOOR_PACKAGING_CONFIG})
    message(FATAL_ERROR "the packaging configuration does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRACKMOOR_PACKAGING_CONFIG})
  get_filename_component(config_dir ${BRACKMOOR_PACKAGING_CONFIG} DIRECTORY)
  file(STRINGS ${BRACKMOOR_PACKAGING_CONFIG} config_lines)
  foreach(line IN LISTS config_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z-]+)[ \t]*=[ \t]*(.+)$")
      message(FATAL_ERROR "packaging configuration line is invalid: ${line}")
    endif()
    set(input ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    if(NOT input IN_LIST brackmoor_release_inputs AND NOT input IN_LIST brackmoor_release_parts)
      message(FATAL_ERROR "packaging configuration names an unknown input: ${input}")
    endif()
    if(NOT IS_ABSOLUTE ${file})
      set(file ${config_dir}/${file})
    endif()
    if(input IN_LIST brackmoor_release_parts)
      if(DEFINED brackmoor_release_${input})
        message(FATAL_ERROR "packaging configuration names ${input} twice")
      endif()
      if(input STREQUAL "resource-tree")
        brackmoor_check_resource_tree(${file})
      elseif(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
        message(FATAL_ERROR "release input ${input} is not a file: ${file}")
      endif()
      set(brackmoor_release_${input} ${file})
      continue()
    endif()
    if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
      message(FATAL_ERROR "release input ${input} is not a file: ${file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    string(TOUPPER ${input} var)
    string(REPLACE "-" "_" var ${var})
    file(SHA256 ${file} pin)
    string(TOUPPER ${pin} BRACKMOOR_PIN_${var})
  endforeach()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_release_pins.hpp.in
               ${CMAKE_BINARY_DIR}/generated/launcher/launcher_release_pins.hpp @ONLY)

# `cmake --install`: the launcher as installed on this platform, beside
# _internal/ with the fallback page, the render gate and the release's
# resource tree (installed first, so our own files are the ones that stay).
if(BRACKMOOR_PACKAGED_BUILD)
  if(DEFINED brackmoor_release_resource-tree)
    install(DIRECTORY ${brackmoor_release_resource-tree}/ DESTINATION _internal USE_SOURCE_PERMISSIONS)
  endif()
  install(PROGRAMS $<TARGET_FILE:brackmoor-launcher> DESTINATION . RENAME BrackmoorVeltaneVessaline)
  get_filename_component(brackmoor_fallback_page_dir ${BRACKMOOR_FALLBACK_PAGE_RELATIVE_PATH} DIRECTORY)
  install(FILES ${brackmoor_fallback_page} DESTINATION _internal/${brackmoor_fallback_page_dir})
  install(TARGETS serve-mirror-render-gate LIBRARY DESTINATION _internal/tools)
endif()
