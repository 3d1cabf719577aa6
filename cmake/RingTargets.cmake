# Shared build helpers for every area of the tree.

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)
if(RING_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(RING_BENCHMARKS OFF)
  endif()
endif()

# Node's own headers give the Node-API declarations; nothing links against a Node-API library.
find_path(NODE_API_INCLUDE_DIR node_api.h PATHS /usr/include/node /usr/local/include/node REQUIRED)
add_library(node_api_headers INTERFACE)
target_include_directories(node_api_headers SYSTEM INTERFACE ${NODE_API_INCLUDE_DIR})
target_compile_definitions(node_api_headers INTERFACE NAPI_VERSION=8)

# `cmake --build <dir> --target fuzzers` builds every fuzz target and nothing else;
# `--target concurrency_tests` every test program labelled `concurrency` (for ThreadSanitizer).
add_custom_target(fuzzers)
add_custom_target(concurrency_tests)

set(RING_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# gcc (seen at -O1 under ThreadSanitizer) inlines Asio's coroutine-frame operator new, which
# takes its memory from ::operator new through a per-thread recycling cache, and then pairs it
# with the frame's own class operator delete: -Wmismatched-new-delete reports that pair, though
# the class operator delete is the one that hands the memory back to the same cache.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RING_WARNINGS -Wno-mismatched-new-delete)
endif()

# CI builds with RING_WERROR on, so that a warning in the project's own sources fails the build
# (system headers are included with -isystem and stay out of it). Off by default: a plain build
# must not fail on a warning that only a newer compiler knows.
option(RING_WERROR "treat compiler warnings in the project's own sources as errors" OFF)
set(CMAKE_COMPILE_WARNING_AS_ERROR ${RING_WERROR})

# lld (installed by scripts/install-deps.sh) links our programs several times faster than GNU ld,
# which matters for the sanitizer builds' large test programs; without it the default linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld RING_HAVE_LLD)
if(RING_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# A test program's own sources (cases, fixtures, fakes) compile without optimisation: that halves
# their compile time, and the code under test, in our libraries, keeps the build type's level.
set(RING_TEST_OPTIMIZE -O0 CACHE STRING "optimisation flags for the test programs' own sources")

# Test programs and our static libraries compile as unity batches: their sources instantiate the
# same coroutine and Asio templates over and over, and one batch instantiates them once (about
# half the compile time). A source whose file-local names clash with a neighbour's is marked
# SKIP_UNITY_BUILD_INCLUSION where its target is defined.
option(RING_UNITY_TESTS "compile each test program's and library's sources in unity batches" ON)
set(RING_UNITY_BATCH 6)
# gcc's -Wsubobject-linkage takes every class defined outside the file being compiled for one
# that a header gives to several files, and warns when it holds a type from an anonymous
# namespace. In a unity batch each source is such an included file, so a class used by its own
# source alone (a pimpl state, a coroutine frame) holding a file-local type is reported, though
# the batch is one translation unit. Unity-built targets turn that one warning off; the sources
# compiled on their own (the modules, the programs, any build with RING_UNITY_TESTS off) keep it.
set(RING_UNITY_WARNINGS)
if(RING_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(RING_UNITY_WARNINGS -Wno-subobject-linkage)
endif()

if(RING_FUZZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(RING_SANITIZE)
  add_compile_options(-fsanitize=${RING_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${RING_SANITIZE})
  # clang's function-type check cannot compile coroutine frames ("Cannot represent a difference
  # across sections"); the rest of UndefinedBehaviorSanitizer stays on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND RING_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# ring_library(<name> SOURCES ... [LIBS ...] [INCLUDE <dir>])
# A static library of our own; its include root is the directory given (default: the area root).
function(ring_library name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_SOURCE_DIR})
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  target_compile_options(${name} PRIVATE ${RING_WARNINGS} ${RING_UNITY_WARNINGS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    UNITY_BUILD ${RING_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE ${RING_UNITY_BATCH})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# ring_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [OPTIMIZED])
# A GoogleTest program; every test case becomes one CTest test. OPTIMIZED keeps the build type's
# optimisation for a program whose own sources compute heavy references (full-rescan models).
function(ring_gtest name)
  cmake_parse_arguments(ARG "OPTIMIZED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RING_WARNINGS} ${RING_UNITY_WARNINGS})
  if(NOT ARG_OPTIMIZED)
    target_compile_options(${name} PRIVATE ${RING_TEST_OPTIMIZE})
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${RING_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE ${RING_UNITY_BATCH})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # gtest_discover_tests splits a list given in PROPERTIES, so the labels are set by a script
  # that runs over the discovered test names.
  # Parameterised suites name their cases; NO_PRETTY_VALUES keeps a case's printed parameter
  # (raw bytes for most parameter types, different in every build) out of its CTest name.
  set(labels cpp ${ARG_LABELS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300)
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
       "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# ring_node_test(<name> FILES ...)
# JavaScript tests run with `node --test` against the built modules. Skipped in sanitizer builds,
# where the modules cannot be loaded into an uninstrumented node.
function(ring_node_test name)
  cmake_parse_arguments(ARG "" "" "FILES;DEPENDS" ${ARGN})
  if(RING_SANITIZE)
    return()
  endif()
  find_program(NODE_PROGRAM node REQUIRED)
  add_test(NAME js_${name} COMMAND ${NODE_PROGRAM} --test ${ARG_FILES}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(js_${name} PROPERTIES LABELS "js"
    ENVIRONMENT "RING_BUILD_DIR=${RING_OUTPUT_DIR}" TIMEOUT 300)
endfunction()

# ring_node_module(<name> SOURCES ... LIBS ...)
# A Node-API module: a shared library named <name>.node in build/Release that exports only
# napi_register_module_v1 and links no Node-API library.
function(ring_node_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RING_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} node_api_headers Threads::Threads)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${RING_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/node_module.map
    -Wl,--exclude-libs,ALL -Wl,--no-undefined -ldl)
  if(RING_SANITIZE OR RING_FUZZERS)
    # An instrumented module cannot be loaded into an uninstrumented node: not built there.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# ring_program(<name> SOURCES ... LIBS ...): a helper program in build/Release/bin.
function(ring_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RING_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${RING_OUTPUT_DIR}/bin)
endfunction()

# ring_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark program (not run by the tests).
function(ring_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT RING_BENCHMARKS OR RING_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RING_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# ring_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with clang and RING_FUZZERS.
function(ring_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT RING_FUZZERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${RING_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()
