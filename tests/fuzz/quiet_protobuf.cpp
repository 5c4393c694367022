// Linked into every fuzz target (tests/fuzz/CMakeLists.txt): protobuf's own log is silenced
// before the first input. The inputs are arbitrary bytes, so string fields holding invalid UTF-8
// are the rule here, and protobuf would write a line to standard error for each one it parses.
#include <google/protobuf/stubs/logging.h>

namespace {

[[maybe_unused]] const bool kProtobufLogSilenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
}();

}  // namespace
