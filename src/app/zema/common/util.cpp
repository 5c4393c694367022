#include "app/zema/common/util.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <google/protobuf/stubs/common.h>

#include "app/zema/common/synchronizable.h"
#include "framework/logger.h"
#include "framework/util/argv_command.h"
#include "framework/util/shutdown_pipe.h"

namespace zem::zema {

namespace {

constexpr const char* kComp = "zema";
constexpr size_t kMaxUnameOutput = 50;
constexpr size_t kDvsIdLength = 47;
constexpr int kDvsIdGroups = 16;

// Written by InitVersionInfo before the threads that read them start.
std::string hostOsVersion;
std::string hostOsBanner;
bool ulvoHost = false;

Synchronizable& HostIdLock() {
    static Synchronizable lock;
    return lock;
}
std::string& HostIdValue() {
    static std::string id = kHostIdUnset;
    return id;
}

std::string StripTrailingSpace(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// The tool's command line as a log line shows it: the --cmd value in double quotes.
std::string CliLine(const std::string& tool, const std::string& value) {
    return tool + " --cmd \"" + value + "\"";
}

// The result line of a tool command: info on success, else the error `code` (41024 lines end
// in a newline, 44085 lines do not).
void LogCmdResult(int rc, bool ok, const std::string& line, const std::string& reply, const char* code) {
    if (ok) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("Executed cmd [%s] with return code [%d] and reply [%s]", line.c_str(), rc, reply.c_str());
        return;
    }
    const bool newline = std::string(code) == "41024";
    const char* format = newline ? "Execution of cmd [%s] failed with return code [%d] and reply [%s]\n"
                                 : "Execution of cmd [%s] failed with return code [%d] and reply [%s]";
    // A command the agent's stop cut short is no fault of the host: its line is DEBUG then.
    ZEM_LOG(Util::IsShuttingDown() ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR, kComp)
        .tag(Logger::ErrorCodeTag(code).c_str())
        .put(format, line.c_str(), rc, reply.c_str());
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int InitVersionInfo(const HostTools& tools) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    std::string output;
    Util::ExecuteArgvGetOutput({tools.uname, "-s", "-r"}, std::string(), output, kHostToolOutputKb,
                               kHostToolTimeout, false, Util::IsShuttingDown);
    // uname ends its line with a newline; it is not part of the two words.
    const std::string text = StripTrailingSpace(output);
    const std::vector<std::string> words = Words(text);
    if (text.size() >= kMaxUnameOutput || words.size() != 2) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag("41019").c_str())
            .put("[%s] unrecognized uname output:[%s]\n", "InitVersionInfo", output.c_str());
        return -1;
    }
    if (words[0] == "Brakos") {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] running on ULVO...\n", "InitVersionInfo");
        ulvoHost = true;
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] ulvo version:[%s]\n", "InitVersionInfo", words[1].c_str());
        hostOsVersion = words[1];
        std::string banner;
        int rc = Util::ExecuteArgvGetOutput({tools.tarvex, "-l"}, std::string(), banner, kHostToolOutputKb,
                                            kHostToolTimeout, false, Util::IsShuttingDown);
        hostOsBanner = banner;
        if (rc != 0) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag(Logger::ErrorCodeTag("41024").c_str())
                .put("[%s] Failed to run 'tarvex -l' with error code [%d]\n", "InitVersionInfo", rc);
            return -1;
        }
        return 0;
    }
    if (words[0] == "Linux") {
        std::string flavour;
        int rc = Util::ExecuteArgvGetOutput({tools.lsbRelease, "-si"}, std::string(), flavour,
                                            kHostToolOutputKb, kHostToolTimeout, false, Util::IsShuttingDown);
        if (rc != 0) {
            ZEM_LOG(LOG_LEVEL_FATAL, kComp)
                .put(
                    "[%s] Failed to run lsb_release with error [%s].                               Exit "
                    "zema process, as cannot determine KVM flavor.",
                    "InitVersionInfo", flavour.c_str());
            return -1;
        }
        ulvoHost = false;
        hostOsVersion.clear();
        hostOsBanner.clear();
        if (flavour.find("Ubuntu") != std::string::npos) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] running on Ubuntu KVM...\n", "InitVersionInfo");
        } else if (flavour.find("RedHat") != std::string::npos ||
                   flavour.find("CentOS") != std::string::npos) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] running on RedHat KVM...\n", "InitVersionInfo");
        } else if (flavour.find("SUSE") != std::string::npos) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] running on SUSE KVM...\n", "InitVersionInfo");
        } else {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] running on unknown KVM...\n", "InitVersionInfo");
        }
        return 0;
    }
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag(Logger::ErrorCodeTag("41018").c_str())
        .put("[%s] unrecognized host type:[%s]\n", "InitVersionInfo", words[0].c_str());
    return -1;
}

std::string GetUlvoVersion() {
    return hostOsVersion;
}

std::string GetUlvoFullVersion() {
    return hostOsBanner;
}

bool IsUlvoHost() {
    return ulvoHost;
}

void SetHostId(const std::string& id) {
    ZEMA_SYNCHRONIZE(HostIdLock());
    HostIdValue() = id;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] host ID is set to [%s]", "SetHostId", id.c_str());
}

void UnsetHostId() {
    ZEMA_SYNCHRONIZE(HostIdLock());
    HostIdValue() = kHostIdUnset;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] host ID is reset", "UnsetHostId");
}

bool GetHostId(std::string& id) {
    ZEMA_SYNCHRONIZE(HostIdLock());
    if (HostIdValue() == kHostIdUnset) return false;
    id = HostIdValue();
    return true;
}

int SetCliMaintenanceMode(std::string& reply, bool enable, const std::string& zemcli) {
    const std::string value =
        enable ? "set debug; set maintenance-mode enabled" : "set debug; set maintenance-mode disabled";
    const std::string expected = enable ? "Maintenance Mode: enabled" : "Maintenance Mode: disabled";
    const std::string line = CliLine(zemcli, value);
    int rc = Util::ExecuteArgvGetOutput({zemcli, "--cmd", value}, "yes", reply, kZemCliReplyOutputKb,
                                        kZemCliTimeout, false, Util::IsShuttingDown);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Executed CMD [%s] reply: [%s]", line.c_str(), reply.c_str());
    const bool ok = rc == 0 && StartsWith(reply, expected);
    LogCmdResult(rc, ok, line, reply, "41024");
    // A tool that answered 0 without switching did not switch.
    if (rc == 0 && !ok) return -1;
    return rc;
}

int ExecuteZemCliCmd(std::string& output, const std::string& command, int maxSizeKb, bool json,
                     const std::string& zemcli, const std::function<bool()>& stop) {
    int limitKb = maxSizeKb;
    if (limitKb <= 0) {
        limitKb = kZemCliDefaultOutputKb;
    } else if (limitKb > kZemCliMaxOutputKb) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp)
            .put("[%s] max output size [%d] KB is cut to [%d] KB", "ExecuteZemCliCmd", maxSizeKb,
                 kZemCliMaxOutputKb);
        limitKb = kZemCliMaxOutputKb;
    }
    const std::string value = json ? command + " | json" : command;
    const std::string line = CliLine(zemcli, value);
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("Executing cmd [%s] with max output size: [%d] KB", line.c_str(), limitKb);
    const std::function<bool()> stopped = [&stop] { return Util::IsShuttingDown() || (stop && stop()); };
    // A reply past the limit is refused whole: the tool is ended there and the output names the limit.
    int rc =
        Util::ExecuteArgvLimitedOutput({zemcli, "--cmd", value}, output, limitKb, kZemCliTimeout, stopped);
    if (rc == 0 && json) {
        std::string cleaned;
        cleaned.reserve(output.size());
        for (size_t i = 0; i < output.size(); ++i) {
            if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') {
                ++i;
                continue;
            }
            cleaned += output[i];
        }
        output.swap(cleaned);
    }
    LogCmdResult(rc, rc == 0, line, output, "41024");
    return rc;
}

int ReloadControllerInfoInProxy(std::string& reply, const std::string& appctl, const std::string& proxySocket,
                                const std::string& controllerInfo) {
    const std::vector<std::string> args = {appctl, "-t", proxySocket, "controller-info/reload",
                                           controllerInfo};
    const std::string line = Util::ArgvToText(args);
    int rc = Util::ExecuteArgvGetOutput(args, std::string(), reply, kProxyReloadOutputKb, kProxyReloadTimeout,
                                        false, Util::IsShuttingDown);
    const bool ok = rc == 0 && StartsWith(reply, "OK");
    LogCmdResult(rc, ok, line, reply, "44085");
    // A proxy that answered 0 without "OK" did not reload.
    if (rc == 0 && !ok) return -1;
    return rc;
}

bool ConvertDVSIDtoUUID(const std::string& dvsId, std::string& uuid) {
    if (dvsId.size() != kDvsIdLength || dvsId.find(' ') == std::string::npos) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp)
            .put("[%s] Incorrect DVS ID: [%s]", "ConvertDVSIDtoUUID", dvsId.c_str());
        return false;
    }
    std::string result;
    result.reserve(36);
    for (int k = 0; k < kDvsIdGroups; ++k) {
        result += dvsId[3 * k];
        result += dvsId[3 * k + 1];
        if (k == 3 || k == 5 || k == 7 || k == 9) result += '-';
    }
    uuid = result;
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Dvs ID [%s] converted to [%s]", "ConvertDVSIDtoUUID", dvsId.c_str(), uuid.c_str());
    return true;
}

const char* OpaqueNetworkOpCodeToString(int opCode) {
    static const char* const kNames[] = {
        "ATTACH_PORT",        "DETACH_PORT",       "ADD_NETWORK",      "REMOVE_NETWORK",
        "SET_NETWORK",        "UPDATE_NETWORK",    "VNIC_UUID_CHANGE", "ATTACH_PORT_TO_VIF_UUID",
        "ATTACH_PORT_TRAVIX", "DETACH_PORT_TRAVIX"};
    if (opCode < 1 || opCode > 10) return "unknown op code";
    return kNames[opCode - 1];
}

const char* OpaqueNetworkResultToString(unsigned int result) {
    static const char* const kNames[] = {"NETWORK_OP_SUCCESS", "NETWORK_OP_FAILURE",
                                         "NETWORK_OP_NOT_SUPPORTED", "NETWORK_OP_IPC_VERSION_MISMATCHED",
                                         "NETWORK_OP_TIMEOUT"};
    if (result > 4) return "unknown result code";
    return kNames[result];
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool IsFileEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return true;
    return in.peek() == std::ifstream::traits_type::eof();
}

uint64_t GetTimeOfDayUsec() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_usec);
}

std::string MacAddressToString(uint64_t mac) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>((mac >> 40) & 0xff), static_cast<unsigned>((mac >> 32) & 0xff),
                  static_cast<unsigned>((mac >> 24) & 0xff), static_cast<unsigned>((mac >> 16) & 0xff),
                  static_cast<unsigned>((mac >> 8) & 0xff), static_cast<unsigned>(mac & 0xff));
    return text;
}

std::string JoinStrings(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += ',';
        text += items[i];
    }
    return text;
}

std::string MapToString(const std::map<std::string, std::string>& items) {
    std::string text;
    for (const auto& [key, value] : items) {
        if (!text.empty()) text += ',';
        text += key + ":" + value;
    }
    return text;
}

std::string IntToString(int value) {
    return std::to_string(value);
}

std::string LongToString(long value) {
    return std::to_string(value);
}

void SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
    pieces.clear();
    if (text.empty()) return;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
}

char FirstChar(const char* text) {
    return text != nullptr ? text[0] : '\0';
}

uint64_t HexStringToInt(std::string& text) {
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    uint64_t value = 0;
    std::from_chars_result rc = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (rc.ec != std::errc()) return 0;
    return value;
}

}  // namespace zem::zema
