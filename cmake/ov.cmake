# The time limit of every test case, in seconds: the one place it is set. ctest applies it to each
# case (a TIMEOUT property, which a `ctest --timeout` does not override) however ctest is run.
# Generous, for a loaded machine of 2 cores running the sanitizer build.
set(OV_TEST_TIMEOUT 300 CACHE STRING "Time limit of each test case, in seconds")

# ov_test(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with CTest, each of its
# cases a test of its own.
function(ov_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ov_test_keeps_tls GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${OV_TEST_TIMEOUT})
endfunction()

# ov_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark executable (not a test).
function(ov_benchmark name)
  if(NOT OV_BENCHMARKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
