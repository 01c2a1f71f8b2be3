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

# Build time and speed. Every configuration compiles each library anew with its own flags, and most
# sources include the same large headers (the standard library, fmt, nlohmann/json), whose parsing
# and template instantiation cost more than the code itself at -O0. So every configuration compiles
# each target's sources in batches of up to 8 (unity builds): a batch parses the headers and
# instantiates their templates once, which measured cold takes about half the compile time of a
# build file by file (the figures are in the README's build paragraph, under "Two commands").
# - Library sources: a name defined at file scope (in an anonymous namespace too) must be unique
#   within its target, and one that several sources of a target share is declared once in a
#   header of the folder. A scope per file would not spare that: a source's public definitions
#   use its file-local helpers from outside such a scope, so every such use, in most library
#   sources, would need the scope's name.
# - Test programs: a test file has nothing another file uses, so it keeps its file-local names in
#   a scope of its own inside its batch, `namespace { namespace VREL_UNITY_ID {`, and short names
#   need not be kept apart (vrel_test sets the scope; VREL_UNITY_ID is empty when the file
#   compiles alone). The support library (tests/support) compiles file by file.
# - The release configurations (the module users load, `make demo`, `make bench`) lift GCC's
#   unit-growth limit for inlining (large-unit-insns): GCC caps the inlining growth of a large
#   unit, which a batch is, so batches with the default made the optimised code slower than the
#   same code built file by file (bench_dbt_manifest measures it). Lifted, batches measure fastest.
# - A source that compiles only beside its batch mates (a name of another file, a header only a
#   mate includes): the release configurations batch each target's sources in the reverse order
#   of the test configurations', so what a source takes from a mate before it is not before it in
#   the other build, and CI (`make test`, then `make demo`) fails on one of the two. Built with
#   -DVREL_UNITY_BUILD=OFF, every source compiles on its own.
# - mold, when installed, links the programs much faster than the default linker.
option(VREL_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(VREL_BATCHES_REVERSED OFF)
if(VREL_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(VREL_BATCHES_REVERSED ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(vrel_options INTERFACE --param=large-unit-insns=1000000)
    endif()
  endif()
endif()

# The order in which `target`'s sources are batched (see the build notes above).
function(vrel_batch_order target)
  if(VREL_BATCHES_REVERSED)
    get_target_property(sources ${target} SOURCES)
    list(REVERSE sources)
    set_target_properties(${target} PROPERTIES SOURCES "${sources}")
  endif()
endfunction()
find_program(VREL_MOLD mold)
if(VREL_MOLD)
  target_link_options(vrel_options INTERFACE -fuse-ld=mold)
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

# The folders under src/ whose headers `target` may include: its own and those of every target
# its dependency lists name, followed through their public lists.
function(_vrel_allowed_folders target out_var)
  set(seen "")
  set(folders "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(folder ${current} SOURCE_DIR)
    list(APPEND folders "${folder}")
    get_target_property(public ${current} INTERFACE_LINK_LIBRARIES)
    set(next ${public})
    if(current STREQUAL target)
      get_target_property(private ${current} LINK_LIBRARIES)
      list(APPEND next ${private})
    endif()
    foreach(dep IN LISTS next)
      if(dep AND NOT dep MATCHES "^\\$<")
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${folders} PARENT_SCOPE)
endfunction()

# Run once the whole tree is configured: every `#include "base/...", "runtime/..."` or
# "interface/..." of a SELF_CONTAINED target's folder must name a header of an allowed folder.
function(_vrel_check_self_contained target)
  _vrel_allowed_folders(${target} allowed)
  get_target_property(folder ${target} SOURCE_DIR)
  file(GLOB files "${folder}/*.h" "${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^#include \"(base|runtime|interface)/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
      get_filename_component(header_folder "${PROJECT_SOURCE_DIR}/src/${header}" DIRECTORY)
      if(NOT header_folder IN_LIST allowed)
        message(FATAL_ERROR "${file} includes ${header}, which no target in the dependency lists "
                            "of ${target} provides: a lower layer would depend on a higher one")
      endif()
    endforeach()
  endforeach()
endfunction()

# vrel_library(<name> [SELF_CONTAINED] [DEPS ...] [PUBLIC_DEPS ...])
# One static library from the .cpp files of the calling folder (not its subfolders,
# which are targets of their own). The include root is src/.
# SELF_CONTAINED, for the leaf targets that lower layers link: the folder's sources and headers
# may include only headers of the targets its dependency lists name (checked when the whole tree
# is configured), so a reach into a higher layer, which would close a cycle, fails the configure
# step instead of building because every program happens to link both.
function(vrel_library name)
  cmake_parse_arguments(ARG "SELF_CONTAINED" "" "DEPS;PUBLIC_DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  vrel_batch_order(${name})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE vrel_options ${ARG_DEPS})
  # Sanitizer link flags must reach every program that links this library.
  if(VREL_SANITIZER_FLAGS)
    target_link_options(${name} INTERFACE ${VREL_SANITIZER_FLAGS})
  endif()
  if(ARG_SELF_CONTAINED)
    # A deferred call reads its arguments when it runs: the name is put into the code now.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL
                              _vrel_check_self_contained [[${name}]])")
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
  # Each test source keeps its file-local names in `namespace { namespace VREL_UNITY_ID {`, a scope
  # of its own inside its batch (see the build notes above); empty when compiled on its own.
  if(CMAKE_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_UNIQUE_ID VREL_UNITY_ID)
  else()
    target_compile_definitions(${name} PRIVATE VREL_UNITY_ID=)
  endif()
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
