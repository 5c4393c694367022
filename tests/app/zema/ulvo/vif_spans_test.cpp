// The workflow-tracing spans of the VIF handler's operations, read from the span recorder after
// the simulated daemon's attach and detach, a management-plane detach and a VIF restore, and the
// restore's pendo-path query (RPC 17 to the real management-API helper).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/vif_request.h"
#include "platform/rix/workflow_recorder.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using Tags = std::map<std::string, std::string>;

// The tags of the finished spans named "HandlerThread." + `operation`, in order.
std::vector<Tags> SpansOf(const std::string& operation) {
    std::vector<Tags> out;
    for (const auto& span : rix::WorkflowRecorder::FinishedSpans()) {
        if (span.name != "HandlerThread." + operation) continue;
        out.emplace_back(span.tags.begin(), span.tags.end());
    }
    return out;
}

// The value of `key` in `tags`; "<none>" when absent.
std::string TagOf(const Tags& tags, const std::string& key) {
    auto it = tags.find(key);
    return it == tags.end() ? "<none>" : it->second;
}

// Each tag of `expected` ("<none>": absent) as `tags` has it.
void ExpectTags(const Tags& tags, const Tags& expected) {
    for (const auto& [key, value] : expected) EXPECT_EQ(TagOf(tags, key), value) << key;
}

// The spans of the replies to the daemon, once there are `count` (or what there is after the
// wait): a reply's span ends after the reply is written, so the daemon can have it first.
std::vector<Tags> ReplySpans(size_t count) {
    std::vector<Tags> replies;
    test_support::Eventually([&] {
        replies = SpansOf("PopulateResultAndReplyToTrevd");
        return replies.size() >= count;
    });
    return replies;
}

class VifSpansTest : public UlvoLinkTest {
  protected:
    void SetUp() override {
        UlvoLinkTest::SetUp();
        rix::WorkflowRecorder::Reset();
    }
};

// An attach that moves the VIF from a prior port, on a port whose configuration is pending, then
// its detach: each operation's span carries what it was given.
TEST_F(VifSpansTest, AttachAndDetachOperationsOpenTheirSpansWithTheirTags) {
    FillWorkingPeers();
    Slots().mpAddVnicAttachment = [](const std::string& opId, const std::string& vif, const std::string& ls,
                                     const std::string&, const std::string&, Thread&, bool,
                                     PortAttached& reply) {
        reply.opId = opId;
        reply.vifUuid = vif;
        reply.lsUuid = ls;
        reply.lpUuid = "lp-new";
        reply.tzUuid = "tz-1";
        reply.oldLpUuid = "lp-old";
        reply.oldLsUuid = "ls-old";
        reply.oldTzUuid = "tz-old";
        reply.initState = "PENDING_CONF";
    };
    Slots().addVifToSiteConfigFetchList = [](const std::string&, const std::shared_ptr<VifRequest>&) {};
    StartLink();
    ASSERT_EQ(AskVif("attach-s", kOpAttachPort, "vif-s", "ls-1").header.result, kNetworkOpSuccess);
    ASSERT_EQ(AskVif("detach-s", kOpDetachPort, "vif-s", "ls-1").header.result, kNetworkOpSuccess);

    const std::vector<Tags> start = SpansOf("ProcessVifRequestStart");
    ASSERT_EQ(start.size(), 2u);
    ExpectTags(start[0], {{"VIF", "vif-s"},
                          {"LS-ID", "ls-1"},
                          {"opId", "attach-s"},
                          {"pendoPath", "/vm/a.cfg"},
                          {"error", "<none>"}});

    const std::vector<Tags> prior = SpansOf("HandlePriorAttachedPort");
    ASSERT_EQ(prior.size(), 1u);
    ExpectTags(prior[0],
               {{"opId", "attach-s"}, {"LSP-ID", "lp-new"}, {"TZ-ID", "tz-1"}, {"pendoPath", "/vm/a.cfg"}});

    const std::vector<Tags> created = SpansOf("CreateLocalDvPort");
    ASSERT_EQ(created.size(), 1u);
    ExpectTags(created[0],
               {{"LSP-ID", "lp-new"}, {"TZ-ID", "tz-1"}, {"VIF", "vif-s"}, {"pendoPath", "/vm/a.cfg"}});

    const std::vector<Tags> init = SpansOf("ProcessLogicalPortInitState");
    ASSERT_EQ(init.size(), 1u);
    ExpectTags(init[0], {{"LSP-ID", "lp-new"}, {"TZ-ID", "tz-1"}});

    const std::vector<Tags> pending = SpansOf("UpdateDvPortRpcOp");
    ASSERT_GE(pending.size(), 2u);
    EXPECT_EQ(TagOf(pending.front(), "rpcOp"), "attach_port");
    ExpectTags(pending.back(), {{"rpcOp", "detach_port"}, {"VIF", "vif-s"}});

    const std::vector<Tags> cleanup = SpansOf("CleanUpPriorAttachedPort");
    ASSERT_EQ(cleanup.size(), 1u);
    ExpectTags(cleanup[0], {{"opId", "detach-s"}, {"LS-ID", "ls-1"}});

    const std::vector<Tags> replies = ReplySpans(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(TagOf(replies[0], "opId"), "attach-s");
    EXPECT_EQ(TagOf(replies[1], "opId"), "detach-s");
}

// A failed port creation and a failed clear tag their spans with the error, and the reply to the
// daemon carries it too.
TEST_F(VifSpansTest, FailedOperationsTagTheirSpansWithTheError) {
    FillWorkingPeers();
    Slots().createPort = [](const PortAttached&, const std::string&, int, std::string& error) {
        error = "no room on the switch";
        return -1;
    };
    StartLink();
    ASSERT_EQ(AskVif("attach-f", kOpAttachPort, "vif-f", "ls-1").header.result, kNetworkOpFailure);
    Slots().clearVifFromPort = [](const std::string&, std::string&, const std::string&, const std::string&,
                                  const std::string&, bool, const std::string&, std::string& error) {
        error = "switch gone";
        return -1;
    };
    ASSERT_EQ(AskVif("attach-g", kOpAttachPort, "vif-g", "ls-1").header.result, kNetworkOpFailure);

    const std::vector<Tags> created = SpansOf("CreateLocalDvPort");
    ASSERT_EQ(created.size(), 1u);
    ExpectTags(created[0], {{"error", "true"}, {"error-msg", "no room on the switch"}, {"LSP-ID", "<none>"}});
    const std::vector<Tags> cleared = SpansOf("ClearVifFromPortOtherThan");
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(TagOf(cleared[0], "error"), "<none>");
    ExpectTags(cleared[1], {{"error-msg", "switch gone"}, {"LSP-ID", "lp-vif-g"}});
    const std::vector<Tags> replies = ReplySpans(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(TagOf(replies[0], "error-msg"), "no room on the switch");
    EXPECT_EQ(TagOf(replies[1], "error-msg"), "switch gone");
}

// The management plane's detach of a port and its reply of a port's site configuration run in
// spans of their own.
TEST_F(VifSpansTest, TheManagementPlanesDetachAndTheSiteConfigurationReplyOpenTheirSpans) {
    FillWorkingPeers();
    Slots().getPortExtraConfig = [](const std::string&, const std::string&, const std::string&,
                                    std::string& value, std::string&) {
        value = "tag";
        return 0;
    };
    Slots().mpUpdateVnicAttachment = [](const std::string&, const std::string&, const std::string&,
                                        const std::string&, Thread&,
                                        const std::map<std::string, std::string>&, std::string&) {};
    Slots().removeVifFromSiteConfigFetchList = [](const std::string&) {};
    StartLink();
    HandlerThread worker(*handler_);
    auto detach = std::make_shared<VifRequest>("lp-9", "tz-9", "ls-9", "", "dvs-9");
    detach->op = kVifMpDetachPort;
    detach->opId = "mp-detach-9";
    worker.DoVifPortOperation(detach);
    EXPECT_TRUE(calls_.Has("clear  tz=tz-9 lp=lp-9 leave="));
    auto fetch = std::make_shared<VifRequest>("lp-8", "tz-8", "ls-8", "vif-8", "dvs-8");
    fetch->op = kVifTrevdFetchSiteConfig;
    worker.DoVifPortOperation(fetch);

    const std::vector<Tags> detached = SpansOf("DoMpDetach");
    ASSERT_EQ(detached.size(), 1u);
    ExpectTags(detached[0], {{"LSP-ID", "lp-9"}, {"TZ-ID", "tz-9"}, {"opId", "mp-detach-9"}});
    const std::vector<Tags> replied = SpansOf("SendReplyToMp");
    ASSERT_EQ(replied.size(), 1u);
    ExpectTags(replied[0], {{"VIF", "vif-8"}, {"LSP-ID", "lp-8"}, {"error", "<none>"}});
}

// A VIF restore asks the helper for the pendo path of the directory the port lookup cut the
// request's path to, and answers the management plane with the helper's answer.
TEST_F(VifSpansTest, AVifRestoreQueriesThePendoPathOfTheVmsDirectory) {
    test_support::TempDir lumoDir{"vif-restore-lumo"};
    lumoDir.Write("state.json", "{}");
    lumoDir.Write("model.json", "{\"switches\": {}}");
    ASSERT_TRUE(test_support::StartLumoHelperWithModel(lumoDir, &clock_, lumoDir.Path("model.json")));
    FillWorkingPeers();
    // As the port lookup does: the port's key, and the pendo path cut before its last "/".
    Slots().findPortByVifUuid = [](const std::string&, const std::string&, const std::string&,
                                   std::string& pendo, std::string& dvsId, std::string& portKey) {
        pendo = pendo.substr(0, pendo.rfind('/'));
        dvsId = "dvs-1";
        portKey = "port-r";
        return 0;
    };
    std::string answered;
    Slots().sendVifRestoreResponse = [&](const std::string&, const std::string&, const std::string&,
                                         const std::string& lp, const std::string& pendo, const std::string&,
                                         const std::string&) { answered = lp + " " + pendo; };
    SetHostId("0a0b0c0d-0000-4000-8000-000000000001");
    StartLink();
    HandlerThread worker(*handler_);
    auto restore = std::make_shared<VifRequest>();
    restore->op = kVifMpRestore;
    restore->opId = "restore-r";
    restore->vif = "vif-r";
    restore->ls = "ls-r";
    restore->pendo = "/tmp/zem/vm-r/vm-r.pendo";
    worker.DoVifPortOperation(restore);
    UnsetHostId();
    LumoHandler::GetInstance()->TerminateZemaLumoPy();

    // The helper answers RPC 17 with the data it was given.
    EXPECT_EQ(answered, "port-r /tmp/zem/vm-r");
    // Its request log shows an RPC's data in hexadecimal.
    std::string hex;
    for (unsigned char c : std::string("/tmp/zem/vm-r")) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    std::ifstream in(lumoDir.Path("lumo.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("request 17 " + hex + "\n"), std::string::npos) << log;
    EXPECT_EQ(SpansOf("DoVifRestore").size(), 1u);
}

}  // namespace
}  // namespace zem::zema
