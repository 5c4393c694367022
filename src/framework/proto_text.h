// The text form of any protobuf message for log lines: indented lines of a
// field name, a colon and the value, nested messages in braces, with IP and
// MAC address messages in their compact address form. Stateless; any thread.
#pragma once

#include <google/protobuf/message.h>

#include <string>

// Renders the fields of msg that are set, by field number, each line indented
// by width * depth spaces (nested messages one level deeper). An empty message
// gives the empty text. Callers pass width 2 and depth 0.
std::string ProtoMsgToString(const google::protobuf::Message& msg, int width, int depth);

// As above, appending the text to out.
void ProtoMsgToString(std::string& out, const google::protobuf::Message& msg, int width, int depth);

// Masks, in place, every credential text field of `message` and its sub-messages (a name that
// holds "password", "passwd", "token", "secret" or "generate_id") as "******", and replaces
// byte fields (embedded messages not parsed here, which may carry credentials of their own)
// by their length.
void RedactForLog(google::protobuf::Message& message);

// ProtoMsgToString of a copy of `msg` with its credentials masked (RedactForLog): the form for
// log lines of messages from outside.
std::string ProtoMsgToLogString(const google::protobuf::Message& msg, int width, int depth);
