# Compiler launcher, warnings, sanitizers.
find_program(ZEM_CCACHE ccache)
if(ZEM_CCACHE)
  # CI clones into a new folder on every run: hash paths relative to the checkout.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${ZEM_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

set(ZEM_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(ZEM_WERROR)
  list(APPEND ZEM_WARNINGS -Werror)
  # gcc 12 at -O2/-O3 reports std::string code inlined from libstdc++ as overflows or as
  # uninitialised reads (known false positives of that release); with it these stay warnings,
  # so Release builds still build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND ZEM_WARNINGS -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=restrict
         -Wno-error=maybe-uninitialized)
  endif()
endif()

set(ZEM_IS_CLANG OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZEM_IS_CLANG ON)
  # Lets ccache reuse precompiled headers.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# LLVM's linker (scripts/setup installs it) links a test binary about four times faster than the
# default one, with the same compressed debug information that debuggers and symbolizers read;
# without it the default linker links.
option(ZEM_LLD "Link with ld.lld when it is installed" ON)
find_program(ZEM_LLD_PROGRAM ld.lld)
if(ZEM_LLD AND ZEM_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-Og -g)
  # The debug information is most of a test binary (over 100 MB each uncompressed); compressed
  # at link time it takes a third of that on disk, and debuggers and symbolizers read it as is.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(ZEM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZEM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZEM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEM_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz targets need clang's libFuzzer; they are built in the clang (sanitizer) tree,
# where every library carries the coverage instrumentation that guides them.
set(ZEM_FUZZ OFF)
if(ZEM_IS_CLANG AND ZEM_SANITIZE STREQUAL "address")
  set(ZEM_FUZZ ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
