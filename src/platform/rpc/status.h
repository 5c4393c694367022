// zem::rpc::Status: the status of a call or of one step of it: a 32-bit code and a
// message. Code 0 is success; -1 means "no final status yet". Codes at or above
// 1000 are application statuses (zem::rpc::AppStatus) sent by a server. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace zem::rpc {

class Status {
  public:
    static constexpr int32_t PENDING = -1;
    static constexpr int32_t OK = 0;
    static constexpr int32_t CANCELLED = 1;
    static constexpr int32_t UNKNOWN = 2;
    static constexpr int32_t INVALID_ARGUMENT = 3;
    static constexpr int32_t DEADLINE_EXCEEDED = 4;
    static constexpr int32_t NOT_FOUND = 5;  // no such service or method
    static constexpr int32_t ALREADY_EXISTS = 6;
    static constexpr int32_t PERMISSION_DENIED = 7;
    static constexpr int32_t RESOURCE_EXHAUSTED = 8;  // frame over the size cap, too many calls
    static constexpr int32_t FAILED_PRECONDITION = 9;
    static constexpr int32_t ABORTED = 10;
    static constexpr int32_t OUT_OF_RANGE = 11;
    static constexpr int32_t UNIMPLEMENTED = 12;
    static constexpr int32_t INTERNAL = 13;
    static constexpr int32_t MALFORMED_PAYLOAD = 14;  // a consumer could not parse a payload
    static constexpr int32_t CONSUMER_FAILED = 15;    // a consumer's handler threw
    static constexpr int32_t UNAVAILABLE = 16;        // channel closed or connection lost

    Status() = default;
    Status(int32_t code, std::string message = {}) : code_(code), message_(std::move(message)) {}

    static Status Ok() { return Status(OK); }
    static Status Pending() { return Status(PENDING); }

    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    bool ok() const { return code_ == OK; }
    bool pending() const { return code_ == PENDING; }
    // "<code>" or "<code>: <message>".
    std::string ToString() const;

    bool operator==(const Status& o) const { return code_ == o.code_ && message_ == o.message_; }

  private:
    int32_t code_ = PENDING;
    std::string message_;
};

}  // namespace zem::rpc
