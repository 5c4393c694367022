// protoc-gen-zem: writes the agent's RPC stubs and services beside protoc's C++ code.
#include <google/protobuf/compiler/plugin.h>

#include "generator.h"

// Protobuf keeps its descriptor pools until exit by design; they are not leaks of ours.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char* argv[]) {
    zem::rpcgen::ZemRpcGenerator generator;
    return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
