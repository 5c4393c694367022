#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {

void TestService::Dispatch(size_t index, const std::shared_ptr<ServerCall>& call, const array_view& request) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        client_ids_.push_back(call->context().client_id);
    }
    call->SetOnFinished([this](const Status& s) {
        std::lock_guard<std::mutex> lock(mu_);
        finished_.push_back(std::to_string(s.code()));
        cv_.notify_all();
    });
    const std::string& name = methods_[index].name();
    if (name == "Echo") {
        call->writer()->Last(request);
    } else if (name == "Collect") {
        auto joined = std::make_shared<std::string>();
        std::weak_ptr<ServerCall> weak = call;
        call->SetRequestHandlers(
            [joined](const array_view& r) { *joined += (joined->empty() ? "" : ",") + r.to_string(); },
            [weak, joined](const AppStatus& end) {
                auto c = weak.lock();
                if (!c) return;
                if (end.ok())
                    c->writer()->Last(array_view(*joined));
                else
                    c->writer()->Error(AppStatus(end.code(), "client ended with an error"));
            });
    } else if (name == "Count") {
        int n = std::stoi(request.to_string());
        for (int i = 0; i < n; ++i) call->writer()->Next(array_view(std::to_string(i)));
        call->writer()->Done();
    } else if (name == "Hang") {
        std::lock_guard<std::mutex> lock(mu_);
        hang_ = call;
        cv_.notify_all();
    } else if (name == "Fail") {
        call->writer()->Error(AppStatus(AppStatus::INVALID_ARGUMENT, "bad request"));
    } else if (name == "Big") {
        call->writer()->Last(array_view(std::string(std::stoul(request.to_string()), 'x')));
    }
}

std::vector<std::string> TestService::finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
}

std::vector<std::string> TestService::client_ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_ids_;
}

std::shared_ptr<ServerCall> TestService::last_hang() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hang_ != nullptr; });
    return std::move(hang_);
}

bool TestService::WaitFinished(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_.size() >= n; });
}

}  // namespace zem::rpc::testing
