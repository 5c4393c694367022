// Sample traffic for the packet-capture tests: Ethernet/IPv4/TCP frames, classic pcap files
// of them, and the lines that a shell command (tcpdump -r) prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zem::Korvel::testing {

// One Ethernet/IPv4/TCP frame from src:sport to dst:dport.
inline std::string Frame(uint8_t srcHost, uint8_t dstHost, uint16_t sport, uint16_t dport) {
    std::string f(14 + 20 + 20, '\0');
    auto* p = reinterpret_cast<uint8_t*>(f.data());
    const uint8_t macs[12] = {2, 0, 0, 0, 0, dstHost, 2, 0, 0, 0, 0, srcHost};
    std::memcpy(p, macs, 12);
    p[12] = 0x08;
    uint8_t* ip = p + 14;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t src[4] = {10, 0, 0, srcHost}, dst[4] = {10, 0, 0, dstHost};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    uint8_t* tcp = ip + 20;
    tcp[0] = static_cast<uint8_t>(sport >> 8);
    tcp[1] = static_cast<uint8_t>(sport);
    tcp[2] = static_cast<uint8_t>(dport >> 8);
    tcp[3] = static_cast<uint8_t>(dport);
    tcp[12] = 0x50;
    tcp[13] = 0x10;
    return f;
}

struct Packet {
    std::string frame;
    uint32_t sec;
    uint32_t usec;
};

inline void WritePcap(const std::string& path, const std::vector<Packet>& packets) {
    std::ofstream out(path, std::ios::binary);
    const uint32_t global[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
    out.write(reinterpret_cast<const char*>(global), sizeof(global));
    for (const Packet& p : packets) {
        const uint32_t len = static_cast<uint32_t>(p.frame.size());
        const uint32_t header[4] = {p.sec, p.usec, len, len};
        out.write(reinterpret_cast<const char*>(header), sizeof(header));
        out.write(p.frame.data(), len);
    }
}

inline std::vector<std::string> Shell(const std::string& cmd) {
    std::vector<std::string> lines;
    FILE* f = popen(cmd.c_str(), "r");
    char line[512];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) lines.emplace_back(line);
    if (f != nullptr) pclose(f);
    return lines;
}

// The pcap file's records as `tcpdump -nn -r` prints them, one a line.
inline std::vector<std::string> TcpdumpLines(const std::string& path) {
    return Shell("tcpdump -nn -r " + path + " 2>/dev/null");
}

}  // namespace zem::Korvel::testing
