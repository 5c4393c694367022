#include "vekclient/sample/test_msg.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

namespace zem::Korvel {

namespace {

struct TestMsgType {
    google::protobuf::DescriptorPool pool;
    google::protobuf::DynamicMessageFactory factory{&pool};
    const google::protobuf::Message* prototype = nullptr;
    const google::protobuf::FieldDescriptor* text = nullptr;

    TestMsgType() {
        google::protobuf::FileDescriptorProto file;
        file.set_name("tarvex/zem/customer/test_msg.proto");
        file.set_package("tarvex.zem.customer");
        file.set_syntax("proto2");
        google::protobuf::DescriptorProto* msg = file.add_message_type();
        msg->set_name("TestMsg");
        google::protobuf::FieldDescriptorProto* field = msg->add_field();
        field->set_name("text");
        field->set_number(1);
        field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
        pool.BuildFile(file);
        const google::protobuf::Descriptor* descriptor = pool.FindMessageTypeByName(kTestMsgTypeName);
        prototype = factory.GetPrototype(descriptor);
        text = descriptor->FindFieldByNumber(1);
    }
};

const TestMsgType& Type() {
    // Never destroyed: messages made from it may outlive static destruction.
    static const TestMsgType* type = new TestMsgType;
    return *type;
}

}  // namespace

std::unique_ptr<google::protobuf::Message> NewTestMsg() {
    return std::unique_ptr<google::protobuf::Message>(Type().prototype->New());
}

std::unique_ptr<google::protobuf::Message> NewTestMsg(const std::string& text) {
    auto msg = NewTestMsg();
    msg->GetReflection()->SetString(msg.get(), Type().text, text);
    return msg;
}

std::string TestMsgText(const google::protobuf::Message& msg) {
    if (msg.GetDescriptor() != Type().text->containing_type()) return std::string();
    return msg.GetReflection()->GetString(msg, Type().text);
}

}  // namespace zem::Korvel
