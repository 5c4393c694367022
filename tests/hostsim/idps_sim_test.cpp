/*
 * Checks that the alerts, flow snips, junk and oversize datagrams an IdpsSim sends arrive at a
 * Unix datagram socket, and that its stream listener reads, closes, holds or turns away
 * connections. EventSocket plays the agent and has to be bound before the first send, because a
 * send to a path nobody has bound fails. Alerts read from it go through the agent's own converter,
 * so the JSON is tested against the code that consumes it. The flat-out runs need a second thread
 * to drain the socket while SendAlerts is busy. In the external log tests the roles turn round:
 * the sim listens and the test connects.
 */
#include "hostsim/idps/idps_sim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ids/ids_event_convert.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::hostsim::idps {
namespace {

using test_support::Eventually;

// The agent's end of the event socket: a bound Unix datagram socket.
class EventSocket {
  public:
    // Nothing is thrown when the socket or the bind fails; the outcome is kept for bound(), which
    // a test asserts before it sends.
    explicit EventSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds. As addr starts zeroed, the path stays
        // NUL-terminated even when it is cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~EventSocket() { Close(); }
    bool bound() const { return bound_; }
    // The agent goes: what its queue held is lost, and later sends find nobody.
    void Close() {
        // Setting fd_ to -1 makes a second call do nothing, so the destructor may follow an
        // explicit Close() without closing a descriptor number that has since been reused.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The next datagram (cut to `max` bytes) and its full length in `*full`; "" after 5 s.
    std::string Next(size_t max = 65536, ssize_t* full = nullptr) {
        // A timeout and a poll error both end in "", and `*full` is then left as the caller set
        // it. poll ignores a negative descriptor, so after Close() this waits out the whole 5 s.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "";
        std::string buf(max, '\0');
        // MSG_TRUNC makes recv return the datagram's real length even when the buffer is shorter.
        // With max = 1500 and a datagram of 4000 bytes, n is 4000 and the text is cut to 1500.
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
        if (full) *full = n;
        // The test for n < 0 comes before the cast: -1 as a size_t would be huge, std::min would
        // pick max, and the caller would get a buffer of NULs instead of "".
        buf.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), max));
        return buf;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// Sends one alert and one snip through the methods, then batches through the text commands, and
// reads each datagram back in the order sent. Event type 1 is an alert and 2 a flow snip, as the
// agent's converter reports them.
TEST(IdpsSimTest, AlertsAndFlowSnipsAreEventsTheAgentReads) {
    test_support::TempDir dir;
    EventSocket agent(dir.Path("eve.socket"));
    ASSERT_TRUE(agent.bound());
    IdpsSim sim(dir.Path("eve.socket"), dir.Path(""));

    AlertSpec spec;
    spec.flowId = 77;
    spec.snipTsUs = 12;
    spec.userId = 5;
    ASSERT_TRUE(sim.SendAlert(spec));
    std::string text = agent.Next();
    ASSERT_EQ(IdsEvtEng::ConvertJsonGetEventType(text), 1) << text;
    IdsEvtEng::IdsEvent e;
    IdsEvtEng::ConvertJsonToEvent(text, &e);
    EXPECT_EQ(e.flowId, 77u);
    EXPECT_EQ(e.snipTsUs, 12u);
    EXPECT_EQ(e.userId, 5u);
    EXPECT_EQ(e.attackerRole, 1);
    EXPECT_EQ(e.ruleId, 1001);

    // The snip carries the flow id and timestamp of the alert above, 77 and 12. The same pair
    // names the capture file, 77.12.pcap.
    ASSERT_TRUE(sim.SendFlowSnip(77, 12, "vm-1", 3));
    text = agent.Next();
    ASSERT_EQ(IdsEvtEng::ConvertJsonGetEventType(text), 2) << text;
    IdsEvtEng::IdsEvent snip;
    IdsEvtEng::ConvertJsonToEventPcap(text, &snip);
    EXPECT_EQ(snip.flowId, 77u);
    EXPECT_EQ(snip.snipTsUs, 12u);
    const std::string pcap = sim.PcapPath(77, 12);
    EXPECT_EQ(std::filesystem::path(pcap).filename(), "77.12.pcap");
    ASSERT_TRUE(std::filesystem::exists(pcap));
    // A pcap file has a 24-byte file header, and each packet adds a 16-byte record header before
    // its data. Three packets of 64 bytes give 24 + 3 * 80 = 264.
    EXPECT_EQ(std::filesystem::file_size(pcap), 24u + 3 * (16 + 64));

    // Five alerts spread over two flows, numbered from 1 in turn: 1, 2, 1, 2, 1. Without the word
    // "sources" they all keep the default source address.
    EXPECT_EQ(sim.Run("alert 5 2 0"), "sent 5\n");
    for (int i = 0; i < 5; ++i) {
        IdsEvtEng::IdsEvent k;
        IdsEvtEng::ConvertJsonToEvent(agent.Next(), &k);
        EXPECT_EQ(k.flowId, 1u + i % 2);
        EXPECT_EQ(k.srcIp, AlertSpec().srcIp);
    }
    // Flows of sources of their own: a de-duplication key each.
    EXPECT_EQ(sim.Run("alert 4 3 0 sources"), "sent 4\n");
    // Three sources for four alerts, so the fourth wraps round to the first address.
    for (const char* source : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.1"}) {
        IdsEvtEng::IdsEvent k;
        IdsEvtEng::ConvertJsonToEvent(agent.Next(), &k);
        EXPECT_EQ(k.srcIp, source);
        EXPECT_EQ(k.flowSrcIp, source);
        EXPECT_EQ(k.attackerRole, 1);
    }
    EXPECT_EQ(IdpsSim::SourceOf(256), "198.18.1.0");
    EXPECT_EQ(IdpsSim::SourceOf(65536), "198.19.0.0");
    // An unknown last word refuses the whole command, and the error repeats the line as it was
    // given.
    EXPECT_EQ(sim.Run("alert 4 3 0 flows"), "error: bad command: alert 4 3 0 flows\n");
}

TEST(IdpsSimTest, JunkAndOversizeDatagrams) {
    test_support::TempDir dir;
    EventSocket agent(dir.Path("eve.socket"));
    IdpsSim sim(dir.Path("eve.socket"), dir.Path(""));
    EXPECT_EQ(sim.Run("junk"), "ok\n");
    EXPECT_EQ(IdsEvtEng::ConvertJsonGetEventType(agent.Next()), 0);
    EXPECT_EQ(sim.Run("oversize 4000"), "ok\n");
    ssize_t full = 0;
    // Reads with a buffer smaller than the datagram. Next reports the 4000 bytes sent although
    // 1500 are kept.
    std::string cut = agent.Next(1500, &full);
    EXPECT_EQ(full, 4000);
    EXPECT_EQ(cut.size(), 1500u);
    // rfind with position 0 can match at the start alone, so these are tests for a prefix, not for
    // the word somewhere in the reply.
    EXPECT_EQ(sim.Run("snip x 1").rfind("error: ", 0), 0u);
    EXPECT_EQ(sim.Run("nonsense").rfind("error: ", 0), 0u);

    IdpsSim nobody(dir.Path("absent.socket"), dir.Path(""));
    EXPECT_FALSE(nobody.SendAlert(AlertSpec{}));
}

// A flat-out run fills the agent's ten-datagram queue again and again: every alert still
// arrives, whole and in turn over the flows, while the reader takes them one by one.
TEST(IdpsSimTest, AFlatOutRunReachesASlowerReaderWholeAndInOrder) {
    test_support::TempDir dir;
    EventSocket agent(dir.Path("eve.socket"));
    ASSERT_TRUE(agent.bound());
    IdpsSim sim(dir.Path("eve.socket"), dir.Path(""));
    constexpr uint64_t kCount = 600;
    constexpr uint64_t kKeys = 7;
    std::vector<std::string> received;
    // Until join() the vector belongs to this thread, so it needs no lock. The reader has to run
    // beside SendAlerts, as 600 alerts do not fit in the socket's queue.
    std::thread reader([&] {
        for (uint64_t i = 0; i < kCount; ++i) {
            std::string text = agent.Next();
            // A lost alert ends the reader after one 5 s wait. Going on would wait 5 s for each
            // one still missing; the count check after the join reports the shortfall.
            if (text.empty()) return;
            received.push_back(std::move(text));
        }
    });
    EXPECT_EQ(sim.SendAlerts(kCount, kKeys, 0), kCount);
    reader.join();
    ASSERT_EQ(received.size(), kCount);
    AlertSpec spec;
    for (uint64_t i = 0; i < kCount; ++i) {
        // Flows take turns from 1 to 7, so alerts 0 and 7 both belong to flow 1. The other fields
        // keep their defaults, and comparing the whole JSON text also shows a cut or reordered
        // alert.
        spec.flowId = 1 + i % kKeys;
        ASSERT_EQ(received[i], IdpsSim::AlertJson(spec)) << "alert " << i;
    }
}

// The agent goes in the middle of a flat-out run: the run ends, counting only what reached the
// agent's socket (what it read and at most what its queue held); with nobody there at all, none.
TEST(IdpsSimTest, AFlatOutRunEndsWhenTheAgentGoes) {
    test_support::TempDir dir;
    auto agent = std::make_unique<EventSocket>(dir.Path("eve.socket"));
    ASSERT_TRUE(agent->bound());
    IdpsSim sim(dir.Path("eve.socket"), dir.Path(""));
    constexpr int kRead = 50;
    // The reader closes the socket itself after 50 datagrams, while the sender is still busy with
    // its 20000. After the join, the destructor finds the socket already closed.
    std::thread reader([&] {
        for (int i = 0; i < kRead; ++i) agent->Next();
        agent->Close();
    });
    const uint64_t sent = sim.SendAlerts(20000, 3, 0);
    reader.join();
    // The kernel queues one datagram past its limit.
    uint64_t queue = 0;
    // If the limit cannot be read, queue stays 0 and the upper bound gets tighter. With a limit of
    // 10, sent must lie between 50 and 50 + 10 + 1 = 61.
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queue;
    EXPECT_GE(sent, static_cast<uint64_t>(kRead));
    EXPECT_LE(sent, kRead + queue + 1);

    IdpsSim nobody(dir.Path("absent.socket"), dir.Path(""));
    EXPECT_EQ(nobody.SendAlerts(20, 2, 0), 0u);
}

// Returns a connected stream socket that the caller has to close, or -1 with nothing left open.
int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream has no message boundaries, so the listener's record is the two sends run together: 12
// bytes and then 6. Reading happens apart from the test, which is why the record is polled for.
TEST(IdpsSimTest, ExternalLogListenerRecordsOrCloses) {
    test_support::TempDir dir;
    IdpsSim sim(dir.Path("eve.socket"), dir.Path(""));
    const std::string path = dir.Path("events.socket");
    ASSERT_TRUE(sim.StartExtLog(path));
    int fd = Connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "first{\"a\":1}", 12, MSG_NOSIGNAL), 12);
    ASSERT_EQ(::send(fd, "second", 6, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(Eventually([&] { return sim.ExtLogReceived() == "first{\"a\":1}second"; }))
        << sim.ExtLogReceived();
    ::close(fd);

    // Starting again at the same path replaces the listener that is still there. With `true` it
    // accepts a connection and closes it.
    ASSERT_TRUE(sim.StartExtLog(path, true));
    fd = Connect(path);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // The close makes the socket readable, so the poll returns before its 5 s are up and the read
    // gives 0, end of stream.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);  // closed by the listener
    ::close(fd);

    sim.StopExtLog();
    // Stopping also removes the socket file, so a later connect fails for lack of a path.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_LT(Connect(path), 0);
}

// A listener that holds (accepts, never reads) keeps what the writer sent unread, also when a
// reading one is switched to holding; one with a full backlog never takes a connection.
TEST(IdpsSimTest, ExternalLogListenerHoldsOrKeepsItsBacklogFull) {
    test_support::TempDir dir;
    IdpsSim sim(dir.Path("eve.socket"), dir.Path(""));
    const std::string path = dir.Path("events.socket");
    EXPECT_EQ(sim.Run("extlog-status"), "extlog: off\n");

    ASSERT_EQ(sim.Run("extlog " + path), "ok\n");
    int fd = Connect(path);
    ASSERT_GE(fd, 0);
    // connect() succeeds as soon as the connection is in the backlog, before anyone accepts it.
    // Waiting for "1 connections" makes sure the reading listener has taken it before it is
    // switched to holding.
    ASSERT_TRUE(Eventually([&] {
        return sim.ExtLogStatus() == "extlog: read, 1 connections, 0 bytes unread, 0 backlog fillers\n";
    })) << sim.ExtLogStatus();
    ASSERT_EQ(sim.Run("extlog-hold"), "ok\n");
    ASSERT_EQ(::send(fd, "held", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(Eventually([&] {
        return sim.ExtLogStatus() == "extlog: hold, 1 connections, 4 bytes unread, 0 backlog fillers\n";
    })) << sim.ExtLogStatus();
    // The four bytes show as unread in the status and do not appear in the record: holding leaves
    // them in the socket.
    EXPECT_EQ(sim.ExtLogReceived(), "");
    ::close(fd);

    ASSERT_EQ(sim.Run("extlog " + path + " hold"), "ok\n");
    fd = Connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "also held", 9, MSG_NOSIGNAL), 9);
    EXPECT_TRUE(Eventually([&] {
        return sim.ExtLogStatus().find("hold, 1 connections, 9 bytes unread") != std::string::npos;
    })) << sim.ExtLogStatus();
    ::close(fd);

    ASSERT_EQ(sim.Run("extlog " + path + " backlog"), "ok\n");
    // A listener in backlog mode accepts nothing, so there is no reading one to switch to holding.
    EXPECT_EQ(sim.Run("extlog-hold"), "error: no listener that reads\n");
    const std::string status = sim.ExtLogStatus();
    EXPECT_EQ(status.find("extlog: backlog, 0 connections, 0 bytes unread, "), 0u) << status;
    // The leading space matters: "10 backlog fillers" contains "0 backlog fillers" but not " 0
    // backlog fillers". So this asks for at least one filler.
    EXPECT_EQ(status.find(" 0 backlog fillers"), std::string::npos) << status;
    // Non-blocking, because a blocking connect to a Unix stream socket with a full backlog would
    // wait for room. This one returns at once with EAGAIN.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
    EXPECT_EQ(sim.Run("extlog " + path + " sideways"), "error: bad mode: sideways\n");

    sim.StopExtLog();
    EXPECT_EQ(sim.Run("extlog-status"), "extlog: off\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zem::hostsim::idps
