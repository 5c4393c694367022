// The guest-introspection helpers against the library stand-in: status names, the multiplexer
// configuration push and its retries, the VM configuration file, address text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/ctxteng/ovsec_util.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::SyslogCapture;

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
        const std::string path = dir.Write("vm.vmx", r.content);
        EXPECT_EQ(OVSecUtil::GetKqUuidFromPendoFile(path), r.kq) << r.content;
        EXPECT_EQ(log.Count("ERR_CTXT_PENDO_FILE"), r.malformed) << r.content;
    }
    log.Clear();
    EXPECT_EQ(OVSecUtil::GetKqUuidFromPendoFile(dir.Path("missing.vmx")), "");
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
