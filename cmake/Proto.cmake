# zem_proto_library(NAME PROTOS files... [DEPS targets...])
# Generates the protobuf classes of every .proto given (paths relative to the
# source tree, imported as "proto/<file>.proto") into ${CMAKE_BINARY_DIR}/gen,
# and, once the RPC code generator exists, the <Service>::Stub and
# <Service>::Service classes beside them (<file>.zem.pb.h / .zem.pb.cc).
function(zem_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS;DEPS" ${ARGN})
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(outs)
  foreach(proto ${A_PROTOS})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(o ${gen}/${base}.pb.cc ${gen}/${base}.pb.h)
    set(cmd $<TARGET_FILE:protobuf::protoc> -I${PROJECT_SOURCE_DIR} --cpp_out=${gen})
    set(deps ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc)
    if(TARGET zem_rpc_plugin)
      list(APPEND o ${gen}/${base}.zem.pb.cc ${gen}/${base}.zem.pb.h)
      list(APPEND cmd --plugin=protoc-gen-zem=$<TARGET_FILE:zem_rpc_plugin> --zem_out=${gen})
      list(APPEND deps zem_rpc_plugin)
    endif()
    add_custom_command(OUTPUT ${o} COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
                       COMMAND ${cmd} ${rel}
                       DEPENDS ${deps} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                       COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND outs ${o})
  endforeach()
  add_library(${name} STATIC ${outs})
  target_include_directories(${name} PUBLIC ${gen} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${A_DEPS})
  # Generated code: keep the warnings that matter, never fail on it.
  target_compile_options(${name} PRIVATE -w)
  zem_use_pch(${name})
  set_property(GLOBAL APPEND PROPERTY ZEM_LIBS ${name})
endfunction()
