# Small helpers so that each module's CMakeLists.txt reads as a list of
# libraries and their tests.

set(VESK_ISOLATE ${PROJECT_SOURCE_DIR}/scripts/isolated)

# vesk_library(NAME SOURCES ... [DEPS ...])
# A static, position-independent library of one layer. Headers live beside
# their sources and are included relative to src/.
function(vesk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# vesk_test(NAME SOURCES ... [DEPS ...] [TIMEOUT s] [LABELS ...])
# One GoogleTest binary, registered as one CTest test that runs in a network
# namespace of its own (only lo, up) with a private tmpfs on /sdcard, so tests
# run in parallel without sharing ports or files. Label "unit" is added unless
# LABELS says otherwise; "net" tests need root and iproute2 and are not run
# under the ARM emulator unless they also carry the label "arm".
function(vesk_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # The isolated main refuses to run outside a test-made network namespace.
  target_link_libraries(${name} PRIVATE ${A_DEPS} vesk_test_main vesk_test_support GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_test(NAME ${name}
           COMMAND ${VESK_ISOLATE} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

find_package(Threads REQUIRED)

# vesk_fuzzer(NAME SOURCES ... [DEPS ...])
# A libFuzzer target fuzz_NAME (with VESK_FUZZ, clang) whose checked-in
# corpus lives in fuzz/corpus/NAME. Without VESK_FUZZ the same source is
# linked with a replay main and registered as the unit test fuzz_NAME_replay,
# which feeds every corpus file to the target once.
function(vesk_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(VESK_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/FuzzReplayMain.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${A_DEPS})
    target_include_directories(fuzz_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME fuzz_${name}_replay
             COMMAND ${VESK_ISOLATE} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:fuzz_${name}_replay> ${corpus})
    set_tests_properties(fuzz_${name}_replay PROPERTIES TIMEOUT 120 LABELS unit)
  endif()
endfunction()
