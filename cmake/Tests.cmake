find_package(GTest REQUIRED)
include(GoogleTest)

# Shared test helpers (header-only or small sources).
file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# Stand-in programs have their own main().
list(FILTER support_srcs EXCLUDE REGEX "/tests/support/programs/")
# A build that runs only some suites compiles only the support they use.
if(DEFINED BRACKMOOR_TEST_SUPPORT_SOURCES)
  list(JOIN BRACKMOOR_TEST_SUPPORT_SOURCES "|" names)
  list(FILTER support_srcs INCLUDE REGEX "/tests/support/(${names})\\.cpp$")
endif()
include(${CMAKE_SOURCE_DIR}/cmake/TestPrograms.cmake)
if(support_srcs)
  add_library(bm_testsupport STATIC ${support_srcs})
  target_link_libraries(bm_testsupport PUBLIC bm_common GTest::gtest)
  # The service helpers start the built programs.
  # (in the packaged end-to-end build, the ordinary test build's service)
  if(BRACKMOOR_PACKAGED_E2E)
    target_compile_definitions(bm_testsupport PRIVATE BRACKMOOR_BIN_DIR="${BRACKMOOR_E2E_SERVICE_BIN_DIR}")
  else()
    target_compile_definitions(bm_testsupport PRIVATE BRACKMOOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  endif()
else()
  add_library(bm_testsupport INTERFACE)
endif()
target_include_directories(bm_testsupport INTERFACE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)

# One test executable per folder under tests/ that holds sources directly:
# tests/server/state -> test_server_state, linked to bm_server_state when
# that module exists, else to every module.
file(GLOB_RECURSE all_test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
set(test_dirs "")
foreach(src IN LISTS all_test_srcs)
  get_filename_component(d ${src} DIRECTORY)
  list(APPEND test_dirs ${d})
endforeach()
list(REMOVE_DUPLICATES test_dirs)
foreach(d IN LISTS test_dirs)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${d})
  if(rel MATCHES "^support" OR rel MATCHES "^tools")
    continue()
  endif()
  # The installed-copy suites run only in the packaged end-to-end build.
  if(rel STREQUAL "e2e_startup" AND NOT BRACKMOOR_PACKAGED_E2E)
    continue()
  endif()
  # A build may run only some folders' tests (the packaged launcher build).
  if(DEFINED BRACKMOOR_TEST_FOLDERS AND NOT rel IN_LIST BRACKMOOR_TEST_FOLDERS)
    continue()
  endif()
  string(REPLACE "/" "_" mod ${rel})
  file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
  # A build that runs only some suites compiles only their sources.
  if(DEFINED BRACKMOOR_TEST_SUITES)
    list(JOIN BRACKMOOR_TEST_SUITES "|" suites)
    foreach(src IN LISTS srcs)
      file(STRINGS ${src} defines_suite REGEX "^TEST(_F|_P)?\\((${suites}),")
      if(NOT defines_suite)
        list(REMOVE_ITEM srcs ${src})
      endif()
    endforeach()
  endif()
  add_executable(test_${mod} ${srcs})
  # g++ 12 at -O3 reports copying a JSON value into a growing vector of
  # them as out of bounds or uninitialised (known false positives of its
  # variant analysis, fixed in 13); only tests build such tables of values.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(test_${mod} PRIVATE -Wno-array-bounds -Wno-maybe-uninitialized)
  endif()
  if(TARGET bm_${mod})
    target_link_libraries(test_${mod} PRIVATE bm_${mod})
  else()
    target_link_libraries(test_${mod} PRIVATE ${BRACKMOOR_ALL_MODULES})
  endif()
  # Suites that run end to end on the demo corpus.
  if(mod MATCHES "^server_(app|admin|composition|launch|store)$")
    target_link_libraries(test_${mod} PRIVATE bm_devdata)
  endif()
  target_link_libraries(test_${mod} PRIVATE bm_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${mod} PRIVATE
    BRACKMOOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    BRACKMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(mod STREQUAL "e2e_startup")
    target_compile_definitions(test_${mod} PRIVATE
      BRACKMOOR_E2E_RELEASE_DIR="${BRACKMOOR_E2E_RELEASE_DIR}"
      BRACKMOOR_E2E_SERVICE_BIN_DIR="${BRACKMOOR_E2E_SERVICE_BIN_DIR}"
      # The README's `make run` is configured into a scratch tree and its
      # targets' commands read (ReadmeLauncher).
      BRACKMOOR_CMAKE_COMMAND="${CMAKE_COMMAND}"
      BRACKMOOR_NINJA="${CMAKE_MAKE_PROGRAM}")
    target_link_libraries(test_${mod} PRIVATE OpenSSL::SSL)
  endif()
  # Tests that start the programs need them built first.
  if(DEFINED BRACKMOOR_TEST_APPS)
    add_dependencies(test_${mod} ${BRACKMOOR_TEST_APPS})
  else()
    foreach(app_src IN LISTS BRACKMOOR_APPS)
      get_filename_component(app_name ${app_src} NAME_WE)
      add_dependencies(test_${mod} ${app_name})
    endforeach()
    if(BRACKMOOR_TEST_PROGRAMS)
      add_dependencies(test_${mod} ${BRACKMOOR_TEST_PROGRAMS})
    endif()
  endif()
  if(mod STREQUAL "e2e_startup")
    # One installed launcher (and Chromium) at a time.
    gtest_discover_tests(test_${mod} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900 RESOURCE_LOCK brackmoor-installed-launcher)
  elseif(mod STREQUAL "e2e_launch" OR mod STREQUAL "launcher_launch_remote")
    # These start Brackmoor.exe and read the whole process table.
    gtest_discover_tests(test_${mod} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 RESOURCE_LOCK brackmoor-game-process)
  else()
    # A service started without --data-dir keeps its state under the build
    # tree, never in the user's own state folder.
    gtest_discover_tests(test_${mod} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600
                         ENVIRONMENT "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state/${mod}")
  endif()
endforeach()

# Test-only programs, built with the tests into bin/.
add_executable(nat-sidecar-standin ${CMAKE_SOURCE_DIR}/tests/tools/nat_sidecar_standin_main.cpp)
target_link_libraries(nat-sidecar-standin PRIVATE bm_testsupport bm_common)
set_target_properties(nat-sidecar-standin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET test_server_multiplayer AND NOT BRACKMOOR_TSAN)
  add_dependencies(test_server_multiplayer nat-sidecar-standin)
endif()

# The benchmark drivers: defined here too, so `cmake --build <test tree>
# --target brackmoor-hunters-bench` checks them, but no suite runs them, so
# the test tree does not build them by default (`make bench` does).
include(${CMAKE_SOURCE_DIR}/cmake/LodgeBenchSeed.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/HuntersBench.cmake)
if(NOT BRACKMOOR_BENCH)
  set_target_properties(brackmoor-lodge-bench-seed brackmoor-hunters-bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()

# The synthetic release of the packaged end-to-end build (signing exists only
# in tests); it publishes the test installer beside it as the next release.
if(TARGET bm_launcher AND TARGET brackmoor-test-installer)
  add_executable(brackmoor-test-release ${CMAKE_SOURCE_DIR}/tests/tools/test_release_main.cpp)
  target_link_libraries(brackmoor-test-release PRIVATE bm_launcher bm_testsupport bm_common OpenSSL::SSL ZLIB::ZLIB)
  set_target_properties(brackmoor-test-release PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_compile_definitions(brackmoor-test-release PRIVATE BRACKMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(brackmoor-test-release brackmoor-test-installer brackmoor-stub-game brackmoor-router-standin)
endif()

# The launcher's tests run a TLS test server (Boost.Asio over OpenSSL).
foreach(t test_launcher test_launcher_launch test_launcher_accounts test_launcher_support test_launcher_shell
          test_e2e test_e2e_launch test_launcher_accounts_gate_account_reads test_launcher_launch_remote)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE OpenSSL::SSL)
  endif()
endforeach()

# The page script suites run once, in the ordinary test build: not again in
# the packaged builds nor under ThreadSanitizer (they run no C++).
if(NOT BRACKMOOR_PACKAGED_BUILD AND NOT BRACKMOOR_TSAN)
# The settings page scripts (web/) in jsdom under node's test runner. Debian
# keeps jsdom in /usr/share/nodejs; without it the run fails, never skips.
find_program(BRACKMOOR_NODE node)
add_test(NAME WebSettingsScripts
         COMMAND ${BRACKMOOR_NODE} --test ${CMAKE_SOURCE_DIR}/tests/web/
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(WebSettingsScripts PROPERTIES
                     ENVIRONMENT "NODE_PATH=/usr/share/nodejs"
                     TIMEOUT 300)

# The multiplayer and friendship page scripts, the same way.
add_test(NAME WebPageScripts
         COMMAND ${BRACKMOOR_NODE} --test ${CMAKE_SOURCE_DIR}/tests/web_pages/
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(WebPageScripts PROPERTIES
                     ENVIRONMENT "NODE_PATH=/usr/share/nodejs"
                     TIMEOUT 300)
endif()
