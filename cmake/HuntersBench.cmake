# The driver of bench/hunters.sh: many accounts playing against a running
# service; built by the benchmark and the test trees (so it keeps building).
if(NOT TARGET brackmoor-hunters-bench)
  add_executable(brackmoor-hunters-bench ${CMAKE_SOURCE_DIR}/bench/tools/hunters_main.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/support/service_process.cpp)
  target_link_libraries(brackmoor-hunters-bench PRIVATE ${BRACKMOOR_ALL_MODULES})
  target_include_directories(brackmoor-hunters-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(brackmoor-hunters-bench PRIVATE BRACKMOOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_target_properties(brackmoor-hunters-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
# Its accounts, written before the service starts.
if(NOT TARGET brackmoor-hunters-seed)
  add_executable(brackmoor-hunters-seed ${CMAKE_SOURCE_DIR}/bench/tools/hunters_seed_main.cpp)
  target_link_libraries(brackmoor-hunters-seed PRIVATE ${BRACKMOOR_ALL_MODULES})
  target_include_directories(brackmoor-hunters-seed PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(brackmoor-hunters-seed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
