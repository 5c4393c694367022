// The host with SmartNICs of the whole-agent tests: its SmartNIC configuration file (persona 1,
// up to three DPUs, each with its SmartNIC id, address, host-OS id and the switch's id for it),
// the helper's answers for those ids, the backing-map file the agent reads at start, the frames
// the simulated host daemon sends, and the type-219 records the simulated database received.
// The host script starts the simulated SmartNIC proxy with one DPU agent per configured DPU.
// Plain functions over one AgentSandbox, called from the test's thread.
#pragma once

#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/trevd/trevd_sim.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"

namespace zem::test_support::smartnic {

// The DPUs: A and B make an HA pair in most tests, C stands alone.
inline constexpr const char* kSnA = "11111111-1111-1111-1111-111111111111";
inline constexpr const char* kSnB = "22222222-2222-2222-2222-222222222222";
inline constexpr const char* kSnC = "33333333-3333-3333-3333-333333333333";
// Their host-OS ids (what failover events carry).
inline constexpr const char* kUlvoA = "0a0a0a0a-0000-0000-0000-00000000000a";
inline constexpr const char* kUlvoB = "0b0b0b0b-0000-0000-0000-00000000000b";
inline constexpr const char* kUlvoC = "0c0c0c0c-0000-0000-0000-00000000000c";

struct Dpu {
    const char* snicId;
    const char* ip;
    const char* ulvoId;
    const char* dvsSnId;
};
inline constexpr Dpu kDpus[] = {
    {kSnA, "10.0.0.1", kUlvoA, "dvs-sn-a"},
    {kSnB, "10.0.0.2", kUlvoB, "dvs-sn-b"},
    {kSnC, "10.0.0.3", kUlvoC, "dvs-sn-c"},
};
inline constexpr size_t kDpuCount = sizeof(kDpus) / sizeof(kDpus[0]);

// Inside the sandbox.
inline constexpr const char* kConfPath = "/etc/tarvex/zem-korvel/smartnic.conf";
inline constexpr const char* kBackingPath = "/etc/tarvex/zema/hs_backing_msgs.bin";
inline constexpr const char* kTrevdControl = "/var/run/tarvex/zem-trevd-sim.ctl";
inline constexpr const char* kTarnDbControl = "/var/run/tarvex/zem-tarndb-sim.ctl";
inline constexpr const char* kSnProxyControl = "/var/run/tarvex/zem-snproxy-sim.ctl";
inline constexpr const char* kSnProxy = "zem-snproxy-sim";

// Writes the SmartNIC configuration of a host with the first `dpus` DPUs (and makes the agent's
// folders, where the backing map goes).
inline void WriteSmartNicHost(AgentSandbox& sandbox, size_t dpus = kDpuCount) {
    std::error_code ec;
    std::filesystem::create_directories(sandbox.Outside("/etc/tarvex/zem-korvel"), ec);
    std::filesystem::create_directories(sandbox.Outside("/etc/tarvex/zema"), ec);
    std::ofstream conf(sandbox.Outside(kConfPath));
    conf << "persona=1\n";
    for (size_t i = 0; i < dpus && i < kDpuCount; ++i)
        conf << "smartnic=" << kDpus[i].snicId << "," << kDpus[i].ip << "," << kDpus[i].ulvoId << ","
             << kDpus[i].dvsSnId << "\n";
}

// The helper's state-file member that answers "GetUlvoSNIDFromSNID(" for every DPU, followed by
// a comma (for WriteHelperStateOfAPlainHost and the fixtures' own state writers).
inline std::string HelperSnicIds() {
    std::string out = "\"snic_ulvo_ids\": {";
    for (size_t i = 0; i < kDpuCount; ++i)
        out += std::string(i ? ", " : "") + "\"" + kDpus[i].snicId + "\": \"" + kDpus[i].ulvoId + "\"";
    return out + "}, ";
}

// How often `part` occurs in what the SmartNIC proxy simulator has written so far.
inline size_t SnProxyLogCount(const AgentSandbox& sandbox, const std::string& part) {
    const std::string log = sandbox.PeerLog(kSnProxy);
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
    return n;
}

// One command to the SmartNIC proxy simulator (its FIFO), e.g. "dpu UUID silent"; true once it
// has answered `reply` (within 10 s).
inline bool SnProxyCommand(const AgentSandbox& sandbox, const std::string& command,
                           const std::string& reply = "ok\n") {
    const size_t before = SnProxyLogCount(sandbox, "\n" + reply);
    const int fd = open(sandbox.Outside(kSnProxyControl).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string line = command + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return written && Eventually([&] { return SnProxyLogCount(sandbox, "\n" + reply) > before; },
                                 std::chrono::seconds(10));
}

// Sets `m` from a uuid text as the agent stores it (two big-endian halves).
inline void SetUuid(const std::string& text, tarvex::zem::tarndb::UuidMsg* m) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    m->set_left(std::stoull(hex.substr(0, 16), nullptr, 16));
    m->set_right(std::stoull(hex.substr(16), nullptr, 16));
}

inline bool SameUuid(const tarvex::zem::tarndb::UuidMsg& m, const std::string& text) {
    tarvex::zem::tarndb::UuidMsg want;
    SetUuid(text, &want);
    return m.left() == want.left() && m.right() == want.right();
}

// Writes the backing-map file: `list`, with the id mappings of every DPU added.
inline void WriteBackingFile(AgentSandbox& sandbox,
                             tarvex::zem::tarndb::HostSwitchSmartnicBackingListMsg list) {
    for (const Dpu& dpu : kDpus) {
        tarvex::zem::tarndb::SmartnicIdMappingMsg* m = list.add_id_mappings();
        SetUuid(dpu.ulvoId, m->mutable_ulvo_snic_id());
        SetUuid(dpu.snicId, m->mutable_snic_id());
    }
    std::ofstream(sandbox.Outside(kBackingPath), std::ios::binary) << list.SerializeAsString();
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One request of the host daemon (header and payload), as the daemon simulator's "raw" takes it.
inline std::string TrevdFrameHex(const std::string& opId, uint32_t opCode,
                                 const std::vector<uint8_t>& payload) {
    const zem::zema::OpaqueNetworkMsg header =
        zem::hostsim::TrevdSim::MakeHeader(opId, opCode, static_cast<uint32_t>(payload.size()));
    std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return Hex(frame);
}

// One order to the host daemon simulator and its answer line.
inline std::string AskTrevd(AgentSandbox& sandbox, const std::string& line) {
    return AskControlSocket(sandbox.Outside(kTrevdControl), line);
}

// Sends one request of the host daemon, once the agent is connected to it (within 30 s), and
// returns the simulator's line for the agent's answer ("ok result=R size=N ..."), or the
// simulator's error line when the request could not be sent or no answer came within 60 s.
inline std::string TrevdRequest(AgentSandbox& sandbox, const std::string& opId, uint32_t opCode,
                                const std::vector<uint8_t>& payload) {
    const std::string raw = "raw " + TrevdFrameHex(opId, opCode, payload);
    std::string sent;
    if (!Eventually([&] { return (sent = AskTrevd(sandbox, raw)).rfind("ok", 0) == 0; },
                    std::chrono::seconds(30)))
        return sent;
    return AskTrevd(sandbox, "reply 60");
}

// The type-219 records the simulated database received, in order. A received Modify carries one
// request or several merged ("[a | b]"): each stored object of type 219 is read back from its
// text form.
inline std::vector<tarvex::zem::tarndb::HostSwitchSmartnicBackingMsg> BackingsReceived(
    AgentSandbox& sandbox) {
    namespace db = tarvex::zem::tarndb;
    const std::string all = AskControlSocket(sandbox.Outside(kTarnDbControl), "received", "\n\n");
    std::vector<db::HostSwitchSmartnicBackingMsg> out;
    std::istringstream lines(all);
    const std::string marker = "object_type: OBJECT_TYPE_219 value: \"";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Modify ", 0) != 0) continue;
        for (size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1)) {
            size_t end = at + marker.size();
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            db::TypedObjectMsg object;
            if (!google::protobuf::TextFormat::ParseFromString(line.substr(at, end + 1 - at), &object))
                continue;
            out.emplace_back();
            out.back().ParseFromString(object.value());
        }
    }
    return out;
}

}  // namespace zem::test_support::smartnic
