/*
 * Takes a message received from the VEK, checks it and hands it to the callback registered for its
 * app type. AdmitPmqMessage counts and logs the message, applies the connection changes that a
 * registration acknowledgement or a close brings, and refuses what must not be delivered.
 * OnPmqMessage then looks up the target in the registry that fits forSN and the node persona, and
 * runs its callback with the registry lock held. The receive buffer is released on the refusal
 * paths as well as after delivery.
 */
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <boost/thread/lock_types.hpp>

#include "platform/runtime/thread_name.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

// 250 ms in nanoseconds; a callback that takes longer is reported in the log but not interrupted.
constexpr int64_t kSlowCallbackNs = 250000000;
// One second, in microseconds, between an accepted close and the reconnect timer.
constexpr uint64_t kCloseReconnectUs = 1000000;

bool IsDeliveredType(int32_t type) {
    switch (type) {
        case PMQ_CLIENT_REGISTRATION_ACK:
        case PMQ_CLIENT_PAYLOAD:
        case PMQ_CLIENT_CLOSE:
        case PMQ_MP_RPC_REQUEST:
        case PMQ_MP_RPC_RESPONSE:
        case PMQ_CLIENT_RPC_REQUEST:
        case PMQ_CLIENT_RPC_RESPONSE:
        case PMQ_CLIENT_PUBLISH:
        case PMQ_MP_PUBLISH:
            return true;
        default:
            return false;
    }
}

// The sample client's dispatcher leaves out the requests and publishes that it sends itself.
bool IsDemoDeliveredType(int32_t type) {
    return IsDeliveredType(type) && type != PMQ_CLIENT_RPC_REQUEST && type != PMQ_CLIENT_PUBLISH;
}

// Clearing the pointer after the free makes a second call on the same message do nothing.
void ReleaseRxBuffer(pmqClientMessage* msg) {
    if (msg->rxBuffer != nullptr) {
        std::free(msg->rxBuffer);
        msg->rxBuffer = nullptr;
    }
}

const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

void HexDumpToLog(const char* label, const unsigned char* bytes, uint32_t length) {
    // Each row is its own trace line; nothing is formatted unless trace is on.
    if (Logger::logLevel < LOG_LEVEL_TRACE || bytes == nullptr) return;
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t row = 0; row < length; row += 16) {
        // Three characters for each of 16 bytes plus the terminator: 16 * 3 + 1 = 49. Byte 0x4a at
        // i = 2 fills hex[6] and hex[7] with "4a" and text[2] with 'J'. A length of 20 gives two
        // rows, the second padded with blanks in 12 places so that the text column stays aligned.
        char hex[49];
        char text[17];
        for (uint32_t i = 0; i < 16; ++i) {
            if (row + i < length) {
                const unsigned char b = bytes[row + i];
                hex[3 * i] = kDigits[b >> 4];
                hex[3 * i + 1] = kDigits[b & 0xF];
                text[i] = std::isprint(b) ? static_cast<char>(b) : '.';
            } else {
                hex[3 * i] = ' ';
                hex[3 * i + 1] = ' ';
                text[i] = ' ';
            }
            hex[3 * i + 2] = ' ';
        }
        hex[48] = '\0';
        text[16] = '\0';
        VEK_MSG_LOG(LOG_LEVEL_TRACE).put("%s: %s %s\n", Text(label), hex, text);
    }
}

void VekClient::LogEnvelopeAndNoteAck(const char* app, const pmqClientMessage* msg) {
    if (msg->amqpRoutingKey != nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Message Routing Key %s\n", app, msg->amqpRoutingKey);
    }
    if (msg->amqpContentType != nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Message Content Type %s\n", app, msg->amqpContentType);
    }
    if (msg->amqpPayloadLen != 0) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] Message Payload Len %llu\n", app,
                 static_cast<unsigned long long>(msg->amqpPayloadLen));
    }
    if (msg->amqpPayload != nullptr) {
        HexDumpToLog("Payload", reinterpret_cast<const unsigned char*>(msg->amqpPayload),
                     static_cast<uint32_t>(msg->amqpPayloadLen));
    }

    if (msg->messageType == PMQ_CLIENT_REGISTRATION_ACK) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("Received client registration ACK from VEK, sending/receiving messages is enabled\n");
        // The flag and the state change under one exclusive lock, so a reader under
        // connectionLock_ does not see one without the other.
        boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
        SetCurrentThreadName("ops:Active");
        registrationAcked_ = true;
        connectionState_ = kVekStateConnected;
    }
}

// Returns false after releasing rxBuffer, so the caller must drop the message; on true the buffer
// is still the caller's to release.
bool VekClient::AdmitPmqMessage(pmqClientMessage* msg, bool demo) {
    const char* app = appType_.c_str();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Received Message from VEK [%d]\n", app, msg->messageType);
    ++(*rxMetric_);

    if (msg->messageType == PMQ_CLIENT_CLOSE) {
        boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
        // A close carries the cookie of the connection it ends. With cookie_ at 7, a close for 5
        // is ignored and the present connection stays as it is.
        if (msg->cookieId != cookie_) {
            VEK_MSG_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00101")
                .put("[%s] Message's cookieId [%d] does not match with [%d], ignored\n", app, msg->cookieId,
                     cookie_);
            lock.unlock();
            ReleaseRxBuffer(msg);
            return false;
        }
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from VEK\n", app, cookie_);
        SetCurrentThreadName("ops:Inactive");
        registrationAcked_ = false;
        if (connectionState_ == kVekStateConnected) {
            connectionState_ = kVekStateNotConnected;
        } else {
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("[%s] Got CLOSE Message in state %d\n", app, connectionState_);
        }
        // No cookie is current from here on, so a repeat of a close for cookie 7 fails the check
        // above.
        cookie_ = -1;
        if (demo) {
            DemoScheduleTimer(kCloseReconnectUs);
        } else if (!IsZemRpcEnabled()) {
            // The reconnect only exists on the legacy transport; on RPC nothing is armed.
            ScheduleTimer(kCloseReconnectUs);
        }
    } else {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Got Message in app_type:[%s]\n", app, Text(msg->appType));
    }

    LogEnvelopeAndNoteAck(app, msg);

    // An accepted close passes this test too, so it goes on to delivery after the state has
    // changed.
    if (!(demo ? IsDemoDeliveredType(msg->messageType) : IsDeliveredType(msg->messageType))) {
        int32_t cookie;
        {
            boost::shared_lock<boost::shared_mutex> lock(connectionLock_);
            cookie = cookie_;
        }
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00104")
            .put(
                "[%s] Unrecognized PMQ messageType [%d] from VEK. Disconnect from vek due to unrecognized "
                "message. CookieId :%d\n",
                app, msg->messageType, cookie);
        ReleaseRxBuffer(msg);
        return false;
    }
    return true;
}

void VekClient::OnPmqMessage(pmqClientMessage* msg, bool forSN, bool registryLockHeld) {
    if (msg == nullptr) return;
    const char* app = appType_.c_str();
    if (!AdmitPmqMessage(msg, false)) return;

    const auto start = std::chrono::steady_clock::now();
    {
        // Deferred because a caller with registryLockHeld set already owns this lock, and taking
        // it twice on one thread could deadlock.
        boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock, boost::defer_lock);
        if (!registryLockHeld) lock.lock();
        const VekClientMap* registry = &VekClientRegistry;
        if (forSN) {
            if (NodePersona == SNUtil::kPersonaHostWithSmartNICs) {
                registry = &SNHostVekClientRegistry;
            } else if (NodePersona == SNUtil::kPersonaSmartNIC) {
                registry = &SNVekClientRegistry;
            } else {
                registry = nullptr;
                VEK_MSG_LOG(LOG_LEVEL_WARNING)
                    .put("[%s] Message forSN on regular Host undelivered [%d]\n", app, NodePersona);
            }
        }
        if (registry != nullptr) {
            const std::string target = Text(msg->appType);
            auto it = registry->find(target);
            if (it == registry->end() || !it->second->messageCallback_) {
                VEK_MSG_LOG(LOG_LEVEL_ERROR)
                    .tag("errorCode:VEK00106")
                    .put("No callback function for app type %s", target.c_str());
            } else {
                // The callback may belong to another client than this one, since the message's app
                // type selects it. It runs under the registry lock, so it must not take that lock
                // exclusively itself.
                it->second->messageCallback_(msg);
            }
        }
    }
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (elapsed > kSlowCallbackNs) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("Vertical (%s) rx-callback took (%ld) msecs", Text(msg->appType),
                 static_cast<long>(elapsed / 1000000));
    }
    // Reached also when no registry or callback was found.
    ReleaseRxBuffer(msg);
}

}  // namespace zem
