// zem::rpc::AppStatus: the application status that ends a request stream (client) or
// fails a call (server writer's Error). Its code reaches the peer unchanged and
// becomes the final zem::rpc::Status code there. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace zem::rpc {

class AppStatus {
  public:
    static constexpr int32_t OK = 0;
    static constexpr int32_t APPLICATION_ERROR = 1000;
    static constexpr int32_t INVALID_ARGUMENT = 1001;
    static constexpr int32_t NOT_FOUND = 1002;
    static constexpr int32_t ABORTED = 1003;
    static constexpr int32_t UNAVAILABLE = 1004;
    static constexpr int32_t PERMISSION_DENIED = 1005;

    AppStatus() = default;
    AppStatus(int32_t code, std::string message = {}) : code_(code), message_(std::move(message)) {}

    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    bool ok() const { return code_ == OK; }

  private:
    int32_t code_ = OK;
    std::string message_;
};

}  // namespace zem::rpc
