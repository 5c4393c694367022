# Every library the agent calls. scripts/setup installs them all.
find_package(Threads REQUIRED)
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS thread chrono filesystem iostreams system)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(Protobuf REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(BSON REQUIRED IMPORTED_TARGET libbson-1.0)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
# RapidJSON is header-only; its package names the include directory but makes no target.
find_package(RapidJSON REQUIRED CONFIG)
add_library(zem_rapidjson INTERFACE)
if(NOT RAPIDJSON_INCLUDE_DIRS STREQUAL "/usr/include")
  target_include_directories(zem_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
endif()
if(ZEM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_library(ZEM_PROTOC_LIB protoc REQUIRED)

# Open vSwitch has no -dev package: scripts/build-ovs builds it from Debian's source.
if(NOT EXISTS ${ZEM_OVS_DIR}/lib/.libs/libopenvswitch.a)
  message(STATUS "Building the Open vSwitch library into ${ZEM_OVS_DIR}")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-ovs ${ZEM_OVS_DIR}
                  RESULT_VARIABLE _ovs_rc)
  if(NOT _ovs_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-ovs failed")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/OvsVersion.cmake)
zem_check_ovs_version(${ZEM_OVS_DIR})
# And at every build where the library or its config.h changed since: the CLI's server depends
# on the stamp (src/framework/CMakeLists.txt), so a library replaced after the configure step is
# checked before anything links it.
set(ZEM_OVS_CHECKED_STAMP ${CMAKE_BINARY_DIR}/ovs-version.checked)
add_custom_command(OUTPUT ${ZEM_OVS_CHECKED_STAMP}
  COMMAND ${CMAKE_COMMAND} -DZEM_OVS_DIR=${ZEM_OVS_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/OvsVersion.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${ZEM_OVS_CHECKED_STAMP}
  DEPENDS ${ZEM_OVS_DIR}/lib/.libs/libopenvswitch.a ${ZEM_OVS_DIR}/config.h
          ${CMAKE_CURRENT_LIST_DIR}/OvsVersion.cmake
  COMMENT "Checking the Open vSwitch library's version" VERBATIM)
add_custom_target(zem_ovs_version DEPENDS ${ZEM_OVS_CHECKED_STAMP})
add_library(ovs::openvswitch STATIC IMPORTED GLOBAL)
set_target_properties(ovs::openvswitch PROPERTIES
  IMPORTED_LOCATION ${ZEM_OVS_DIR}/lib/.libs/libopenvswitch.a
  INTERFACE_INCLUDE_DIRECTORIES "${ZEM_OVS_DIR};${ZEM_OVS_DIR}/include;${ZEM_OVS_DIR}/lib"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;rt")
find_program(ZEM_OVS_APPCTL ovs-appctl)
