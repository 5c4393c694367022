#include "app/ctxteng/ids/ids_event_convert.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

#include "framework/logger.h"

namespace IdsEvtEng {

namespace {

namespace pt = boost::property_tree;
using tarvex::zem::context::ids::EventInfo;
using tarvex::zem::context::ids::EventMetadataMsg;

constexpr const char* kComp = "ctxteng";
constexpr size_t kMaxUrlLen = 1024;

void LogError(const char* code, const std::string& text) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag(zem::Logger::ErrorCodeTag(code).c_str()).put("%s", text.c_str());
}

bool Parse(const std::string& json, pt::ptree* tree, std::string* err) {
    try {
        std::istringstream in(json);
        pt::read_json(in, *tree);
        return true;
    } catch (const pt::json_parser_error& e) {
        *err = e.what();
    } catch (const std::exception& e) {
        *err = e.what();
    }
    return false;
}

// The text at `path`; false with the reason when there is no such node.
bool Text(const pt::ptree& tree, const char* path, std::string* out, std::string* err) {
    auto child = tree.get_child_optional(pt::ptree::path_type(path, '.'));
    if (!child) {
        *err = std::string("No such node (") + path + ")";
        return false;
    }
    *out = child->data();
    return true;
}

// A whole decimal number of type T, range-checked; false for any text that is not entirely one.
template <typename T>
bool ToNumber(const std::string& text, T* out) {
    const char* first = text.data();
    const char* last = first + text.size();
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || text.empty()) return false;
    *out = value;
    return true;
}

template <typename T>
bool Number(const pt::ptree& tree, const char* path, T* out, std::string* err) {
    std::string text;
    if (!Text(tree, path, &text, err)) return false;
    if (!ToNumber(text, out)) {
        *err = "conversion of data to type \"" + std::string(std::is_signed_v<T> ? "signed" : "unsigned") +
               " integer\" failed";
        return false;
    }
    return true;
}

// The text of the first element of the array at `path`; false when it is no array.
bool FirstElement(const pt::ptree& tree, const char* path, std::string* out) {
    auto child = tree.get_child_optional(pt::ptree::path_type(path, '.'));
    if (!child || child->empty() || !child->front().first.empty()) return false;
    *out = child->front().second.data();
    return true;
}

// Logs "Exception while retrieving <what> from JSON, <reason>" with CTX729.
void KeyError(const char* what, const std::string& err) {
    LogError("CTX729", std::string("Exception while retrieving ") + what + " from JSON, " + err);
}

template <typename T>
void ReadNumber(const pt::ptree& tree, const char* path, const char* what, T* out, T absent) {
    std::string err;
    if (!Number(tree, path, out, &err)) {
        *out = absent;
        if (what) KeyError(what, err);
    }
}

void ReadText(const pt::ptree& tree, const char* path, const char* what, std::string* out) {
    std::string err;
    if (!Text(tree, path, out, &err)) {
        out->clear();
        if (what) KeyError(what, err);
    }
}

// A 32-bit number widened: the byte counters of the flow.
void ReadBytes(const pt::ptree& tree, const char* path, const char* what, int64_t* out) {
    int32_t v = 0;
    ReadNumber<int32_t>(tree, path, what, &v, 0);
    *out = v;
}

void ReadFlowId(const pt::ptree& tree, const char* function, IdsEvent* event) {
    std::string err;
    if (!Number(tree, "flow_id", &event->flowId, &err)) {
        event->flowId = 0;
        LogError("CTX729", std::string(function) + ": Exception while retrieving flow id from JSON, " + err);
    }
}

void ReadFlowDir(const pt::ptree& tree, IdsEvent* event) {
    int64_t dir = 0;
    std::string err;
    if (!Number(tree, "zem_metadata.flow_dir", &dir, &err)) {
        event->flowDir = 0;
        KeyError("flow dir", err);
        return;
    }
    if (dir == 1 || dir == 2) {
        event->flowDir = static_cast<uint8_t>(dir);
    } else {
        event->flowDir = 0;
        LogError("CTX731", "Invalid flow dir received: " + std::to_string(dir));
    }
}

// The keys a flow-snip shares with an alert, read after its addresses and ports.
void ReadZemMetadata(const pt::ptree& tree, IdsEvent* event) {
    ReadNumber<uint32_t>(tree, "zem_metadata.user_id", "user id", &event->userId, 0);
    ReadNumber<int32_t>(tree, "zem_metadata.rule_id", "rule id", &event->ruleId, -1);
    ReadText(tree, "zem_metadata.profile_id", "profile id", &event->profileId);
    ReadText(tree, "zem_metadata.vm_uuid", "vm uuid", &event->vmUuid);
}

void ReadEndpoints(const pt::ptree& tree, IdsEvent* event) {
    ReadText(tree, "src_ip", "src IP", &event->srcIp);
    ReadText(tree, "dest_ip", "dest IP", &event->destIp);
    ReadNumber<int32_t>(tree, "src_port", "src port", &event->srcPort, -1);
    ReadNumber<int32_t>(tree, "dest_port", "dest port", &event->destPort, -1);
    ReadText(tree, "proto", "protocol", &event->proto);
}

int32_t Mapped(const std::string& text, std::initializer_list<const char*> names) {
    int32_t i = 1;
    for (const char* n : names) {
        if (text == n) return i;
        ++i;
    }
    return 0;
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

void AddPair(EventInfo* info, const std::string& key, const std::string& value) {
    EventMetadataMsg* m = info->add_metadata();
    m->set_key(key);
    m->set_value(value);
}

// Clears the record's type and parses its text; false (logged as "<function>: Exception while
// parsing JSON string, ...") when there is nothing to convert.
bool StartEvent(const std::string& json, IdsEvent* event, const std::string& function, pt::ptree* tree) {
    if (event == nullptr) return false;
    event->type = 0;
    if (json.empty()) return false;
    std::string err;
    if (!Parse(json, tree, &err)) {
        LogError("CTX729", function + ": Exception while parsing JSON string, " + err);
        return false;
    }
    return true;
}

// Sets the capture id when both halves are known; either way one debug line, "<kind> flow id:
// ..." or "<badKind> flow id: ...".
template <typename Msg>
void SetCaptureId(const IdsEvent& event, Msg* msg, const char* kind, const char* badKind) {
    const auto flowId = static_cast<unsigned long long>(event.flowId);
    const auto snipTsUs = static_cast<unsigned long long>(event.snipTsUs);
    if (flowId != 0 && snipTsUs != 0) {
        SetUuid(event.flowId, event.snipTsUs, msg->mutable_pcap_id());
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("%s flow id: %llu, snip timestamp: %llu pcap id: %s", kind, flowId, snipTsUs,
                 UuidText(event.flowId, event.snipTsUs).c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("%s flow id: %llu, snip timestamp: %llu", badKind, flowId, snipTsUs);
    }
}

}  // namespace

int ConvertJsonGetEventType(const std::string& json) {
    static const char* const kFunction = "ConvertJsonGetEventType";
    if (json.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("%s: %d: Empty parse string", kFunction, 172);
        return 0;
    }
    pt::ptree tree;
    std::string err;
    if (!Parse(json, &tree, &err)) {
        LogError("CTX729", std::string(kFunction) + ": Exception while parsing JSON string, " + err);
        return 0;
    }
    std::string type;
    if (!Text(tree, "event_type", &type, &err)) {
        LogError("CTX729",
                 std::string(kFunction) + ": Exception while retrieving event type from JSON, " + err);
        return 0;
    }
    if (type == "alert") return 1;
    if (type == "flow-snip") return 2;
    return 0;
}

void ConvertJsonToEvent(const std::string& json, IdsEvent* event) {
    static const char* const kFunction = "ConvertJsonToEvent";
    pt::ptree tree;
    std::string err;
    if (!StartEvent(json, event, std::string(":") + kFunction, &tree)) return;
    ReadFlowId(tree, kFunction, event);
    std::string type;
    if (!Text(tree, "event_type", &type, &err)) {
        LogError("CTX729",
                 std::string(kFunction) + ": Exception while retrieving event type from JSON, " + err);
    } else {
        event->type = type == "alert" ? 1 : 0;
    }
    ReadEndpoints(tree, event);
    if (!Number(tree, "snip_ts_us", &event->snipTsUs, &err)) {
        event->snipTsUs = 0;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Exception while retrieving alert snip time stamp from JSON, %s", err.c_str());
    }
    ReadText(tree, "app_proto", nullptr, &event->appProto);
    ReadNumber<int32_t>(tree, "alert.signature_id", "signature id", &event->signatureId, -1);
    ReadText(tree, "alert.signature", "signature name", &event->signature);
    ReadText(tree, "zem_metadata.flow_src_ip", "flow src IP", &event->flowSrcIp);
    ReadText(tree, "zem_metadata.flow_dest_ip", "flow dest IP", &event->flowDestIp);

    event->attackerRole = 0;
    if (!event->srcIp.empty() && !event->flowSrcIp.empty()) {
        if (event->srcIp == event->flowSrcIp) {
            event->attackerRole = 1;
        } else if (event->srcIp == event->flowDestIp) {
            event->attackerRole = 2;
        }
    }
    if (event->attackerRole == 0) {
        char text[512];
        snprintf(text, sizeof(text),
                 "Invalid IP addresses received, attack src: %s, dest : %s, flow src: %s, dest: %s",
                 event->srcIp.c_str(), event->destIp.c_str(), event->flowSrcIp.c_str(),
                 event->flowDestIp.c_str());
        LogError("CTX608", text);
    }

    ReadFlowDir(tree, event);
    std::string action;
    if (!Text(tree, "alert.action", &action, &err)) {
        event->action = 3;
        KeyError("effective action", err);
    } else if (action == "allowed") {
        event->action = 0;
    } else if (action == "drop") {
        event->action = 1;
    } else if (action == "reject") {
        event->action = 2;
    } else {
        event->action = 3;
        LogError("CTX731", "Invalid effective flow action received: " + action);
    }
    ReadZemMetadata(tree, event);
    ReadNumber<int32_t>(tree, "zem_metadata.vnic_id", nullptr, &event->vnicId, -1);
    ReadBytes(tree, "flow.bytes_toserver", "bytes to server", &event->bytesToServer);
    ReadBytes(tree, "flow.bytes_toclient", "bytes to client", &event->bytesToClient);
    ReadText(tree, "zem_metadata.lsp_uuid", nullptr, &event->lspUuid);

    std::string text;
    event->sessionDir =
        Text(tree, "zem_metadata.session_dir", &text, &err) ? Mapped(text, {"source", "destination"}) : 0;
    event->eventDir =
        Text(tree, "zem_metadata.event_dir", &text, &err) ? Mapped(text, {"ingress", "egress", "both"}) : 0;
    ReadText(tree, "timestamp", "timestamp", &event->eventTime);
    ReadNumber<int32_t>(tree, "alert.severity", "severity", &event->severity, -1);
    if (Text(tree, "direction", &text, &err)) {
        event->direction = Mapped(text, {"to_client", "to_server"});
    } else {
        event->direction = 0;
        KeyError("direction", err);
    }
    ReadText(tree, "alert.target.ip", "target IP", &event->targetIp);
    ReadNumber<int32_t>(tree, "alert.target.port", "target port", &event->targetPort, -1);

    auto flip = tree.get_child_optional(pt::ptree::path_type("alert.metadata.flip_endpoints", '.'));
    if (!flip) {
        KeyError("alert metadata information flip_endpoints", "No such node (alert.metadata.flip_endpoints)");
    } else {
        for (const auto& child : *flip)
            event->flipEndpoints = EqualsIgnoreCase(child.second.data(), "true") ? 2 : 1;
    }

    ReadText(tree, "http.hostname", nullptr, &event->httpHostname);
    ReadNumber<int32_t>(tree, "http.http_port", nullptr, &event->httpPort, -1);
    ReadText(tree, "http.url", nullptr, &event->httpUrl);
    if (event->httpUrl.size() > kMaxUrlLen) event->httpUrl.resize(kMaxUrlLen);
    if (!FirstElement(tree, "alert.metadata.detector_id", &text) || !ToNumber(text, &event->detectorId)) {
        event->detectorId = -1;
    }
    if (!FirstElement(tree, "alert.metadata.ids_mode", &event->idsMode)) event->idsMode.clear();
}

void ConvertJsonToEventPcap(const std::string& json, IdsEvent* event) {
    static const char* const kFunction = "ConvertJsonToEventPcap";
    pt::ptree tree;
    std::string err;
    if (!StartEvent(json, event, kFunction, &tree)) return;
    ReadFlowId(tree, kFunction, event);
    std::string type;
    if (!Text(tree, "event_type", &type, &err)) {
        KeyError("event type", err);
    } else if (type == "flow-snip") {
        event->type = 2;
    } else {
        return;
    }
    ReadEndpoints(tree, event);
    ReadText(tree, "app_proto", nullptr, &event->appProto);
    ReadBytes(tree, "flow.bytes_toserver", "bytes to server", &event->bytesToServer);
    ReadBytes(tree, "flow.bytes_toclient", "bytes to client", &event->bytesToClient);
    ReadNumber<uint64_t>(tree, "flow-snip.snip_ts_us", "flow snip time stamp", &event->snipTsUs, 0);
    ReadFlowDir(tree, event);
    ReadZemMetadata(tree, event);
}

std::string UuidText(uint64_t flowId, uint64_t snipTsUs) {
    char text[40];
    snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%04x%08x", static_cast<unsigned>(flowId >> 32),
             static_cast<unsigned>((flowId >> 16) & 0xFFFF), static_cast<unsigned>(flowId & 0xFFFF),
             static_cast<unsigned>(snipTsUs >> 48), static_cast<unsigned>((snipTsUs >> 32) & 0xFFFF),
             static_cast<unsigned>(snipTsUs & 0xFFFFFFFF));
    return text;
}

void SetUuid(uint64_t flowId, uint64_t snipTsUs, tarvex::zem::UuidMsg* uuid) {
    uuid->set_left(flowId);
    uuid->set_right(snipTsUs);
}

void EncodeIpAddress(tarvex::zem::IpAddressMsg* msg, const std::string& text) {
    if (msg == nullptr) return;
    if (text.empty()) {
        LogError("CTX729", "IP address for encoding is of length 0");
        return;
    }
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) {
        LogError("CTX610", "Failure to convert ipv4 " + text + " address from string");
        msg->set_ipv6(std::string(16, '\0'));
        return;
    }
    if (address.is_v4()) {
        msg->set_ipv4(address.to_v4().to_uint());
    } else {
        auto bytes = address.to_v6().to_bytes();
        msg->set_ipv6(std::string(bytes.begin(), bytes.end()));
    }
}

int64_t ConvertTimeToEpoch(const std::string& text) {
    namespace bpt = boost::posix_time;
    static const char* const kFormats[] = {"%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%d.%m.%Y %H:%M:%S",
                                           "%Y-%m-%d"};
    // One locale per format, made once; the facets are owned by the locales.
    static const std::vector<std::locale> kLocales = [] {
        std::vector<std::locale> v;
        for (const char* f : kFormats) v.emplace_back(std::locale::classic(), new bpt::time_input_facet(f));
        return v;
    }();
    static const bpt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    try {
        for (const std::locale& loc : kLocales) {
            std::istringstream in(text);
            in.imbue(loc);
            bpt::ptime t(bpt::not_a_date_time);
            in >> t;
            if (!in.fail() && !t.is_not_a_date_time() && !t.is_special()) {
                int64_t secs = (t - kEpoch).total_seconds();
                return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
            }
        }
    } catch (const std::exception& e) {
        LogError("CTX730", std::string("Exception while converting time to epoch, ") + e.what());
    }
    return 0;
}

void FillEventInfo(const IdsEvent* event, EventInfo* info, const FillSources& sources) {
    if (event == nullptr || info == nullptr) return;
    if (!event->srcIp.empty() && !event->destIp.empty() && event->srcPort != -1 && event->destPort != -1) {
        bool targetIsSource = event->srcIp == event->targetIp;
        const std::string& attacker = targetIsSource ? event->destIp : event->srcIp;
        const std::string& target = targetIsSource ? event->srcIp : event->destIp;
        EncodeIpAddress(info->mutable_attacker_ip(), attacker);
        EncodeIpAddress(info->mutable_target_ip(), target);
        info->set_attacker_port(targetIsSource ? event->destPort : event->srcPort);
        info->set_target_port(targetIsSource ? event->srcPort : event->destPort);
        if (event->attackerRole != 0) {
            info->set_attacker_is_initiator(targetIsSource ? event->attackerRole != 1
                                                           : event->attackerRole == 1);
        }
    }
    if (!event->proto.empty()) info->set_protocol(event->proto);
    if (!event->appProto.empty()) info->set_app_protocol(event->appProto);
    if (event->signatureId != -1) info->set_signature_id(event->signatureId);
    if (!event->signature.empty()) info->set_signature(event->signature);
    if (event->flowDir != 0) info->set_flow_dir_is_one(event->flowDir == 1);
    if (event->action >= 0 && event->action <= 2) {
        info->set_action(static_cast<tarvex::zem::context::ids::EventAction>(event->action));
    }
    if (event->userId != 0) {
        std::shared_ptr<Ctxt::LRUCacheValue> user =
            sources.users ? sources.users->Get(event->userId) : nullptr;
        info->set_user(user ? user->userName : "0");
    }
    if (event->ruleId != -1) {
        info->set_rule_id(event->ruleId);
        if (sources.tenancy) {
            tarvex::zem::TenantContextMsg tenant;
            sources.tenancy(event->ruleId, &tenant);
            if (tenant.ByteSizeLong() > 0) *info->mutable_tenant_context() = tenant;
        }
    }
    if (!event->profileId.empty()) info->set_profile_id(event->profileId);
    if (!event->vmUuid.empty()) info->set_vm_uuid(event->vmUuid);
    if (!event->lspUuid.empty()) info->set_lsp_uuid(event->lspUuid);
    if (event->vnicId != -1) info->set_vnic_id(event->vnicId);
    if (event->bytesToServer != 0) info->set_bytes_to_server(event->bytesToServer);
    if (event->bytesToClient != 0) info->set_bytes_to_client(event->bytesToClient);
    if (event->sessionDir != 0) {
        info->set_session_dir(static_cast<tarvex::zem::context::ids::SessionDirection>(event->sessionDir));
    }
    if (event->eventDir != 0) {
        info->set_event_dir(static_cast<tarvex::zem::context::ids::EventDirection>(event->eventDir));
    }
    if (!event->eventTime.empty()) info->set_event_time(ConvertTimeToEpoch(event->eventTime));
    if (event->severity != -1) info->set_severity(event->severity);
    SetCaptureId(*event, info, "Event", "BAD event");
    info->set_count(event->count);
}

void AddHttpMetadata(const IdsEvent& event, EventInfo* info) {
    if (info == nullptr) return;
    if (!event.httpHostname.empty()) AddPair(info, "http_hostname", event.httpHostname);
    if (event.httpPort != -1) AddPair(info, "http_port", std::to_string(event.httpPort));
    const std::string& url = event.httpUrl;
    if (url.empty()) return;
    if (url[0] == '/') {
        AddPair(info, "http_url", url);
        return;
    }
    std::string scheme;
    size_t authStart = 0;
    size_t sep = url.find("://");
    if (sep != std::string::npos) {
        scheme = url.substr(0, sep);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        authStart = sep + 3;
    }
    std::string authority;
    std::string path;
    size_t slash = url.find('/', authStart);
    if (slash == std::string::npos) {
        authority = url.substr(authStart);
        path = "/";
    } else {
        authority = url.substr(authStart, slash - authStart);
        path = url.substr(slash);
    }
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    std::string port;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        port = authority.substr(colon + 1);
        int64_t number = 0;
        if (ToNumber(port, &number)) {
            host = authority.substr(0, colon);
        } else {
            port.clear();
        }
    }
    if (!scheme.empty()) AddPair(info, "http_protocol", scheme);
    if (event.httpHostname.empty()) AddPair(info, "http_hostname", host);
    if (event.httpPort == -1 && !port.empty()) AddPair(info, "http_port", port);
    AddPair(info, "http_url", path);
}

void SetPcapId(const IdsEvent* event, tarvex::zem::context::ids::PcapMsg* pcap) {
    if (event == nullptr || pcap == nullptr) return;
    SetCaptureId(*event, pcap, "Pcap", "BAD pcap");
}

}  // namespace IdsEvtEng
