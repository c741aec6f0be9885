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

if(QUARNEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quarnel_target(<target>): the project's warning set for one of its own targets.
function(quarnel_target target)
  target_compile_options(${target} PRIVATE ${QUARNEL_WARNINGS})
endfunction()

# quarnel_test(<target> SOURCES ... LIBRARIES ...): one GoogleTest executable
# registered with CTest, one CTest test per GoogleTest case.
function(quarnel_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  quarnel_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
