// Protobuf's own messages (an invalid UTF-8 string field met while parsing, a missing required
// field while serialising, ...) as the agent's log lines.
//
// Left alone, the protobuf library writes each of them to standard error as a
// "[libprotobuf ERROR ...]" line. Once RouteProtobufLog has run, each message becomes one
// zem::Logger record on the thread that caused it: level mapped from protobuf's (INFO, WARNING,
// ERROR, FATAL), component tag "framework", the text "[libprotobuf <file>:<line>] <message>".
// Nothing of protobuf's reaches standard error any more.
#pragma once

#include <cstdint>

namespace zem {

// Installs the handler process-wide; calling it again does no harm.
void RouteProtobufLog();

// How many string fields holding invalid UTF-8 protobuf has reported through the handler since
// the process started (one per field and message parsed or serialised).
uint64_t ProtobufInvalidUtf8Fields();

}  // namespace zem
