# Warnings and include roots shared by every target of our own.
# Warnings are errors only where we ask for it (scripts/test.sh and CI, TAVOREL_WERROR=ON): a
# newer compiler's new warning must never break a user's or a packager's build.
function(tavorel_warnings target)
  # Designated initializers leave the other fields at their defaults on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports std::string concatenations such as "[" + s + "]" as overlapping copies
  # (GCC bug 105651, a false positive fixed in GCC 13); the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(TAVOREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tavorel_module(<name> SOURCES ... [DEPS ...])
# One static library per module; headers are included as "backup_app/<module>/<file>.h".
function(tavorel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tavorel_warnings(${name})
endfunction()

# tavorel_test(<name> SOURCES ... [DEPS ...]) — one GoogleTest executable, its cases registered with ctest.
function(tavorel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support GTest::gtest_main GTest::gmock)
  tavorel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TAVOREL_CLI=$<TARGET_FILE:tavorel-cli>")
endfunction()
