#include "app/ctxteng/ids/alarm_idps.h"

#include <boost/algorithm/string.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <regex>
#include <sstream>

#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ids/ids_client.h"
#include "framework/logger.h"
#include "framework/util/argv_command.h"

namespace Ctxt::Alarm {

namespace {

constexpr const char* kComp = "ctxteng";
constexpr int kMaxOutputKb = 64;
// How long each host command of the IDPS alarms may run before it is killed; the manager's stop
// kills it sooner.
constexpr std::chrono::seconds kCommandTimeout{10};
// The most of one process's line of the listing that is held; the rest of a longer line is dropped.
constexpr size_t kProcessLineMaxBytes = 4 * 1024 * 1024;

const std::vector<std::string>& GroupIdCommand() {
    static const std::vector<std::string> argv = {"trosh", "-e",   "set",      "/sched/groupPathNameToID",
                                                  "host",  "lumo", "kelvisor", "zem-idps"};
    return argv;
}

std::vector<std::string> MemCommand(const std::string& groupId) {
    return {"gravmon", "-r", "group-stats", "-s", "name:max:consumed", "-u", "mb", "-g", groupId};
}

std::mutex& ProcessNameLock() {
    static std::mutex lock;
    return lock;
}

std::string& ProcessName() {
    static std::string name = "zem-idps";
    return name;
}

std::mutex& KafkaLock() {
    static std::mutex lock;
    return lock;
}

int& KafkaRaised() {
    static int raised = 0;
    return raised;
}

// Whether the host alarm is posted raised.
bool& KafkaPosted() {
    static bool posted = false;
    return posted;
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

AlarmEventCfg Entry(uint16_t type, uint32_t threshold, bool memory) {
    AlarmEventCfg cfg;
    cfg.eventTypeId = type;
    cfg.samplesPerWindow = 1;
    cfg.sensitivity = 100;
    cfg.threshold = threshold;
    cfg.windowSecs = 60;
    cfg.isDisabled = false;
    cfg.passModulus = 1;
    const uint32_t window = cfg.windowSecs;
    const uint64_t perWindow = cfg.samplesPerWindow;
    cfg.sampleInterval = [window, perWindow](uint32_t) { return static_cast<int>(window / perWindow); };
    if (memory) {
        cfg.sampler = &IdpsAlarm::SampleMemUsage;
        cfg.contextBuilder = &IdpsAlarm::BuildAlarmPayload;
    } else {
        cfg.sampler = &IdpsAlarm::SampleProcessDown;
    }
    return cfg;
}

}  // namespace

// ---- IdpsInfo -------------------------------------------------------------------------------

IdpsAlarm::IdpsInfo& IdpsAlarm::IdpsInfo::GetInstance() {
    static IdpsInfo info;
    return info;
}

IdpsAlarm::IdpsInfo::IdpsInfo() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("IdpsInfo: constructor");
    Reset();
}

IdpsAlarm::IdpsInfo::~IdpsInfo() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("IdpsInfo: destructor");
}

void IdpsAlarm::IdpsInfo::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    groupId_.clear();
    memUsage_ = 0;
    groupIdFailures_ = 0;
}

int32_t IdpsAlarm::IdpsInfo::GetCachedMemUsage() {
    ++pollCounter_;
    if (pollCounter_ % 3 == 0) {
        pollCounter_ = 0;
        return 0;
    }
    return memUsage_.load();
}

void IdpsAlarm::IdpsInfo::SetGroupId(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    groupId_ = id;
}

std::string IdpsAlarm::IdpsInfo::GetGroupId() {
    std::lock_guard<std::mutex> guard(lock_);
    if (groupId_.empty()) {
        const std::string id = QueryIdpsGroupId();
        if (id.empty()) {
            ++groupIdFailures_;
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("IdpsAlarm: zem-idps group id is empty fail: %d", groupIdFailures_);
        } else {
            groupId_ = id;
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("IdpsAlarm: zem-idps new group id: %s", id.c_str());
        }
    }
    return groupId_;
}

// ---- Parsers --------------------------------------------------------------------------------

std::vector<std::string> IdpsAlarm::SplitByWhitespace(const std::string& text) {
    std::vector<std::string> pieces;
    try {
        static const std::regex blanks("\\s+");
        std::sregex_token_iterator it(text.begin(), text.end(), blanks, -1), end;
        for (; it != end; ++it) pieces.push_back(*it);
    } catch (const std::regex_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1301")
            .put("IdpsAlarm: Regex Exception error: %s code: %d", e.what(), static_cast<int>(e.code()));
        pieces.clear();
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1301")
            .put("IdpsAlarm: Exception while performing regex parsing error: %s", e.what());
        pieces.clear();
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1301")
            .put("IdpsAlarm: Unknown exception occurred.");
        pieces.clear();
    }
    return pieces;
}

std::string IdpsAlarm::ParseGroupId(const std::string& output) {
    const std::string trimmed = boost::algorithm::trim_copy(output);
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, trimmed, [](char c) { return c == ' '; });
    if (pieces.size() != 1) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX774")
            .put("IdpsAlarm: Unexpected return size %lu from GROUPID_CMD cmdOutput [%s]",
                 static_cast<unsigned long>(pieces.size()), output.c_str());
        return "";
    }
    return boost::algorithm::trim_copy(pieces[0]);
}

std::string IdpsAlarm::FindGroupRow(const std::string& output, const std::string& groupId) {
    if (groupId.empty()) return "";
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = 0;
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])) != 0) ++start;
        if (line.compare(start, groupId.size(), groupId) != 0) continue;
        const size_t after = start + groupId.size();
        if (after < line.size() && IsWordChar(line[after])) continue;
        return line + "\n";
    }
    return "";
}

int32_t IdpsAlarm::ParseMemRow(const std::string& row, const std::string& command) {
    const std::vector<std::string> pieces = SplitByWhitespace(row);
    if (pieces.size() != 5) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX774")
            .put("IdpsAlarm: Unexpected return size %lu from mem usage cmd %s cmdOutput [%s]",
                 static_cast<unsigned long>(pieces.size()), command.c_str(), row.c_str());
        return -1;
    }
    int32_t max = 0;
    int32_t consumed = 0;
    try {
        max = boost::lexical_cast<int32_t>(boost::algorithm::trim_copy(pieces[3]));
        consumed = boost::lexical_cast<int32_t>(boost::algorithm::trim_copy(pieces[4]));
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1301")
            .put("IdpsAlarm: Unknown exception while casting command [%s]", command.c_str());
        return -1;
    }
    if (max == 0) return -1;
    // In 64 bits: a consumed figure near the 32-bit limit must not overflow the product.
    const int64_t usage = static_cast<int64_t>(consumed) * 100 / max;
    if (usage < 0 || usage > INT32_MAX) return -1;
    return static_cast<int32_t>(usage);
}

namespace {

std::string EngineName() {
    std::lock_guard<std::mutex> guard(ProcessNameLock());
    return ProcessName();
}

// One command line of the listing: the program's file name is what names the engine.
bool LineNamesEngine(std::string line, const std::string& name) {
    boost::algorithm::trim(line);
    std::string program = line.substr(0, line.find_first_of(" \t"));
    const size_t slash = program.rfind('/');
    if (slash != std::string::npos) program.erase(0, slash + 1);
    return !program.empty() && program.compare(0, name.size(), name) == 0;
}

}  // namespace

bool IdpsAlarm::EngineInProcessList(const std::string& output) {
    const std::string name = EngineName();
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (LineNamesEngine(line, name)) return true;
    }
    return false;
}

void IdpsAlarm::SetProcessNameForTest(const std::string& name) {
    std::lock_guard<std::mutex> guard(ProcessNameLock());
    ProcessName() = name;
}

// ---- Probes ---------------------------------------------------------------------------------

std::string IdpsAlarm::QueryIdpsGroupId() {
    std::string output;
    const int ret = Util::ExecuteArgvGetOutput(GroupIdCommand(), "", output, kMaxOutputKb, kCommandTimeout,
                                               false, SamplingStopRequested);
    if (ret != 0 || output.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX774")
            .put("IdpsAlarm: GROUPID_CMD cmdOutput execution error, ret: %d", ret);
        return "";
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("IdpsAlarm: GRPPATHTOID_CMD executedCmd output [%s]", output.c_str());
    return ParseGroupId(output);
}

uint32_t IdpsAlarm::SampleMemUsage(const std::string&, bool& record) {
    record = true;
    if (!Ids::GetInstance().IsEnabled()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("IdpsAlarm: IDPS has been disabled. Skip sampling memory usage");
        return 0;
    }
    IdpsInfo& info = IdpsInfo::GetInstance();
    const int32_t cached = info.GetCachedMemUsage();
    if (cached != 0) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("IdpsAlarm: from cache mem usage: %d", cached);
        return static_cast<uint32_t>(cached);
    }
    const std::string groupId = info.GetGroupId();
    if (groupId.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("IdpsAlarm: zem-idps grp Id is empty");
        return 0;
    }
    const std::vector<std::string> argv = MemCommand(groupId);
    const std::string command = Util::ArgvToText(argv);
    auto reset = [&info] {
        info.SetGroupId("");
        info.SetMemUsage(0);
        return 0u;
    };
    std::string output;
    const int ret = Util::ExecuteArgvGetOutput(argv, "", output, kMaxOutputKb, kCommandTimeout, false,
                                               SamplingStopRequested);
    const std::string row = ret == 0 ? FindGroupRow(output, groupId) : std::string();
    if (ret != 0 || row.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX774")
            .put("IdpsAlarm: Error in executing command to get gravmon for idps process, ret: %d", ret);
        return reset();
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("IdpsAlarm: gravmon cmd: [%s] output: [%s]", command.c_str(), row.c_str());
    const int32_t usage = ParseMemRow(row, command);
    if (usage < 0) return reset();
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("IdpsAlarm: new mem usage: %d", usage);
    info.SetMemUsage(usage);
    return static_cast<uint32_t>(usage);
}

uint32_t IdpsAlarm::SampleProcessDown(const std::string&, bool& record) {
    record = true;
    Ids& ids = Ids::GetInstance();
    if (!ids.IsEnabled() || ids.GetRuleCount() == 0) return 0;
    // The listing is read as it comes, one process at a time, and never kept whole: however many
    // processes the host runs, the answer is whole and the agent holds one line.
    const std::string name = EngineName();
    bool running = false;
    Util::ChildRequest request;
    request.args = {"ps", "-e", "-o", "args="};
    request.timeout = kCommandTimeout;
    request.maxOutputBytes = kProcessLineMaxBytes;
    request.outputLine = [&running, &name](const std::string& line) {
        if (!running && LineNamesEngine(line, name)) running = true;
    };
    request.stopRequested = SamplingStopRequested;
    request.stopAtShutdown = false;
    const Util::ChildResult result = Util::RunChild(request);
    if (!result.Succeeded()) {
        const int ret = result.Code();
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX774")
            .put("IdpsAlarm: Error executing command to check idps process state using ps -C, ret: %d", ret);
        return 0;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("IdpsAlarm: zem-idps process executedCmd output [%s]", running ? "running" : "");
    if (!running) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX771").put("IdpsAlarm: idps process is DOWN");
        return 1;
    }
    return 0;
}

std::string IdpsAlarm::BuildAlarmPayload(const std::string& entity, uint32_t value, uint32_t threshold) {
    boost::property_tree::ptree tree;
    tree.put("entity_id", entity);
    tree.put("system_resource_usage", value);
    tree.put("system_usage_threshold", threshold);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    const std::string text = out.str();
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(" Nodeid %s new s %s", CtxtCore::GetInstance().GetDpuId().c_str(), text.c_str());
    return text;
}

// ---- Kafka transmission alarm ---------------------------------------------------------------

namespace {

// A JSON string's content: quotes, backslashes and control characters escaped.
std::string JsonEscape(const std::string& in) {
    std::string out;
    for (char c : in) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void IdpsAlarm::RaiseKafkaAlarm(const std::string& brokers, bool raise) {
    try {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("IdpsAlarm: Kafka Alarm %s", raise ? "raised" : "brought down");
        {
            // One host alarm for every producer: raised by the first, cleared by the last. A
            // raise while IDS is disabled is not posted but still counted, as its producer holds
            // its flag and will clear it: that clear never takes down another producer's part.
            std::lock_guard<std::mutex> guard(KafkaLock());
            int& count = KafkaRaised();
            if (raise) {
                ++count;
                if (!Ids::GetInstance().IsEnabled()) {
                    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                        .put("IdpsAlarm: IDS disabled hence ignoring the alarm");
                    return;
                }
                if (KafkaPosted()) return;
                KafkaPosted() = true;
            } else {
                if (count > 0) --count;
                if (count > 0) {
                    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                        .put("IdpsAlarm: Kafka Alarm stays raised for %d other producer(s)", count);
                    return;
                }
                KafkaPosted() = false;
            }
        }
        AlarmMgrRegistry::AddEntity(kIdsFeatureId, kNilEntity, 0);
        std::string tnName;
        tarvex::zem::UuidMsg tn;
        if (Ids::GetInstance().GetTnUuid(&tn)) tnName = UuidMsgToString(tn.left(), tn.right());
        const std::string context = "{\"transport_node_name\":\"" + JsonEscape(tnName) +
                                    "\",\"messaging_broker_ip\":\"" + JsonEscape(brokers) + "\"}";
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("IdpsAlarm: Kafka context: %s", context.c_str());
        AlarmMgrRegistry::PostAlarm(kIdsFeatureId, kNilEntity, kKafkaTransmission, context, raise);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).put("IdpsAlarm: Kafka alarm not posted: %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).put("IdpsAlarm: Kafka alarm not posted");
    }
}

int IdpsAlarm::KafkaRaisedCount() {
    std::lock_guard<std::mutex> guard(KafkaLock());
    return KafkaRaised();
}

void IdpsAlarm::ResetKafkaForTest() {
    std::lock_guard<std::mutex> guard(KafkaLock());
    KafkaRaised() = 0;
    KafkaPosted() = false;
}

IdpsAlarm& IdpsAlarm::GetInstance() {
    static IdpsAlarm alarm;
    return alarm;
}

AlarmCfgTable GetEventCfgMap() {
    AlarmCfgTable table;
    table.emplace(IdpsAlarm::kMemHigh, Entry(IdpsAlarm::kMemHigh, 75, true));
    table.emplace(IdpsAlarm::kMemVeryHigh, Entry(IdpsAlarm::kMemVeryHigh, 85, true));
    table.emplace(IdpsAlarm::kMemCritical, Entry(IdpsAlarm::kMemCritical, 95, true));
    table.emplace(IdpsAlarm::kProcessDown, Entry(IdpsAlarm::kProcessDown, 1, false));
    return table;
}

}  // namespace Ctxt::Alarm
