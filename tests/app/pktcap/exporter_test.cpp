// The capture exporter with the simulated capture tool and Debian's tcpdump as the filter tool,
// both real child processes; the written file is read back with tcpdump -r.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/pktcap/pktcap_exporter.h"
#include "app/pktcap/pktcap_lookups.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

// One Ethernet/IPv4/TCP frame from src:sport to dst:dport.
std::string Frame(uint8_t srcHost, uint8_t dstHost, uint16_t sport, uint16_t dport) {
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

void WritePcap(const std::string& path, const std::vector<Packet>& packets) {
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

std::vector<std::string> Shell(const std::string& cmd) {
    std::vector<std::string> lines;
    FILE* f = popen(cmd.c_str(), "r");
    char line[512];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) lines.emplace_back(line);
    if (f != nullptr) pclose(f);
    return lines;
}

class PktcapExporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string d = dir_.path().string();
        for (const char* tool : {"find_portid", "pktcap-yq", "tcpdump-yq"}) {
            std::filesystem::copy_file(std::string(ZEM_SOURCE_DIR) + "/hostsim/pktcap/" + tool,
                                       d + "/" + tool);
        }
        PktcapTools tools;
        tools.python = "/usr/bin/python3";
        tools.findPortId = d + "/find_portid";
        tools.pktcap = d + "/pktcap-yq";
        tools.tcpdump = d + "/tcpdump-yq";
        SetPktcapTools(tools);
        out_ = d + "/out.pcap";
    }
    void TearDown() override { SetPktcapTools(PktcapTools{}); }

    void SetCapture(const std::string& captureJson) {
        std::ofstream(dir_.path().string() + "/pktcap-sim.json")
            << R"({"ports": {"switchport/1234": "1234 50H1eIab"}, "capture": )" << captureJson << "}";
    }

    void Replay(const std::vector<Packet>& packets) {
        const std::string src = dir_.path().string() + "/src.pcap";
        WritePcap(src, packets);
        SetCapture(R"({"replay": ")" + src + R"("})");
    }

    boost::intrusive_ptr<PktcapExporter> Make(std::function<void(int)> done = nullptr) {
        boost::intrusive_ptr<PktcapExporter> e(
            new PktcapExporter("s1", CaptureOptions(table_), std::move(done)));
        EXPECT_EQ(e->SetOption("vnic", "1234"), 0);
        EXPECT_EQ(e->SetOption("dir", "input"), 0);
        e->SetLocalFile(out_);
        return e;
    }

    test_support::TempDir dir_{"pktcap-exp"};
    CaptureOptionTable table_{1};
    std::string out_;
};

TEST_F(PktcapExporterTest, FiltersReplayedTrafficIntoAReadablePcap) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 30; ++i) {
        // Every third packet is 10.0.0.1 -> 10.0.0.2 port 80; the rest other hosts or ports.
        packets.push_back({i % 3 == 0   ? Frame(1, 2, 40000, 80)
                           : i % 3 == 1 ? Frame(1, 2, 40000, 22)
                                        : Frame(3, 4, 1, 80),
                           1000 + i, 0});
    }
    Replay(packets);
    int result = 99;
    auto e = Make([&](int r) { result = r; });
    ASSERT_EQ(e->SetOption("ip", "10.0.0.1"), 0);
    ASSERT_EQ(e->SetOption("port", "80"), 0);
    e->Run();
    EXPECT_EQ(result, 0);
    auto lines = Shell("tcpdump -nn -r " + out_ + " 2>/dev/null");
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("10.0.0.1.40000 > 10.0.0.2.80"), std::string::npos) << line;
    // Both tools were reaped: no child of ours is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(PktcapExporterTest, PacketLimitAndRate) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 50; ++i) packets.push_back({Frame(1, 2, 1, 2), 5000 + i, 0});
    Replay(packets);
    auto limited = Make();
    limited->SetLimits(0, 10, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited,
                       PktcapExporter::kUnlimited);
    EXPECT_EQ(limited->Export(), 0);
    EXPECT_EQ(Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").size(), 10u);

    // 1000 packets a second: of packets 0.1 ms apart the first two pass, then one per ms.
    std::filesystem::remove(out_);
    packets.clear();
    for (uint32_t i = 0; i < 100; ++i) packets.push_back({Frame(1, 2, 1, 2), 7000, 100 * i});
    Replay(packets);
    auto rated = Make();
    rated->SetLimits(0, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited, 1000,
                     PktcapExporter::kUnlimited);
    EXPECT_EQ(rated->Export(), 0);
    const size_t passed = Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").size();
    EXPECT_GE(passed, 10u);
    EXPECT_LE(passed, 12u);
}

TEST_F(PktcapExporterTest, EmptyCaptureBadMagicAndExistingFile) {
    Replay({});
    EXPECT_EQ(Make()->Export(), 0);
    struct stat st {};
    ASSERT_EQ(stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 24);
    EXPECT_TRUE(Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").empty());
    // The file exists now: it is never overwritten.
    EXPECT_EQ(Make()->Export(), -1);
    EXPECT_EQ(st.st_size, 24);

    std::filesystem::remove(out_);
    SetCapture(R"({"bad-magic": true})");
    EXPECT_EQ(Make()->Export(), -1);
    std::filesystem::remove(out_);
    SetCapture(R"({"die": true})");
    EXPECT_EQ(Make()->Export(), -1);  // the tool died before any output

    // A header in the other byte order is refused without touching the file.
    std::filesystem::remove(out_);
    PktcapExporter raw("s2", CaptureOptions(table_), nullptr);
    const uint32_t swapped[6] = {0xD4C3B2A1, 0, 0, 0, 0, 0};
    EXPECT_EQ(raw.HandleGlobalHeader(reinterpret_cast<const uint8_t*>(swapped)), -1);
}

TEST_F(PktcapExporterTest, StopAndDurationEndAQuietCapture) {
    SetCapture(R"({"stall": true})");
    auto e = Make();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        e->Stop();
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(e->Export(), 0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));

    std::filesystem::remove(out_);
    auto timed = Make();
    timed->SetLimits(2, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited,
                     PktcapExporter::kUnlimited);
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(timed->Export(), 0);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(9));
}

// A UDP receiver on a loopback port of its own; Receive returns every datagram that arrives
// until `count` have come or the bound passes.
class UdpReceiver {
  public:
    explicit UdpReceiver(int family = AF_INET) : family_(family) {
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            len = sizeof(*v6);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*v4);
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        const int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~UdpReceiver() { close(fd_); }
    std::vector<std::string> Receive(size_t count, int boundMs = 5000) {
        std::vector<std::string> got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (got.size() < count && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[70000];
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }
    uint16_t port = 0;

  private:
    int family_;
    int fd_ = -1;
};

uint32_t BigEndianAt(const std::string& d, size_t at) {
    uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return ntohl(v);
}

class PktcapStreamTest : public PktcapExporterTest {
  protected:
    // Points the GRE port at `receiver` (the agent's is 4754) and builds a streaming exporter.
    boost::intrusive_ptr<PktcapExporter> MakeStream(const std::string& address, uint16_t port, bool gre,
                                                    uint16_t grePort) {
        PktcapTools tools = GetPktcapTools();
        tools.grePort = grePort;
        SetPktcapTools(tools);
        boost::intrusive_ptr<PktcapExporter> e(new PktcapExporter("s1", CaptureOptions(table_), nullptr));
        EXPECT_EQ(e->SetOption("vnic", "1234"), 0);
        e->SetRemoteReceiver(address, port, gre);
        return e;
    }
};

TEST_F(PktcapStreamTest, GreDatagramsCarryKeyBitsAndTheSourceFrames) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 20; ++i)
        packets.push_back({Frame(1, 2, static_cast<uint16_t>(1000 + i), 80), 10, i});
    Replay(packets);
    UdpReceiver receiver;
    // The given port is not used: the stream goes to the GRE port.
    auto e = MakeStream("127.0.0.1", 9, true, receiver.port);
    EXPECT_EQ(e->SetOption("dir", "input"), 0);
    EXPECT_EQ(e->GreKey(), 0x02000000u);
    EXPECT_EQ(e->Export(), 0);
    auto got = receiver.Receive(packets.size());
    ASSERT_EQ(got.size(), packets.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 8 + packets[i].frame.size());
        EXPECT_EQ(static_cast<uint8_t>(got[i][0]), 0x20);
        EXPECT_EQ(static_cast<uint8_t>(got[i][1]), 0x00);
        EXPECT_EQ(static_cast<uint8_t>(got[i][2]), 0x65);
        EXPECT_EQ(static_cast<uint8_t>(got[i][3]), 0x58);
        EXPECT_EQ(BigEndianAt(got[i], 4), 0x02000000u);
        EXPECT_EQ(got[i].substr(8), packets[i].frame) << "frame " << i;
    }
}

TEST_F(PktcapStreamTest, KeyBitsByDirectionAndVni) {
    struct Case {
        const char* dir;
        const char* vni;
        uint32_t key;
    } cases[] = {{"input", "5001", 0x03001389u},
                 {"output", "5001", 0x01001389u},
                 {"input", "0", 0x02000000u},
                 {"input", "16777216", 0x02000000u},
                 {"output", "16777215", 0x01ffffffu}};
    Replay({});
    for (const Case& c : cases) {
        auto e = MakeStream("127.0.0.1", 1, true, 4754);
        e->SetOption("dir", c.dir);
        e->SetOption("vni", c.vni);
        EXPECT_EQ(e->GreKey(), c.key) << c.dir << " " << c.vni;
    }
}

TEST_F(PktcapStreamTest, PacketLimitOverIpv6AndPacketMessages) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 30; ++i) packets.push_back({Frame(1, 2, 7, 8), 20, i});
    Replay(packets);
    UdpReceiver six(AF_INET6);
    auto limited = MakeStream("::1", 0, true, six.port);
    limited->SetLimits(0, 10, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited,
                       PktcapExporter::kUnlimited);
    EXPECT_EQ(limited->Export(), 0);
    EXPECT_EQ(six.Receive(30, 1500).size(), 10u);

    UdpReceiver receiver;
    auto messages = MakeStream("127.0.0.1", receiver.port, false, 1);
    EXPECT_EQ(messages->Export(), 0);
    auto got = receiver.Receive(packets.size());
    ASSERT_EQ(got.size(), packets.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const size_t n = packets[i].frame.size();
        ASSERT_EQ(got[i].size(), 28 + n);
        EXPECT_EQ(got[i][0], 0);
        EXPECT_EQ(got[i][1], 7);
        EXPECT_EQ(BigEndianAt(got[i], 4), 20 + n);
        EXPECT_EQ(BigEndianAt(got[i], 8), 20u);
        EXPECT_EQ(BigEndianAt(got[i], 12), i);
        EXPECT_EQ(BigEndianAt(got[i], 16), n);
        EXPECT_EQ(BigEndianAt(got[i], 24), i + 1);
        EXPECT_EQ(got[i].substr(28), packets[i].frame);
    }

    // A host name is no receiver address.
    EXPECT_EQ(MakeStream("localhost", 1, true, 1)->Export(), -1);
}

}  // namespace
}  // namespace zem::Korvel
