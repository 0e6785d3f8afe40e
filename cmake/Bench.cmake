find_package(benchmark REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/TestPrograms.cmake)
# One benchmark executable per file in bench/.
file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src IN LISTS bench_srcs)
  get_filename_component(n ${src} NAME_WE)
  add_executable(bench_${n} ${src})
  target_link_libraries(bench_${n} PRIVATE ${BRACKMOOR_ALL_MODULES} benchmark::benchmark)
  target_include_directories(bench_${n} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(bench_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_compile_definitions(bench_${n} PRIVATE BRACKMOOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(BRACKMOOR_TEST_PROGRAMS)
    add_dependencies(bench_${n} ${BRACKMOOR_TEST_PROGRAMS})
  endif()
endforeach()
# The launch benchmark answers the account API on a loopback test server.
if(TARGET bench_launch_bridge)
  target_link_libraries(bench_launch_bridge PRIVATE OpenSSL::SSL)
endif()
# The multiplayer service benchmark runs the service program beside the NAT
# facilitator stand-in, with the tests' process and stand-in helpers.
if(TARGET bench_multiplayer_service)
  target_sources(bench_multiplayer_service PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/service_process.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/nat_sidecar_standin.cpp)
  add_dependencies(bench_multiplayer_service brackmoor-compat brackmoor-demo-data)
endif()
# The lodge-detail load case's seed (bench/http_load.sh runs it).
include(${CMAKE_SOURCE_DIR}/cmake/LodgeBenchSeed.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/HuntersBench.cmake)
