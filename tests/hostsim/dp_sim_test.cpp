// The simulated data path over a real Unix socket: the scripted answers to a packet-out request
// (at once, late, never, twice; observations with and without a transport-node id), what it
// records, and its faults (bad header both ways, closed connection, restart).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hostsim/dp/dp_sim.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::hostsim::dp {
namespace {

using namespace std::chrono_literals;
namespace lcp = tarvex::zem::lcp;

// The agent's end: a plain client socket that writes frames and reads whole frames back.
class AgentEnd {
  public:
    // The outcome of connect goes into connected_ because a constructor can't return it, so a test
    // asserts connected() before relying on the link. The zeroed address and the size minus one
    // keep sun_path terminated; a path too long for it is cut and names a different socket.
    explicit AgentEnd(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~AgentEnd() { ::close(fd_); }
    bool connected() const { return connected_; }
    // One send has to take the whole buffer, so a short count is reported as failure. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return instead of a SIGPIPE that would end the
    // test process.
    bool Write(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next whole frame within `wait`; empty when none came (or the peer closed).
    std::string ReadFrame(std::chrono::milliseconds wait = 5s) {
        // A single deadline covers the whole frame, however many reads it takes; restarting the
        // wait for each chunk would let a slow trickle exceed it.
        auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (buffer_.size() >= DpSim::kHeaderSize) {
                uint32_t total = 0;
                // Bytes 2 to 5 hold the frame's length, high byte first, with the header counted
                // in: 00 00 01 02 gives 258, of which ReadMessage strips kHeaderSize. The cast to
                // unsigned char stops bytes from 0x80 up from being sign-extended into the sum.
                for (int i = 2; i < 6; ++i) total = (total << 8) | static_cast<unsigned char>(buffer_[i]);
                if (buffer_.size() >= total) {
                    std::string frame = buffer_.substr(0, total);
                    // One recv may bring several frames, so whatever follows this one stays in
                    // buffer_ for the next call.
                    buffer_.erase(0, total);
                    return frame;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // On a timeout a partial frame also stays in buffer_, and a later call can complete
            // it.
            if (left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                // Set on end of stream or a receive error, but not on a timeout. Both return an
                // empty string, so closed() is how a test tells a dropped connection from a quiet
                // one.
                closed_ = true;
                return {};
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // A timeout or a close yields a default message, so callers notice a missing answer through
    // their has_ checks.
    lcp::LcpDpMsg ReadMessage(std::chrono::milliseconds wait = 5s) {
        std::string frame = ReadFrame(wait);
        lcp::LcpDpMsg m;
        if (frame.size() >= DpSim::kHeaderSize) m.ParseFromString(frame.substr(DpSim::kHeaderSize));
        return m;
    }
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// The two halves of the round id differ so that a swapped or half-copied id shows: PacketOut(40)
// carries 40 and 41.
lcp::LcpDpMsg PacketOut(uint64_t round) {
    lcp::LcpDpMsg m;
    m.set_valid(true);
    auto* out = m.mutable_velquist_msg()->mutable_packet_out_request();
    out->mutable_round_id()->set_left(round);
    out->mutable_round_id()->set_right(round + 1);
    out->mutable_logical_switch_port_id()->set_left(7);
    return m;
}

class DpSimTest : public ::testing::Test {
  protected:
    // ASSERT_TRUE returns only from this helper; the calling test carries on after a failed start.
    void StartSim(DpScript script) {
        DpSimOptions options;
        options.socket_path = dir_.Path("zema_link");
        options.script = script;
        sim_ = std::make_unique<DpSim>(options);
        ASSERT_TRUE(sim_->Start());
    }
    // Declared before sim_, so it is destroyed after it and the directory outlives the simulator
    // using the socket inside.
    test_support::TempDir dir_{"dpsim"};
    std::unique_ptr<DpSim> sim_;
};

TEST_F(DpSimTest, AnswersPacketOutAsScripted) {
    struct Case {
        const char* name;
        StatusMode mode;
        int observations;
        bool stamp;
        int statuses;  // status frames expected within the short wait
    };
    const Case cases[] = {
        {"at once, one observation", StatusMode::kAtOnce, 1, false, 1},
        {"twice, two stamped observations", StatusMode::kTwice, 2, true, 2},
        {"never, no observation", StatusMode::kNever, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DpScript script;
        script.status = 9;
        script.mode = c.mode;
        script.observations = c.observations;
        script.stamp_transport_node = c.stamp;
        script.transport_node_left = 0xabc;
        script.transport_node_right = 0xdef;
        StartSim(script);
        AgentEnd agent(sim_->socket_path());
        ASSERT_TRUE(agent.connected());
        ASSERT_TRUE(agent.Write(DpSim::Frame(PacketOut(40))));
        // Observations are read before statuses because the reads follow arrival order: the second
        // case expects two packet-in frames, then two status frames.
        for (int i = 0; i < c.observations; ++i) {
            lcp::LcpDpMsg m = agent.ReadMessage();
            ASSERT_TRUE(m.velquist_msg().has_packet_in_request());
            const auto& in = m.velquist_msg().packet_in_request();
            EXPECT_EQ(in.round_id().left(), 40u);
            EXPECT_EQ(in.observation().has_transport_node_uuid(), c.stamp);
            if (c.stamp) {
                EXPECT_EQ(in.observation().transport_node_uuid().right(), 0xdefu);
            }
        }
        for (int i = 0; i < c.statuses; ++i) {
            lcp::LcpDpMsg m = agent.ReadMessage();
            ASSERT_TRUE(m.velquist_msg().has_packet_out_request_status());
            EXPECT_EQ(m.velquist_msg().packet_out_request_status().status(), 9);
            EXPECT_EQ(m.velquist_msg().packet_out_request_status().round_id().right(), 41u);
        }
        // The short silence proves there is no surplus frame; with kNever it is the check that no
        // status was sent.
        EXPECT_TRUE(agent.ReadFrame(200ms).empty());
        // With kNever no reply shows that the request has arrived, so this wait must come before
        // Received() is indexed.
        ASSERT_TRUE(sim_->WaitReceived(1, 5s));
        EXPECT_TRUE(sim_->Received()[0].velquist_msg().has_packet_out_request());
        // Each case uses the same socket path, so the simulator is torn down before the next one
        // starts there.
        sim_.reset();
    }
}

TEST_F(DpSimTest, AnswersLiveTraceWithStatusObservationsAndABarrierNamingItsFile) {
    // Options are built by hand because StartSim fills in only the script, not the glimra
    // settings.
    DpSimOptions options;
    options.socket_path = dir_.Path("zema_link");
    options.glimra.status = 2;
    options.glimra.observations = 2;
    options.glimra.packets = 4;
    options.glimra.capture_dir = dir_.path().string();
    sim_ = std::make_unique<DpSim>(options);
    ASSERT_TRUE(sim_->Start());
    AgentEnd agent(sim_->socket_path());
    ASSERT_TRUE(agent.connected());
    lcp::LcpDpMsg request;
    request.set_valid(true);
    request.mutable_glimra_msg()->mutable_request()->mutable_metadata()->set_session_id(77);
    request.mutable_glimra_msg()->mutable_request()->mutable_metadata()->set_secondary(true);
    ASSERT_TRUE(agent.Write(DpSim::Frame(request)));
    lcp::LcpDpMsg status = agent.ReadMessage();
    ASSERT_TRUE(status.glimra_msg().has_status());
    EXPECT_EQ(status.glimra_msg().status().status(), 2);
    EXPECT_TRUE(status.glimra_msg().status().metadata().secondary());
    for (uint32_t i = 0; i < 2; ++i) {
        lcp::LcpDpMsg m = agent.ReadMessage();
        ASSERT_EQ(m.glimra_msg().response().trace_response().observations_size(), 1);
        EXPECT_EQ(m.glimra_msg().response().trace_response().observations(0).type(), i);
        EXPECT_EQ(m.glimra_msg().response().trace_response().observations(0).metadata().session_id(), 77u);
    }
    lcp::LcpDpMsg barrier = agent.ReadMessage();
    ASSERT_TRUE(barrier.glimra_msg().has_barrier());
    EXPECT_EQ(barrier.glimra_msg().barrier().capture_file(), "glimra-77.pcap");
    // A pcap file: the global header and four 64-byte records.
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Path("glimra-77.pcap").c_str(), &st), 0);
    // 24 bytes of global header plus four records of a 16-byte header and 64 bytes of data: 344.
    EXPECT_EQ(st.st_size, 24 + 4 * (16 + 64));
    EXPECT_TRUE(agent.ReadFrame(200ms).empty());
}

TEST_F(DpSimTest, LateStatusComesAfterItsDelay) {
    DpScript script;
    script.mode = StatusMode::kLate;
    script.late_ms = 300;
    script.observations = 0;
    StartSim(script);
    AgentEnd agent(sim_->socket_path());
    // Taken before the write, so the measured time includes the full delay; a later reading could
    // fall short of 300 ms.
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Write(DpSim::Frame(PacketOut(1))));
    lcp::LcpDpMsg m = agent.ReadMessage();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_TRUE(m.velquist_msg().has_packet_out_request_status());
}

TEST_F(DpSimTest, Faults) {
    StartSim(DpScript{});
    {
        // A bad header from the agent drops the connection; the sim listens on.
        AgentEnd agent(sim_->socket_path());
        std::string bad = DpSim::Frame(PacketOut(1));
        // Only the first byte changes; the length field and body stay valid, so the rejection
        // comes from the header check.
        bad[0] = 0x01;
        ASSERT_TRUE(agent.Write(bad));
        EXPECT_TRUE(agent.ReadFrame().empty());
        EXPECT_TRUE(agent.closed());
        EXPECT_EQ(sim_->BadFrames(), 1u);
    }
    {
        // The sim's own bad header, then a close.
        AgentEnd agent(sim_->socket_path());
        ASSERT_TRUE(sim_->WaitConnected(5s));
        // The count includes the connection dropped above, hence 2. connect() can succeed while
        // the connection is still queued, so the test waits for the simulator to accept it before
        // sending.
        ASSERT_TRUE(test_support::Eventually([&] { return sim_->Connections() == 2; }));
        ASSERT_TRUE(sim_->SendBadHeader());
        std::string frame = agent.ReadFrame();
        // ReadFrame looks only at the length field, so the frame comes back whole despite its bad
        // first byte.
        ASSERT_EQ(frame.size(), DpSim::kHeaderSize + 2);
        EXPECT_EQ(frame[0], 0x7F);
        sim_->CloseConnection();
        EXPECT_TRUE(agent.ReadFrame().empty());
        EXPECT_TRUE(agent.closed());
    }
    // After a restart the same path answers again.
    ASSERT_TRUE(sim_->Restart());
    AgentEnd agent(sim_->socket_path());
    ASSERT_TRUE(agent.connected());
    ASSERT_TRUE(agent.Write(DpSim::Frame(PacketOut(5))));
    // The default script sends an observation first, so the first frame back is a packet-in
    // request.
    EXPECT_TRUE(agent.ReadMessage().velquist_msg().has_packet_in_request());
}

}  // namespace
}  // namespace zem::hostsim::dp
