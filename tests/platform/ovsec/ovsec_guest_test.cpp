// The stand-in's guest data as the callbacks query it, and its loopback listener driven by the
// guest simulator (zem-guest-sim as a child process) and by raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_listener.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/pelgi.pb.h"
#include "tests/fixtures/connection_holder.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::Eventually;

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
};
Captured* g_captured = nullptr;
int g_record = 0;

void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_captured->mutex);
    g_captured->lines.push_back(line);
}

// The two calls of a record of variable size: the size, then the bytes.
std::vector<uint8_t> TwoCalls(const std::function<uint32_t(void*, uint32_t*)>& call, uint32_t* status) {
    uint32_t size = 0;
    *status = call(nullptr, &size);
    if (*status != OVSEC_ERROR_BUFFER_TOO_SMALL) return {};
    std::vector<uint8_t> buffer(size);
    *status = call(buffer.data(), &size);
    return buffer;
}

void OnVm(uint32_t type, uint64_t event, void*) {
    if (type != OVSEC_VM_POWER_ON) return;
    uint32_t status = 0;
    const std::vector<uint8_t> id =
        TwoCalls([](void* b, uint32_t* n) { return OVSecGetVMId(b, n); }, &status);
    const std::vector<uint8_t> os = TwoCalls(
        [](void* b, uint32_t* n) { return OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_OS_EX, b, n); }, &status);
    if (status == 0 && id.size() > 16) {
        // The configuration file's folder and name.
        const std::filesystem::path file(reinterpret_cast<const char*>(id.data() + 16));
        Note("file " + file.parent_path().filename().string() + "/" + file.filename().string());
    }
    if (status == 0 && id.size() > 16 && os.size() >= offsetof(OVSecOsInfoEx, entries) + 32) {
        char hex[33] = {};
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", id[i]);
        const std::string path(reinterpret_cast<const char*>(id.data() + 16));
        // The configuration file the stand-in wrote for the guest.
        std::ifstream file(path);
        std::string line;
        std::string kq;
        while (std::getline(file, line)) {
            if (line.rfind("kq.uuid", 0) == 0) kq = line;
        }
        OVSecOsInfoEx record;
        memcpy(&record, os.data(), sizeof(record));
        OVSecOsInfoExEntry hostType;
        memcpy(&hostType, os.data() + offsetof(OVSecOsInfoEx, entries) + 16, sizeof(hostType));
        const bool pendo = path.ends_with("/guests/vm1.pendo");
        Note(std::string("on ") + hex + " " + kq + (pendo ? " pendo" : " ") + " os" +
             std::to_string(record.os.osType) + " rdsh" +
             std::to_string(hostType.key == 1 ? *hostType.value : 9));
    }
    OVSecSetVMData(event, &g_record);
}

// A field of a record in `buffer` (packed records are read with memcpy).
template <typename T>
T Field(const std::vector<uint8_t>& buffer, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= buffer.size()) memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

// The text of the OVSecLibText at `offset`: one byte of each unit when wide (a second byte of
// 0), unless `bytes`.
std::string Text(const std::vector<uint8_t>& buffer, size_t offset, bool bytes = false) {
    const auto t = Field<OVSecLibText>(buffer, offset);
    std::string out;
    if (t.length == 0) return out;
    if (t.data < buffer.data() || t.data + t.length > buffer.data() + buffer.size()) return "outside";
    const bool wide = !bytes && t.length > 1 && t.data[1] == 0;
    for (uint32_t i = 0; i < t.length; i += wide ? 2 : 1) out.push_back(static_cast<char>(t.data[i]));
    return out;
}

int OnNetwork(uint32_t, uint64_t event, void*) {
    uint32_t status = 0;
    const auto info =
        TwoCalls([&](void* b, uint32_t* n) { return OVSecNetworkGetEventInfo(event, b, n); }, &status);
    if (status != 0) {
        Note("net failed " + std::to_string(status));
        return 1;
    }
    uint32_t size = 0;
    if (OVSecNetworkGetEventInfo(event + 1, nullptr, &size) != OVSEC_ERROR_INVALID_HANDLE)
        Note("handle not checked");
    const auto process = Field<uint64_t>(info, offsetof(OVSecNetworkEventInfo, process));
    uint32_t s = 0;
    const auto name = TwoCalls(
        [&](void* b, uint32_t* n) {
            return OVSecQueryNetworkEventInformation(event, OVSEC_NETWORK_EVENT_INFO_PROCESS, b, n);
        },
        &s);
    uint32_t groupStatus = 0;
    const auto groups = TwoCalls(
        [&](void* b, uint32_t* n) { return OVSecQueryProcessInfo(process, OVSEC_PROCESS_INFO_GROUPS, b, n); },
        &groupStatus);
    uint32_t hashStatus = 0;
    const auto hash = TwoCalls(
        [&](void* b, uint32_t* n) {
            return OVSecQueryNetworkEventInformation(event, OVSEC_NETWORK_EVENT_INFO_HASH, b, n);
        },
        &hashStatus);
    // The process's hash by its handle is the same; another class is refused.
    uint32_t byProcess = 0;
    const auto hash2 = TwoCalls(
        [&](void* b, uint32_t* n) { return OVSecQueryProcessInfo(process, OVSEC_PROCESS_INFO_HASH, b, n); },
        &byProcess);
    if (byProcess != hashStatus || (hashStatus == 0 && Text(hash, 0, true) != Text(hash2, 0, true)))
        Note("process hash differs");
    size = 0;
    if (OVSecQueryProcessInfo(process, 9, nullptr, &size) != OVSEC_ERROR_INVALID_PARAMETER)
        Note("class not checked");
    if (OVSecQueryProcessInfo(event, OVSEC_PROCESS_INFO_HASH, nullptr, &size) != OVSEC_ERROR_INVALID_HANDLE)
        Note("process handle not checked");
    const auto source = Field<OVSecIpAddress>(info, offsetof(OVSecNetworkEventInfo, source));
    char src[INET6_ADDRSTRLEN] = {};
    inet_ntop(source.family == 0 ? AF_INET : AF_INET6, source.address, src, sizeof(src));
    std::string line = "net " + std::string(src) + ":" +
                       std::to_string(Field<uint16_t>(info, offsetof(OVSecNetworkEventInfo, sourcePort))) +
                       " sid " + Text(info, offsetof(OVSecNetworkEventInfo, sid)) + " pid " +
                       std::to_string(Field<uint64_t>(info, offsetof(OVSecNetworkEventInfo, pid))) + " " +
                       Text(name, offsetof(OVSecProcessInfo, name)) + " groups " +
                       (groupStatus == 0 ? std::to_string(Field<uint32_t>(groups, 0)) : "none") + " hash " +
                       (hashStatus == 0 ? std::to_string(Field<OVSecLibText>(hash, 0).length) : "none");
    Note(line);
    return 1;
}

void OnSystem(uint32_t type, uint64_t event, void*) {
    uint32_t status = 0;
    const auto info = TwoCalls(
        [&](void* b, uint32_t* n) {
            return OVSecQuerySystemEventInformation(event, OVSEC_SYSTEM_EVENT_INFO_SESSION, b, n);
        },
        &status);
    if (status != 0) return;
    const auto sessionId = Field<uint32_t>(info, offsetof(OVSecSystemEventInfo, sessionId));
    uint32_t g = 0;
    const auto groups = TwoCalls(
        [&](void* b, uint32_t* n) {
            return OVSecQuerySessionInfo(sessionId, OVSEC_SESSION_INFO_GROUPS, b, n);
        },
        &g);
    // The SID goes back as the library gave it (wide).
    const OVSecLibText sid = Field<OVSecLibText>(info, offsetof(OVSecSystemEventInfo, sid));
    uint32_t u = 0;
    const auto user =
        TwoCalls([&](void* b, uint32_t* n) { return OVSecQuerySidInfo(event, &sid, b, n); }, &u);
    Note("sys" + std::to_string(type) + " " + Text(info, offsetof(OVSecSystemEventInfo, userName)) + "@" +
         Text(info, offsetof(OVSecSystemEventInfo, domainName)) + " session " + std::to_string(sessionId) +
         " groups " + (g == 0 ? std::to_string(Field<uint32_t>(groups, 0)) : "none") + " user " +
         (u == 0 ? Text(user, offsetof(OVSecUserInfo, userName)) : "unknown"));
}

void OnTimer(void*) {
    uint32_t listStatus = 0;
    const auto list =
        TwoCalls([](void* b, uint32_t* n) { return OVSecQueryLogonSessionsEx(b, n); }, &listStatus);
    if (listStatus == 0) Note("sessions " + std::to_string(Field<uint32_t>(list, 0)));
    // The introspection versions: not ready while the guest's script says so.
    uint32_t status = 0;
    const std::vector<uint8_t> gi = TwoCalls(
        [](void* b, uint32_t* n) { return OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_INTROSPECTION, b, n); },
        &status);
    std::string tools;
    if (status == 0 && gi.size() >= sizeof(OVSecGiInfo)) {
        OVSecGiInfo record;
        memcpy(&record, gi.data(), sizeof(record));
        const OVSecLibText text = record.win.toolsVersion;
        for (uint32_t i = 0; i < text.length; i += 2) tools.push_back(static_cast<char>(text.data[i]));
    }
    Note("gi " + std::to_string(status) + " " + tools);
}

// The text of a record that is one library text.
std::string RecordText(const std::vector<uint8_t>& record) {
    if (record.size() < sizeof(OVSecLibText)) return std::string();
    OVSecLibText text;
    memcpy(&text, record.data(), sizeof(text));
    return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

void OnMux(uint32_t event) {
    uint32_t status = 0;
    const std::vector<uint8_t> record =
        TwoCalls([](void* b, uint32_t* n) { return OVSecGetSolutionId(b, n); }, &status);
    Note("mux" + std::to_string(event) + (status == 0 ? " " + RecordText(record) : std::string()));
}

class OVSecGuestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_captured = &captured_;
        const char* keys[] = {"OVSecPort", "OVSecWorkerThreads", "OVSecMaxEventsVM", nullptr};
        const char* values[] = {"0", "2", "50", nullptr};
        ASSERT_EQ(OVSecLibInit(1, keys, values, nullptr), 0u);
        ASSERT_EQ(OVSecRegisterVMEventHandler(OnVm), 0u);
        ASSERT_EQ(OVSecRegisterNetworkEventHandler(OnNetwork), 0u);
        ASSERT_EQ(OVSecRegisterSystemEventHandler(OnSystem), 0u);
        ASSERT_EQ(OVSecRegisterTimerEventHandler(OnTimer), 0u);
        ASSERT_EQ(OVSecRegisterMuxEventHandler(OnMux), 0u);
        ASSERT_EQ(OVSecEnableCallbacks(), 0u);
        port_ = model_.ListenPort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        OVSecLibUnload();
        g_captured = nullptr;
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(captured_.mutex);
        return captured_.lines;
    }
    // Each of `want` was noted by a callback.
    void ExpectLines(const std::vector<std::string>& want) {
        const auto lines = Lines();
        for (const auto& w : want) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
        }
    }

    // Runs zem-guest-sim over `script`; its exit code, its output in *out. With `closeWhen`, the
    // listener is closed (as the agent's unload closes it) once the callbacks' lines satisfy it.
    int RunSim(const std::string& script, std::string* out,
               const std::function<bool(const std::vector<std::string>&)>& closeWhen = nullptr) {
        const std::string in = dir_.Write("script", script);
        const std::string output = dir_.Path("out");
        const std::string sim = std::string(ZEM_BINARY_DIR) + "/hostsim/guestsim/zem-guest-sim";
        const std::string port = std::to_string(port_);
        std::vector<char*> argv = {const_cast<char*>(sim.c_str()), const_cast<char*>("--port"),
                                   const_cast<char*>(port.c_str()), const_cast<char*>(in.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, sim.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        bool ended = Eventually([&] {
            if (closeWhen && closeWhen(Lines())) ovsec::StopListener();
            return waitpid(pid, &status, WNOHANG) == pid;
        });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::stringstream s;
        s << std::ifstream(output).rdbuf();
        *out = s.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }

    int Connect() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    }

    Captured captured_;
    ovsec::Model& model_ = ovsec::Model::Instance();
    zem::test_support::TempDir dir_{"ovsec"};
    int port_ = 0;
};

TEST_F(OVSecGuestTest, GuestSimulatorDrivesAWindowsGuest) {
    std::string out;
    ASSERT_EQ(
        RunSim("# a Windows guest\n"
               "guest vm1 bios=5010cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d kq=4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d "
               "path=/guests/vm1.pendo os=1 rdsh=0 gi=9.1,9.2,9.3,9.4 giwait=1\n"
               "user vm1 key=S-1-5-21-7 name=alice domain=CORP\n"
               "session vm1 id=3 state=0 name=alice domain=CORP sid=S-1-5-21-7 groups=S-1-5-32-544,S-1-1-0\n"
               "poweron vm1\n"
               "sys vm1 type=0 name=alice domain=CORP sid=S-1-5-21-7 session=3 family=0 ip=10.1.1.1\n"
               "net vm1 class=0 src=10.0.0.5 sport=5000 sid=S-1-5-21-7 pid=4242 name=my%20app.exe "
               "groups=S-1-1-0 hash=00112233\n"
               "timer vm1\n"
               "timer vm1\n"
               "mux 3 solution=svm-7\n"
               "idle 5000\n"
               "stats\n",
               &out),
        0)
        << out;
    EXPECT_NE(out.find("delivered="), std::string::npos);
    const std::vector<std::string> want = {
        "on 5010cb2f1b2a4c6e8e3b5d2a9f0c1e7d kq.uuid = \"4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d\" pendo os1 rdsh0",
        "sys0 alice@CORP session 3 groups 2 user alice",
        "net 10.0.0.5:5000 sid S-1-5-21-7 pid 4242 my app.exe groups 1 hash 4",
        "sessions 1",
        "gi 259 ",
        "gi 0 9.3",
    };
    ExpectLines(want);
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mux3 svm-7"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "handle not checked"), lines.end());
}

// The guests that hostsim's run command plays: a Windows and a Linux guest, each with a logon
// and a connection whose process, groups and hash the queries find.
TEST_F(OVSecGuestTest, TheShippedGuestsPlayAWindowsAndALinuxGuest) {
    std::stringstream guests;
    guests << std::ifstream(std::string(ZEM_SOURCE_DIR) + "/hostsim/guestsim/host.guests").rdbuf();
    ASSERT_FALSE(guests.str().empty());
    std::string out;
    // The guests' library ticks until it is unloaded: closed once both guests' events are in and
    // the simulator has started ticking.
    const auto played = [&](const std::vector<std::string>& lines) {
        std::stringstream sim;
        sim << std::ifstream(dir_.Path("out")).rdbuf();
        return sim.str().find("ticking every") != std::string::npos &&
               std::find(lines.begin(), lines.end(),
                         "net 10.0.0.6:41000 sid  pid 3131 ssh groups 2 hash 4") != lines.end();
    };
    ASSERT_EQ(RunSim(guests.str(), &out, played), 0) << out;
    EXPECT_NE(out.find("ticking every 10000 ms for 2 VMs"), std::string::npos) << out;
    const std::vector<std::string> want = {
        "sys0 alice@CORP session 3 groups 2 user alice",
        "net 10.0.0.5:50000 sid S-1-5-21-1001 pid 4242 browser.exe groups 1 hash 4",
        "sys0 bob@lnx session 7 groups 2 user unknown",
        "net 10.0.0.6:41000 sid  pid 3131 ssh groups 2 hash 4",
    };
    ExpectLines(want);
    auto lines = Lines();
    for (const char* bad :
         {"handle not checked", "class not checked", "process handle not checked", "process hash differs"}) {
        EXPECT_EQ(std::find(lines.begin(), lines.end(), bad), lines.end()) << bad;
    }
}

// "timers" plays the library's own ticking: every VM still powered on gets a timer event each
// period (a VM powered off gets none), until the library closes the connection, which ends the
// simulator with status 0.
TEST_F(OVSecGuestTest, TheGuestSimulatorTicksEachPoweredOnVmUntilTheLibraryCloses) {
    std::string out;
    const auto ticks = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("gi ", 0) == 0; });
    };
    ASSERT_EQ(RunSim("guest vm1 kq=k1 gi=9.1,9.2,9.3,9.4\nguest vm2 kq=k2\npoweron vm1\npoweron vm2\n"
                     "poweroff vm2\ntimers 20\nstats\n",
                     &out, [&](const std::vector<std::string>& lines) { return ticks(lines) >= 3; }),
              0)
        << out;
    EXPECT_NE(out.find("ticking every 20 ms for 1 VMs"), std::string::npos) << out;
    // Only vm1 was asked for: a tick of vm2 would have been refused and printed.
    EXPECT_EQ(out.find("timer vm2"), std::string::npos) << out;
    // The lines after "timers" are not read.
    EXPECT_EQ(out.find("delivered="), std::string::npos) << out;
    EXPECT_GE(ticks(Lines()), 3);
    EXPECT_EQ(RunSim("timers 0\n", &out), 2);
}

TEST_F(OVSecGuestTest, RefusedCommandsAndScriptedFailures) {
    std::string out;
    EXPECT_EQ(RunSim("poweroff nosuchvm\n", &out), 1);
    EXPECT_EQ(out, "err not delivered\n");
    EXPECT_EQ(RunSim("bogus\nnet\nnet vm1 sport=x\nnet vm1 hash=abc\nfail OVSecLibInit\nmux x\nidle 0\n"
                     "guest vm2 kq=k2\npoweron vm2\nfail OVSecNetworkGetEventInfo 259\nnet vm2\nidle\n",
                     &out),
              1);
    // --keep-going is not given: the first refusal ends the run.
    EXPECT_EQ(out, "err unknown command bogus\n");
    // Each line on its own connection through the model's own entry: every bad form is refused.
    for (const char* bad : {"", "net", "net vm1 sport=x", "net vm1 hash=abc", "fail OVSecLibInit", "mux x",
                            "idle 0", "user vm1", "sys vm1 uid=1e3"}) {
        EXPECT_EQ(model_.Command(bad).compare(0, 4, "err "), 0) << bad;
    }
    EXPECT_EQ(model_.Command("guest vm2 kq=k2"), "ok");
    EXPECT_EQ(model_.Command("poweron vm2"), "ok");
    EXPECT_EQ(model_.Command("fail OVSecNetworkGetEventInfo 259"), "ok");
    EXPECT_EQ(model_.Command("net vm2"), "ok");
    EXPECT_EQ(model_.Command("idle"), "ok");
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "net failed 259"), lines.end());
}

// A guest given a KQ uuid but no path gets the file "<vm>/<vm>.pendo" in the datastore.
TEST_F(OVSecGuestTest, AGuestWithoutAPathGetsItsOwnPendoFile) {
    EXPECT_EQ(model_.Command("guest vm4 kq=k4"), "ok");
    EXPECT_EQ(model_.Command("poweron vm4"), "ok");
    EXPECT_TRUE(Eventually([&] {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), "file vm4/vm4.pendo") != lines.end();
    }));
}

TEST_F(OVSecGuestTest, APeerThatDropsMidLineOrFloodsLosesOnlyItsOwnLine) {
    int fd = Connect();
    const std::string half = "guest vm3 kq=k3\npoweron vm";  // the second line never ends
    ASSERT_EQ(send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    char answer[16] = {};
    ASSERT_EQ(recv(fd, answer, 3, MSG_WAITALL), 3);
    EXPECT_STREQ(answer, "ok\n");
    close(fd);

    // An endless line: refused, the connection closed, the listener still serves.
    fd = Connect();
    const std::string flood(5000, 'a');
    send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "err line too long\n");
    close(fd);

    std::string out;
    EXPECT_EQ(RunSim("poweron vm3\nidle\n", &out), 0) << out;
    auto lines = Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("on ", 0) == 0; }),
              1);
}

// Another user that opens ten more connections than the listener's bound, silent or in the middle
// of a line, and reopens each one closed, holds half the bound at most in this process's
// descriptors; the guest simulator of the agent's own user is served meanwhile.
TEST_F(OVSecGuestTest, AnotherUsersConnectionsAreBoundedAndTheSimulatorIsServed) {
    ASSERT_EQ(geteuid(), 0u) << "the holder is another user";
    const auto descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const size_t before = descriptors();
    constexpr size_t kBound = 64;  // the listener's
    zem::test_support::ConnectionHolder holder(static_cast<uint16_t>(port_), 65534, kBound + 10,
                                               {"", "guest vm9 kq=k9"});
    ASSERT_TRUE(holder.started());
    // The holder is a real process, whose connects past the listen queue wait for their retries.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_LE(descriptors(), before + kBound / 2 + 2);
        std::string out;
        EXPECT_EQ(RunSim("stats\n", &out), 0) << out;
    }
}

TEST_F(OVSecGuestTest, QueriesOutsideACallbackAreRefused) {
    uint8_t id[64] = {};
    uint32_t idSize = sizeof(id);
    EXPECT_EQ(OVSecGetVMId(id, &idSize), OVSEC_ERROR_WRONG_CONTEXT);
    EXPECT_EQ(OVSecGetVMId(id, nullptr), OVSEC_ERROR_INVALID_POINTER);
    uint32_t netSize = 0;
    EXPECT_EQ(OVSecNetworkGetEventInfo(1, nullptr, &netSize), OVSEC_ERROR_WRONG_CONTEXT);
    // The solution id answers outside a callback too: its record and its text's bytes.
    model_.SetSolutionId("svm-9");
    uint32_t size = 0;
    EXPECT_EQ(OVSecGetSolutionId(nullptr, &size), OVSEC_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(OVSecLibText) + 5);
}

TEST_F(OVSecGuestTest, TheGuestSimulatorPlaysTheMultiplexersSide) {
    model_.ResetMux();
    tarvex::zem::pelgi::MuxConfigMsg first;
    first.mutable_sol_info()->add_solutions()->set_solution_id("100");
    const std::string bytes = first.SerializeAsString();
    ASSERT_EQ(OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0u);
    const std::string report = dir_.Write(
        "report.xml", "<ValdraEndpointSecurity>\n  <MUXReport a=\"1\"/>\n</ValdraEndpointSecurity>\n");
    std::string out;
    ASSERT_EQ(RunSim("muxconfigs\nhealth-file " + report + "\nmuxstatus 0x10005 times=2\nmuxconfigs\n", &out),
              0)
        << out;
    EXPECT_NE(out.find("MuxConfigMsg 0: sol_info { solutions { solution_id: \"100\" } }"), std::string::npos)
        << out;
    // The second fetch starts after what the first printed.
    EXPECT_EQ(out.find("MuxConfigMsg 1"), std::string::npos) << out;
    uint32_t status = 0;
    const std::vector<uint8_t> health =
        TwoCalls([](void* b, uint32_t* n) { return OVSecGetHealthStatus(b, n); }, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(RecordText(health),
              "<ValdraEndpointSecurity>\n  <MUXReport a=\"1\"/>\n</ValdraEndpointSecurity>\n");
    EXPECT_EQ(OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              OVSEC_MUX_ERROR_UNIX_SOCKET);
    EXPECT_EQ(OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              OVSEC_MUX_ERROR_UNIX_SOCKET);
    EXPECT_EQ(OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0u);
    EXPECT_EQ(model_.MuxConfigs().size(), 2u);
    // A configuration that does not decode is shown as such; a bad status is refused.
    ASSERT_EQ(OVSecConfigureMux(reinterpret_cast<const uint8_t*>("\xff"), 1), 0u);
    ASSERT_EQ(RunSim("muxconfigs\n", &out), 0);
    EXPECT_NE(out.find("MuxConfigMsg 2: undecodable"), std::string::npos) << out;
    EXPECT_EQ(RunSim("muxstatus x\n", &out), 1);
    model_.ResetMux();
}

}  // namespace
