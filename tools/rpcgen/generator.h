// ZemRpcGenerator: the protoc code generator of the agent's RPC classes. For every
// service of a .proto file it writes <Service>::Stub (the client, derived from
// zem::rpc::StubBase) and <Service>::Service (the server side, one virtual per
// method) into <file>.zem.pb.h and <file>.zem.pb.cc. Stateless; protoc calls it once
// per file on one thread.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace zem::rpcgen {

class ZemRpcGenerator : public google::protobuf::compiler::CodeGenerator {
  public:
    // Writes both files, also for a file without services (they then hold only the
    // includes), so that build rules can always expect them. Returns false with
    // *error set when the file cannot be generated.
    bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                  google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;

    uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace zem::rpcgen
