/*
 * Answers questions about the node's persona, host UUID and SmartNICs from one process-wide record
 * guarded by its mutex. Init fills the record from a configuration file of key=value lines; the
 * SNUtilControl setters for persona, host UUID and SmartNICs write it directly and mark it
 * scripted, after which Init leaves those values alone. The queries only read the record, so
 * before either has happened they give its initial values. Reset returns to that starting state.
 */
#include "platform/snutil/sn_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"
#include "platform/snutil/sn_util_control.h"

namespace {

// The SmartNIC utilities log under the SmartNIC demultiplexer's level: they are one family.
#define SNUTIL_LOG(level, ...) \
    ZEM_PLATFORM_LOG(zem::smartnic::demux::library_log_level, level, "zem-snutil", __VA_ARGS__)

struct Record {
    std::mutex mu;
    std::string configPath = SNUtilControl::kDefaultConfigPath;
    // Stays on from the first scripted value until Reset, and keeps Init from replacing such
    // values with the file's.
    bool scripted = false;
    bool initialised = false;
    int initCount = 0;
    int persona = SNUtil::kPersonaUnknown;
    std::string hostUuid;
    std::vector<SmartNICIdentity> smartNICs;
};

Record& TheRecord() {
    // Never deleted, so code that runs during process exit can still use the record and its mutex.
    static Record* r = new Record();
    return *r;
}

std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool ParseSmartNIC(const std::string& value, SmartNICIdentity* out) {
    std::vector<std::string> parts;
    std::stringstream ss(value);
    std::string part;
    while (std::getline(ss, part, ',')) parts.push_back(Trim(part));
    // Parts in the middle may be empty, but the first may not. getline yields nothing after a
    // trailing comma, so "a,b,c," counts three parts and is refused while "a,,c,d" passes.
    if (parts.size() != 4 || parts[0].empty()) return false;
    *out = SmartNICIdentity{parts[0], parts[1], parts[2], parts[3]};
    return true;
}

// Reads the configuration file into `r` (whose lock the caller holds).
bool LoadConfig(Record& r) {
    // Starts from a plain host each time, so a second load replaces the earlier values instead of
    // adding SmartNICs to them.
    r.persona = SNUtil::kPersonaRegularHost;
    r.hostUuid.clear();
    r.smartNICs.clear();
    std::ifstream in(r.configPath);
    if (!in) {
        if (errno == ENOENT) return true;
        SNUTIL_LOG(zem::LOG_LEVEL_ERROR, "cannot read %s: %s", r.configPath.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = true;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Without a # find gives npos and substr keeps the whole line; with one, the rest is a
        // comment, so no value can contain #.
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
        SmartNICIdentity nic;
        if (key == "persona" && (value == "1" || value == "2" || value == "3")) {
            r.persona = value[0] - '0';
        } else if (key == "host_uuid" && eq != std::string::npos) {
            r.hostUuid = value;
        } else if (key == "smartnic" && ParseSmartNIC(value, &nic)) {
            r.smartNICs.push_back(nic);
        } else {
            SNUTIL_LOG(zem::LOG_LEVEL_ERROR, "%s:%d: malformed line ignored", r.configPath.c_str(), lineNo);
            // One bad line makes the result false, yet the remaining lines are still read.
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool SNUtil::Init() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    r.initCount++;
    // initialised is not set on this path, which is why GetNodePersona tests scripted as well.
    if (r.scripted) return true;
    bool ok = LoadConfig(r);
    r.initialised = true;
    SNUTIL_LOG(zem::LOG_LEVEL_INFO, "node persona %d, %zu SmartNICs", r.persona, r.smartNICs.size());
    return ok;
}

int SNUtil::GetNodePersona() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.initialised && !r.scripted) {
        SNUTIL_LOG(zem::LOG_LEVEL_WARNING, "node persona asked before Init");
        return kPersonaUnknown;
    }
    return r.persona;
}

uint32_t SNUtil::GetNumSmartNICs() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    // The count is zero for every other persona, even when the list holds entries; GetSmartNICs
    // returns the list regardless.
    return r.persona == kPersonaHostWithSmartNICs ? static_cast<uint32_t>(r.smartNICs.size()) : 0;
}

std::string SNUtil::GetSNHostUUID() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.hostUuid;
}

std::string SNUtil::GetSNUUIDFromIP(const std::string& ip) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& nic : r.smartNICs) {
        // Entries may have empty fields, so an empty argument must not match them. With duplicates
        // the first entry in list order wins.
        if (!ip.empty() && nic.ip == ip) return nic.id;
    }
    return "";
}

std::string SNUtil::GetUlvoSNUUIDFromDvsSnUuid(const std::string& dvsSnUuid) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& nic : r.smartNICs) {
        if (!dvsSnUuid.empty() && nic.dvsSnUuid == dvsSnUuid) return nic.ulvoId;
    }
    return "";
}

void SNUtilControl::SetConfigPath(const std::string& path) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    // Only stored here; the next Init that finds no scripted values reads the file.
    r.configPath = path;
}

void SNUtilControl::SetNodePersona(int persona) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    r.scripted = true;
    r.persona = persona;
}

void SNUtilControl::SetSNHostUUID(const std::string& uuid) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    r.scripted = true;
    r.hostUuid = uuid;
}

void SNUtilControl::SetSmartNICs(const std::vector<SmartNICIdentity>& smartNICs) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    r.scripted = true;
    r.smartNICs = smartNICs;
}

std::vector<SmartNICIdentity> SNUtilControl::GetSmartNICs() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.smartNICs;
}

int SNUtilControl::InitCount() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.initCount;
}

void SNUtilControl::Reset() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mu);
    // Restored field by field, as the mutex in Record cannot be assigned.
    r.configPath = kDefaultConfigPath;
    r.scripted = false;
    r.initialised = false;
    r.initCount = 0;
    r.persona = SNUtil::kPersonaUnknown;
    r.hostUuid.clear();
    r.smartNICs.clear();
}
