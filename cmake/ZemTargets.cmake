# Helpers that give every target of the tree the same shape.

# One precompiled header (boost, protobuf, the standard library) reused by every target.
add_library(zem_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(zem_pch PUBLIC Boost::headers protobuf::libprotobuf)
target_precompile_headers(zem_pch PUBLIC ${PROJECT_SOURCE_DIR}/cmake/pch.h)
target_compile_options(zem_pch PRIVATE ${ZEM_WARNINGS})

function(zem_use_pch target)
  target_precompile_headers(${target} REUSE_FROM zem_pch)
endfunction()

# A unity build (the sanitizer trees, CMAKE_UNITY_BUILD) compiles a target's sources a few to a
# unit. The sources of cmake/UnitySkip.cmake define file-local names that a neighbour in the same
# target defines too: each of them is compiled alone.
include(${CMAKE_CURRENT_LIST_DIR}/UnitySkip.cmake)
function(zem_unity_skips target)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST ZEM_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# In the ThreadSanitizer build every program carries the C11 thread calls of
# cmake/tsan_c11_threads.c (librdkafka's threads start through them); other builds add nothing.
if(ZEM_SANITIZE STREQUAL "thread")
  add_library(zem_tsan_c11_threads OBJECT ${PROJECT_SOURCE_DIR}/cmake/tsan_c11_threads.c)
  target_compile_options(zem_tsan_c11_threads PRIVATE ${ZEM_WARNINGS})
endif()

function(zem_add_program_glue target)
  if(TARGET zem_tsan_c11_threads)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:zem_tsan_c11_threads>)
  endif()
endfunction()

# zem_add_library(NAME [EXCLUDE regex...] [DEPS targets...])
# A static library of every source below the current folder.
function(zem_add_library name)
  cmake_parse_arguments(A "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(re ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${re}")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZEM_WARNINGS})
  zem_use_pch(${name})
  zem_unity_skips(${name})
  set_property(GLOBAL APPEND PROPERTY ZEM_LIBS ${name})
endfunction()

# zem_add_executable(NAME SOURCES files... [DEPS targets...])
function(zem_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZEM_WARNINGS})
  zem_use_pch(${name})
  zem_unity_skips(${name})
  zem_add_program_glue(${name})
endfunction()

# zem_add_test(NAME DIR folder [DEPS targets...])
# One GoogleTest binary of every source below tests/<folder>; each test is one ctest case.
include(GoogleTest)
function(zem_add_test name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${A_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/tests/${A_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                             ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} zem_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZEM_WARNINGS})
  target_compile_definitions(${name} PRIVATE ZEM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             ZEM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zem_use_pch(${name})
  zem_unity_skips(${name})
  zem_add_program_glue(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 LABELS ${name}
                                  ENVIRONMENT_MODIFICATION
                                  "LD_LIBRARY_PATH=path_list_prepend:${CMAKE_BINARY_DIR}/lib/lorx")
endfunction()

set(ZEM_FUZZ_SECONDS 10 CACHE STRING "How long each fuzz target runs under ctest")

# zem_add_fuzzer(NAME SOURCE file [DEPS targets...])
# With clang: a libFuzzer target and a short ctest run over its seed corpus
# tests/fuzz/corpus/<NAME>. With gcc: the target's objects go into the one replay driver
# (zem_add_fuzz_replay_driver, after the last target), which runs every seed once; its ctest
# case has the target's name. Either way NAME is a target that takes include folders and
# libraries, and NAME's ctest case exists once this returns.
function(zem_add_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  # Targets that load the switch library stand-in find it by name.
  set(_zem_fuzz_env ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${CMAKE_BINARY_DIR}/lib/lorx")
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(ZEM_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     sh -c "mkdir -p ${work} && exec $<TARGET_FILE:${name}> -max_total_time=${ZEM_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${work} ${corpus}")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 ${_zem_fuzz_env})
  else()
    # One program links once instead of one program per target: each target's entry point is
    # renamed to its own, and the driver picks it by name.
    add_library(${name} OBJECT ${A_SOURCE})
    target_compile_definitions(${name} PRIVATE LLVMFuzzerTestOneInput=ZemFuzzEntry_${name})
    set_property(GLOBAL APPEND PROPERTY ZEM_FUZZ_REPLAY_TARGETS ${name})
    add_test(NAME ${name} COMMAND zem_fuzz_replay ${name} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz ${_zem_fuzz_env})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZEM_WARNINGS})
endfunction()

# zem_add_fuzz_replay_driver(DEPS targets...)
# With gcc: the replay driver zem_fuzz_replay of every target zem_add_fuzzer made
# ("zem_fuzz_replay NAME CORPUS_DIR..."), linked with DEPS. Nothing with clang.
function(zem_add_fuzz_replay_driver)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  get_property(targets GLOBAL PROPERTY ZEM_FUZZ_REPLAY_TARGETS)
  if(ZEM_FUZZ OR NOT targets)
    return()
  endif()
  set(text "// Generated by zem_add_fuzz_replay_driver: the fuzz targets the replay driver runs.\n")
  string(APPEND text "#include <cstddef>\n#include <cstdint>\n#include <cstring>\n\n")
  set(rows "")
  set(objects "")
  foreach(t ${targets})
    string(APPEND text "extern \"C\" int ZemFuzzEntry_${t}(const uint8_t*, size_t);\n")
    string(APPEND rows "    {\"${t}\", &ZemFuzzEntry_${t}},\n")
    list(APPEND objects $<TARGET_OBJECTS:${t}>)
  endforeach()
  string(APPEND text "\nnamespace {\nstruct Target {\n    const char* name;\n"
         "    int (*entry)(const uint8_t*, size_t);\n};\nconst Target kTargets[] = {\n${rows}};\n"
         "}  // namespace\n\nint (*ZemFuzzReplayTarget(const char* name))(const uint8_t*, size_t) {\n"
         "    for (const Target& t : kTargets)\n        if (std::strcmp(t.name, name) == 0) return t.entry;\n"
         "    return nullptr;\n}\n")
  set(table ${CMAKE_BINARY_DIR}/gen/fuzz_replay_targets.cpp)
  # Rewritten only when the list changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${table} CONTENT "@text@" @ONLY)
  add_executable(zem_fuzz_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp ${table} ${objects})
  target_include_directories(zem_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(zem_fuzz_replay PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(zem_fuzz_replay PRIVATE ${ZEM_WARNINGS})
endfunction()

# zem_add_bench(NAME SOURCES files... [DEPS targets...])
function(zem_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                             ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZEM_WARNINGS})
  zem_use_pch(${name})
endfunction()
