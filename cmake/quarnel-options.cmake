# Compiler settings shared by every quarnel target.
#
# The host reference of the graph compiler is bit-exact, so floating-point
# contraction and fast-math stay off for every translation unit.

set(QUARNEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Werror)
# g++ 12 at -O3 reports -Wrestrict on `"literal" + std::string&&` inside
# libstdc++ itself (GCC bug 105651); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUARNEL_WARNINGS -Wno-restrict)
endif()
add_compile_options(-ffp-contract=off -fno-fast-math)

# Fuzzing (clang only): every library is built with coverage for libFuzzer and
# both sanitizers; only the targets in fuzz/ link the fuzzer's main.
if(QUARNEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARNEL_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUARNEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quarnel_target(<target>): the project's warning set for one of its own targets.
function(quarnel_target target)
  target_compile_options(${target} PRIVATE ${QUARNEL_WARNINGS})
endfunction()

# Why some tests hold a lock: a handful of them each take hundreds of MiB (a
# child that runs a 1 GiB address space out, a package that decodes to
# hundreds of MiB, batches that fill the whole transport, an allocation-failure
# sweep; some only under the sanitizers), while every other test stays near
# 100 MiB or below (150 MiB under the sanitizers). At `ctest -j N` any N tests
# may run at once, and two or three heavy ones together with the rest would
# pass 2 GiB; holding the "quarnel-memory" lock, the heavy ones run one after
# another, whatever N is, so the suite's combined peak stays under 2 GiB.
set(QUARNEL_MEMORY_LOCK quarnel-memory)

# quarnel_heavy_tests(<test>...): CTest tests (add_test names) that take
# hundreds of MiB, run one at a time.
function(quarnel_heavy_tests)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK ${QUARNEL_MEMORY_LOCK})
endfunction()

# quarnel_test(<target> SOURCES ... LIBRARIES ... [HEAVY_TESTS Suite.Name ...]):
# one GoogleTest executable registered with CTest, one CTest test per
# GoogleTest case. The HEAVY_TESTS (GoogleTest filter patterns) take hundreds
# of MiB and are run one at a time, as quarnel_heavy_tests does.
function(quarnel_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;HEAVY_TESTS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  quarnel_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_HEAVY_TESTS)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    return()
  endif()
  list(JOIN ARG_HEAVY_TESTS ":" heavy)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${heavy}"
                       PROPERTIES RESOURCE_LOCK ${QUARNEL_MEMORY_LOCK})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${heavy}")
endfunction()
