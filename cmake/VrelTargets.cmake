# Helpers shared by every target of the project: warnings, sanitizers and the test and
# benchmark program shapes.

add_library(vrel_options INTERFACE)
target_compile_options(vrel_options INTERFACE
  -Wall -Wextra -Werror
  # g++ 12 reports false positives inside libstdc++ at high optimisation levels.
  -Wno-restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
  -Wno-error=array-bounds)
if(VREL_SANITIZE AND VREL_TSAN)
  message(FATAL_ERROR "VREL_SANITIZE and VREL_TSAN cannot be combined")
endif()
if(VREL_SANITIZE)
  set(VREL_SANITIZER_FLAGS -fsanitize=address,undefined)
elseif(VREL_TSAN)
  set(VREL_SANITIZER_FLAGS -fsanitize=thread)
endif()
if(VREL_SANITIZER_FLAGS)
  target_compile_options(vrel_options INTERFACE
    ${VREL_SANITIZER_FLAGS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vrel_options INTERFACE ${VREL_SANITIZER_FLAGS})
endif()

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
  # Sanitizer link flags must reach every program that links this library.
  if(VREL_SANITIZER_FLAGS)
    target_link_options(${name} INTERFACE ${VREL_SANITIZER_FLAGS})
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
