// The guest-introspection helpers against the library stand-in: status names, the multiplexer
// configuration push and its retries, the VM configuration file, address text; and the typed
// queries' two calls against a library played from bytes (sizing answers, failed fills, records
// whose texts or counts reach past their buffer).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "app/ctxteng/ovsec_util.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "tests/fixtures/scripted_ovsec_lib.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::ScriptedOVSecLib;
using zem::test_support::SyslogCapture;

// A record of `size` bytes with a library text at `field` whose bytes follow the record (its
// pointer an offset, as the scripted library takes it).
std::vector<uint8_t> WithText(std::vector<uint8_t> record, size_t field, const std::string& text,
                              uint32_t claimed = 0, uint64_t at = 0) {
    const uint64_t offset = at != 0 ? at : record.size();
    const uint32_t length = claimed != 0 ? claimed : static_cast<uint32_t>(text.size());
    record.insert(record.end(), text.begin(), text.end());
    memcpy(record.data() + field, &length, 4);
    memcpy(record.data() + field + 4, &offset, 8);
    return record;
}

TEST(OVSecUtilTest, StatusNamesAndTheUnknownOnes) {
    SyslogCapture log;
    struct Row {
        uint32_t status;
        const char* name;
        bool unknown;
    };
    const Row rows[] = {
        {0, "OVSEC_SUCCESS", false},
        {13, "OVSEC_ERROR_BUFFER_TOO_SMALL", false},
        {31, "OVSEC_ERROR_PROCESS_IS_TERMINATING", false},
        {32, "*** Unknown OVSEC error code", true},
        {256, "OVSEC_ERROR_PANIC", false},
        {259, "OVSEC_ERROR_GUEST_NOT_READY", false},
        {260, "OVSEC_ERROR_RESOURCE_NOT_FOUND", false},
        {261, "*** Unknown OVSEC error code", true},
    };
    for (const Row& r : rows) {
        log.Clear();
        EXPECT_STREQ(OVSecUtil::StatusToString(r.status), r.name);
        EXPECT_EQ(log.Count("CTX1051"), r.unknown ? 1u : 0u) << r.status;
    }
    const Row mux[] = {
        {0, "*** Unknown OVSecMux error code", true},
        {0x10002, "OVSEC_MUX_ERROR_PARSING_CONFIG", false},
        {0x10005, "OVSEC_MUX_ERROR_UNIX_SOCKET", false},
        {0x10006, "*** Unknown OVSecMux error code", true},
    };
    for (const Row& r : mux) {
        log.Clear();
        EXPECT_STREQ(OVSecUtil::MuxStatusToString(r.status), r.name);
        EXPECT_EQ(log.Count("CTX1052"), r.unknown ? 1u : 0u) << r.status;
    }
}

TEST(OVSecUtilTest, TheMuxPushIsRetriedOnlyWhileItsSocketIsMissing) {
    SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    ovsec::Model& model = ovsec::Model::Instance();
    const std::string config = "serialised mux configuration";
    struct Row {
        std::vector<uint32_t> script;
        uint32_t result;
        uint64_t calls;
        size_t retries;
    };
    const Row rows[] = {
        {{}, 0, 1, 0},
        {{0x10005, 0x10005}, 0, 3, 2},
        {{0x10005, 0x10005, 0x10005, 0x10005, 0x10005}, 0x10005, 4, 3},
        {{0x10002}, 0x10002, 1, 0},
    };
    for (const Row& r : rows) {
        log.Clear();
        model.ScriptMux(r.script);
        const uint64_t before = model.MuxCalls();
        const size_t pushed = model.MuxConfigs().size();
        EXPECT_EQ(OVSecUtil::ConfigureMux(config.data(), static_cast<uint32_t>(config.size())), r.result);
        EXPECT_EQ(model.MuxCalls() - before, r.calls);
        EXPECT_EQ(log.Count("to configure MUX."), r.retries);
        if (r.retries == 3) {
            EXPECT_TRUE(log.Has({"Retry attempt 3 to configure MUX."}));
        }
        if (r.result == 0) {
            EXPECT_EQ(log.Count("OVSecUtil: Successfully configured Mux"), 1u);
            ASSERT_EQ(model.MuxConfigs().size(), pushed + 1);
            EXPECT_EQ(model.MuxConfigs().back(), config);
        } else {
            EXPECT_TRUE(log.Has({"CTX1055", "OVSecUtil: Failed to configure Mux, error:",
                                 OVSecUtil::MuxStatusToString(r.result)}));
        }
    }
    model.ScriptMux({});
}

TEST(OVSecUtilTest, TheKqUuidIsReadFromTheVmConfigurationFile) {
    SyslogCapture log;
    zem::test_support::TempDir dir("pendo");
    struct Row {
        const char* content;
        const char* kq;
        size_t malformed;
    };
    const Row rows[] = {
        {"displayName = \"vm1\"\nKQ.UUID = \"42 10 cb 2f-1b\"\nkq.uuid = \"later\"\n", "42 10 cb 2f-1b", 0},
        {"a = b = c\n\nkq.uuid=abc\n", "abc", 2},
        {"displayName = \"vm1\"\n", "", 0},
        {"kq.uuid\n", "", 1},
    };
    for (const Row& r : rows) {
        log.Clear();
        const std::string path = dir.Write("vm.pendo", r.content);
        EXPECT_EQ(OVSecUtil::GetKqUuidFromPendoFile(path), r.kq) << r.content;
        EXPECT_EQ(log.Count("ERR_CTXT_PENDO_FILE"), r.malformed) << r.content;
    }
    log.Clear();
    EXPECT_EQ(OVSecUtil::GetKqUuidFromPendoFile(dir.Path("missing.pendo")), "");
    EXPECT_EQ(log.Count("file may not exist"), 1u);
}

TEST(OVSecUtilTest, AddressesAsText) {
    SyslogCapture log;
    OVSecIpAddress v4{};
    v4.family = 0;
    const unsigned char a[] = {10, 0, 0, 7};
    memcpy(v4.address, a, 4);
    OVSecIpAddress v6{};
    v6.family = 1;
    v6.address[15] = 1;
    OVSecIpAddress bad{};
    bad.family = 2;
    char buffer[40];
    EXPECT_STREQ(OVSecUtil::IpToString(buffer, sizeof(buffer), &v4), "10.0.0.7");
    EXPECT_STREQ(OVSecUtil::IpToString(buffer, sizeof(buffer), &v6), "::1");
    EXPECT_STREQ(OVSecUtil::IpToString(buffer, sizeof(buffer), &bad), "Invalid ip type 2");
    char small[8];
    EXPECT_STREQ(OVSecUtil::IpToString(small, sizeof(small), &bad), "Invalid");
    EXPECT_EQ(OVSecUtil::IpToString(buffer, 0, &v4), nullptr);
    EXPECT_EQ(OVSecUtil::IpToString(nullptr, 40, &v4), nullptr);
    EXPECT_EQ(OVSecUtil::IpToString(buffer, sizeof(buffer), nullptr), nullptr);
    EXPECT_EQ(log.Count("CTX1051"), 3u);
}

}  // namespace

namespace {

TEST(OVSecUtilTwoCallTest, SizingAndFillFailuresGiveNoData) {
    SyslogCapture log;
    ScriptedOVSecLib lib;
    std::vector<uint8_t> vmid(16, 0xab);
    const std::string path = "/guests/vm1/vm1.pendo";
    vmid.insert(vmid.end(), path.begin(), path.end());
    vmid.push_back(0);
    struct Case {
        const char* name;
        uint32_t sizing;
        uint32_t fill;
        uint32_t want;
        const char* line;  // the one error line, by its tag
    };
    const Case cases[] = {
        {"both calls succeed", OVSEC_ERROR_BUFFER_TOO_SMALL, 0, 0, nullptr},
        // A sizing call that succeeds hands over nothing.
        {"sizing answers 0", 0, 0, 0, "CTX1053"},
        {"sizing fails", OVSEC_ERROR_VM_DISCONNECTED, 0, OVSEC_ERROR_VM_DISCONNECTED, "CTX1053"},
        {"fill fails", OVSEC_ERROR_BUFFER_TOO_SMALL, OVSEC_ERROR_GUEST_NOT_READY, OVSEC_ERROR_GUEST_NOT_READY,
         "CTX1055"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        auto& q = lib.Script("vmid");
        q = {};
        q.record = vmid;
        q.sizingStatus = c.sizing;
        q.fillStatus = c.fill;
        std::string id = "untouched";
        std::string file = "untouched";
        EXPECT_EQ(OVSecUtil::GetVmId(&id, &file), c.want);
        if (c.line == nullptr) {
            EXPECT_EQ(id, "abababababababababababababababab");
            EXPECT_EQ(file, path);
            EXPECT_EQ(log.Count("errorCode"), 0u) << log.All();
        } else {
            EXPECT_EQ(id, "untouched");
            EXPECT_EQ(log.Count(c.line), 1u) << log.All();
            EXPECT_TRUE(log.Has({"OVSecUtil: Failed to get VM Id, error: "})) << log.All();
        }
        EXPECT_EQ(q.fillCalls, c.sizing == OVSEC_ERROR_BUFFER_TOO_SMALL ? 1 : 0);
    }
    // The sizing call's success is named in its line.
    log.Clear();
    lib.Script("vmid").sizingStatus = 0;
    std::string id;
    std::string file;
    EXPECT_EQ(OVSecUtil::GetVmId(&id, &file), 0u);
    EXPECT_TRUE(log.Has({"OVSecUtil: Failed to get VM Id, error: OVSEC_SUCCESS"})) << log.All();
}

// The event, process and session queries: each asks its script with its class, hands the
// record over on success and logs its own lines on failure; the two that the logon path uses
// also empty a buffer they were given.
TEST(OVSecUtilTwoCallTest, EventProcessAndSessionQueries) {
    SyslogCapture log;
    ScriptedOVSecLib lib;
    using Query = uint32_t (*)(OVSecUtil::Buffer*);
    struct Row {
        const char* script;
        Query query;
        const char* sizeLine;
        const char* fetchLine;
        bool emptiedOnFailure;
    };
    const Row rows[] = {
        {"network", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetNetworkInfo(7, b); },
         "Failed to fetch networkInfo buffer length for VM,error: OVSEC_ERROR_VM_DISCONNECTED",
         "Failed to fetch networkInfo for VM, error OVSEC_ERROR_GUEST_NOT_READY", false},
        {"netinfo8", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetNetworkEventProcessHash(7, b); },
         "processHashInfo buffer length, error: OVSEC_ERROR_VM_DISCONNECTED",
         "network event info - processHashInfo, error: OVSEC_ERROR_GUEST_NOT_READY", false},
        {"netinfo4", [](OVSecUtil::Buffer* b) { return OVSecUtil::QueryNetworkEventProcessInfo(7, b); },
         "processInfo buffer length, error: OVSEC_ERROR_VM_DISCONNECTED",
         "network event info - processInfo, error: OVSEC_ERROR_GUEST_NOT_READY", false},
        {"process4", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetProcessHash(9, b); },
         "Failed to fetch processHashInfo buffer length, error: OVSEC_ERROR_VM_DISCONNECTED",
         "Failed to fetch processHashInfo, error: OVSEC_ERROR_GUEST_NOT_READY", false},
        {"process5", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetProcessGroupInfo(9, b); },
         "Failed to fetch processGroupInfo buffer length, error: OVSEC_ERROR_VM_DISCONNECTED",
         "Failed to fetch processGroupInfo, error: OVSEC_ERROR_GUEST_NOT_READY", false},
        {"session1", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetNetworkEventProcessGroup(3, b); },
         "network event info - processGroupInfo buffer length, error: OVSEC_ERROR_VM_DISCONNECTED",
         "network event info - processGroupInfo, error: OVSEC_ERROR_GUEST_NOT_READY", false},
        {"session1", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetSessionGroupInfo(3, b); },
         "Failed to query session group info, status: OVSEC_ERROR_VM_DISCONNECTED",
         "Failed to query session group info, status: OVSEC_ERROR_GUEST_NOT_READY", true},
        {"sysevent2", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetSystemEventInfo(7, b); },
         "Failed to fetch systemEventInfo, error: OVSEC_ERROR_VM_DISCONNECTED",
         "Failed to fetch systemEventInfo, error: OVSEC_ERROR_GUEST_NOT_READY,", true},
        {"logons", [](OVSecUtil::Buffer* b) { return OVSecUtil::GetLogonSessions(b); },
         "logonSessionListEx buffer length, error: OVSEC_ERROR_VM_DISCONNECTED",
         "logonSessionListEx, error: OVSEC_ERROR_GUEST_NOT_READY", false},
    };
    const std::vector<uint8_t> record = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sizeLine);
        auto& q = lib.Script(r.script);
        q = {};
        q.record = record;
        log.Clear();
        OVSecUtil::Buffer out;
        ASSERT_EQ(r.query(&out), 0u);
        ASSERT_TRUE(out);
        EXPECT_EQ(std::vector<uint8_t>(out.data.get(), out.data.get() + out.size), record);
        EXPECT_EQ(log.Count("errorCode"), 0u) << log.All();

        q.sizingStatus = OVSEC_ERROR_VM_DISCONNECTED;
        log.Clear();
        EXPECT_EQ(r.query(&out), OVSEC_ERROR_VM_DISCONNECTED);
        EXPECT_EQ(static_cast<bool>(out), !r.emptiedOnFailure);
        EXPECT_TRUE(log.Has({"errorCode=\"CTX1053\"", r.sizeLine})) << log.All();

        q.sizingStatus = OVSEC_ERROR_BUFFER_TOO_SMALL;
        q.fillStatus = OVSEC_ERROR_GUEST_NOT_READY;
        log.Clear();
        OVSecUtil::Buffer kept;
        kept.data.reset(new uint8_t[1]());
        kept.size = 1;
        EXPECT_EQ(r.query(&kept), OVSEC_ERROR_GUEST_NOT_READY);
        EXPECT_EQ(static_cast<bool>(kept), !r.emptiedOnFailure);
        EXPECT_TRUE(log.Has({"errorCode=\"CTX1055\"", r.fetchLine})) << log.All();
        EXPECT_EQ(q.fillCalls, 2);  // none after a failed sizing call
    }
}

// The user behind a SID or uid: the record's two texts through the library-text conversion;
// a failure names the SID or the uid.
TEST(OVSecUtilTwoCallTest, UsersBehindASidOrAUid) {
    SyslogCapture log;
    ScriptedOVSecLib lib;
    const std::string wideName("b\0o\0b\0", 6);
    std::vector<uint8_t> user =
        WithText(std::vector<uint8_t>(sizeof(OVSecUserInfo), 0), offsetof(OVSecUserInfo, userName), wideName);
    user = WithText(user, offsetof(OVSecUserInfo, domainName), "LNX");
    for (const char* script : {"sid", "uid"}) {
        auto& q = lib.Script(script);
        q = {};
        q.record = user;
        q.pointers = {offsetof(OVSecUserInfo, userName) + 4, offsetof(OVSecUserInfo, domainName) + 4};
    }
    std::string name;
    std::string domain;
    EXPECT_EQ(OVSecUtil::GetSidInfo(5, "S-1-5-21-9", &name, &domain), 0u);
    EXPECT_EQ(name, "bob");
    EXPECT_EQ(domain, "LNX");
    name.clear();
    domain.clear();
    EXPECT_EQ(OVSecUtil::GetLinuxUidInfo(5, 1000, &name, &domain), 0u);
    EXPECT_EQ(name, "bob");
    EXPECT_EQ(domain, "LNX");

    // A SID holding a conversion letter is logged as a text, not read as a format.
    lib.Script("sid").sizingStatus = OVSEC_ERROR_NOT_FOUND;
    lib.Script("uid").fillStatus = OVSEC_ERROR_VM_DISCONNECTED;
    log.Clear();
    name = "kept";
    EXPECT_EQ(OVSecUtil::GetSidInfo(5, "S-1-%s-%n", &name, &domain), OVSEC_ERROR_NOT_FOUND);
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(log.Has({"errorCode=\"CTX1053\"",
                         "OVSecUtil: Failed to query sid info, error: OVSEC_ERROR_NOT_FOUND sid: S-1-%s-%n"}))
        << log.All();
    EXPECT_EQ(OVSecUtil::GetLinuxUidInfo(5, 1000, &name, &domain), OVSEC_ERROR_VM_DISCONNECTED);
    EXPECT_TRUE(
        log.Has({"errorCode=\"CTX1055\"",
                 "OVSecUtil: Failed to query Linux uid info, error: OVSEC_ERROR_VM_DISCONNECTED uid: 1000"}))
        << log.All();
    // A record shorter than the user record gives no names.
    lib.Script("uid") = {};
    lib.Script("uid").record = {1, 2, 3};
    name = "kept";
    EXPECT_EQ(OVSecUtil::GetLinuxUidInfo(5, 1000, &name, &domain), 0u);
    EXPECT_EQ(name, "kept");
}

TEST(OVSecUtilTwoCallTest, AnOldAgentGetsAnEmptyWindowsRecord) {
    SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    ScriptedOVSecLib lib;
    lib.Script("system3").sizingStatus = OVSEC_ERROR_NOT_SUPPORTED;
    OVSecUtil::Buffer os;
    EXPECT_EQ(OVSecUtil::GetOsInfo(&os), OVSEC_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(os.size, 100u);
    const auto* record = os.As<OVSecOsInfo>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->osType, OVSEC_OS_WINDOWS);
    EXPECT_EQ(record->win.majorVersion, 0u);
    EXPECT_EQ(record->win.buildNumber, 0u);
    EXPECT_TRUE(log.Has({"OVSecUtil: Detected old thin agent from OS Info"}));
    EXPECT_EQ(log.Count("OVSecUtil: OS Information:"), 0u);
}

TEST(OVSecUtilTwoCallTest, AFailedIntrospectionFillIsHandedOverZeroFilled) {
    SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    ScriptedOVSecLib lib;
    auto& q = lib.Script("system4");
    q.record.assign(52, 0x11);
    q.fillStatus = OVSEC_ERROR_TIMEOUT;
    OVSecUtil::Buffer gi;
    EXPECT_EQ(OVSecUtil::GetGiInfo(&gi), OVSEC_ERROR_TIMEOUT);
    ASSERT_TRUE(gi);
    EXPECT_EQ(gi.As<OVSecGiInfo>()->osType, 0u);
    EXPECT_TRUE(log.Has({"\tIntrospection info: Unknown OS"})) << log.All();
    // An old agent: no record.
    q.sizingStatus = OVSEC_ERROR_NOT_SUPPORTED;
    OVSecUtil::Buffer none;
    EXPECT_EQ(OVSecUtil::GetGiInfo(&none), OVSEC_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(none);
    EXPECT_TRUE(log.Has({"OVSecUtil: NULL GI Info"}));
}

TEST(OVSecUtilTwoCallTest, TheHostTypeIsTheFirstEntryOfKeyOne) {
    SyslogCapture log;
    ScriptedOVSecLib lib;
    // The OS record, a count, then entries of a key and a value pointer; the value bytes follow.
    auto record = [](std::vector<std::pair<uint64_t, uint8_t>> entries, uint32_t count) {
        zem::test_support::ScriptedQuery q;
        q.record.assign(104 + 16 * entries.size(), 0);
        memcpy(q.record.data() + 100, &count, 4);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t at = q.record.size();
            q.record.push_back(entries[i].second);
            memcpy(q.record.data() + 104 + 16 * i, &entries[i].first, 8);
            memcpy(q.record.data() + 112 + 16 * i, &at, 8);
            q.pointers.push_back(112 + 16 * i);
        }
        return q;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint8_t>> entries;
        uint32_t count;
        bool given;
        bool want;
    };
    const Case cases[] = {
        {"key 1 says session host", {{7, 0}, {1, 1}}, 2, false, true},
        {"key 1 says not", {{1, 0}, {1, 1}}, 2, true, false},
        {"no key 1 keeps the flag", {{7, 1}}, 1, true, true},
        {"no key 1 keeps it false too", {{7, 1}}, 1, false, false},
        // The count claims more entries than the record holds: only those inside are read.
        {"count past the record", {{7, 0}}, 1000000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib.Script("system5") = record(c.entries, c.count);
        bool flag = c.given;
        EXPECT_EQ(OVSecUtil::GetOsInfoEx(&flag), 0u);
        EXPECT_EQ(flag, c.want);
    }
}

TEST(OVSecUtilTwoCallTest, RecordTextsAreReadOnlyWithinTheirBuffer) {
    SyslogCapture log;
    ScriptedOVSecLib lib;
    struct Case {
        const char* name;
        uint32_t claimed;
        uint64_t at;  // 0: right after the record
        std::string want;
    };
    const Case cases[] = {
        {"whole", 0, 0, "svm-7"},
        {"a length past the end is cut there", 0xFFFFFFFF, 0, "svm-7"},
        {"a pointer past the end gives nothing", 5, 4096, ""},
        {"a pointer into the record itself", 4, 0 + 12, "svm-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& q = lib.Script("solution");
        q = {};
        q.record = WithText(std::vector<uint8_t>(12, 0), 0, "svm-7", c.claimed, c.at);
        q.pointers = {4};
        std::string id = "untouched";
        EXPECT_EQ(OVSecUtil::GetSolutionId(&id), 0u);
        EXPECT_EQ(id, c.want);
    }
    // The sizing call's failure names the size asked for.
    lib.Script("solution").sizingStatus = OVSEC_ERROR_INVALID_HANDLE;
    std::string id;
    EXPECT_EQ(OVSecUtil::GetSolutionId(&id), OVSEC_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(log.Has(
        {"OVSecUtil: Failed to get Solution Id, bytes needed are: 17, error: OVSEC_ERROR_INVALID_HANDLE"}))
        << log.All();
}

}  // namespace
