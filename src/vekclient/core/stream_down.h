// The stream-down registration of a kept stub that cannot be lost: a channel only stores its
// close callback, so one that closed before the callback was set never calls it. Header-only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/stub_base.h"

namespace zem {

// Sets `onDown` as the stub's stream-down callback, made to run at most once however it is
// reached. When the stub's channel is already closed (or it has none), returns a function that
// reports the stream down with CLOSE_REASON_UNKNOWN (the real reason cannot be read back): the
// caller runs it once its own locks are released. Otherwise returns an empty function, and the
// channel's close runs the callback with its reason.
inline std::function<void()> SetStreamDownOnce(rpc::StubBase& stub,
                                               std::function<void(rpc::CloseReason)> onDown) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::function<void(rpc::CloseReason)> once = [ran, onDown = std::move(onDown)](rpc::CloseReason reason) {
        if (!ran->exchange(true)) onDown(reason);
    };
    stub.SetOnStreamDown(once);
    const std::shared_ptr<rpc::RpcChannel>& channel = stub.channel();
    if (channel && channel->IsOpen()) return {};
    return [once] { once(rpc::CLOSE_REASON_UNKNOWN); };
}

}  // namespace zem
