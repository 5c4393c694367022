// The switch library stand-in, loaded by its bare name as the agent loads it: the property
// containers and their serialised form, ports and their listing, the fault plan, the host
// restart, the switch-state calls, the control socket and the build without DVSEvent_Alloc.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/lorx/lorx_control.h"
#include "platform/lorx/lorx_public.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/temp_dir.h"

namespace {

class LorxLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(control_.ok()) << control_.error();
        handle_ = dlopen(kLorxLibraryName, RTLD_LAZY);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(control_.Reset());
        ASSERT_TRUE(control_.AddSwitch("sw1", "alias-1"));
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }

    template <typename F>
    F Sym(const char* name) {
        F f = reinterpret_cast<F>(dlsym(handle_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // A serialised container holding `props` (name, value text with its NUL).
    std::string Serialised(const std::vector<std::pair<std::string, std::string>>& props) {
        auto alloc = Sym<DVSData_Alloc_t>("DVSData_Alloc");
        auto update = Sym<DVSData_Update_t>("DVSData_Update");
        auto serialize = Sym<DVSData_Serialize_t>("DVSData_Serialize");
        auto release = Sym<DVSData_Free_t>("DVSData_Free");
        LorxData* obj = nullptr;
        EXPECT_EQ(alloc(&obj, malloc, free), 0u);
        for (const auto& [name, value] : props) {
            EXPECT_EQ(update(obj, name.c_str(), value.c_str(), value.size() + 1, 16), 0u);
        }
        void* buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(serialize(obj, &buf, &len, kLorxSerializeVersion), 0u);
        release(obj);
        std::string out(static_cast<char*>(buf), len);
        free(buf);
        return out;
    }

    lorx::Control control_;
    void* handle_ = nullptr;
};

TEST_F(LorxLibraryTest, PortAddAcceptsSerialisedDataWithZeroPaddingOnly) {
    auto add = Sym<DVSBRAK_PortAdd_t>("DVSBRAK_PortAdd");
    auto get = Sym<DVSBRAK_PortDataGet_t>("DVSBRAK_PortDataGet");
    std::string data = Serialised({{"com.tarvex.common.port.alias", "p1"}});
    std::string padded = data + std::string(512 - data.size(), '\0');
    EXPECT_EQ(add("sw1", "p1", padded.data(), padded.size()), 0u);
    EXPECT_EQ(add("sw1", "p1", padded.data(), padded.size()), kLorxStatusExists);
    std::string dirty = padded;
    dirty.back() = 1;
    EXPECT_EQ(add("sw1", "p2", dirty.data(), dirty.size()), kLorxStatusBadData);
    EXPECT_EQ(add("sw1", "p3", data.data(), data.size() - 1), kLorxStatusBadData);
    EXPECT_EQ(add("nosuch", "p4", data.data(), data.size()), kLorxStatusNotFound);

    void* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(get("sw1", "p1", "com.tarvex.common.port.alias", &buf, &len), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(buf), len), std::string("p1\0", 3));
    free(buf);
    EXPECT_EQ(get("sw1", "p1", "missing", &buf, &len), kLorxStatusNotFound);
    EXPECT_EQ(control_.Ports("sw1"), std::vector<std::string>{"p1"});
}

TEST_F(LorxLibraryTest, PortListHoldsCountAndFiftyTwoByteEntries) {
    ASSERT_TRUE(control_.AddPort("sw1", "port-a"));
    ASSERT_TRUE(control_.AddPort("sw1", "port-b"));
    auto list = Sym<DVSBRAK_SwitchPortList_t>("DVSBRAK_SwitchPortList");
    void* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(list("sw1", &buf, &len, kLorxListAllPorts), 0u);
    ASSERT_EQ(len, kLorxPortListHeader + 2 * kLorxPortListEntry);
    int32_t count = 0;
    memcpy(&count, buf, 4);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(static_cast<char*>(buf) + 8, "port-a");
    EXPECT_STREQ(static_cast<char*>(buf) + 8 + 52, "port-b");
    free(buf);
    ASSERT_TRUE(control_.AddSwitch("empty"));
    EXPECT_EQ(list("empty", &buf, &len, kLorxListAllPorts), 0u);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(LorxLibraryTest, FaultPlanFailsTheNthCallsAndTheLogRecordsThem) {
    ASSERT_TRUE(control_.AddPort("sw1", "p"));
    auto find = Sym<DVSBRAK_PortFind_t>("DVSBRAK_PortFind");
    ASSERT_TRUE(control_.Fail("DVSBRAK_PortFind", 2, 0xbad0042, 2));
    EXPECT_EQ(find("sw1", "p"), 0u);
    EXPECT_EQ(find("sw1", "p"), 0xbad0042u);
    EXPECT_EQ(find("sw1", "p"), 0xbad0042u);
    EXPECT_EQ(find("sw1", "p"), 0u);
    EXPECT_EQ(control_.CallsOf("DVSBRAK_PortFind").size(), 4u);
    EXPECT_EQ(control_.CallsOf("DVSBRAK_PortFind")[0], "DVSBRAK_PortFind sw1 p");

    ASSERT_TRUE(control_.Fail("DVSEvent_Alloc", 1, 1));
    auto event = Sym<DVSEvent_Alloc_t>("DVSEvent_Alloc");
    EXPECT_EQ(event(kLorxEventPersistPort, "sw1", "p", 0, 0), nullptr);
    EXPECT_FALSE(control_.Ok("fail DVSBRAK_PortFind 0 1"));
    EXPECT_FALSE(control_.Ok("no-such-command"));
}

TEST_F(LorxLibraryTest, RestartHostKeepsOnlyPortsPersistedByEvent22) {
    ASSERT_TRUE(control_.AddPort("sw1", "vm-port"));
    ASSERT_TRUE(control_.AddPort("sw1", "braknic-port"));
    auto alloc = Sym<DVSEvent_Alloc_t>("DVSEvent_Alloc");
    auto post = Sym<DVSEvent_PostMsg_t>("DVSEvent_PostMsg");
    auto release = Sym<DVSEvent_Free_t>("DVSEvent_Free");
    EXPECT_EQ(alloc(7, "sw1", "braknic-port", 0, 0), nullptr);
    EXPECT_EQ(alloc(kLorxEventPersistPort, "sw1", "no-port", 0, 0), nullptr);
    LorxEvent* e = alloc(kLorxEventPersistPort, "sw1", "braknic-port", 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(post(e), 0u);
    release(e);
    ASSERT_TRUE(control_.RestartHost());
    EXPECT_EQ(control_.Ports("sw1"), std::vector<std::string>{"braknic-port persistent"});
}

TEST_F(LorxLibraryTest, SwitchStateLoadsAndFindsSwitchesByAlias) {
    auto stateGet = Sym<DVSBRAK_StateGet_t>("DVSBRAK_StateGet");
    auto reset = Sym<DVSState_ConfigReset_t>("DVSState_ConfigReset");
    auto load = Sym<DVSState_ConfigDeserialize_t>("DVSState_ConfigDeserialize");
    auto find = Sym<DVSState_SwitchFindByAlias_t>("DVSState_SwitchFindByAlias");
    auto id = Sym<DVS_SwitchId_t>("DVS_SwitchId");
    void* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(stateGet(&buf, &len), 0u);
    reset();
    EXPECT_EQ(find("alias-1"), nullptr);
    ASSERT_EQ(load(buf, len), 0u);
    EXPECT_EQ(load(buf, len - 1), kLorxStatusBadData);
    free(buf);
    LorxSwitch* sw = find("alias-1");
    ASSERT_NE(sw, nullptr);
    EXPECT_STREQ(id(sw), "sw1");
    EXPECT_EQ(find("alias-2"), nullptr);
}

TEST_F(LorxLibraryTest, PropertyContainersIterateAndRejectBadArguments) {
    auto alloc = Sym<DVSData_Alloc_t>("DVSData_Alloc");
    auto update = Sym<DVSData_Update_t>("DVSData_Update");
    auto remove = Sym<DVSData_Remove_t>("DVSData_Remove");
    auto next = Sym<DVSData_Next_t>("DVSData_Next");
    auto name = Sym<DVSData_Name_t>("DVSData_Name");
    auto release = Sym<DVSData_Free_t>("DVSData_Free");
    LorxData* obj = nullptr;
    EXPECT_EQ(alloc(&obj, nullptr, free), kLorxStatusBadParam);
    ASSERT_EQ(alloc(&obj, malloc, free), 0u);
    EXPECT_EQ(update(obj, "b", "x", 1, 8), 0u);
    EXPECT_EQ(update(obj, "a", "y", 1, 8), 0u);
    EXPECT_EQ(update(obj, "", "y", 1, 8), kLorxStatusBadParam);
    EXPECT_EQ(remove(obj, "zz"), kLorxStatusNotFound);
    LorxDataProp* p = next(obj, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(name(p), "a");
    p = next(obj, p);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(name(p), "b");
    EXPECT_EQ(next(obj, p), nullptr);
    release(obj);
}

// Writing the deploy property runs the check: each scripted uplink gets its result properties
// (a "-" result is not written); scripted results go with "reset".
TEST_F(LorxLibraryTest, DeployingTheVlanMtuCheckWritesTheScriptedResults) {
    ASSERT_TRUE(control_.Ok("check-uplinks sw1 up-1=pnic0 up-2"));
    const auto list = control_.HostProp("sw1", "com.tarvex.common.host.uplinkPorts");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u + 2 * 48);
    EXPECT_EQ(list->substr(4, 5), std::string("up-1\0", 5));
    EXPECT_EQ(control_.PortProp("sw1", "up-1", "com.tarvex.common.port.alias"), "pnic0");
    EXPECT_FALSE(control_.PortProp("sw1", "up-2", "com.tarvex.common.port.alias"));

    ASSERT_TRUE(control_.Ok("check-result sw1 up-1 10:12; 0100000002000300"));
    ASSERT_TRUE(control_.Ok("check-result sw1 up-2 - ;"));
    for (const char* bad : {"check-result sw1 up-1 1-2; ;", "check-result sw1 up-1 xyz -",
                            "check-result nosw p - -", "check-uplinks nosw p"})
        EXPECT_FALSE(control_.Ok(bad)) << bad;
    const char* mtu = "com.tarvex.vswitch.port.volatile.mtuchkresult";
    const char* vlan = "com.tarvex.vswitch.port.volatile.vlanchkresult";
    EXPECT_FALSE(control_.PortProp("sw1", "up-1", mtu)) << "written before a deploy";
    auto set = Sym<DVSBRAK_GlobalPropSet_t>("DVSBRAK_GlobalPropSet");
    const uint8_t deploy[5] = {1, 0, 0, 0, 0};
    ASSERT_EQ(set("sw1", "com.tarvex.vswitch.vlanmtucheck.deploy", deploy, 5, 16), 0u);
    const uint16_t expected[] = {1, 0, 10, 12};
    EXPECT_EQ(control_.PortProp("sw1", "up-1", mtu), std::string(reinterpret_cast<const char*>(expected), 8));
    EXPECT_EQ(control_.PortProp("sw1", "up-1", vlan), std::string("\1\0\0\0\2\0\3\0", 8));
    EXPECT_FALSE(control_.PortProp("sw1", "up-2", mtu));
    EXPECT_EQ(control_.PortProp("sw1", "up-2", vlan), std::string(4, '\0'));

    ASSERT_TRUE(control_.Reset());
    ASSERT_TRUE(control_.AddSwitch("sw1"));
    ASSERT_TRUE(control_.AddPort("sw1", "up-1"));
    ASSERT_EQ(set("sw1", "com.tarvex.vswitch.vlanmtucheck.deploy", deploy, 5, 16), 0u);
    EXPECT_FALSE(control_.PortProp("sw1", "up-1", mtu)) << "a result outlived reset";
}

TEST_F(LorxLibraryTest, SwitchesOfTheHostModelComeAndGoWithTheFile) {
    zem::test_support::TempDir dir("lorx-model");
    const std::string model =
        dir.Write("model.json", "{\"switches\": {\"hs-1\": {\"name\": \"one\", \"status\": \"up\"}}}");
    setenv("ZEM_HOST_MODEL", model.c_str(), 1);
    EXPECT_EQ(control_.HostProp("hs-1", "com.tarvex.common.opaqueDvs.status.component.vswitch"), "up");
    EXPECT_TRUE(control_.HostProp("sw1", "com.tarvex.common.opaqueDvs.status.component.vswitch") ==
                std::nullopt);
    dir.Write("model.json", "{\"switches\": {}, \"note\": \"hs-1 removed\"}");
    EXPECT_TRUE(control_.HostProp("hs-1", "com.tarvex.common.opaqueDvs.status.component.vswitch") ==
                std::nullopt);
    EXPECT_TRUE(control_.Ok("ports sw1"));  // a switch the model did not make stays
    dir.Write("model.json", "not json");    // unreadable: nothing changes
    EXPECT_TRUE(control_.Ok("ports sw1"));
    unsetenv("ZEM_HOST_MODEL");
}

TEST(LorxNoEventBuild, LacksDVSEventAllocOnly) {
    const std::string path = zem::test_support::LorxNoEventLibraryDir() + "/" + kLorxLibraryName;
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_EQ(dlsym(h, "DVSEvent_Alloc"), nullptr);
    EXPECT_NE(dlsym(h, "DVSEvent_PostMsg"), nullptr);
    EXPECT_NE(dlsym(h, "DVSBRAK_PortAdd"), nullptr);
    dlclose(h);
}

// Reads the control socket's replies, one (up to its "." line) at a time.
class ReplyReader {
  public:
    explicit ReplyReader(int fd) : fd_(fd) {}
    std::string Next() {
        size_t end;
        while ((end = pending_.find("\n.\n")) == std::string::npos) {
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) return std::exchange(pending_, "");
            pending_.append(buf, static_cast<size_t>(n));
        }
        std::string reply = pending_.substr(0, end + 3);
        pending_.erase(0, end + 3);
        return reply;
    }

  private:
    int fd_;
    std::string pending_;
};

TEST(LorxControlSocket, ServesCommandsOnThePathNamedByTheEnvironment) {
    zem::test_support::TempDir dir("lorx");
    const std::string path = dir.Path("lorx.ctl");
    // Each test runs in a process of its own, so the library loads here for the first time.
    ASSERT_EQ(setenv(kLorxControlSocketEnv, path.c_str(), 1), 0);
    lorx::Control control;
    ASSERT_TRUE(control.ok()) << control.error();
    control.Reset();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string cmds = "add-switch dvs-7 uplink-sw\nswitches\nbogus\n";
    ASSERT_EQ(write(fd, cmds.data(), cmds.size()), static_cast<ssize_t>(cmds.size()));
    ReplyReader replies(fd);
    EXPECT_EQ(replies.Next(), "ok\n.\n");
    EXPECT_EQ(replies.Next(), "ok\ndvs-7 uplink-sw 0\n.\n");
    EXPECT_EQ(replies.Next().rfind("error: ", 0), 0u);
    close(fd);
    // What the socket changed, the agent's handle sees.
    EXPECT_EQ(control.Lines("switches"), std::vector<std::string>{"dvs-7 uplink-sw 0"});
}

}  // namespace

namespace {

TEST(LorxControlSocket, InitFileSetsUpTheHostAndLorxctlReadsIt) {
    zem::test_support::TempDir dir("lorx");
    const std::string socketPath = dir.Path("lorx.ctl");
    const std::string init = dir.Write("lorx.init", "# the host's switches\nadd-switch dvs-init sw-alias\n");
    ASSERT_EQ(setenv(kLorxInitEnv, init.c_str(), 1), 0);
    ASSERT_EQ(setenv(kLorxControlSocketEnv, socketPath.c_str(), 1), 0);
    lorx::Control control;
    ASSERT_TRUE(control.ok()) << control.error();
    EXPECT_EQ(control.Lines("switches"), std::vector<std::string>{"dvs-init sw-alias 0"});
    const std::string cmd =
        std::string(ZEM_SOURCE_DIR) + "/hostsim/run/lorxctl --socket " + socketPath + " switches 2>&1";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof(buf), out) != nullptr) text += buf;
    EXPECT_EQ(pclose(out), 0) << text;
    EXPECT_EQ(text, "ok\ndvs-init sw-alias 0\n");
}

}  // namespace
