# The Open vSwitch releases whose private unixctl records (lib/unixctl.c's server and
# connection) src/framework/cli/cli_server.cpp mirrors and was checked against. The CLI's
# request bound reads the library's memory through that mirror, so the configure step stops
# for any other release: src/framework/cli/README.md says how to check a new one.
set(ZEM_OVS_CHECKED_VERSIONS 3.1.0)
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Fails the configure step unless the library built in `dir` (its config.h) is one of
# ZEM_OVS_CHECKED_VERSIONS.
function(zem_check_ovs_version dir)
  set(_config ${dir}/config.h)
  if(NOT EXISTS ${_config})
    message(FATAL_ERROR "The Open vSwitch library in ${dir} has no config.h: its version cannot be "
                        "checked. Remove the folder and configure again to build it anew.")
  endif()
  file(STRINGS ${_config} _line REGEX "^#define PACKAGE_VERSION \"[^\"]*\"$" LIMIT_COUNT 1)
  string(REGEX REPLACE "^#define PACKAGE_VERSION \"([^\"]*)\"$" "\\1" _version "${_line}")
  if(NOT _line OR NOT _version IN_LIST ZEM_OVS_CHECKED_VERSIONS)
    if(NOT _line)
      set(_version "(none found)")
    endif()
    message(FATAL_ERROR "The Open vSwitch library in ${dir} is version ${_version}; the CLI's "
                        "request bound reads its private connection records by the layout of "
                        "${ZEM_OVS_CHECKED_VERSIONS} only. Build a checked release, or check this "
                        "one as src/framework/cli/README.md says and add it to "
                        "ZEM_OVS_CHECKED_VERSIONS in cmake/OvsVersion.cmake.")
  endif()
  message(STATUS "Open vSwitch library ${_version} (layout checked)")
endfunction()

# As a script (cmake -DZEM_OVS_DIR=dir -P cmake/OvsVersion.cmake): the check alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zem_check_ovs_version(${ZEM_OVS_DIR})
endif()
