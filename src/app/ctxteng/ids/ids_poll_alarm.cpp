/*
 * Turns host conditions into raise or clear samples on a monitoring event source. Init builds the
 * source and hands it two callbacks: one keeps the set of disabled event types, the other runs a
 * poll. A poll skips disabled types, measures the rest through the firewall connector or a du run,
 * and passes each result to ReportAlarm, which sends the sample and remembers the accepted state.
 * Until Init has installed a source, ReportAlarm logs an error and sends nothing. The source is
 * swapped out under reporterLock_ but destroyed after its release, since the callbacks take that
 * same lock.
 */
#include "app/ctxteng/ids/ids_poll_alarm.h"

#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <vector>

#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/ids/alarm_mgr.h"
#include "app/ctxteng/ids/ids_client.h"
#include "framework/logger.h"
#include "framework/util/argv_command.h"
#include "framework/util/shutdown_pipe.h"

namespace IdsPollAlarm {

namespace {

constexpr const char* kComp = "ctxteng";
// How long the size listing of the capture directory may run before it is killed.
constexpr std::chrono::seconds kDuTimeout{10};
// Init passes this array with a literal count of 3, so the two must change together. A new type
// also needs a branch in OnPoll, OnEventConfigChange, ReportAlarm and Raised.
constexpr uint16_t kPolled[] = {IdsAlarmReporter::kOversubBypass, IdsAlarmReporter::kOversubDrop,
                                IdsAlarmReporter::kPcapFull};

// A JSON string's content: quotes and backslashes escaped, control characters dropped.
std::string JsonText(const std::string& in) {
    std::string out;
    for (char c : in) {
        if (c == '"' || c == '\\') out += '\\';
        // The cast keeps bytes of 0x80 and above, such as UTF-8 sequences: where char is signed
        // they would compare as negative and be dropped. A tab (0x09) goes, and a"b becomes a\"b.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out;
}

}  // namespace

IdsAlarmReporter& IdsAlarmReporter::GetInstance() {
    static IdsAlarmReporter reporter;
    return reporter;
}

IdsAlarmReporter::IdsAlarmReporter() {
    // The monitoring library is made first, so that it outlives this object at exit.
    EventSource_Destroy(0);
}

IdsAlarmReporter::~IdsAlarmReporter() {
    std::unique_ptr<zem::monitoring::EventSourceAPI> api;
    {
        std::lock_guard<std::mutex> guard(reporterLock_);
        api = std::move(api_);
        // A callback still running after this point gets as far as ReportAlarm, finds no source
        // and returns.
        hasSource_ = false;
    }
    // Outside the lock: the destruction waits for a running callback, and the callbacks take it.
    api.reset();
}

void IdsAlarmReporter::Init() {
    std::unique_ptr<zem::monitoring::EventSourceAPI> old;
    {
        std::lock_guard<std::mutex> guard(reporterLock_);
        // One byte more than gethostname may fill, and zeroed, so the name stays terminated even
        // when it is cut at 128 characters.
        char name[129] = {};
        if (gethostname(name, 128) != 0 || name[0] == '\0') {
            hostName_ = "unknown";
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX701")
                .put("IdsAlarmReporter: failed to get hostname");
        } else {
            hostName_ = name;
        }
        entityId_ = "00000000-0000-0000-0000-000000000001";
        // The same entity in two forms: the UUID addresses the sample, the text goes into its JSON
        // context. Derive one from the other so that they cannot differ.
        entityUuid_ = Ctxt::Alarm::EntityFromText(entityId_);
        // A repeated Init replaces only the source. The disabled set and the raised flags carry
        // over to the new one.
        old = std::move(api_);
        hasSource_ = false;
    }
    // The earlier source goes outside the lock: its destruction waits for a running callback.
    old.reset();
    auto api = std::make_unique<zem::monitoring::EventSourceAPI>();
    zem::monitoring::SourceIdentity identity;
    identity.name = "ctxteng_ids_poll";
    identity.featureId = Ctxt::Alarm::kIdsFeatureId;
    // On failure the reporter is left without a source, and a later Init can try again.
    if (!api->CreateEx(identity)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX701")
            .put("IdsAlarmReporter: Failed to create alarm event source.");
        return;
    }
    if (!api->SetConfigCallback([this](const zem::monitoring::EventTypeCfgSampleChg* changes, int count) {
            return OnEventConfigChange(changes, count);
        })) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX701")
            .put("IdsAlarmReporter: Failed to register ids alarm callback.");
    }
    // The pointer handed on stays valid because kPolled has static storage.
    if (!api->SetPollCallback([this] { OnPoll(kPolled, 3); })) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX701")
            .put("IdsAlarmReporter: Failed to register ids alarm polling callback.");
    }
    {
        // The source is stored before it starts, and under the lock, so a poll that arrives at
        // once waits here and then finds it in place.
        std::lock_guard<std::mutex> guard(reporterLock_);
        api_ = std::move(api);
        hasSource_ = true;
        if (!api_->Start()) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX701")
                .put("IdsAlarmReporter: Failed to start ids alarm client");
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("IdsAlarmReporter: initialized successfully.");
}

int IdsAlarmReporter::OnEventConfigChange(const zem::monitoring::EventTypeCfgSampleChg* changes, int count) {
    std::lock_guard<std::mutex> guard(reporterLock_);
    // A null array is ignored whatever the count. If a type occurs twice, the later entry wins.
    for (int i = 0; changes != nullptr && i < count; ++i) {
        const uint16_t type = changes[i].eventId;
        if (type != kOversubBypass && type != kOversubDrop && type != kPcapFull) continue;
        if (changes[i].disabled) {
            disabledEvents_.insert(type);
        } else {
            disabledEvents_.erase(type);
        }
    }
    return 0;
}

void IdsAlarmReporter::OnPoll(const uint16_t* eventTypes, int count) {
    if (eventTypes == nullptr) return;
    // Read once, so that all types of one poll are judged by the same IDS state.
    const bool enabled = Ctxt::Ids::GetInstance().IsEnabled();
    for (int i = 0; i < count; ++i) {
        const uint16_t type = eventTypes[i];
        const char* skipped = nullptr;
        if (type == kOversubBypass) {
            skipped = "IdsAlarmReporter: Network oversub bypassed alarm is disabled, skip reporting.";
        } else if (type == kOversubDrop) {
            skipped = "IdsAlarmReporter: Network oversub dropped alarm is disabled, skip reporting.";
        } else if (type == kPcapFull) {
            skipped = "IdsAlarmReporter: host pcap partition alarm is disabled, skip reporting.";
        } else {
            continue;
        }
        // The lock covers just this lookup. ReportAlarm takes the same non-recursive mutex below,
        // so holding it across the loop body would deadlock.
        bool disabled = false;
        {
            std::lock_guard<std::mutex> guard(reporterLock_);
            disabled = disabledEvents_.count(type) != 0;
        }
        if (disabled) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("%s", skipped);
            // A disabled type gets neither a raise nor a clear, so its flag keeps the last
            // reported state.
            continue;
        }
        bool raise = false;
        if (enabled) {
            auto& connector = Ctxt::DfwUtil::DfwConnector::GetInstance();
            if (type == kOversubBypass) raise = connector.IsNetworkOversubBypassed();
            if (type == kOversubDrop) raise = connector.IsNetworkOversubDropped();
            if (type == kPcapFull) raise = IsPcapDirFull();
        }
        ReportAlarm(type, raise);
    }
}

// For "31940\t/pcap\n" the cuts leave "31940", which gives 31940. A missing newline or tab is
// harmless, as substr then takes the whole string.
int32_t IdsAlarmReporter::ParsePcapDirSize(const std::string& output) {
    // du -s prints "<size>\t<dir>"; the size is the first field of the first line.
    std::string first = output.substr(0, output.find('\n'));
    first = first.substr(0, first.find('\t'));
    boost::algorithm::trim(first);
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, first, [](char c) { return c == ' '; });
    // "12 34" splits into two pieces and is refused here. Empty text still yields one empty piece,
    // so it passes and fails in the cast instead.
    if (pieces.size() != 1) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX775")
            .put("IdsAlarmReporter: Unexpected return size %lu from get pcap dir cmdOutput [%s]",
                 static_cast<unsigned long>(pieces.size()), output.c_str());
        return -1;
    }
    try {
        // Throws for text that is not a whole number or does not fit int32_t; the handler turns
        // both into -1.
        return boost::lexical_cast<int32_t>(boost::algorithm::trim_copy(pieces[0]));
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1301")
            .put("IdsAlarmReporter: Exception while casting cmdOutput: [%s] to pcap dir size: %s",
                 output.c_str(), e.what());
        return -1;
    }
}

// False also stands for "not measured": a failed or timed-out run, empty output and an unreadable
// size all end so, and OnPoll then reports a clear.
bool IdsAlarmReporter::IsPcapDirFull() {
    // The -k fixes the unit to match kPcapFullKb, and "--" keeps a path that starts with a dash
    // from being taken as an option.
    const std::vector<std::string> argv = {"du", "-s", "-k", "--", Ctxt::Ids::GetInstance().GetPcapDirPath()};
    std::string output;
    // The agent's shutdown ends it: the library thread that polls is joined at the exit.
    if (Util::ExecuteArgvGetOutput(argv, "", output, 64, kDuTimeout, false, Util::IsShuttingDown) != 0)
        output.clear();
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("IdsAlarmReporter: IDPS check pcap dir executedCmd len: %lu, output %s",
             static_cast<unsigned long>(output.size()), output.c_str());
    if (output.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("IdsAlarmReporter: IDPS check pcap dir executedCmd output is empty");
        return false;
    }
    const int32_t size = ParsePcapDirSize(output);
    if (size < 0) return false;
    // The limit itself is not full: 31936 gives false, 31937 gives true.
    if (size > kPcapFullKb) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX775")
            .put("IdsAlarmReporter: pcap directory is full, size: %d", size);
        return true;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("IdsAlarmReporter: pcap directory cur size: %d", size);
    return false;
}

void IdsAlarmReporter::ReportAlarm(uint16_t eventType, bool raise) {
    // Held to the end, so Init or the destructor cannot take api_ away during the call below.
    std::lock_guard<std::mutex> guard(reporterLock_);
    if (!hasSource_ || !api_) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX778")
            .put("IdsAlarmReporter: No event source created for alarm.");
        return;
    }
    const std::string context = "{\"entity_id\": \"" + JsonText(entityId_) +
                                "\", \"transport_node_name\": \"" + JsonText(hostName_) + "\"}";
    const char* verb = raise ? "raise" : "clear";
    // Sent on every call, changed or not. On failure the flag below stays untouched and so still
    // shows the last accepted state.
    if (!api_->SetEventInstanceSample(eventType, entityUuid_, raise, context)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX778")
            .put("IdsAlarmReporter: Failed to %s ids alarm: %d for %s entityId %s host.", verb, eventType,
                 entityId_.c_str(), hostName_.c_str());
        return;
    }
    bool* flag = nullptr;
    const char* what = nullptr;
    if (eventType == kOversubBypass) {
        flag = &bypassRaised_;
        what = "network oversub bypass";
    } else if (eventType == kOversubDrop) {
        flag = &dropRaised_;
        what = "network oversub drop";
    } else if (eventType == kPcapFull) {
        flag = &pcapFullRaised_;
        what = "pcap partition full";
    }
    // Limits the log to changes: raise, raise, clear logs the first and third. Flags start false,
    // so an initial clear is silent. A type without a flag is sent but not tracked.
    if (flag != nullptr && *flag != raise) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("IdsAlarmReporter: Successful to %s ids %s alarm for %s entityId %s host.", verb, what,
                 entityId_.c_str(), hostName_.c_str());
        *flag = raise;
    }
}

bool IdsAlarmReporter::Raised(uint16_t eventType) {
    std::lock_guard<std::mutex> guard(reporterLock_);
    if (eventType == kOversubBypass) return bypassRaised_;
    if (eventType == kOversubDrop) return dropRaised_;
    // Any other type reads as not raised.
    return eventType == kPcapFull && pcapFullRaised_;
}

}  // namespace IdsPollAlarm
