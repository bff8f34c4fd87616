# What the Windows cross build takes from the build machine: header-only nlohmann-json (its
# headers do not depend on the target system) and GoogleTest built from Debian's sources with
# the cross compiler. zlib comes from the mingw sysroot through the usual find_package(ZLIB).

# nlohmann-json: stage only its own header folder, so that no other Linux header is reachable
# from the cross compiler, and describe it by a package config of our own.
set(_tavorel_cross "${CMAKE_BINARY_DIR}/cross-deps")
file(MAKE_DIRECTORY "${_tavorel_cross}/include" "${_tavorel_cross}/nlohmann_json")
file(CREATE_LINK /usr/include/nlohmann "${_tavorel_cross}/include/nlohmann" SYMBOLIC)
file(WRITE "${_tavorel_cross}/nlohmann_json/nlohmann_jsonConfig.cmake" "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_tavorel_cross}/include\")
endif()
")
file(WRITE "${_tavorel_cross}/nlohmann_json/nlohmann_jsonConfigVersion.cmake" "
set(PACKAGE_VERSION 3.11.2)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
set(nlohmann_json_DIR "${_tavorel_cross}/nlohmann_json" CACHE PATH "" FORCE)

# GoogleTest from /usr/src/googletest (Debian's googletest package), with the usual target names.
function(tavorel_cross_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  foreach(lib IN ITEMS gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endfunction()
