# Every package lists its sources by name in its own CMakeLists.txt (no
# globbing). A listed source that does not exist stops the configure step, so
# that a renamed or deleted file (a test above all) can never drop silently
# out of the build.
function(tw_existing out)
  foreach(src ${ARGN})
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: listed source ${src} does not exist")
    endif()
  endforeach()
  set(${out} ${ARGN} PARENT_SCOPE)
endfunction()

# libcups, found once for the whole tree: the tests and benchmarks use it as
# an independent reader and writer of IPP and raster bytes (Debian's
# libcups2-dev ships no pkg-config file, so the library and header are looked
# up by name). Link TW::cups.
find_library(TW_CUPS_LIBRARY cups REQUIRED)
find_path(TW_CUPS_INCLUDE_DIR cups/ipp.h REQUIRED)
add_library(TW::cups UNKNOWN IMPORTED)
set_target_properties(TW::cups PROPERTIES IMPORTED_LOCATION ${TW_CUPS_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${TW_CUPS_INCLUDE_DIR})

# libqrencode, found once for the whole tree (Debian's libqrencode-dev): the
# enrollment links' QR codes. Link TW::qrencode.
find_library(TW_QRENCODE_LIBRARY qrencode REQUIRED)
find_path(TW_QRENCODE_INCLUDE_DIR qrencode.h REQUIRED)
add_library(TW::qrencode UNKNOWN IMPORTED)
set_target_properties(TW::qrencode PROPERTIES IMPORTED_LOCATION ${TW_QRENCODE_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${TW_QRENCODE_INCLUDE_DIR})

# tw_library(NAME SRCS a.cpp b.cpp DEPS tw_base ... PRIVATE_DEPS ...)
# Makes the static library tw_NAME with the repository root as its include root.
function(tw_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  tw_existing(srcs ${A_SRCS})
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/tw_${name}_empty.cpp)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  add_library(tw_${name} STATIC ${srcs})
  target_include_directories(tw_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tw_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# tw_test(NAME SRCS x_test.cpp DEPS tw_NAME ... [TIMEOUT s] [NO_MAIN]
#         [PROPERTIES name value ...])
# One GoogleTest executable per package, each case registered with CTest.
# NO_MAIN: the sources bring their own main(). PROPERTIES: more CTest
# properties of each case (a fixture it needs).
function(tw_test name)
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SRCS;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  tw_existing(srcs ${A_SRCS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  if(A_NO_MAIN)
    set(gtest_libs GTest::gmock GTest::gtest)
  else()
    set(gtest_libs GTest::gmock GTest::gtest_main)
  endif()
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} ${gtest_libs} Threads::Threads)
  target_compile_definitions(${name}_test PRIVATE TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             TW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${name};${A_LABELS}"
                                  ${A_PROPERTIES})
endfunction()
