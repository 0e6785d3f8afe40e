# The data of bench/http_load.sh's lodge-detail case, made through the real
# service; built by the benchmark and the test trees (so it keeps building).
if(NOT TARGET brackmoor-lodge-bench-seed)
  add_executable(brackmoor-lodge-bench-seed ${CMAKE_SOURCE_DIR}/bench/tools/lodge_seed_main.cpp
                                            ${CMAKE_SOURCE_DIR}/tests/support/service_process.cpp)
  target_link_libraries(brackmoor-lodge-bench-seed PRIVATE ${BRACKMOOR_ALL_MODULES})
  target_include_directories(brackmoor-lodge-bench-seed PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(brackmoor-lodge-bench-seed PRIVATE BRACKMOOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_target_properties(brackmoor-lodge-bench-seed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
