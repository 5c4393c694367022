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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/pktcap/pktcap_exporter.h"
#include "app/pktcap/pktcap_lookups.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/app/pktcap/pktcap_tool_dir.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using testing::Frame;
using testing::Packet;
using testing::Shell;
using testing::WritePcap;

class PktcapExporterTest : public ::testing::Test {
  protected:
    void SetCapture(const std::string& captureJson) { tools_.SetCapture(captureJson); }

    void Replay(const std::vector<Packet>& packets) {
        const std::string src = tools_.Path("src.pcap");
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

    testing::PktcapToolDir tools_{"pktcap-exp"};
    CaptureOptionTable table_{1};
    std::string out_ = tools_.Path("out.pcap");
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

    // A byte limit ends the capture at the record that reaches it; records are never split.
    packets.clear();
    for (uint32_t i = 0; i < 50; ++i) packets.push_back({Frame(1, 2, 1, 2), 5000 + i, 0});
    for (const auto& [bytes, records] : std::vector<std::pair<uint64_t, size_t>>{{540, 10}, {541, 11}}) {
        SCOPED_TRACE(bytes);
        std::filesystem::remove(out_);
        Replay(packets);
        auto cut = Make();
        cut->SetLimits(0, PktcapExporter::kUnlimited, bytes, PktcapExporter::kUnlimited,
                       PktcapExporter::kUnlimited);
        EXPECT_EQ(cut->Export(), 0);
        EXPECT_EQ(Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").size(), records);
    }

    // 54000 bytes a second of 54-byte frames 0.1 ms apart pass as 1000 packets a second do.
    std::filesystem::remove(out_);
    packets.clear();
    for (uint32_t i = 0; i < 100; ++i) packets.push_back({Frame(1, 2, 1, 2), 7000, 100 * i});
    Replay(packets);
    auto byteRated = Make();
    byteRated->SetLimits(0, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited,
                         PktcapExporter::kUnlimited, 54000);
    EXPECT_EQ(byteRated->Export(), 0);
    const size_t bytePassed = Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").size();
    EXPECT_GE(bytePassed, 10u);
    EXPECT_LE(bytePassed, 12u);
}

// A limit reached inside one burst ends the capture well: the output still waiting in the pipe
// is dropped, not taken for an overflow. The filter stand-in writes its whole output at once.
TEST_F(PktcapExporterTest, LimitReachedMidBurstKeepsTheCapture) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 300; ++i) packets.push_back({Frame(1, 2, 1, 2), 6000 + i, 0});
    Replay(packets);
    const std::string filter = tools_.Path("tcpdump-yq");
    std::ofstream(filter, std::ios::trunc) << "#!/bin/sh\n"
                                              "tcpdump \"$@\" > \""
                                           << tools_.Path("burst.pcap")
                                           << "\" || exit 1\n"
                                              "exec cat \""
                                           << tools_.Path("burst.pcap") << "\"\n";
    int result = 99;
    auto e = Make([&](int r) { result = r; });
    e->Options().snapLen = 128;
    e->SetLimits(0, 10, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited, PktcapExporter::kUnlimited);
    e->Run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(e->ExportedPackets(), 10u);
    EXPECT_EQ(Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").size(), 10u);
}

// The capture tool's snap length (262144 here) does not reach the file: its header states the
// session's snap length (the default 65535 unless set) and longer records are cut to it.
TEST_F(PktcapExporterTest, TheFileCarriesTheSessionsSnapLength) {
    struct Case {
        uint32_t snapLen;  // 0: the default of the options
        uint32_t expected;
    };
    for (const Case& c : {Case{0, 65535}, Case{128, 128}, Case{600, 600}}) {
        SCOPED_TRACE(c.snapLen);
        std::filesystem::remove(out_);
        std::vector<Packet> packets;
        for (uint32_t i = 0; i < 5; ++i) {
            std::string frame = Frame(1, 2, 1, 2);
            frame.resize(400 + 100 * i, '\x5a');
            packets.push_back({frame, 8000 + i, 0});
        }
        const std::string src = tools_.Path("src.pcap");
        WritePcap(src, packets);
        {
            std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
            const uint32_t toolSnap = 262144;
            f.seekp(16);
            f.write(reinterpret_cast<const char*>(&toolSnap), 4);
        }
        SetCapture(R"({"replay": ")" + src + R"("})");
        auto e = Make();
        if (c.snapLen != 0) e->Options().snapLen = c.snapLen;
        ASSERT_EQ(e->Export(), 0);
        std::ifstream in(out_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(bytes.size(), 24u);
        uint32_t snap = 0;
        std::memcpy(&snap, bytes.data() + 16, 4);
        EXPECT_EQ(snap, c.expected);
        size_t at = 24;
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_LE(at + 16, bytes.size());
            uint32_t capLen = 0, len = 0;
            std::memcpy(&capLen, bytes.data() + at + 8, 4);
            std::memcpy(&len, bytes.data() + at + 12, 4);
            EXPECT_EQ(len, 400 + 100 * i);
            EXPECT_EQ(capLen, std::min(len, c.expected));
            at += 16 + capLen;
        }
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(Shell("tcpdump -nn -r " + out_ + " 2>/dev/null").size(), 5u);
    }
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
    { std::ofstream(out_, std::ios::binary | std::ios::trunc) << "someone else's bytes"; }
    EXPECT_EQ(Make()->Export(), -1);
    std::ifstream kept(out_, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "someone else's bytes");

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

// An ending capture gives its capture tool and its filter one grace together, which a stop with a
// deadline (the application's) cuts short: both get SIGINT before either gets SIGTERM, however
// deaf to SIGINT both are.
TEST_F(PktcapExporterTest, TheCaptureToolAndTheFilterEndUnderOneDeadline) {
    SetCapture(R"({"stall": true, "ignore-stop": true})");
    const std::string filter = tools_.Path("deaf-filter");
    // It opens the pipe ("-r PIPE") as a filter does, so that the capture tool's open returns.
    std::ofstream(filter) << "#!/bin/sh\ntrap '' INT TERM\nexec 3< \"$2\"\nwhile :; do sleep 1; done\n";
    chmod(filter.c_str(), 0755);
    PktcapTools paths = GetPktcapTools();
    paths.tcpdump = filter;
    SetPktcapTools(paths);
    auto e = Make();
    int result = -7;
    std::thread run([&] { result = e->Export(); });
    test_support::SyslogCapture syslog;
    const bool stalled = test_support::Eventually([&] { return tools_.CaptureStalled(); });
    e->Stop(std::chrono::steady_clock::now());
    run.join();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(result, 0);
    std::vector<std::string> signals;
    for (const std::string& m : syslog.Messages()) {
        if (m.find("killed by SIGINT") != std::string::npos) signals.push_back("SIGINT");
        if (m.find("forcely killed by SIGTERM") != std::string::npos) signals.push_back("SIGTERM");
    }
    EXPECT_EQ(signals, (std::vector<std::string>{"SIGINT", "SIGINT", "SIGTERM", "SIGTERM"}));
}

// A UDP receiver on a loopback port of its own; Receive returns every datagram that arrives
// until `count` have come or the bound passes.
class UdpReceiver {
  public:
    explicit UdpReceiver(int family = AF_INET) {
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
