// Helpers of the message-queue tests: a temporary socket directory, a BSON document builder, and an
// inbox that the library's receive callback fills (callbacks are plain functions, so it is global).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pmq/pmq_client.h"

namespace zem::pmq::test {

using namespace std::chrono_literals;

// Builds a BSON document of string and 64-bit integer elements.
class BsonBuilder {
  public:
    // Appends a string element: type byte 0x02, the key with its NUL, a 32-bit length, then the
    // text with its NUL. The length counts that last NUL, so the value "v" is stored with length
    // 2.
    BsonBuilder& Str(const std::string& key, const std::string& value) {
        body_.push_back(0x02);
        body_ += key;
        body_.push_back('\0');
        AppendLe32(static_cast<uint32_t>(value.size() + 1));
        body_ += value;
        body_.push_back('\0');
        return *this;
    }
    // Appends type byte 0x12, the key with its NUL and the value, low byte first. The cast to
    // unsigned makes the shift of a negative value plain bit movement: -3 becomes fd followed by
    // seven ff bytes.
    BsonBuilder& Long(const std::string& key, int64_t value) {
        body_.push_back(0x12);
        body_ += key;
        body_.push_back('\0');
        for (int i = 0; i < 8; ++i)
            body_.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
        return *this;
    }
    // The added 5 covers the four length bytes and the closing NUL, because the length field
    // counts the whole document. A builder with no elements therefore yields 05 00 00 00 00.
    std::string Build() const {
        std::string doc;
        uint32_t len = static_cast<uint32_t>(body_.size() + 5);
        for (int i = 0; i < 4; ++i) doc.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
        doc += body_;
        doc.push_back('\0');
        return doc;
    }

  private:
    void AppendLe32(uint32_t v) {
        for (int i = 0; i < 4; ++i) body_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    std::string body_;
};

// The legacy BSON object as applications hand it over: its first member points to the document.
struct LegacyBsonObject {
    char* data;
    char* cur;
    int dataSize;
    int finished;
};

// A copy of one delivered message.
struct Received {
    int32_t messageType = 0;
    int32_t cookieId = 0;
    int32_t mpMajor = 0;
    int32_t mpMinor = 0;
    // An absent optional records a null pointer in the message, which tests can tell apart from a
    // present but empty string.
    std::optional<std::string> appType, appId, routingKey, contentType, header, payload;
    bool hadRxBuffer = false;
    std::thread::id thread;
};

class Inbox {
  public:
    static Inbox& Get() {
        static Inbox inbox;
        return inbox;
    }

    // Copies what the tests need, frees the library's buffer and only then takes the lock to
    // publish the copy, so a waiting test never sees a half-filled entry.
    static void Callback(pmqClientMessage* m) {
        Received r;
        r.messageType = m->messageType;
        r.cookieId = m->cookieId;
        r.mpMajor = m->mp_major_version;
        r.mpMinor = m->mp_minor_version;
        auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
        r.appType = text(m->appType);
        r.appId = text(m->appId);
        r.routingKey = text(m->amqpRoutingKey);
        r.contentType = text(m->amqpContentType);
        if (m->amqpHeader != nullptr) {
            uint32_t len = 0;
            // A BSON document starts with its own total length, which is how the header's size is
            // found here. Going through memcpy avoids reading an integer from a possibly unaligned
            // address.
            std::memcpy(&len, m->amqpHeader, 4);
            r.header = std::string(static_cast<const char*>(m->amqpHeader), len);
        }
        if (m->amqpPayload != nullptr) r.payload = std::string(m->amqpPayload, m->amqpPayloadLen);
        r.hadRxBuffer = m->rxBuffer != nullptr;
        r.thread = std::this_thread::get_id();
        // Must stay after the last copy, because the message's texts, header and payload point
        // into this block. A null rxBuffer is harmless to free.
        std::free(m->rxBuffer);
        Inbox& in = Get();
        std::lock_guard<std::mutex> lock(in.mu_);
        in.messages_.push_back(std::move(r));
        in.cv_.notify_all();
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        messages_.clear();
    }

    // Waits for (and removes) the first message that `match` accepts.
    bool Wait(const std::function<bool(const Received&)>& match, Received* out,
              std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate rescans the whole list on each wake-up, so a message that arrived before
        // the call is found too, and those that do not match stay for later waits. It runs with
        // mu_ held, so `match` must not call back into the inbox. On timeout *out is left as it
        // was.
        return cv_.wait_for(lock, timeout, [&] {
            for (auto it = messages_.begin(); it != messages_.end(); ++it) {
                if (match(*it)) {
                    *out = std::move(*it);
                    messages_.erase(it);
                    return true;
                }
            }
            return false;
        });
    }

    bool WaitType(int32_t type, int32_t cookie, Received* out, std::chrono::milliseconds timeout = 5s) {
        return Wait([&](const Received& r) { return r.messageType == type && r.cookieId == cookie; }, out,
                    timeout);
    }

    std::vector<Received> Snapshot() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Received> messages_;
};

// Runs the library's event loop on a thread of its own for the object's lifetime.
class EventLoopThread {
  public:
    EventLoopThread() : thread_([this] { result_ = pmqClient_NETEventLoop(nullptr); }) {}
    ~EventLoopThread() { Stop(); }
    // Can be called repeatedly: after the first join the thread is no longer joinable, and the
    // stored result is returned again. The loop thread writes result_, so it is read only after
    // the join.
    int Stop() {
        if (thread_.joinable()) {
            pmqClient_StopNETEventLoop();
            thread_.join();
        }
        return result_;
    }
    std::thread::id id() const { return thread_.get_id(); }

  private:
    int result_ = -1;
    // Declared after result_ on purpose. Members are initialized in declaration order, so result_
    // already holds -1 when the thread starts and may write to it.
    std::thread thread_;
};

}  // namespace zem::pmq::test
