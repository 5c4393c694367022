# zem_proto_library(NAME PROTOS files... [DEPS targets...])
# Generates the protobuf classes of every .proto given (paths relative to the
# source tree, imported as "proto/<file>.proto") into ${CMAKE_BINARY_DIR}/gen,
# and the <Service>::Stub and <Service>::Service classes beside them
# (<file>.zem.pb.h / .zem.pb.cc). Two libraries: NAME_msgs holds the messages
# only (it needs nothing but protobuf, so every layer may use it); NAME holds the
# stubs and services and sits above the RPC layers given in DEPS.
function(zem_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS;DEPS" ${ARGN})
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(outs)
  set(svc_outs)
  foreach(proto ${A_PROTOS})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(o ${gen}/${base}.pb.cc ${gen}/${base}.pb.h)
    set(so)
    set(cmd $<TARGET_FILE:protobuf::protoc> -I${PROJECT_SOURCE_DIR} --cpp_out=${gen})
    set(deps ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc)
    if(TARGET zem_rpc_plugin)
      set(so ${gen}/${base}.zem.pb.cc ${gen}/${base}.zem.pb.h)
      list(APPEND cmd --plugin=protoc-gen-zem=$<TARGET_FILE:zem_rpc_plugin> --zem_out=${gen})
      list(APPEND deps zem_rpc_plugin)
    endif()
    add_custom_command(OUTPUT ${o} ${so} COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
                       COMMAND ${cmd} ${rel}
                       DEPENDS ${deps} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                       COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND outs ${o})
    list(APPEND svc_outs ${so})
  endforeach()
  add_library(${name}_msgs STATIC ${outs})
  target_include_directories(${name}_msgs PUBLIC ${gen})
  target_link_libraries(${name}_msgs PUBLIC protobuf::libprotobuf)
  # Generated code: never fail the build on its warnings.
  target_compile_options(${name}_msgs PRIVATE -w)
  zem_use_pch(${name}_msgs)
  if(NOT svc_outs)
    set(svc_outs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${svc_outs})
  target_include_directories(${name} PUBLIC ${gen} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${name}_msgs ${A_DEPS})
  target_compile_options(${name} PRIVATE -w)
  zem_use_pch(${name})
  # protoc's files each define the same file-local tables: never merged into one unit.
  set_target_properties(${name}_msgs ${name} PROPERTIES UNITY_BUILD OFF)
  set_property(GLOBAL APPEND PROPERTY ZEM_LIBS ${name}_msgs ${name})
endfunction()
