# tw_library(NAME SRCS a.cpp b.cpp DEPS tw_base ...)
# Makes the static library tw_NAME with the repository root as its include root.
function(tw_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tw_${name} STATIC ${A_SRCS})
  target_include_directories(tw_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tw_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# tw_test(NAME SRCS x_test.cpp DEPS tw_NAME ...)
# One GoogleTest executable per package, each case registered with CTest.
function(tw_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name}_test ${A_SRCS})
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name}_test PRIVATE TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             TW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${name};${A_LABELS}")
endfunction()
