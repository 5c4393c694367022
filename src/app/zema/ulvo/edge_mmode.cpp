#include "app/zema/ulvo/edge_mmode.h"

#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "app/zema/common/vek_message_sender.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/tarndb/tarndb_codecs.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/platform_info.h"

namespace zem::zema {

namespace {

namespace sw = tarvex::zem::switching;
using boost::asio::ip::tcp;

constexpr const char* kSelf = "SendActionToEdgeService";
constexpr const char* kPath = "/api/v1/node/maintenance-mode";
// Result code of a reply whose state the edge service did not name.
constexpr int kEdgeFailed = 8702;

// The exchange's own lines (trace, info, warning) carry the framework's component tag.
#define EDGE_LOG(level) ZEM_LOG(::zem::level, "framework")

// One connection to the edge service: each step bounded, every failure a text.
class EdgeExchange {
  public:
    explicit EdgeExchange(const EdgeServiceSettings& settings) : settings_(settings), socket_(io_) {}

    // False when nothing accepted within the bound (or the address does not resolve).
    bool Connect(std::string& why) {
        boost::system::error_code ec;
        tcp::resolver resolver(io_);
        const auto endpoints = resolver.resolve(
            settings_.host, settings_.port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
        if (ec || endpoints.empty()) {
            why = ec ? ec.message() : std::string("no endpoint");
            return false;
        }
        return Await([&](auto handler) { boost::asio::async_connect(socket_, endpoints, handler); },
                     settings_.connectTimeout, false, why);
    }

    bool Write(const std::string& bytes, std::string& why) {
        return Await(
            [&](auto handler) { boost::asio::async_write(socket_, boost::asio::buffer(bytes), handler); },
            settings_.ioTimeout, false, why);
    }

    // Reads until `delimiter` is in the bytes read so far (or, with an empty delimiter, until the
    // peer closes). The end of the stream is no failure for the read to the close.
    bool Read(const std::string& delimiter, std::string& why) {
        if (!socket_.is_open()) {
            why = "connection closed";
            return false;
        }
        // A fresh view of the kept bytes each time; it stops growing at the cap.
        auto buffer = boost::asio::dynamic_buffer(data_, settings_.maxResponseBytes);
        if (delimiter.empty())
            return Await(
                [&](auto handler) {
                    boost::asio::async_read(socket_, buffer, boost::asio::transfer_all(), handler);
                },
                settings_.ioTimeout, true, why);
        return Await(
            [&](auto handler) { boost::asio::async_read_until(socket_, buffer, delimiter, handler); },
            settings_.ioTimeout, false, why);
    }

    const std::string& Data() const { return data_; }

  private:
    // Starts one operation and runs it for at most `limit`. On the limit the socket is closed,
    // which ends the operation (its handler then sees operation_aborted). True when it ended in
    // time without an error (or, with `eofIsEnd`, with the end of the stream).
    template <typename Start>
    bool Await(Start start, std::chrono::milliseconds limit, bool eofIsEnd, std::string& why) {
        boost::system::error_code ec;
        bool done = false;
        start([&](const boost::system::error_code& e, const auto&) {
            ec = e;
            done = true;
        });
        io_.restart();
        io_.run_for(limit);
        const bool inTime = done;
        if (!inTime) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            io_.restart();
            io_.run();
        }
        if (inTime && (!ec || (eofIsEnd && ec == boost::asio::error::eof))) return true;
        why = inTime ? ec.message() : std::string("timed out");
        return false;
    }

    const EdgeServiceSettings& settings_;
    boost::asio::io_context io_;
    tcp::socket socket_;
    std::string data_;
};

VekMessageSender* ReplySender(VekMessageSender* given) {
    if (given != nullptr) return given;
    return Korvel::ZemaApp::GetInstance();
}

bool IsEdgeNode() {
    const auto& test = EdgeMaintenanceSettings().isEdgeNode;
    return test ? test() : Util::IsEdgeOrGatewayNode();
}

// The exchange itself; a transport failure that throws is the caller's to catch.
int Exchange(int dbMode, const sw::MaintenanceModeConfigMsg& request, const std::string& correlationId,
             const std::string& replyTo, VekMessageSender* sender) {
    const EdgeServiceSettings& settings = EdgeMaintenanceSettings();
    EDGE_LOG(LOG_LEVEL_TRACE).put("[%s] Maintenance Mode is %d\n", kSelf, dbMode);
    EDGE_LOG(LOG_LEVEL_TRACE).put("[%s] Setting up TCP connection\n", kSelf);
    EdgeExchange exchange(settings);
    std::string why;
    if (!exchange.Connect(why)) {
        EDGE_LOG(LOG_LEVEL_INFO)
            .put("[%s] connecting to %s:%s failed: %s", kSelf, settings.host.c_str(), settings.port.c_str(),
                 why.c_str());
        ULVO_ERROR("44102").put("[%s] Connection not extablished", kSelf);
        return -1;
    }
    EDGE_LOG(LOG_LEVEL_TRACE).put("[%s] Creating a HTTP Request\n", kSelf);
    const std::string body = EdgeMaintenanceBody(dbMode);
    if (!exchange.Write(EdgeMaintenanceRequest(dbMode, settings.host, settings.port), why))
        EDGE_LOG(LOG_LEVEL_INFO).put("Failed to send the request: %s", why.c_str());
    EDGE_LOG(LOG_LEVEL_TRACE).put("[%s] Data Sent, reading response\n", kSelf);
    if (!exchange.Read("\r\n", why)) EDGE_LOG(LOG_LEVEL_INFO).put("Failed to read response: %s", why.c_str());
    EDGE_LOG(LOG_LEVEL_TRACE).put("[%s] Response read, checking response\n", kSelf);
    unsigned code = 0;
    if (!ParseEdgeStatusLine(SplitEdgeResponse(exchange.Data()).statusLine, code) || code != 200) {
        ULVO_ERROR("44101").put("Maintenance mode action request returned: %u", code);
        return -1;
    }
    EDGE_LOG(LOG_LEVEL_TRACE).put("[%s] Obtained return code 200 OK\n", kSelf);
    if (!exchange.Read("\r\n\r\n", why))
        EDGE_LOG(LOG_LEVEL_INFO).put("Failed to read response: %s", why.c_str());
    EDGE_LOG(LOG_LEVEL_TRACE).put("Response header for HTTP PUT Request: %s\n", body.c_str());
    if (!exchange.Read("", why)) EDGE_LOG(LOG_LEVEL_INFO).put("Failed to read response: %s", why.c_str());
    const EdgeResponse response = SplitEdgeResponse(exchange.Data());
    for (const std::string& header : response.headers) EDGE_LOG(LOG_LEVEL_TRACE).put("%s\n", header.c_str());
    switch (ReadEdgeBodyState(response.body)) {
        case EdgeBodyState::kEnabled:
            EDGE_LOG(LOG_LEVEL_INFO).put("[%s] Successfully enabled Maintenance mode\n", kSelf);
            SendEdgeMaintenanceModeReply(request, correlationId, replyTo, true, false, sender);
            return 0;
        case EdgeBodyState::kDisabled:
            EDGE_LOG(LOG_LEVEL_INFO).put("[%s] Successfully disabled Maintenance mode\n", kSelf);
            SendEdgeMaintenanceModeReply(request, correlationId, replyTo, false, false, sender);
            return 0;
        case EdgeBodyState::kNeither:
            break;
    }
    EDGE_LOG(LOG_LEVEL_WARNING).put("[%s] Invalid response data", kSelf);
    SendEdgeMaintenanceModeReply(request, correlationId, replyTo, false, true, sender);
    return -1;
}

}  // namespace

EdgeServiceSettings& EdgeMaintenanceSettings() {
    static EdgeServiceSettings settings;
    return settings;
}

int DbMmodeFromSetting(int setting) {
    switch (setting) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 2:
            return 3;
        default:
            return 0;
    }
}

std::string EdgeMaintenanceBody(int dbMode) {
    if (dbMode == 2 || dbMode == 3) return "{\"maintenance_mode\": true, \"notify_vek\": true}";
    if (dbMode == 1) return "{\"maintenance_mode\": false, \"notify_vek\": true}";
    return std::string();
}

std::string EdgeMaintenanceRequest(int dbMode, const std::string& host, const std::string& port) {
    const std::string body = EdgeMaintenanceBody(dbMode);
    std::string out;
    out += "PUT ";
    out += kPath;
    out += " HTTP/1.1\r\n";
    out += "Host: " + host + ":" + port + "\r\n";
    out += "Content-Type: application/json; charset=utf-8 \r\n";
    out += "Accept: */*\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

bool ParseEdgeStatusLine(const std::string& line, unsigned& code) {
    code = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    const size_t versionStart = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i == versionStart) return false;
    while (i < line.size() && blank(line[i])) ++i;
    const size_t codeStart = i;
    unsigned value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (i - codeStart >= 9) return false;
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
        ++i;
    }
    if (i == codeStart) return false;
    // The code ends the line or is followed by a blank and the reason text.
    if (i < line.size() && !blank(line[i])) return false;
    code = value;
    return true;
}

EdgeResponse SplitEdgeResponse(const std::string& bytes) {
    EdgeResponse out;
    size_t end = bytes.find("\r\n");
    if (end == std::string::npos) {
        out.statusLine = bytes;
        return out;
    }
    out.statusLine = bytes.substr(0, end);
    size_t pos = end + 2;
    while (pos < bytes.size()) {
        end = bytes.find("\r\n", pos);
        if (end == std::string::npos) {
            // The headers never ended: what is left is a partial header line, no body.
            out.headers.push_back(bytes.substr(pos));
            return out;
        }
        if (end == pos) {
            out.body = bytes.substr(pos + 2);
            return out;
        }
        out.headers.push_back(bytes.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

EdgeBodyState ReadEdgeBodyState(const std::string& body) {
    if (body.find("enabled") != std::string::npos) return EdgeBodyState::kEnabled;
    if (body.find("disabled") != std::string::npos) return EdgeBodyState::kDisabled;
    return EdgeBodyState::kNeither;
}

int EncodeMaintenanceModeConfigMsg(const sw::MaintenanceModeConfigMsg& request,
                                   tarvex::zem::tarndb::MaintenanceModeConfigMsg& target,
                                   const std::string& correlationId, const std::string& replyTo,
                                   VekMessageSender* sender) {
    if (request.has_transport_node_id())
        EncodeUuidMsg(request.transport_node_id(), *target.mutable_transport_node_id());
    if (!request.has_host_id()) {
        ULVO_ERROR("44093").put("Failed to set key for MaintenanceModeConfigMsg");
        return -1;
    }
    EncodeUuidMsg(request.host_id(), *target.mutable_id());
    if (request.has_mmode_setting()) {
        const int dbMode = DbMmodeFromSetting(request.mmode_setting());
        target.set_mmode(dbMode);
        if (IsEdgeNode()) SendActionToEdgeService(dbMode, request, correlationId, replyTo, sender);
    }
    if (request.has_name()) target.set_name(request.name());
    if (request.has_operation_id()) target.set_operation_id(request.operation_id());
    return 0;
}

int SendActionToEdgeService(int dbMode, const sw::MaintenanceModeConfigMsg& request,
                            const std::string& correlationId, const std::string& replyTo,
                            VekMessageSender* sender) {
    // A transport failure must not leave the database save: it counts as no connection.
    try {
        return Exchange(dbMode, request, correlationId, replyTo, sender);
    } catch (const std::exception& e) {
        EDGE_LOG(LOG_LEVEL_INFO).put("[%s] transport failure: %s", kSelf, e.what());
        ULVO_ERROR("44102").put("[%s] Connection not extablished", kSelf);
        return -1;
    }
}

void SendEdgeMaintenanceModeReply(const sw::MaintenanceModeConfigMsg& request,
                                  const std::string& correlationId, const std::string& replyTo, bool enabled,
                                  bool failed, VekMessageSender* sender) {
    EDGE_LOG(LOG_LEVEL_INFO).put("Sending maintenance mode reply back for Edge");
    sw::MaintenanceModeConfigResultMsg result;
    result.set_transport_node_id(request.transport_node_id());
    result.set_host_id(request.host_id());
    result.set_operation_id(request.operation_id());
    if (failed) {
        result.set_result_code(kEdgeFailed);
    } else {
        result.set_state(enabled ? 1 : 3);
        result.set_result_code(0);
    }
    VekMessageSender* to = ReplySender(sender);
    if (to == nullptr) {
        ULVO_ERROR("44101").put("[%s] no agent application to send the maintenance mode reply", kSelf);
        return;
    }
    to->TnMmodeConfigReply(correlationId, replyTo, result);
    EDGE_LOG(LOG_LEVEL_INFO).put("Sent Maintenance Mode reply back for Edge");
}

}  // namespace zem::zema
