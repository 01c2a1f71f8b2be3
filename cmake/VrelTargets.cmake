# Helpers shared by every target of the project: warnings, sanitizers and the test and
# benchmark program shapes.

add_library(vrel_options INTERFACE)
target_compile_options(vrel_options INTERFACE
  -Wall -Wextra -Werror
  # g++ 12 reports false positives inside libstdc++ at high optimisation levels.
  -Wno-restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
  -Wno-error=array-bounds)
if(VREL_SANITIZE)
  target_compile_options(vrel_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vrel_options INTERFACE -fsanitize=address,undefined)
endif()

# Precompiled headers. Most of the build time goes into parsing the same few third-party headers
# again in every file (nlohmann-json, fmt, GoogleTest/GoogleMock, pybind11), so each kind of
# target parses them once: one owner target per kind compiles the header, every other target of
# that kind reuses its file. g++ only accepts a precompiled header made with the same code
# generation flags (-fPIC for libraries, -fPIE for programs), hence one owner per kind, linked
# to the same packages as its users so the packages' macros (FMT_SHARED, GTEST_HAS_PTHREAD)
# agree. A header the compiler refuses is read as text instead: a warning, never an error, so a
# new target with other flags still builds, only slower. VREL_PCH=OFF builds without them.
option(VREL_PCH "Precompile the heavy third-party headers" ON)
set(VREL_LIBRARY_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <filesystem> <chrono>)
set(VREL_TEST_PCH_HEADERS ${VREL_LIBRARY_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# vrel_add_pch_owner(<name> LIBRARY|PROGRAM HEADERS ... LIBS ...)
function(vrel_add_pch_owner name kind)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  if(NOT VREL_PCH)
    return()
  endif()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  if(kind STREQUAL "PROGRAM")
    file(CONFIGURE OUTPUT "${source}" CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL "${source}")
  else()
    file(CONFIGURE OUTPUT "${source}" CONTENT "\n")
    add_library(${name} STATIC EXCLUDE_FROM_ALL "${source}")
  endif()
  target_link_libraries(${name} PRIVATE vrel_options ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  vrel_pch_flags(${name})
endfunction()

# Lets ccache cache the files that use a precompiled header (with the sloppiness set by the
# launcher in CMakeLists.txt) and keeps a refused header a warning.
function(vrel_pch_flags target)
  target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  if(VREL_CCACHE)
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# vrel_reuse_pch(<target> <owner> LIBS ...)
function(vrel_reuse_pch target owner)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VREL_PCH OR NOT TARGET ${owner})
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${target} REUSE_FROM ${owner})
  vrel_pch_flags(${target})
endfunction()

function(vrel_add_all_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}")
    add_subdirectory("${dir}" "${CMAKE_CURRENT_BINARY_DIR}/${rel}")
  endforeach()
endfunction()

# vrel_library(<name> [DEPS ...] [PUBLIC_DEPS ...])
# One static library from the .cpp files of the calling folder (not its subfolders,
# which are targets of their own). The include root is src/.
function(vrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE vrel_options ${ARG_DEPS})
  vrel_reuse_pch(${name} vrel_library_pch LIBS nlohmann_json::nlohmann_json fmt::fmt)
  # Sanitizer link flags must reach every program that links this library.
  if(VREL_SANITIZE)
    target_link_options(${name} INTERFACE -fsanitize=address,undefined)
  endif()
endfunction()

# vrel_test(<name> SOURCES ... LIBS ...)
# A GoogleTest program run by ctest inside a fresh temporary working directory with a
# temporary HOME (tests/support/test_main.cpp does that before any test starts).
function(vrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vrel_options vrel_test_support ${ARG_LIBS}
    GTest::gmock GTest::gtest)
  target_compile_definitions(${name} PRIVATE
    VREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VREL_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    VREL_TOOLS_DIR="${PROJECT_SOURCE_DIR}/tests/tools")
  vrel_reuse_pch(${name} vrel_test_pch LIBS nlohmann_json::nlohmann_json fmt::fmt)
  add_test(NAME ${name} COMMAND ${name})
  # tests/support/test_main.cpp exits 77 when tests were skipped and none failed; ctest then
  # lists the program as skipped and scripts/show-skips prints why.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endfunction()

# vrel_bench(<name> SOURCES ... LIBS ...)
function(vrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vrel_options ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY VREL_BENCHMARKS ${name})
endfunction()
