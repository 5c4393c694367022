// The messages that the switching unified messages (SwitchingMpUnifiedMsg,
// SwitchingHostUnifiedMsg) carry: for each, its type name (the "__TypeId__" of a client
// message), its field in both unified messages, and in which direction it is used. Constant
// data: safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "vekclient/appbase/app_init_messages.h"

namespace zem {

struct SwitchingMessageRow {
    const char* typeName;   // "com.tarvex.zem.switching.VifMsg"
    const char* fieldName;  // field of both unified messages ("vif_msg")
    bool outgoing;          // a message the application may send
    bool incoming;          // a request the host service hands to the application
    bool replyOrder;        // an answer that is delivered to the application
};

// The rows in field order (the order in which incoming requests and answers are looked for).
const SwitchingMessageRow* SwitchingMessageRows(size_t* count);

// The row of `typeName`, or null.
const SwitchingMessageRow* FindSwitchingMessageRow(const std::string& typeName);

}  // namespace zem
