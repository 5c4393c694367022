/*
 * Reads a generic message's payload as a feature's unified message and finds the one request
 * inside it, driven by a VekHostServiceTable row. The message returned by
 * ParseSingleMessageUnified is what SingleMessageRequest expects, and the request found is a
 * pointer into it, so the unified message must be kept until the request has been used. Neither
 * function keeps state between calls.
 */
#include "vekclient/feature/vek_single_message_service.h"

#include <memory>
#include <typeinfo>

#include <google/protobuf/descriptor.h>

namespace zem {

const char* RuntimeTypeName(const google::protobuf::Message& msg) {
    const char* name = typeid(msg).name();
    return name[0] == '*' ? name + 1 : name;
}

google::protobuf::Message* ParseSingleMessageUnified(const VekHostServiceTable& table,
                                                     const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                                                     std::string& objType) {
    std::unique_ptr<google::protobuf::Message> unified(table.unified().New());
    if (!unified->ParseFromString(msg.payload())) return nullptr;
    const auto* field = unified->GetDescriptor()->FindFieldByName("type_name");
    const auto* reflection = unified->GetReflection();
    // Without a type name, objType keeps whatever the caller put in it.
    if (field != nullptr && reflection->HasField(*unified, field))
        objType = reflection->GetString(*unified, field);
    return unified.release();
}

google::protobuf::Message* SingleMessageRequest(const VekHostServiceTable& table,
                                                const google::protobuf::Message* unified) {
    if (unified == nullptr) return nullptr;
    if (unified->GetDescriptor() != table.unified().GetDescriptor()) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("%s::GetRequestMsg: %s invalid type", table.className, RuntimeTypeName(*unified));
        return nullptr;
    }
    const auto* reflection = unified->GetReflection();
    // Table order decides when several fields are set: the first one present is returned and the
    // rest are ignored without a log line.
    for (const char* name : table.requestFields) {
        const auto* field = unified->GetDescriptor()->FindFieldByName(name);
        if (field != nullptr && reflection->HasField(*unified, field)) {
            // The base serialises the request it is given and never changes it.
            return const_cast<google::protobuf::Message*>(&reflection->GetMessage(*unified, field));
        }
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("%s::GetRequestMsg: %s has empty message", table.className, RuntimeTypeName(*unified));
    return nullptr;
}

}  // namespace zem
