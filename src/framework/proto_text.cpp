/*
 * Renders protobuf messages as indented text through reflection, so it needs no generated message
 * class. ProtoMsgToString and RenderValue call each other: the first walks the set fields, the
 * second writes one value and returns to the first, one level deeper, for a nested message. IP and
 * MAC address messages are recognised by full type name and leave that path for a compact line.
 * The log variant copies the message, masks the copy and renders it, so the caller's message keeps
 * its values.
 */
#include "framework/proto_text.h"

#include <arpa/inet.h>
#include <google/protobuf/descriptor.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Field numbers inside the address messages. AddressField checks each against the message's
// descriptor before use.
constexpr int kIpv4Field = 1;
constexpr int kIpv6Field = 2;
constexpr int kMacField = 1;
constexpr size_t kIpv6Len = 16;

// Compares the full name, package included, so an address type in another package is rendered
// field by field until it is added here.
bool IsIpAddressType(const std::string& name) {
    return name == "tarvex.zem.IpAddressMsg" || name == "tarvex.zem.tarndb.IpAddressMsg";
}

bool IsMacAddressType(const std::string& name) {
    return name == "tarvex.zem.MacAddressMsg" || name == "tarvex.zem.tarndb.MacAddressMsg";
}

std::string Indent(int width, int depth) {
    long n = static_cast<long>(width) * depth;
    // A zero or negative product gives no indent; cast to size_t, a negative one would ask for a
    // huge string.
    return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string();
}

// The singular field of that number and C++ type, or null when the message
// has no such field.
const FieldDescriptor* AddressField(const Message& msg, int number, FieldDescriptor::CppType type) {
    const FieldDescriptor* field = msg.GetDescriptor()->FindFieldByNumber(number);
    // Reflection getters abort the process on a field of the wrong type or label, so a message
    // with a different layout is turned away here.
    if (field == nullptr || field->is_repeated() || field->cpp_type() != type) return nullptr;
    return field;
}

std::string IpAddressText(const Message& msg, const std::string& indent) {
    const FieldDescriptor* v4 = AddressField(msg, kIpv4Field, FieldDescriptor::CPPTYPE_UINT32);
    const FieldDescriptor* v6 = AddressField(msg, kIpv6Field, FieldDescriptor::CPPTYPE_STRING);
    // The type must declare both fields, even though a message may have only one of them set.
    if (v4 == nullptr || v6 == nullptr) return std::string();
    const Reflection* r = msg.GetReflection();
    std::ostringstream os;
    if (r->HasField(msg, v4)) {
        uint32_t a = r->GetUInt32(msg, v4);
        // The first octet sits in the top byte: 0x01020304 prints 1, 2, 3 and 4 in that order.
        os << indent << "ipv4: " << (a >> 24) << '.' << ((a >> 16) & 0xff) << '.' << ((a >> 8) & 0xff) << '.'
           << (a & 0xff) << '\n';
    }
    // Not an alternative to the branch above: a message with both fields set gives two lines, and
    // one with neither gives "".
    if (r->HasField(msg, v6)) {
        std::string scratch;
        const std::string& bytes = r->GetStringReference(msg, v6, &scratch);
        // Only a full 16-byte address has a text form; anything else is left out.
        char text[INET6_ADDRSTRLEN];
        // The length test has to come first, because inet_ntop reads 16 bytes whatever the string
        // holds.
        if (bytes.size() == kIpv6Len && inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) != nullptr) {
            os << indent << "ipv6: " << text << '\n';
        }
    }
    return os.str();
}

std::string MacAddressText(const Message& msg, const std::string& indent) {
    const FieldDescriptor* mac = AddressField(msg, kMacField, FieldDescriptor::CPPTYPE_UINT64);
    if (mac == nullptr) return std::string();
    const Reflection* r = msg.GetReflection();
    if (!r->HasField(msg, mac)) return std::string();
    uint64_t v = r->GetUInt64(msg, mac);
    char text[32];
    // Prints the low 48 bits, highest byte first, and ignores the top 16. The value 1 gives five
    // groups of 00 and then 01.
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>((v >> 40) & 0xff), static_cast<unsigned>((v >> 32) & 0xff),
                  static_cast<unsigned>((v >> 24) & 0xff), static_cast<unsigned>((v >> 16) & 0xff),
                  static_cast<unsigned>((v >> 8) & 0xff), static_cast<unsigned>(v & 0xff));
    return indent + "mac: " + text + "\n";
}

void AppendBytes(std::ostringstream& os, const std::string& bytes) {
    char pair[4];
    // unsigned char keeps bytes from 0x80 up from being sign-extended to eight hex digits. Each
    // byte takes two digits, a blank and the NUL, which fills pair exactly; the bytes 0a ff give
    // "0a ff " with a trailing blank.
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x ", c);
        os << pair;
    }
}

// One value of field (element index of a repeated field, or -1).
void RenderValue(std::ostringstream& os, const Message& msg, const FieldDescriptor* field, int index,
                 const std::string& indent, int width, int depth) {
    const Reflection* r = msg.GetReflection();
    const bool rep = index >= 0;
    os << indent << field->name();
    if (field->type() == FieldDescriptor::TYPE_GROUP) {
        os << ": ";
        return;
    }
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Message& sub = rep ? r->GetRepeatedMessage(msg, field, index) : r->GetMessage(msg, field);
        // The nested text carries its own deeper indent, so only the closing brace needs this
        // field's. With width 2 at depth 0, inner fields start after two spaces and the brace at
        // the margin; a sub-message without set fields leaves just the two brace lines.
        os << " {\n" << ProtoMsgToString(sub, width, depth + 1) << indent << "}\n";
        return;
    }
    os << ": ";
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
            // The stream's default precision applies, six significant digits: 1234567.0 prints as
            // 1.23457e+06.
            os << (rep ? r->GetRepeatedDouble(msg, field, index) : r->GetDouble(msg, field));
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            os << static_cast<double>(rep ? r->GetRepeatedFloat(msg, field, index) : r->GetFloat(msg, field));
            break;
        case FieldDescriptor::CPPTYPE_INT32:
            os << (rep ? r->GetRepeatedInt32(msg, field, index) : r->GetInt32(msg, field));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            os << (rep ? r->GetRepeatedInt64(msg, field, index) : r->GetInt64(msg, field));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            os << (rep ? r->GetRepeatedUInt32(msg, field, index) : r->GetUInt32(msg, field));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            os << (rep ? r->GetRepeatedUInt64(msg, field, index) : r->GetUInt64(msg, field));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            os << ((rep ? r->GetRepeatedBool(msg, field, index) : r->GetBool(msg, field)) ? 1 : 0);
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            // Enums print the name of the value, not its number.
            os << (rep ? r->GetRepeatedEnum(msg, field, index) : r->GetEnum(msg, field))->name();
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            // Has to outlive s: the returned reference may point into scratch when the field is
            // not stored as a std::string.
            std::string scratch;
            const std::string& s = rep ? r->GetRepeatedStringReference(msg, field, index, &scratch)
                                       : r->GetStringReference(msg, field, &scratch);
            if (field->type() == FieldDescriptor::TYPE_BYTES) {
                AppendBytes(os, s);
            } else {
                os << s;
            }
            break;
        }
        // Message fields have returned above; the case is listed so that the switch names every
        // C++ type.
        case FieldDescriptor::CPPTYPE_MESSAGE:
            break;
    }
    os << '\n';
}

}  // namespace

std::string ProtoMsgToString(const Message& msg, int width, int depth) {
    const std::string indent = Indent(width, depth);
    const std::string& type = msg.GetDescriptor()->full_name();
    // Tested on each call, so address messages nested at any depth also take the compact form,
    // inside the braces of their field.
    if (IsIpAddressType(type)) return IpAddressText(msg, indent);
    if (IsMacAddressType(type)) return MacAddressText(msg, indent);

    const Reflection* r = msg.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(msg, &fields);
    std::ostringstream os;
    for (const FieldDescriptor* field : fields) {
        if (field->is_repeated()) {
            int n = r->FieldSize(msg, field);
            // Each element gets its own line or block under the same field name. The index is what
            // tells RenderValue to use the repeated getters.
            for (int i = 0; i < n; ++i) RenderValue(os, msg, field, i, indent, width, depth);
        } else {
            RenderValue(os, msg, field, -1, indent, width, depth);
        }
    }
    return os.str();
}

void ProtoMsgToString(std::string& out, const Message& msg, int width, int depth) {
    out += ProtoMsgToString(msg, width, depth);
}

namespace {

// Whether a text field holds a credential (a password, an upload token, a secret), whose value
// never reaches a log line.
bool IsSecretField(const google::protobuf::FieldDescriptor& field) {
    std::string name = field.name();
    // Lower-casing a copy of the name makes the match ignore case, so "authToken" is caught by
    // "token". The unsigned char cast is needed because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "generate_id" is the live-trace upload token.
    for (const char* word : {"password", "passwd", "token", "secret", "generate_id"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// Walks the message tree depth first and overwrites values in place, so a caller that still needs
// them must pass a copy, as ProtoMsgToLogString does.
void RedactForLog(google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        // Sub-messages are entered whatever their field is called; names are tested only on text
        // fields. ListFields gives only set fields, so the mutable getters here do not create
        // sub-messages that were absent.
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                    RedactForLog(*reflection->MutableRepeatedMessage(&message, field, i));
            } else {
                RedactForLog(*reflection->MutableMessage(&message, field));
            }
            continue;
        }
        // This C++ type covers both text and bytes fields. Numbers, booleans and enums are left as
        // they are.
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
        const bool bytes = field->type() == FieldDescriptor::TYPE_BYTES;
        if (!bytes && !IsSecretField(*field)) continue;
        auto masked = [&](const std::string& value) {
            // A bytes value of length 3 becomes "(3 bytes)". The text mask is the same for every
            // value, so it does not show the length.
            return bytes ? "(" + std::to_string(value.size()) + " bytes)" : std::string("******");
        };
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                reflection->SetRepeatedString(&message, field, i,
                                              masked(reflection->GetRepeatedString(message, field, i)));
        } else {
            reflection->SetString(&message, field, masked(reflection->GetString(message, field)));
        }
    }
}

std::string ProtoMsgToLogString(const google::protobuf::Message& msg, int width, int depth) {
    // New() gives an empty message of msg's runtime type and passes ownership to the caller, hence
    // the unique_ptr.
    std::unique_ptr<google::protobuf::Message> copy(msg.New());
    copy->CopyFrom(msg);
    // Masking must come before rendering, since ProtoMsgToString writes text fields out as they
    // stand.
    RedactForLog(*copy);
    return ProtoMsgToString(*copy, width, depth);
}
