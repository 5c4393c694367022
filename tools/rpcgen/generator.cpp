#include "generator.h"

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <map>
#include <memory>
#include <string>

namespace zem::rpcgen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::io::Printer;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

std::string StripProto(const std::string& name) {
    const std::string ext = ".proto";
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        return name.substr(0, name.size() - ext.size());
    }
    return name;
}

// "::tarvex::zem::tarndb::ModifyRequestMsg"; nested messages as protoc's C++ code
// names them (Outer_Inner).
std::string CppType(const Descriptor* d) {
    std::string name = d->name();
    for (const Descriptor* outer = d->containing_type(); outer != nullptr; outer = outer->containing_type()) {
        name = outer->name() + "_" + name;
    }
    const std::string& pkg = d->file()->package();
    return pkg.empty() ? "::" + name : "::" + Replace(pkg, ".", "::") + "::" + name;
}

std::string MethodKind(const MethodDescriptor* m) {
    if (m->client_streaming() && m->server_streaming()) return "kBidiStream";
    if (m->client_streaming()) return "kClientStream";
    if (m->server_streaming()) return "kServerStream";
    return "kUnary";
}

std::map<std::string, std::string> MethodVars(const MethodDescriptor* m) {
    return {{"method", m->name()},   {"Q", CppType(m->input_type())},   {"R", CppType(m->output_type())},
            {"kind", MethodKind(m)}, {"service", m->service()->name()}, {"full", m->service()->full_name()}};
}

void OpenNamespace(Printer& p, const FileDescriptor* file) {
    if (!file->package().empty()) {
        p.Print("namespace $ns$ {\n\n", "ns", Replace(file->package(), ".", "::"));
    }
}

void CloseNamespace(Printer& p, const FileDescriptor* file) {
    if (!file->package().empty()) {
        p.Print("}  // namespace $ns$\n", "ns", Replace(file->package(), ".", "::"));
    }
}

void PrintServiceDeclaration(Printer& p, const ServiceDescriptor* s) {
    std::map<std::string, std::string> vars = {{"service", s->name()}, {"full", s->full_name()}};
    p.Print(vars,
            "// Client and server classes of the RPC service $full$.\n"
            "class $service$ final {\n"
            "public:\n"
            "    $service$() = delete;\n\n"
            "    // The short name (\"$service$\") and the fully qualified name (\"$full$\").\n"
            "    static const char* service_name() { return \"$service$\"; }\n"
            "    static const char* service_full_name() { return \"$full$\"; }\n\n"
            "    // Method descriptors; alive for the whole process.\n");
    for (int i = 0; i < s->method_count(); ++i) {
        p.Print("    static const ::zem::rpc::RpcMethod& method_$method$();\n", "method",
                s->method(i)->name());
    }
    p.Print(vars,
            "\n"
            "    // Client side of $service$ over one open channel. Copies share the channel.\n"
            "    // Calls may start on any thread; their results reach the observer on the\n"
            "    // RPC library's threads, never inside the starting call.\n"
            "    class Stub : public ::zem::rpc::StubBase {\n"
            "    public:\n"
            "        static const char* service_name() { return \"$service$\"; }\n"
            "        static const char* service_full_name() { return \"$full$\"; }\n\n"
            "        Stub(const std::string& requester, const std::string& endpoint,\n"
            "             const ::zem::rpc::ClientContext& context,\n"
            "             std::shared_ptr<::zem::rpc::RpcChannel> channel);\n"
            "        Stub(const Stub&) = default;\n"
            "        Stub& operator=(const Stub&) = default;\n"
            "        ~Stub() override;\n\n");
    for (int i = 0; i < s->method_count(); ++i) {
        const MethodDescriptor* m = s->method(i);
        if (m->client_streaming()) {
            p.Print(
                MethodVars(m),
                "        // Starts $method$; the requests go through the handle's writer, which the\n"
                "        // caller ends with Done, Last or Error. The observer (not owned) gets every\n"
                "        // response and then the final status.\n"
                "        ::zem::rpc::CallHandlePtr<$Q$> $method$(const ::zem::rpc::ClientContext& context,\n"
                "            ::zem::rpc::CallObserver<$R$>* observer) const;\n");
        } else {
            p.Print(
                MethodVars(m),
                "        // Sends one request to $method$. The observer (not owned) gets every\n"
                "        // response and then the final status; the returned handle may be dropped.\n"
                "        ::zem::rpc::CallHandlePtr<$Q$> $method$(const ::zem::rpc::ClientContext& context,\n"
                "            const $Q$& request, ::zem::rpc::CallObserver<$R$>* observer) const;\n");
        }
    }
    p.Print(vars,
            "    };\n\n"
            "    // Server side of $service$: one virtual per method, answering \"not\n"
            "    // implemented\" unless overridden. Register it with a ServerBuilder; handlers run\n"
            "    // on the server's threads and answer through the handle's writer, at once or later.\n"
            "    class Service : public ::zem::rpc::GeneratedService {\n"
            "    public:\n"
            "        Service();\n"
            "        ~Service() override;\n\n");
    for (int i = 0; i < s->method_count(); ++i) {
        const MethodDescriptor* m = s->method(i);
        if (m->client_streaming()) {
            p.Print(
                MethodVars(m),
                "        // All requests of one $method$ call, once the client has ended its stream.\n"
                "        virtual void $method$(const ::zem::rpc::ServerContext& context,\n"
                "            const std::vector<$Q$>& requests, ::zem::rpc::ServerCallHandle<$R$> handle);\n");
        } else {
            p.Print(MethodVars(m),
                    "        virtual void $method$(const ::zem::rpc::ServerContext& context, const $Q$& "
                    "request,\n"
                    "            ::zem::rpc::ServerCallHandle<$R$> handle);\n");
        }
    }
    p.Print("    };\n};\n\n");
}

void PrintServiceDefinition(Printer& p, const ServiceDescriptor* s) {
    std::map<std::string, std::string> vars = {{"service", s->name()}, {"full", s->full_name()}};
    for (int i = 0; i < s->method_count(); ++i) {
        p.Print(MethodVars(s->method(i)),
                "const ::zem::rpc::RpcMethod& $service$::method_$method$() {\n"
                "    static const ::zem::rpc::RpcMethod method(\"$full$\", \"$method$\",\n"
                "                                              ::zem::rpc::RpcMethodKind::$kind$);\n"
                "    return method;\n"
                "}\n\n");
    }
    p.Print(vars,
            "$service$::Stub::Stub(const std::string& requester, const std::string& endpoint,\n"
            "                      const ::zem::rpc::ClientContext& context,\n"
            "                      std::shared_ptr<::zem::rpc::RpcChannel> channel)\n"
            "    : ::zem::rpc::StubBase(requester, endpoint, std::move(channel)) {}\n\n"
            "$service$::Stub::~Stub() = default;\n\n");
    for (int i = 0; i < s->method_count(); ++i) {
        const MethodDescriptor* m = s->method(i);
        if (m->client_streaming()) {
            p.Print(MethodVars(m),
                    "::zem::rpc::CallHandlePtr<$Q$> $service$::Stub::$method$(\n"
                    "    const ::zem::rpc::ClientContext& context, ::zem::rpc::CallObserver<$R$>* observer) "
                    "const {\n"
                    "    return ::zem::rpc::client::AsyncStreamingCall<$Q$, $R$>(channel(), "
                    "method_$method$(), context,\n"
                    "                                                            observer);\n"
                    "}\n\n");
        } else {
            p.Print(MethodVars(m),
                    "::zem::rpc::CallHandlePtr<$Q$> $service$::Stub::$method$(\n"
                    "    const ::zem::rpc::ClientContext& context, const $Q$& request,\n"
                    "    ::zem::rpc::CallObserver<$R$>* observer) const {\n"
                    "    return ::zem::rpc::client::AsyncUnaryCall<$Q$, $R$>(channel(), method_$method$(), "
                    "context,\n"
                    "                                                        request, observer);\n"
                    "}\n\n");
        }
    }
    p.Print(vars, "$service$::Service::Service() : ::zem::rpc::GeneratedService(\"$full$\") {\n");
    for (int i = 0; i < s->method_count(); ++i) {
        const MethodDescriptor* m = s->method(i);
        if (m->client_streaming()) {
            p.Print(MethodVars(m),
                    "    AddStreamingMethod<$Q$, $R$>(\n"
                    "        method_$method$(), [this](const ::zem::rpc::ServerContext& context, const "
                    "std::vector<$Q$>& requests,\n"
                    "                                  ::zem::rpc::ServerCallHandle<$R$> handle) {\n"
                    "            $method$(context, requests, std::move(handle));\n"
                    "        });\n");
        } else {
            p.Print(MethodVars(m),
                    "    AddMethod<$Q$, $R$>(\n"
                    "        method_$method$(), [this](const ::zem::rpc::ServerContext& context, const $Q$& "
                    "request,\n"
                    "                                  ::zem::rpc::ServerCallHandle<$R$> handle) {\n"
                    "            $method$(context, request, std::move(handle));\n"
                    "        });\n");
        }
    }
    p.Print(vars, "}\n\n$service$::Service::~Service() = default;\n\n");
    for (int i = 0; i < s->method_count(); ++i) {
        const MethodDescriptor* m = s->method(i);
        if (m->client_streaming()) {
            p.Print(MethodVars(m),
                    "void $service$::Service::$method$(const ::zem::rpc::ServerContext& context,\n"
                    "    const std::vector<$Q$>& requests, ::zem::rpc::ServerCallHandle<$R$> handle) {\n"
                    "    ::zem::rpc::FinishNotImplemented(handle, method_$method$());\n"
                    "}\n\n");
        } else {
            p.Print(MethodVars(m),
                    "void $service$::Service::$method$(const ::zem::rpc::ServerContext& context, const $Q$& "
                    "request,\n"
                    "    ::zem::rpc::ServerCallHandle<$R$> handle) {\n"
                    "    ::zem::rpc::FinishNotImplemented(handle, method_$method$());\n"
                    "}\n\n");
        }
    }
}

}  // namespace

bool ZemRpcGenerator::Generate(const FileDescriptor* file, const std::string& parameter,
                               google::protobuf::compiler::GeneratorContext* context,
                               std::string* error) const {
    const std::string base = StripProto(file->name());
    const std::string source = file->name();
    {
        std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(base + ".zem.pb.h"));
        Printer p(out.get(), '$');
        p.Print(
            "// Generated by protoc-gen-zem from $src$. Do not edit.\n"
            "#pragma once\n\n"
            "#include <memory>\n#include <string>\n#include <vector>\n\n"
            "#include \"$base$.pb.h\"\n",
            "src", source, "base", base);
        if (file->service_count() > 0) {
            p.Print("#include \"rpc/generated_support.h\"\n\n");
            OpenNamespace(p, file);
            for (int i = 0; i < file->service_count(); ++i) PrintServiceDeclaration(p, file->service(i));
            CloseNamespace(p, file);
        }
        if (p.failed()) {
            *error = "cannot write " + base + ".zem.pb.h";
            return false;
        }
    }
    {
        std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(base + ".zem.pb.cc"));
        Printer p(out.get(), '$');
        p.Print(
            "// Generated by protoc-gen-zem from $src$. Do not edit.\n"
            "#include \"$base$.zem.pb.h\"\n\n",
            "src", source, "base", base);
        if (file->service_count() > 0) {
            OpenNamespace(p, file);
            for (int i = 0; i < file->service_count(); ++i) PrintServiceDefinition(p, file->service(i));
            CloseNamespace(p, file);
        }
        if (p.failed()) {
            *error = "cannot write " + base + ".zem.pb.cc";
            return false;
        }
    }
    return true;
}

}  // namespace zem::rpcgen
