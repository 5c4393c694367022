// The context engine's application: its configuration file, read from a real file, and its
// start, wait and stop against the core's slots.
#include "app/ctxteng/ctxt_eng.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "app/ctxteng/ctxt_core_slots.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::SyslogCapture;
using zem::test_support::TempDir;

// Element texts by key path below config.ctxteng; a key mapped to "<absent>" is left out.
using Keys = std::map<std::string, std::string>;

// The IDS keys, the required ones among them, some of them out of their range.
Keys IdsKeys() {
    return {{"criticalQSize", "-5"},     {"nonCriticalQSize", "7"},      {"kafkaQSize", "0"},
            {"extLogQSize", "9"},        {"criticalSendFreqS", "1"},     {"nonCriticalSendFreqS", "2"},
            {"sendKafkaFreqS", "3"},     {"sendPcapKafkaFreqS", "4"},    {"extLogSendFreqS", "5"},
            {"pcapCleanFreq", "6"},      {"idsCriticalSeverity", "3"},   {"idsSocketName", ""},
            {"idsSocketRecvLen", "900"}, {"extLogSocketName", "/tmp/x"}, {"criticalPcapQSize", "77"}};
}

Keys BaseKeys() {
    return {{"metrics.numWorkerThreads", "4"},
            {"metrics.maxEventsPerVm", "16"},
            {"metrics.listenPort", "48655"},
            {"CoreConfig.UserMetadataCacheSize", "500"},
            {"CoreConfig.EnableProcessHash", "false"},
            {"CoreConfig.UseOldProcessHashMethod", "true"},
            {"clients.sampleClient", "false"},
            {"clients.IdfwClient", "true"},
            {"clients.IdsClient", "false"},
            {"clients.QueltClient", "false"},
            {"IdfwConfig.CacheLimit", "200"},
            {"IdfwConfig.TimerInterval", "30"},
            {"IdfwConfig.AckTimeout", "5"},
            {"IdfwConfig.CacheThreshold", "50"},
            {"IdfwConfig.MaxBackoffCounter", "4"}};
}

// Builds the XML of `keys` (two levels: section.key) plus raw `extra` inside <ctxteng>.
std::string Xml(const Keys& keys, const std::string& extra = "") {
    std::map<std::string, std::string> sections;
    for (const auto& [path, value] : keys) {
        if (value == "<absent>") continue;
        auto dot = path.find('.');
        std::string sec = path.substr(0, dot), key = path.substr(dot + 1);
        sections[sec] += "<" + key + "> " + value + " </" + key + ">\n";
    }
    std::string xml = "<?xml version=\"1.0\"?>\n<config><!-- engine -->\n<ctxteng>\n";
    for (const auto& [sec, body] : sections) xml += "<" + sec + ">\n" + body + "</" + sec + ">\n";
    return xml + extra + "</ctxteng>\n</config>\n";
}

class CtxtEngTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Ctxt::CoreSlots() = Ctxt::CtxtCoreSlots();
        capture_.AtLevel(zem::LOG_LEVEL_TRACE);
    }
    void TearDown() override { Ctxt::CoreSlots() = Ctxt::CtxtCoreSlots(); }

    int StartWith(const std::string& xml) {
        CtxtEng eng(nullptr, nullptr, nullptr, dir_.Write("zem-ctxteng.xml", xml));
        return eng.Start();
    }

    TempDir dir_{"ctxteng"};
    SyslogCapture capture_;
};

TEST_F(CtxtEngTest, ConfigPathIsBuiltFromItsParts) {
    EXPECT_EQ(CtxtEng::ConfigPath(), "/etc/tarvex/zem-korvel/zem-ctxteng.xml");
}

TEST_F(CtxtEngTest, IdfwFileFillsTheBlockAndHandsItToTheCore) {
    Keys keys = BaseKeys();
    keys["IdfwConfig.CacheThreshold"] = "300";  // kept as its low 8 bits
    keys["IdfwConfig.WellKnownSids"] = "<sid>S-1-5-18</sid><sid>S-1-5-19</sid><sid>S-1-5-20</sid>";
    std::string got;
    uint32_t bitmap = 0;
    Ctxt::CoreSlots().initialize = [&](const char* port, const char* workers, const char* events,
                                       uint32_t bmap, CtxtClientParamBlock& param, zem::AgentContext*, auto&,
                                       auto&) {
        got = std::string(port) + "/" + workers + "/" + events;
        bitmap = bmap;
        EXPECT_EQ(&param, &CtxtClientParam());
        Ctxt::CtxtStartSignal::Instance().NotifyStarted();
    };
    std::string xml = Xml(keys);
    ASSERT_EQ(StartWith(xml), 0);
    EXPECT_EQ(got, "48655/4/16");
    EXPECT_EQ(bitmap, 2u);
    const CtxtClientParamBlock& p = CtxtClientParam();
    EXPECT_EQ(p.UserMetadataCacheSize, 500u);
    EXPECT_FALSE(p.EnableProcessHash);
    EXPECT_EQ(p.CacheLimit, 200u);
    EXPECT_EQ(p.TimerInterval, 30u);
    EXPECT_EQ(p.AckTimeout, 5u);
    EXPECT_EQ(p.CacheThreshold, 44u);
    EXPECT_EQ(p.MaxBackoffCounter, 4u);
    EXPECT_EQ(p.WellKnownSids, (std::list<std::string>{"S-1-5-18", "S-1-5-19", "S-1-5-20"}));
    EXPECT_EQ(p.NetworkEventQueueSize, 1000u);
    EXPECT_TRUE(capture_.Has({"CtxtEng: EnableProcessHash: false"}));
    EXPECT_TRUE(capture_.Has({"CtxtEng: IDFW client is enabled"}));
    EXPECT_TRUE(capture_.Has({"CtxtEng: Initializing Context core client bmap :: 2 "}));
    EXPECT_TRUE(capture_.Has({"CtxtEng: Waiting for events from guest agents..."}));
    CtxtEng eng(nullptr, nullptr, nullptr, "unused");
    eng.WaitForStart();  // already signalled
}

TEST_F(CtxtEngTest, AZeroCacheLimitOrTimerIntervalTakesItsDefault) {
    struct Case {
        const char* key;
        uint32_t limit, interval;
    } cases[] = {{"IdfwConfig.CacheLimit", 1000, 30}, {"IdfwConfig.TimerInterval", 200, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Keys keys = BaseKeys();
        keys[c.key] = "0";
        ASSERT_EQ(StartWith(Xml(keys)), 0);
        EXPECT_EQ(CtxtClientParam().CacheLimit, c.limit);
        EXPECT_EQ(CtxtClientParam().TimerInterval, c.interval);
        EXPECT_TRUE(
            capture_.Has({std::string("CtxtEng: ") + c.key + " must be greater than 0, using default of " +
                          std::to_string(c.limit == 1000 ? 1000 : 60)}));
    }
}

TEST_F(CtxtEngTest, DisabledClientsKeepTheirDefaults) {
    Keys keys = BaseKeys();
    keys["clients.IdfwClient"] = "false";
    keys["clients.sampleClient"] = "true";
    keys["IdfwConfig.CacheLimit"] = "not a number";  // never read
    ASSERT_EQ(StartWith(Xml(keys)), 0);
    const CtxtClientParamBlock& p = CtxtClientParam();
    EXPECT_EQ(p.CacheLimit, 1000u);
    EXPECT_EQ(p.TimerInterval, 60u);
    EXPECT_EQ(p.AckTimeout, 10u);
    EXPECT_EQ(p.CacheThreshold, 100u);
    EXPECT_EQ(p.MaxBackoffCounter, 8u);
    EXPECT_TRUE(p.WellKnownSids.empty());
    EXPECT_EQ(CtxtSettings().clientBitmap, 1u);
    EXPECT_TRUE(capture_.Has({"CtxtEng: IDFW client is disabled"}));
    EXPECT_TRUE(capture_.Has({"CtxtEng: QUELT client is disabled"}));
}

TEST_F(CtxtEngTest, IdsAndQueltSettings) {
    Keys keys = BaseKeys();
    keys["clients.IdsClient"] = "true";
    keys["clients.QueltClient"] = "true";
    keys["KiralConfig.NetworkEventQueueSize"] = "11";
    keys["KiralConfig.VmEventQueueSize"] = "12";
    keys["KiralConfig.UserEventQueueSize"] = "13";
    for (const auto& [k, v] : IdsKeys()) keys["IdsConfig." + k] = v;
    ASSERT_EQ(StartWith(Xml(keys)), 0);
    const CtxtIdsConfig& c = CtxtClientParam().ids;
    EXPECT_EQ(c.criticalQSize, 500);
    EXPECT_EQ(c.nonCriticalQSize, 7);
    EXPECT_EQ(c.kafkaQSize, 500);
    EXPECT_EQ(c.criticalPcapQSize, 77);
    EXPECT_EQ(c.maxPcapsPerProto, 20);
    EXPECT_EQ(c.idsSocketName, "/var/log/zem-idps/eve.socket");
    EXPECT_EQ(c.extLogSocketName, "/tmp/x");
    EXPECT_EQ(c.pcapDirPath, "/var/log/zem-idps/pcaps");
    EXPECT_EQ(c.idsSocketRecvLen, 900);
    EXPECT_EQ(CtxtSettings().clientBitmap, 14u);
    EXPECT_EQ(CtxtClientParam().VmEventQueueSize, 12u);
    EXPECT_EQ(capture_.Count("Critical queue size must be greater than 0, using default of 500"), 1u);
    EXPECT_EQ(capture_.Count("Kafka queue size must be greater than 0, using default of 500"), 1u);
    EXPECT_EQ(capture_.Count("IDS engine socket name must be provided, using default path "
                             "/var/log/zem-idps/eve.socket"),
              1u);
    EXPECT_EQ(capture_.Count("pcap per proto"), 0u);
    EXPECT_EQ(capture_.Count("more than a queue holds"), 0u);
    EXPECT_TRUE(capture_.Has({"idsevt", "Critical queue size must be greater than 0"}));
    EXPECT_TRUE(
        capture_.Has({"CtxtEng: QUELT client enabled, conn queue size: 11, vm queue size: 12, user queue "
                      "size: 13"}));
}

// An event queue size above what a queue holds would keep the IDS event engine from being made:
// it takes its default with its line; the largest size a queue holds is kept.
TEST_F(CtxtEngTest, AnIdsQueueSizeAboveWhatAQueueHoldsTakesItsDefault) {
    Keys keys = BaseKeys();
    keys["clients.IdsClient"] = "true";
    for (const auto& [k, v] : IdsKeys()) keys["IdsConfig." + k] = v;
    keys["IdsConfig.kafkaQSize"] = "70000";
    keys["IdsConfig.criticalQSize"] = "65534";
    keys["IdsConfig.extLogQSize"] = "2147483647";
    ASSERT_EQ(StartWith(Xml(keys)), 0);
    const CtxtIdsConfig& c = CtxtClientParam().ids;
    EXPECT_EQ(c.kafkaQSize, 500);
    EXPECT_EQ(c.criticalQSize, 65534);
    EXPECT_EQ(c.extLogQSize, 1000);
    EXPECT_EQ(
        capture_.Count("IdsConfig.kafkaQSize 70000 is more than a queue holds (65534), using default of 500"),
        1u);
    EXPECT_EQ(
        capture_.Count("IdsConfig.extLogQSize 2147483647 is more than a queue holds (65534), using default "
                       "of 1000"),
        1u);
    EXPECT_EQ(capture_.Count("more than a queue holds"), 2u);
}

TEST_F(CtxtEngTest, RefusedFilesReportFailureAndReleaseTheWait) {
    struct Case {
        const char* name;
        Keys keys;
        const char* stderrText;
        bool usage;
    };
    auto with = [](std::initializer_list<std::pair<const std::string, std::string>> changes) {
        Keys k = BaseKeys();
        for (const auto& [key, value] : changes) k[key] = value;
        return k;
    };
    const Case cases[] = {
        {"no client", with({{"clients.IdfwClient", "false"}}), "No client enabled\n", true},
        {"empty port", with({{"metrics.listenPort", ""}}), "Missing port\n", true},
        {"empty workers", with({{"metrics.numWorkerThreads", ""}}), "", true},
        {"empty events", with({{"metrics.maxEventsPerVm", ""}}), "", true},
        {"port too long", with({{"metrics.listenPort", "486550"}}), "", true},
        {"workers too long", with({{"metrics.numWorkerThreads", "12345"}}), "", true},
        {"events too long", with({{"metrics.maxEventsPerVm", "100"}}), "", true},
        {"required key absent", with({{"clients.QueltClient", "<absent>"}}), "", false},
        {"required key not a number", with({{"IdfwConfig.AckTimeout", "ten"}}), "", false},
        {"required key not a boolean", with({{"CoreConfig.EnableProcessHash", "maybe"}}), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        bool called = false;
        Ctxt::CoreSlots().initialize = [&](auto&&...) { called = true; };
        testing::internal::CaptureStderr();
        EXPECT_EQ(StartWith(Xml(c.keys)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_FALSE(called);
        EXPECT_EQ(capture_.Count("CtxtEng: Failed to load config file "), 1u);
        EXPECT_EQ(capture_.Count("errorCode=\"CTX2\""), c.usage ? 1u : 2u);
        EXPECT_EQ(capture_.Count("CtxtEng: Usage: Put configuration in zem-ctxteng.xml."), c.usage ? 1u : 0u);
        CtxtEng eng(nullptr, nullptr, nullptr, "unused");
        eng.WaitForStart();  // returns: the start can no longer come
    }
    // The settings never hold a value longer than their buffers.
    EXPECT_LE(std::string(CtxtSettings().listenPort).size(), 5u);

    for (const char* broken : {"", "<config><ctxteng>", "<config><other/></config>"}) {
        capture_.Clear();
        EXPECT_EQ(StartWith(broken), -1) << broken;
        EXPECT_EQ(capture_.Count("CtxtEng: Failed to load config file "), 1u);
    }
    capture_.Clear();
    CtxtEng missing(nullptr, nullptr, nullptr, dir_.Path("none.xml"));
    EXPECT_EQ(missing.Start(), -1);
    EXPECT_EQ(capture_.Count("CtxtEng: Failed to load config file " + dir_.Path("none.xml")), 1u);
}

TEST_F(CtxtEngTest, CoreInitialisationErrorsAreLoggedByType) {
    struct Case {
        std::function<void()> raise;
        const char* text;
    };
    const Case cases[] = {
        {[] { throw Ctxt::CtxtInvalidParameterError("bad port"); }, "CtxtEng: Critical exception, "},
        {[] { throw Ctxt::OVSecApiError("OVSecLibInit", "OVSEC_ERROR_NOT_INITIALIZED"); },
         "CtxtEng: Crtical exception, OVSecApiError@tid="},
        {[] { throw Ctxt::CtxtChannelError("x"); }, "CtxtEng: Crtical exception, CtxtChannelError@tid="},
        {[] { throw std::runtime_error("boom"); }, "CtxtEng: Crtical exception : boom"},
        {[] { throw 7; }, "CtxtEng: Unhandled critical exception during init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        capture_.Clear();
        Ctxt::CoreSlots().initialize = [&](auto&&...) { c.raise(); };
        EXPECT_EQ(StartWith(Xml(BaseKeys())), 0);
        EXPECT_TRUE(capture_.Has({"errorCode=\"CTX3\"", c.text}));
        EXPECT_TRUE(capture_.Has({"CtxtEng: Waiting for events from guest agents..."}));
    }
}

TEST_F(CtxtEngTest, WaitEndsOnTheCoreSignalOrTheCallersStop) {
    std::thread core;
    Ctxt::CoreSlots().initialize = [&](auto&&...) {
        core = std::thread([] { Ctxt::CtxtStartSignal::Instance().NotifyStarted(); });
    };
    ASSERT_EQ(StartWith(Xml(BaseKeys())), 0);
    CtxtEng eng(nullptr, nullptr, nullptr, "unused");
    eng.WaitForStart();
    core.join();

    // A core that never signals: the caller's wait gives up.
    Ctxt::CoreSlots().initialize = [](auto&&...) {};
    ASSERT_EQ(StartWith(Xml(BaseKeys())), 0);
    EXPECT_FALSE(eng.WaitForStart([](const std::function<bool()>& done) { return done(); }));

    // No core in the build: the start is reported as failed, the wait returns.
    Ctxt::CoreSlots() = Ctxt::CtxtCoreSlots();
    ASSERT_EQ(StartWith(Xml(BaseKeys())), 0);
    eng.WaitForStart();
    bool stopped = false;
    Ctxt::CoreSlots().shutdown = [&](uint32_t bitmap) { stopped = bitmap == 2; };
    eng.Stop();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(capture_.Has({"CtxtEng: Exiting Context Engine"}));
}

}  // namespace
