# Warnings and include roots shared by every target of our own.
function(tavorel_warnings target)
  # Designated initializers leave the other fields at their defaults on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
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
