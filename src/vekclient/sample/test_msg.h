// The sample client's test payload, the message tarvex.zem.customer.TestMsg: one string field
// (field 1, "text"). The message type is built once at run time in a descriptor pool of its own,
// so the payload is a real protobuf message on the wire without a generated class.
//
// Threads: TestMsgPrototype may be called from any thread; each message object belongs to its
// creator.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace zem::Korvel {

// The protobuf type name of the payload and the name the sample writes in "__TypeId__".
inline constexpr const char* kTestMsgTypeName = "tarvex.zem.customer.TestMsg";
inline constexpr const char* kTestMsgTypeId = "com.tarvex.zem.customer.TestMsg";

// A new empty TestMsg; never null.
std::unique_ptr<google::protobuf::Message> NewTestMsg();
// A TestMsg with `text` as its first field.
std::unique_ptr<google::protobuf::Message> NewTestMsg(const std::string& text);
// The first field of a TestMsg made by NewTestMsg.
std::string TestMsgText(const google::protobuf::Message& msg);

}  // namespace zem::Korvel
