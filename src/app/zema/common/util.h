// The host-switch agent's common utilities: the host operating system and its version, the host
// id that the management plane gives the host, the wrappers around the host's product
// command-line tool and the proxy's control tool, switch-id conversion, the names of the
// host-daemon link's op codes and results, and small text, number, file and time helpers.
// (The options file of the same module: app/zema/common/options.h.)
//
// Threads: the host OS fields are written by InitVersionInfo before the agent's task threads
// start and only read afterwards. The host id is guarded by its own lock. The command wrappers
// keep no state, run their command on the calling thread and block until it has ended; any
// number may run at once. Outside input (a management-plane command text) reaches the tools as
// one argument, never through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/zema/common/zema_constants.h"

namespace zem::zema {

// The host commands that InitVersionInfo runs (names found on PATH, or paths).
struct HostTools {
    std::string uname = kUnameTool;
    std::string tarvex = kTarvexTool;
    std::string lsbRelease = kLsbReleaseTool;
};

// How long each command of this module may run before its process group is killed: the host
// commands of InitVersionInfo, the product tool (maintenance mode and the jobs of
// ExecuteZemCliCmd) and the proxy's control tool. The product tool and the control tool are also
// killed when the agent shuts down.
inline constexpr std::chrono::seconds kHostToolTimeout{10};
inline constexpr std::chrono::seconds kZemCliTimeout{60};
inline constexpr std::chrono::seconds kProxyReloadTimeout{10};

// How much output (in units of 1,000 bytes) is kept of each of those commands: the host commands,
// the product tool's maintenance-mode reply and the control tool's reply. A command that prints
// more runs on to its end; the rest is dropped with one WARNING and the step reads the kept part.
inline constexpr int kHostToolOutputKb = 16;
inline constexpr int kZemCliReplyOutputKb = 64;
inline constexpr int kProxyReloadOutputKb = 64;

// The default output limit of ExecuteZemCliCmd, and the largest one it accepts (the reply must
// fit a management-plane message).
inline constexpr int kZemCliDefaultOutputKb = 5120;
inline constexpr int kZemCliMaxOutputKb = 15360;

// Detects the host OS from "uname -s -r": on "Brakos" (a ULVO host) stores the version and the
// banner of "tarvex -l"; on "Linux" logs the distribution ("lsb_release -si"). 0 on success, -1
// after an error line when the output is not understood or a command fails (or is killed at its
// time-out or the agent's shutdown).
int InitVersionInfo(const HostTools& tools = HostTools());
// The host OS version (for example 6.7.0) and banner; empty on other hosts.
std::string GetUlvoVersion();
std::string GetUlvoFullVersion();
bool IsUlvoHost();

// The host id: "uninitialized" until set and after UnsetHostId. GetHostId copies it into `id`
// and returns true when one is set; otherwise leaves `id` alone and returns false.
void SetHostId(const std::string& id);
void UnsetHostId();
bool GetHostId(std::string& id);

// Switches the product tool's maintenance mode ("set debug; set maintenance-mode enabled" or
// "... disabled", answering "yes" on its standard input) and collects its reply. 0 only when
// the tool returned 0 and its reply begins with "Maintenance Mode: enabled" (or "disabled");
// the tool's non-zero code, or -1 for a 0 with another reply, a tool killed at kZemCliTimeout or
// at the agent's shutdown.
int SetCliMaintenanceMode(std::string& reply, bool enable, const std::string& zemcli = kZemCliTool);

// Runs the product tool with "--cmd" and `command` (followed by " | json" when `json`) as one
// argument, collecting at most `maxSizeKb` times 1,000 bytes of output (0 or negative: 5120 KB;
// more than kZemCliMaxOutputKb is cut to it). Returns the tool's return code (-1 when it could
// not run, printed more than the limit, or was killed at kZemCliTimeout, at the agent's shutdown or
// when `stop` (may be empty) answered true); `output` holds what it printed, with "\r\n" pairs
// removed from a successful JSON reply, or past the limit the text that names the limit.
int ExecuteZemCliCmd(std::string& output, const std::string& command, int maxSizeKb, bool json,
                     const std::string& zemcli = kZemCliTool, const std::function<bool()>& stop = {});

// Asks the local proxy to reload the controller-information file. 0 only when the tool returned
// 0 and its reply begins with "OK"; the tool's non-zero code, or -1 for a 0 with another reply
// (or a tool killed at kProxyReloadTimeout or at the agent's shutdown).
int ReloadControllerInfoInProxy(std::string& reply, const std::string& appctl = kZemAppctlTool,
                                const std::string& proxySocket = kZemProxyCliSocket,
                                const std::string& controllerInfo = kControllerInfoFile);

// A switch id of sixteen two-character groups with one separator after each but the last (47
// characters, holding a blank) in uuid form (8-4-4-4-12). False, with `uuid` unchanged, for any
// other text.
bool ConvertDVSIDtoUUID(const std::string& dvsId, std::string& uuid);

// The names of the host-daemon link's op codes (1 to 10) and results (0 to 4).
const char* OpaqueNetworkOpCodeToString(int opCode);
const char* OpaqueNetworkResultToString(unsigned int result);

bool FileExists(const std::string& path);
// True when the file cannot be opened or holds nothing.
bool IsFileEmpty(const std::string& path);
// Wall-clock microseconds since the epoch; 0 when the clock cannot be read.
uint64_t GetTimeOfDayUsec();
// The low 48 bits as "02:4b:7d:9a:0b:1c".
std::string MacAddressToString(uint64_t mac);
// The elements separated by ",".
std::string JoinStrings(const std::vector<std::string>& items);
// "key:value" pairs in key order separated by ",".
std::string MapToString(const std::map<std::string, std::string>& items);
std::string IntToString(int value);
std::string LongToString(long value);
// Clears `pieces`, then appends the pieces between delimiters as line reads return them: two
// adjacent delimiters give an empty piece, a delimiter at the end adds none, "" gives none.
void SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces);
// The first character of a NUL-terminated text (0 for null).
char FirstChar(const char* text);
// Removes every ":" from `text` (in place) and reads the leading hexadecimal digits of the rest;
// 0 when it does not start with one or does not fit 64 bits.
uint64_t HexStringToInt(std::string& text);

}  // namespace zem::zema
