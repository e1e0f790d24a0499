# hotami_test(<name> SOURCES <files...> DEPS <targets...>)
# A GoogleTest program registered with CTest; each test case runs as its own CTest test
# so `ctest -j` spreads them over the cores. Every test program is also a dependency of
# `hotami_tests`, so a build of just the tests (and what they run) is one target.
if(HOTAMI_TESTS)
  add_custom_target(hotami_tests)
endif()
function(hotami_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} hotami_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The test programs know the source and application directories from test_env.cpp.
  # The label tells these cases from browser tests, which the checking builds leave out.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS gtest)
  add_dependencies(hotami_tests ${name})
endfunction()

# hotami_fuzz(<name> SOURCES <files...> DEPS <targets...>)
# A libFuzzer program, built only with -DHOTAMI_FUZZ=ON (clang); `hotami_fuzzers` builds all.
if(HOTAMI_FUZZ)
  add_custom_target(hotami_fuzzers)
endif()
function(hotami_fuzz name)
  if(NOT HOTAMI_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(hotami_fuzzers ${name})
endfunction()

if(HOTAMI_TESTS)
  include(GoogleTest)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/sanitize.cmake)
