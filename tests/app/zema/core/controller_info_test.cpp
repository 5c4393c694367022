// The controller-information file: controller-list messages applied to a real file in a
// temporary folder (connections added, kept, replaced and purged; the transport node's uuid; the
// flag), refused messages leaving the file as it was, the proxy's reload through the simulated
// "zem-appctl", the writers' lock (a lock held by another process delaying the rewrite, an in-place
// writer's update kept, the lock held until after the rename), and the
// certificate helpers on real certificates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/property_tree/xml_parser.hpp>

#include "app/zema/common/util.h"
#include "app/zema/core/controller_info.h"
#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/uuid.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/x509_certs.h"

namespace zem::Korvel {
namespace {

namespace cfg = tarvex::zem::config;
namespace pt = boost::property_tree;
using test_support::SelfSignedPem;
using test_support::SimulatedHostTools;
using test_support::SyslogCapture;
using test_support::TempDir;

// The message carries these ids as numbers or raw bytes while the file holds them as text, so
// comparing against the same constants checks the conversion both ways.
constexpr const char* kTn = "7e57a000-0000-4000-8000-0000000000aa";
constexpr const char* kCtlA = "c0000000-0000-4000-8000-00000000000a";
constexpr const char* kCtlB = "c0000000-0000-4000-8000-00000000000b";

// Reads in binary so that two results can be compared byte for byte. A file that cannot be opened
// gives an empty string, not a failure.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ASSERT_TRUE needs a function that returns void, hence the out parameter. A bad text ends this
// function alone: the caller goes on with the uuid unset.
void SetUuid(const std::string& text, tarvex::zem::UuidMsg& msg) {
    UUID uuid;
    ASSERT_TRUE(UUID::FromString(text, &uuid));
    msg.set_left(uuid.High());
    msg.set_right(uuid.Low());
}

// Builds a controller the handler accepts. A null uuid leaves the field unset; an empty pem means
// no certificate and ssl off. The address is a plain number with the first octet on top:
// 0x0a000001 is written as 10.0.0.1.
cfg::ControllerInfoMsg Controller(const char* uuid, uint32_t ipv4, uint32_t port, const std::string& pem,
                                  uint32_t major = 4) {
    cfg::ControllerInfoMsg c;
    c.mutable_host_address()->add_addresses()->set_ipv4(ipv4);
    c.mutable_host_address()->set_fqdn("ctl.example");
    c.set_port(port);
    if (uuid != nullptr) SetUuid(uuid, *c.mutable_uuid());
    c.mutable_product_version()->set_major(major);
    c.mutable_product_version()->set_minor(1);
    c.mutable_product_version()->set_text("rel");
    c.set_ssl_enabled(!pem.empty());
    if (!pem.empty()) c.set_certificate(pem);
    return c;
}

cfg::MpLcpMsg List(std::initializer_list<cfg::ControllerInfoMsg> controllers, bool withTn = true) {
    cfg::MpLcpMsg msg;
    // mutable_update() makes the update part present even when no controller is given, so List({})
    // is a list that is empty and not a message without a list.
    cfg::MpLcpUpdateMsg* update = msg.mutable_update();
    for (const auto& c : controllers) *update->add_controllers() = c;
    if (withTn) {
        UUID uuid;
        UUID::FromString(kTn, &uuid);
        const auto bytes = uuid.Bytes();
        // The transport node id travels as the raw bytes of the uuid, unlike the controllers' ids,
        // which go as two integers.
        update->set_transport_node_id(std::string(bytes.begin(), bytes.end()));
    }
    return msg;
}

// Gives each test its own folder, file and simulated tools, and points the process-wide settings
// at them. Members are destroyed in reverse order, so the log capture outlives the folder and the
// tools.
class ControllerInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = 5;
        ASSERT_TRUE(tools.Ok());
        // The "other" element belongs to no message. Tests look for it afterwards to see that a
        // rewrite keeps what it does not manage.
        file = dir.Write("controller-info.xml",
                         "<?xml version=\"1.0\"?>\n<config><other>kept</other></config>\n");
        ControllerInfoSettings().file = file;
        ControllerInfoSettings().appctl = tools.Path("zem-appctl");
        ControllerInfoSettings().proxySocket = dir.Path("proxy.ctl");
        // The flag and the host id live outside the fixture and would carry over from an earlier
        // test. With the flag left set, UpdateTnUuidTask would write nothing.
        SetTnUuidSavedInControllerInfo(false);
        zema::UnsetHostId();
        pemA = SelfSignedPem("controller-a");
        pemB = SelfSignedPem("controller-b");
        ASSERT_FALSE(pemA.empty());
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
        // Assigning a fresh ControllerInfoPaths also undoes what single tests change, such as
        // lockWait or appctl.
        ControllerInfoSettings() = ControllerInfoPaths();
        SetTnUuidSavedInControllerInfo(false);
    }

    // Runs the task on the calling thread, so the file can be checked as soon as this returns.
    // Tests that expect it to block call it through std::async.
    void Handle(const cfg::MpLcpMsg& msg) {
        ControllerListHandlerTask task(nullptr, "", "");
        task.Request() = msg;
        task.Run();
    }
    pt::ptree Doc() {
        pt::ptree doc;
        // Trimming drops the indentation between elements, which would otherwise show up as text
        // in the tree. A missing or malformed file throws, which fails the test.
        pt::read_xml(file, doc, pt::xml_parser::trim_whitespace);
        return doc;
    }
    std::vector<pt::ptree> Connections() {
        std::vector<pt::ptree> out;
        // The tree needs a name here: `list` refers into it and would dangle if it came from a
        // temporary. The nodes are copied out for the same reason.
        const pt::ptree doc = Doc();
        auto list = doc.get_child_optional("config.connectionList");
        // A file with no connectionList and one with an empty list both give an empty vector.
        if (list)
            for (const auto& [name, node] : *list)
                if (name == "connection") out.push_back(node);
        return out;
    }
    // The simulated tool's log is counted as one line per run. Before the first run there is no
    // log to read and the count is 0.
    size_t Reloads() {
        std::ifstream in(tools.Path("state/zem-appctl.log"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    SyslogCapture log;
    TempDir dir{"zem-ctlinfo"};
    SimulatedHostTools tools;
    std::string file;
    std::string pemA;
    std::string pemB;
};

TEST_F(ControllerInfoTest, TwoControllersAreWrittenWithTheTransportNodeAndTheProxyReloads) {
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, pemA), Controller(kCtlB, 0x0a000002, 1236, "")}));
    const auto conns = Connections();
    ASSERT_EQ(conns.size(), 2u);
    // Ids count from 0 in the order of the message, so the second controller gets "1".
    EXPECT_EQ(conns[0].get<std::string>("<xmlattr>.id"), "0");
    EXPECT_EQ(conns[0].get<std::string>("server"), "10.0.0.1");
    EXPECT_EQ(conns[0].get<std::string>("port"), "1235");
    EXPECT_EQ(conns[0].get<std::string>("sslEnabled"), "true");
    EXPECT_EQ(conns[0].get<std::string>("uuid"), kCtlA);
    // The message sets major 4, minor 1 and the text "rel"; nothing stands between the remaining
    // dots.
    EXPECT_EQ(conns[0].get<std::string>("version"), "4.1...rel.");
    EXPECT_EQ(conns[0].get<std::string>("fqdn"), "ctl.example");
    EXPECT_NE(conns[0].get<std::string>("pemKey").find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(conns[1].get<std::string>("<xmlattr>.id"), "1");
    // A controller without a certificate gets no pemKey element at all, not an empty one.
    EXPECT_FALSE(conns[1].get_optional<std::string>("pemKey"));
    EXPECT_EQ(Doc().get<std::string>("config.transportNode.UUID"), kTn);
    EXPECT_EQ(Doc().get<std::string>("config.other"), "kept");
    EXPECT_TRUE(IsTnUuidSavedInControllerInfo());
    EXPECT_EQ(Reloads(), 1u);
    const std::vector<std::string> argv = tools.LastArgv("zem-appctl");
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[2], "controller-info/reload");
    EXPECT_EQ(argv[3], file);
    const std::string text = ReadAll(file);
    EXPECT_NE(text.find("encoding=\"utf-8\""), std::string::npos);
    EXPECT_NE(text.find("\n\t<connectionList>"), std::string::npos);

    // The same list again: the same file, nothing purged.
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, pemA), Controller(kCtlB, 0x0a000002, 1236, "")}));
    // Equal bytes mean that order, ids and layout also survive a repeated list, not just the set
    // of controllers.
    EXPECT_EQ(ReadAll(file), text);
    EXPECT_EQ(log.Count("Purged connection"), 0u);
}

TEST_F(ControllerInfoTest, AChangedVersionReplacesOnlyThatController) {
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, ""), Controller(kCtlB, 0x0a000002, 1236, "")}));
    // The last argument raises the major version of the first controller from 4 to 5; the second
    // controller is sent unchanged.
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "", 5), Controller(kCtlB, 0x0a000002, 1236, "")}));
    const auto conns = Connections();
    ASSERT_EQ(conns.size(), 2u);
    // Looked up by uuid because the position of a replaced connection is not part of what is
    // checked here.
    std::map<std::string, std::string> versions;
    for (const auto& c : conns) versions[c.get<std::string>("uuid")] = c.get<std::string>("version");
    EXPECT_EQ(versions[kCtlA], "5.1...rel.");
    EXPECT_EQ(versions[kCtlB], "4.1...rel.");
    // One purge for two controllers: the old entry of the first went, the second was kept and not
    // written anew.
    EXPECT_EQ(log.Count("Purged connection"), 1u);
}

TEST_F(ControllerInfoTest, AnEmptyListPurgesEveryConnectionAndKeepsTheTransportNode) {
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")}));
    ASSERT_EQ(Connections().size(), 1u);
    // This message has no transport node id either and SetUp cleared the host id, so the uuid
    // found below must have been kept from the file.
    Handle(List({}, false));
    EXPECT_TRUE(Connections().empty());
    EXPECT_EQ(Doc().get<std::string>("config.transportNode.UUID"), kTn);
    // Over a file without connections nothing is written.
    const std::string before = ReadAll(file);
    // The count is taken after the purge, which may reload the proxy itself; an unchanged count
    // then shows that a list with nothing to do causes no reload.
    const size_t reloads = Reloads();
    Handle(List({}, false));
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(Reloads(), reloads);
    EXPECT_GE(log.Count("Connection info list is empty"), 1u);
}

TEST_F(ControllerInfoTest, AMessageWithoutItsUpdatePartLeavesTheFileAlone) {
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")}));
    const std::string before = ReadAll(file);
    // A default message has no update part, unlike List({}), which has an empty one and purges the
    // connections. Mixing up the two would wipe the file on a malformed message.
    Handle(cfg::MpLcpMsg());
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_TRUE(log.Has({"errorCode=\"VEK44082\"", "Received empty controller info message"}));
}

TEST_F(ControllerInfoTest, RefusedControllersLeaveTheFileAsItWas) {
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")}));
    const std::string before = ReadAll(file);
    struct Case {
        const char* name;
        cfg::ControllerInfoMsg controller;
        const char* error;
    };
    // Each bad message starts from a controller that would be accepted and spoils one thing, so
    // the expected error can have one cause.
    cfg::ControllerInfoMsg noAddress = Controller(kCtlB, 1, 1, "");
    noAddress.clear_host_address();
    cfg::ControllerInfoMsg noPort = Controller(kCtlB, 1, 1, "");
    noPort.clear_port();
    cfg::ControllerInfoMsg noCert = Controller(kCtlB, 1, 1, "");
    noCert.set_ssl_enabled(true);
    std::string corrupt = pemB;
    // '!' is not a base64 character, so the body of the second certificate cannot be decoded
    // although its BEGIN and END lines are intact. The good certificate in front must not make the
    // controller pass.
    corrupt[corrupt.size() / 2] = '!';
    cfg::ControllerInfoMsg badCert = Controller(kCtlB, 1, 1, pemA + corrupt);
    const Case cases[] = {
        {"no address", noAddress, "Incorrect controller address info"},
        {"no port", noPort, "No port in controller info message"},
        {"TLS without certificate", noCert, "No certificate in controller info message"},
        {"a good and a corrupt PEM", badCert, "Controller certificate format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first controller is sent just as the file already holds it, so a changed byte could
        // come only from the refused one.
        Handle(List({Controller(kCtlA, 0x0a000001, 1235, ""), c.controller}));
        EXPECT_EQ(ReadAll(file), before);
        // The log keeps the messages of earlier cases, but the error texts differ from case to
        // case, so an old line cannot satisfy a later check.
        EXPECT_TRUE(log.Has({"errorCode=\"VEK44082\"", c.error}));
    }
}

TEST_F(ControllerInfoTest, IPv6OnlyControllersWithoutUuidStayApart) {
    // Builds the address from its 16 raw bytes, first byte first: 0xfd, fourteen zeros and `last`,
    // so v6(1, 1235) is fd00::1 on port 1235. Uuid, IPv4 address and certificate stay unset.
    auto v6 = [](uint8_t last, uint32_t port) {
        cfg::ControllerInfoMsg c;
        std::string bytes(16, '\0');
        bytes[0] = static_cast<char>(0xfd);
        bytes[15] = static_cast<char>(last);
        c.mutable_ipv6_address()->add_addresses()->set_ipv6(bytes);
        c.set_ipv6_port(port);
        return c;
    };
    Handle(List({v6(1, 1235), v6(2, 1236)}));
    auto conns = Connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_FALSE(conns[0].get_optional<std::string>("server"));
    // The IPv4 port is written as 0 although there is no IPv4 server; the real port is in portV6.
    EXPECT_EQ(conns[0].get<std::string>("port"), "0");
    EXPECT_EQ(conns[0].get<std::string>("serverV6"), "fd00::1");
    EXPECT_EQ(conns[1].get<std::string>("portV6"), "1236");
    // Dropping the first must not take the second with it.
    Handle(List({v6(2, 1236)}));
    conns = Connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].get<std::string>("serverV6"), "fd00::2");
}

TEST_F(ControllerInfoTest, WithoutTransportNodeIdTheHostIdIsWritten) {
    // The id ends in bb where kTn ends in aa, so the uuid found in the file can only be the host
    // id.
    zema::SetHostId("7e57a000-0000-4000-8000-0000000000bb");
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")}, false));
    EXPECT_EQ(Doc().get<std::string>("config.transportNode.UUID"), "7e57a000-0000-4000-8000-0000000000bb");
    zema::UnsetHostId();
}

TEST_F(ControllerInfoTest, UpdateTnUuidTaskWritesOnceAndNotAfterTheFlag) {
    UpdateTnUuidTask(kTn).Run();
    EXPECT_EQ(Doc().get<std::string>("config.transportNode.UUID"), kTn);
    EXPECT_EQ(Doc().get<std::string>("config.other"), "kept");
    EXPECT_TRUE(IsTnUuidSavedInControllerInfo());
    const std::string before = ReadAll(file);
    // A different uuid is passed the second time: if the flag were ignored, the file would change
    // and the comparison would show it.
    UpdateTnUuidTask("7e57a000-0000-4000-8000-0000000000cc").Run();
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_TRUE(log.Has({"flag is already set"}));
}

TEST_F(ControllerInfoTest, AFailedReloadLeavesTheFileWritten) {
    // Makes the simulated tool end with code 1, which is the "ret [1]" in the expected log line.
    tools.Set("zem-appctl.rc", "1");
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")}));
    EXPECT_EQ(Connections().size(), 1u);
    EXPECT_TRUE(log.Has({"ZEMCLI set zemproxy controllers file failed ret [1]"}));
    // The flag follows the write of the file, not the success of the reload.
    EXPECT_TRUE(IsTnUuidSavedInControllerInfo());
}

// The simulated proxy reads the rewritten file under its lock when the agent asks it to.
TEST_F(ControllerInfoTest, TheSimulatedProxyReloadsTheWrittenFile) {
    test_support::ChildProcess proxy;
    const std::string socketPath = dir.Path("proxy.ctl");
    ASSERT_TRUE(proxy.Start({std::string(ZEM_SOURCE_DIR) + "/hostsim/tools/zem-proxy", "--socket", socketPath,
                             "--log", dir.Path("proxy.log")}));
    // Start can return before the proxy listens. A reload sent before the socket exists would
    // reach nobody, so the test waits for the socket file.
    ASSERT_TRUE(test_support::Eventually([&] { return access(socketPath.c_str(), F_OK) == 0; }));
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, pemA), Controller(kCtlB, 0x0a000002, 1236, "")}));
    // The connection count and the uuid come from the proxy's own reading of the file, which shows
    // that a second program can parse what was written.
    EXPECT_NE(ReadAll(dir.Path("proxy.log")).find("reload " + file + " connections=2 uuid=" + kTn),
              std::string::npos);
    EXPECT_TRUE(log.Has({"Executed cmd", "with return code [0] and reply [OK"}));
}

// Another process that takes a record lock on `lockPath` (python's lockf), says "L" when it holds
// it and, told to go on, writes in place into `file` when `mode` is "write" (adds
// config.writer "child") and ends, releasing the lock.
class LockHolder {
  public:
    // Returns true only once the child holds the lock, because the read below blocks until its "L"
    // arrives. It has to be another process: record locks do not conflict within one process.
    bool Start(const std::string& lockPath, const std::string& file, const std::string& mode) {
        // Mode 'a+' creates a missing lock file and does not truncate an existing one, which
        // matters when the lock is on the XML file itself. Writing with 'r+' keeps the same inode
        // instead of renaming a new file into place.
        static const char* kScript =
            "import fcntl, sys\n"
            "lock = open(sys.argv[1], 'a+')\n"
            "fcntl.lockf(lock, fcntl.LOCK_EX)\n"
            "sys.stdout.write('L\\n')\n"
            "sys.stdout.flush()\n"
            "sys.stdin.readline()\n"
            "if sys.argv[3] == 'write':\n"
            "    with open(sys.argv[2], 'r+') as f:\n"
            "        text = f.read().replace('</config>', '<writer>child</writer></config>', 1)\n"
            "        f.seek(0)\n"
            "        f.truncate()\n"
            "        f.write(text)\n";
        int in[2];
        int out[2];
        // Close-on-exec drops the child's spare pipe ends when python starts; the copies dup2
        // makes on 0 and 1 do not carry the flag. A leftover copy of a write end would keep its
        // reader from seeing end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("python3", "python3", "-c", kScript, lockPath.c_str(), file.c_str(), mode.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if python3 could not be started. _exit skips the exit handlers and
            // buffers inherited from the test process, and the code 127 makes Reap return false.
            _exit(127);
        }
        // The parent must drop its copy of the child's output end, or the read below would hang
        // instead of returning 0 when the child dies early.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        char c = 0;
        return read(fromChild_, &c, 1) == 1 && c == 'L';
    }
    // Lets the child go on and waits for its end; true when it ended well.
    bool Finish() {
        // The newline ends the child's readline. After Reap the child is gone and with it the
        // lock, so a waiting rewrite can go on once this returns.
        if (toChild_ >= 0 && write(toChild_, "\n", 1) != 1) return false;
        return Reap();
    }
    ~LockHolder() {
        // Matters when a test leaves before Finish: the kill keeps a child in "write" mode from
        // changing the file on its way out. After Finish pid_ is -1 and no signal is sent.
        if (pid_ > 0) kill(pid_, SIGKILL);
        Reap();
    }

  private:
    bool Reap() {
        // Closing the child's input first gives its readline an end of file, so waitpid cannot
        // wait for a child that is itself waiting for input.
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        toChild_ = fromChild_ = -1;
        if (pid_ <= 0) return false;
        int status = 0;
        waitpid(pid_, &status, 0);
        // The number may be reused once the child is reaped; clearing it keeps a second call from
        // signalling or awaiting a stranger. Such a call returns false.
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// Another process holds the file's lock (as the proxy does while it reads): the rewrite waits.
TEST_F(ControllerInfoTest, ALockHeldByAnotherProcessDelaysTheRewrite) {
    LockHolder holder;
    // The lock is taken on the XML file itself here, not on the ".lock" file the writers use among
    // themselves.
    ASSERT_TRUE(holder.Start(file, file, "hold"));
    auto done =
        std::async(std::launch::async, [&] { Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")})); });
    // A timeout is the expected result: after 300 ms the task must still be waiting. A slow
    // machine cannot make this check fail.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(Connections().empty());
    ASSERT_TRUE(holder.Finish());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(Connections().size(), 1u);
}

// Another process holds the lock and never lets it go: the rewrite waits only up to its bound,
// and only until the agent's shutdown, then gives up and leaves the file as it was.
TEST_F(ControllerInfoTest, ALockHeldForGoodEndsTheWaitAtItsBoundOrAtTheShutdown) {
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "the agent's shutdown" : "the bound");
        // The pipe is opened on each pass because the shutdown pass closes it.
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        // With a bound of one hour, only the shutdown can end the second wait within the 10
        // seconds allowed below; with 200 ms and no shutdown, only the bound can end the first.
        ControllerInfoSettings().lockWait =
            byShutdown ? std::chrono::hours(1) : std::chrono::milliseconds(200);
        LockHolder holder;
        ASSERT_TRUE(holder.Start(file, file, "hold"));
        // Both passes expect the same "Failed to open" text, so the messages of the first must not
        // count for the second.
        log.Clear();
        auto done =
            std::async(std::launch::async, [&] { Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")})); });
        if (byShutdown) {
            // Shows that the task was really waiting before the shutdown, and did not fail at once
            // for some other reason.
            EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
            Util::CloseShutdownPipe();
        }
        const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the rewrite still waits for the lock";
        // Frees the lock if the wait did not end, since done.get() would otherwise block for as
        // long as the task waits, up to an hour.
        if (!ended) holder.Finish();
        done.get();
        EXPECT_TRUE(Connections().empty());
        EXPECT_TRUE(
            log.Has({"Failed to open controller xml file",
                     byShutdown ? "the agent is stopping" : "still locked by another process after 200 ms"}));
    }
    // The last pass left the pipe closed; it is opened again for the tests that follow in this
    // process.
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

// A writer that updates the file in place under the writers' lock (the lock file beside it) while
// either task waits for it: the task reads after the update, so its rewrite keeps it.
TEST_F(ControllerInfoTest, AnInPlaceWritersUpdateUnderTheLockIsKept) {
    const std::vector<std::pair<std::string, std::function<void()>>> tasks = {
        {"controller list", [&] { Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")})); }},
        {"transport node", [] { UpdateTnUuidTask(kTn).Run(); }},
    };
    for (const auto& [name, run] : tasks) {
        SCOPED_TRACE(name);
        // The first task sets the flag, and with it set the transport node task would return
        // without writing.
        SetTnUuidSavedInControllerInfo(false);
        ASSERT_TRUE(dir.Write("controller-info.xml",
                              "<?xml version=\"1.0\"?>\n<config><other>kept</other></config>\n") == file);
        LockHolder writer;
        // The child locks the ".lock" file but edits the XML file. Closing a file drops the
        // process's record locks on it, so a lock on the edited file would end with the edit.
        ASSERT_TRUE(writer.Start(file + ".lock", file, "write"));
        auto done = std::async(std::launch::async, run);
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        ASSERT_TRUE(writer.Finish());
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // If the task had read the file before it got the lock, its rewrite would bring back the
        // old content and this element would be gone.
        EXPECT_EQ(Doc().get<std::string>("config.writer", ""), "child");
        EXPECT_EQ(Doc().get<std::string>("config.transportNode.UUID", ""), kTn);
    }
}

// The writers' lock is still held after the read and the rename: the proxy's reload, run while
// the controller list is handled, finds the lock file locked by the agent.
TEST_F(ControllerInfoTest, TheWritersLockIsHeldUntilAfterTheRename) {
    // Stands in for the proxy's control tool. It runs in its own process, so a lock held by the
    // agent conflicts with its own attempt; LOCK_NB turns that conflict into an OSError at once,
    // where waiting would block the agent on its own child.
    const std::string probe = dir.Write("probe-appctl",
                                        "#!/usr/bin/env python3\n"
                                        "import fcntl\n"
                                        "lock = open('" +
                                            file +
                                            ".lock', 'a+')\n"
                                            "try:\n"
                                            "    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                            "    state = 'free'\n"
                                            "except OSError:\n"
                                            "    state = 'held'\n"
                                            "open('" +
                                            dir.Path("probe.out") +
                                            "', 'w').write(state)\n"
                                            "print('OK')\n");
    ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
    ControllerInfoSettings().appctl = probe;
    Handle(List({Controller(kCtlA, 0x0a000001, 1235, "")}));
    EXPECT_EQ(Connections().size(), 1u);
    // "free" would mean the lock was dropped before the reload; an empty text would mean the probe
    // did not run.
    EXPECT_EQ(ReadAll(dir.Path("probe.out")), "held");
}

TEST(ControllerCertificates, ParseCertificatesReadsEachPieceAndStopsAtACorruptOne) {
    const std::string a = SelfSignedPem("a");
    const std::string b = SelfSignedPem("b");
    CertList certs;
    // The return value reports a format error, so false is the good result.
    EXPECT_FALSE(ParseCertificates(a + "\n" + b, certs));
    ASSERT_EQ(certs.size(), 2u);
    // The line break put between the two pieces is not part of either certificate and does not
    // come back.
    EXPECT_EQ(CertificatesToPem(certs), a + b);
    EXPECT_EQ(X509_cmp(PemToCertificate(a).get(), certs[0].get()), 0);

    CertList none;
    // Text without a certificate is no format error: the list just stays empty. A caller that
    // needs a certificate has to check for that itself.
    EXPECT_FALSE(ParseCertificates("no certificate here", none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(PemToCertificate(""));

    std::string corrupt = b;
    // Spoils the opening marker, where the refused-controller test spoils the body. The
    // certificate read before the bad piece stays in the list even though an error is returned.
    corrupt.replace(corrupt.find("BEGIN"), 5, "BEGIM");
    CertList partial;
    EXPECT_TRUE(ParseCertificates(a + corrupt, partial));
    EXPECT_EQ(partial.size(), 1u);

    using Conn = ControllerListHandlerTask::ConnConfig;
    Conn one({}, "10.0.0.1", "", 1, 0, "", "", CertList(), "v", true, true);
    one.certificates.push_back(PemToCertificate(a));
    Conn copy(one);
    EXPECT_TRUE(copy == one);
    // Equal but at another address: copying a ConnConfig duplicates the certificates, and
    // comparison goes by their content. Replacing one in the copy therefore leaves the original
    // alone.
    EXPECT_NE(copy.certificates[0].get(), one.certificates[0].get());
    copy.certificates[0] = PemToCertificate(b);
    EXPECT_FALSE(copy == one);
    // The empty uuid is printed as zeros, and the two true arguments show up as "ssl enabled" and
    // "(updated)".
    EXPECT_EQ(one.ToString(), "10.0.0.1:1::00000000-0000-0000-0000-000000000000:v:ssl enabled(updated)");
}

// A text read again gives what ParseCertificates gave the first time, format error included,
// without parsing it again (the same certificate objects, shared).
TEST(ControllerCertificates, TheCacheAnswersEachTextAsParseCertificates) {
    const std::string a = SelfSignedPem("a");
    std::string corrupt = SelfSignedPem("b");
    corrupt.replace(corrupt.find("BEGIN"), 5, "BEGIM");
    CertificateCache cache;
    // One text of each outcome: a certificate, a certificate followed by a format error, and
    // nothing found. The error has to be remembered along with the certificates.
    for (const std::string& text : {a, a + corrupt, std::string("no certificate here")}) {
        SCOPED_TRACE(text.substr(0, 40));
        CertList direct;
        const bool error = ParseCertificates(text, direct);
        CertList first, second;
        EXPECT_EQ(cache.Parse(text, first), error);
        EXPECT_EQ(cache.Parse(text, second), error);
        ASSERT_EQ(first.size(), direct.size());
        ASSERT_EQ(second.size(), direct.size());
        for (size_t i = 0; i < direct.size(); ++i) {
            EXPECT_EQ(X509_cmp(first[i].get(), direct[i].get()), 0);
            // The same address, not just equal content, shows that the second answer was not
            // parsed again. `first` is still alive here, so the match cannot come from reused
            // memory.
            EXPECT_EQ(second[i].get(), first[i].get());
        }
    }
}

}  // namespace
}  // namespace zem::Korvel
