// VifDvportThread over its real Unix socket: vNIC-update frames from the simulated host become
// VIF requests on the handler pool (detaches clear the port's security settings first); empty,
// back-to-back, oversized and zero-holding frames; a peer that comes back; a non-root peer.
#include "app/zema/ulvo/vif_dvport_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proto/switching.pb.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using tarvex::zem::switching::VifMsg;
using test_support::Eventually;

std::string Body(bool detach, std::initializer_list<std::pair<std::string, std::string>> entries,
                 bool explicitAttach = false) {
    VifMsg msg;
    if (detach) msg.set_operation(VifMsg::DETACH);
    if (explicitAttach) msg.set_operation(VifMsg::ATTACH);
    for (const auto& [vif, id] : entries) {
        auto* e = msg.mutable_dvport_attachment_list()->add_attachment();
        e->set_vif_id(vif);
        e->set_dvs_port("pg-1:dvs-1:7");
        e->set_lp_id("lp-" + vif);
        e->set_pendo_path("/vm/" + vif);
        if (!id.empty()) e->set_entry_id(id);
    }
    return msg.SerializeAsString();
}

// Whether a Unix stream socket bound at `path` listens (its row in /proc/net/unix carries the
// accepting flag).
bool Listening(const std::string& path) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        if (!(row >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
        if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
    }
    return false;
}

class VifDvportTest : public UlvoLinkTest {
  protected:
    void SetUp() override {
        UlvoLinkTest::SetUp();
        FillWorkingPeers();
        auto add = Slots().mpAddVnicAttachment;
        Slots().mpAddVnicAttachment = [this, add](const std::string& opId, const std::string& vif,
                                                  const std::string& ls, const std::string& lp,
                                                  const std::string& pendo, Thread& w, bool wait,
                                                  PortAttached& r) {
            calls_.Add("op " + opId);
            add(opId, vif, ls, lp, pendo, w, wait, r);
        };
        auto remove = Slots().mpRemoveVnicAttachment;
        Slots().mpRemoveVnicAttachment = [this, remove](const std::string& opId, const std::string& vif,
                                                        const std::string& ls, const std::string& lp,
                                                        const std::string& pendo, Thread& w, bool wait,
                                                        PortAttached& r) {
            calls_.Add("op " + opId);
            remove(opId, vif, ls, lp, pendo, w, wait, r);
        };
        Slots().clearSecurityExtraConfigs = [this](const std::string& dvs, const std::string& lp) {
            calls_.Add("clear-security " + dvs + " " + lp);
            return 0;
        };
        StartLink();
        path_ = dir_.Path("vifdvp.sock");
        server_ = std::make_unique<VifDvportThread>(*handler_, path_);
        server_->Start();
        // The path appears at the bind, before the listen: wait for the socket to listen.
        ASSERT_TRUE(Eventually([&] { return server_->serverFd.load() >= 0 && Listening(path_); }));
    }
    void TearDown() override {
        server_->Stop();
        server_->Join();
        server_->CloseServerSocket();
        UlvoLinkTest::TearDown();
    }
    std::string path_;
    std::unique_ptr<VifDvportThread> server_;
};

TEST_F(VifDvportTest, FramesBecomeRequestsAndDetachesClearSecurityFirst) {
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicFrames(path_, {"", Body(true, {{"v1", "e1"}, {"v2", ""}})}));
    // The entries run on handler threads of their own: wait for every call, in any order.
    const std::vector<std::string> detaches = {"op dvport-detach-1", "op dvport-detach-e1",
                                               "clear-security dvs-1 lp-v1", "clear-security dvs-1 lp-v2",
                                               "detach v1 pg-1:dvs-1:7"};
    EXPECT_TRUE(Eventually([&] {
        return std::all_of(detaches.begin(), detaches.end(),
                           [&](const std::string& c) { return calls_.Has(c); });
    }));
    for (const std::string& c : detaches) EXPECT_TRUE(calls_.Has(c)) << c;
    // Back to back on one connection; an explicit ATTACH (0) puts a zero byte in the body.
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicFrames(
        path_, {Body(false, {{"v3", "a"}}), Body(false, {{"v4", "b"}}, true)}));
    EXPECT_TRUE(Eventually([&] {
        return calls_.Has("op dvport-attach-a") && calls_.Has("op dvport-attach-b") &&
               calls_.Has("attach v4 pg-1:dvs-1:7 lp-v4 /vm/v4 wait");
    }));
}

TEST_F(VifDvportTest, BadFramesCloseTheConnectionAndTheNextPeerIsServed) {
    // Not a VifMsg: ignored, the connection stays.
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicFrames(path_, {"\xff\xff\xff", Body(false, {{"v5", "x"}})}));
    ASSERT_TRUE(Eventually([&] { return calls_.Has("op dvport-attach-x"); }));
    // A length above the cap, then a frame cut short: each ends that connection only.
    const int32_t len = 64 * 1024 * 1024;
    ASSERT_TRUE(
        hostsim::TrevdSim::SendVnicRaw(path_, std::string(reinterpret_cast<const char*>(&len), 4) + "abcd"));
    const int32_t shortLen = 100;
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicRaw(
        path_, std::string(reinterpret_cast<const char*>(&shortLen), 4) + "ab"));
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicFrames(path_, {Body(false, {{"v6", "y"}})}));
    ASSERT_TRUE(Eventually([&] { return calls_.Has("op dvport-attach-y"); }));
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A descriptor shortage makes every accept fail for a while: the server pauses between tries
// (far more than five of them) and serves the next peer once descriptors are there again.
TEST_F(VifDvportTest, AcceptFailuresArePausedAndRetriedUntilAPeerIsServed) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path_.c_str(), sizeof(to.sun_path) - 1);
    const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(first, 0);
    const size_t pausesBefore = clock_.CountSleeps(1000000);
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit scarce = {3, limit.rlim_max};
    // No new descriptor from here: the server's accept after this peer fails with EMFILE.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
    const bool connected = ::connect(first, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    ::close(first);
    const bool paused = Eventually([&] { return clock_.CountSleeps(1000000) >= pausesBefore + 8; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(paused);
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicFrames(path_, {Body(false, {{"v8", "late"}})}));
    EXPECT_TRUE(Eventually([&] { return calls_.Has("op dvport-attach-late"); }));
}

TEST_F(VifDvportTest, NonRootPeerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(65534) != 0) _exit(2);
        const bool sent = hostsim::TrevdSim::SendVnicFrames(path_, {Body(true, {{"evil", "z"}})});
        _exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(hostsim::TrevdSim::SendVnicFrames(path_, {Body(false, {{"v7", "w"}})}));
    ASSERT_TRUE(Eventually([&] { return calls_.Has("op dvport-attach-w"); }));
    EXPECT_FALSE(calls_.Has("op dvport-detach-z"));
    EXPECT_FALSE(calls_.Has("clear-security dvs-1 lp-evil"));
}

}  // namespace
}  // namespace zem::zema
