// The feature unified messages that travel in the payload of a GenericUnifiedMsg, read and
// written at the protobuf wire level: the simulated management plane does not link the
// feature message classes. A unified message holds one length-delimited field per message
// kind and a text field with the carried message's type name ("com.tarvex.zem.switching.
// HostConfigMsg"). Which field number carries which kind is a UnifiedLayout. Stateless;
// every function may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zem::hostsim::mp {

inline constexpr const char kAppInitMsgType[] = "com.tarvex.zem.messaging.appinit.AppInitMsg";
inline constexpr const char kAppInitConfigMsgType[] = "com.tarvex.zem.messaging.appinit.AppInitConfigMsg";
inline constexpr const char kAppInitConfigAckMsgType[] =
    "com.tarvex.zem.messaging.appinit.AppInitConfigAckMsg";

// What a unified message holds, as far as the simulator needs it.
struct UnifiedView {
    struct Field {
        int number = 0;
        std::string bytes;
    };
    std::string type_name;    // empty when the message names none
    int type_name_field = 0;  // 0 when the message names none
    // Length-delimited fields other than the type name, in wire order.
    std::vector<Field> embedded;
};

// True for text that can be a message's full type name: "com.tarvex." then letters, digits,
// '_' and '.', at most 255 bytes.
bool LooksLikeTypeName(std::string_view text);

// Reads `bytes` as a unified message. The type name is the text in `type_name_field`, or,
// with 0, the first length-delimited field whose content looks like a type name. False when
// the bytes are not a protobuf encoding (*out is then unspecified).
bool ReadUnified(const std::string& bytes, UnifiedView* out, int type_name_field = 0);

// The first string field (field 1) of an embedded message, such as the app type of an
// AppInitMsg or the sender of an AppInitConfigMsg; empty when absent or not parseable.
std::string FirstStringField(const std::string& message_bytes);

// Field numbers of one feature's unified messages: the host unified message (what a zira
// sends the agent: its requests and answers) and the MP unified message (what the agent sends).
struct UnifiedLayout {
    int type_name_field = 0;               // in both messages; 0: no type name is written
    int default_field = 1;                 // of the host message: carries kinds not named in `fields`
    int app_init_config_field = 2;         // of the host message; 0: none
    std::map<std::string, int> fields;     // type name -> field of the host message
    int mp_default_field = 1;              // of the MP message: kinds not named in `mp_fields`
    std::map<std::string, int> mp_fields;  // type name -> field of the MP message

    int FieldFor(const std::string& type_name) const;
    int MpFieldFor(const std::string& type_name) const;

    // The switching messages in fields 1 to 20 (the three AppInit messages first), the type
    // name in field 30.
    static UnifiedLayout Switching();
    // Controller management: the controller-list message (1), the AppInit message (2), the
    // type name (3).
    static UnifiedLayout ControllerMgmt();
    // Any other feature: its request in field 1, the AppInit configuration in field 2, no
    // type name.
    static UnifiedLayout Generic();
    // The layout of the feature behind a host or management-plane service's full name
    // (Generic for a service of no feature).
    static UnifiedLayout ForService(const std::string& service_full_name);
    // The full names of the services that have a layout of their own.
    static const std::vector<std::string>& KnownServices();
};

// A unified message that carries `inner` in `field` and, when type_name_field is not 0 and
// differs from `field`, `type_name` in type_name_field. An empty `inner` with field 0 writes
// the type name only.
std::string WriteUnified(int type_name_field, const std::string& type_name, int field,
                         const std::string& inner);

// An AppInitConfigMsg naming `sender` in its first field.
std::string AppInitConfigBytes(const std::string& sender);

}  // namespace zem::hostsim::mp
