# Stand-in programs the launch tests and benchmarks start as real children
# (a stub game and a local process router): one executable per file in
# tests/support/programs/, placed beside the project's programs.
file(GLOB brackmoor_test_program_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/programs/*.cpp)
set(BRACKMOOR_TEST_PROGRAMS "")
foreach(src IN LISTS brackmoor_test_program_srcs)
  get_filename_component(n ${src} NAME_WE)
  if(NOT TARGET ${n})
    add_executable(${n} ${src})
    target_link_libraries(${n} PRIVATE bm_platform bm_common)
    target_include_directories(${n} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
  list(APPEND BRACKMOOR_TEST_PROGRAMS ${n})
endforeach()
