// Protobuf's own messages (an invalid UTF-8 string field met while parsing, a missing required
// field while serialising, ...) as the agent's log lines.
//
// Left alone, the protobuf library writes each of them to standard error as a
// "[libprotobuf ERROR ...]" line. Once RouteProtobufLog has run, each message becomes one
// zem::Logger record on the thread that caused it: level mapped from protobuf's (INFO, WARNING,
// ERROR, FATAL), component tag "framework", the text "[libprotobuf <file>:<line>] <message>".
// Nothing of protobuf's reaches standard error any more.
#pragma once

namespace zem {

// Installs the handler process-wide; calling it again does no harm.
void RouteProtobufLog();

}  // namespace zem
