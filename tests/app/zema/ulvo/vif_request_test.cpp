// VifRequest: what a daemon message becomes (payload sizes, trace block), the text form and the
// update of a pre-created request.
#include "app/zema/ulvo/vif_request.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostsim/trevd/trevd_sim.h"

namespace zem::zema {
namespace {

// Builds the daemon message that the tests parse, under the fixed operation id "op-1". The
// header's size is read before the payload is moved into the message; after the move the
// parameter's size could no longer be relied on.
TrevdRequestPtr Message(uint32_t opCode, std::vector<uint8_t> payload) {
    auto m = std::make_shared<TrevdRequest>();
    m->header = hostsim::TrevdSim::MakeHeader("op-1", opCode, static_cast<uint32_t>(payload.size()));
    m->payload = std::move(payload);
    return m;
}

TEST(VifRequestTest, PayloadTextsAndTraceBlockByPayloadSize) {
    // Eight equal bytes read as the same 64-bit number in either byte order, so the expected high
    // half of the trace id holds on any host.
    const std::string trace(32, '\x11');
    // The first two rows pin the boundary: with a trace given, 1009 bytes yield none and 1010
    // bytes do. The last row has the full 1010 bytes but no trace, so size alone must not activate
    // the context.
    struct Case {
        size_t size;
        bool withTrace;
        bool traced;
    } cases[] = {{1009, true, false}, {1010, true, true}, {1400, true, true}, {1010, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        VifRequest r(Message(1, hostsim::TrevdSim::VifPayload("vif-1", "ls-1", "/vm/x.cfg", c.size,
                                                              c.withTrace ? trace : "")));
        EXPECT_EQ(r.op, kVifTrevdAttachPort);
        EXPECT_EQ(r.opId, "op-1");
        EXPECT_EQ(r.vif, "vif-1");
        EXPECT_EQ(r.ls, "ls-1");
        EXPECT_EQ(r.pendo, "/vm/x.cfg");
        EXPECT_TRUE(r.error.empty());
        EXPECT_EQ(r.traceContext.IsActive(), c.traced);
        if (c.traced) {
            EXPECT_EQ(r.traceContext.trace_id_high, 0x1111111111111111ull);
        }
    }
    // A short payload: the VIF from its first text, the rest empty; a kernel NIC.
    std::vector<uint8_t> shortPayload(100, 0);
    // Copies five characters without a terminator; the zero fill of the buffer ends the text.
    std::memcpy(shortPayload.data(), "vif-2", 5);
    VifRequest r(Message(2, shortPayload));
    EXPECT_EQ(r.vif, "vif-2");
    EXPECT_EQ(r.ls, "");
    EXPECT_EQ(r.pendo, "braknic");
    // A text that runs to the payload's end without a NUL.
    std::vector<uint8_t> unterminated(3, 'a');
    EXPECT_EQ(VifRequest(Message(1, unterminated)).vif, "aaa");
}

TEST(VifRequestTest, OpCodesBecomeKindsAndMissingPayloadIsAnError) {
    // These codes collapse into the no-op kind, and an empty payload is then no error. The codes
    // in the second loop keep their number and do need a payload.
    for (uint32_t code : {0u, 3u, 4u, 5u, 6u, 7u, 11u}) {
        VifRequest r(Message(code, {}));
        EXPECT_EQ(r.op, kVifNoOp) << code;
        EXPECT_TRUE(r.error.empty());
    }
    for (uint32_t code : {1u, 2u, 8u, 9u, 10u}) {
        VifRequest r(Message(code, {}));
        EXPECT_EQ(r.op, static_cast<int32_t>(code));
        EXPECT_EQ(r.error, "missing payload in a vif request");
    }
}

TEST(VifRequestTest, TextFormNamesKnownKindsAndMarksOthers) {
    VifRequest travix(Message(9, hostsim::TrevdSim::VifPayload("v", "l", "")));
    // Code 9 is a kind the parser keeps but the text form has no name for, so the number appears
    // twice. The empty path shows as "braknic".
    EXPECT_EQ(travix.ToString(),
              "opId:[op-1] op:[unknown opCode: 9(9)] vif:[v] ls:[l] pendo:[braknic] lp:[]");
    VifRequest noop(Message(0, {}));
    // A no-op prints -1 rather than the daemon's code 0, and its path stays empty instead of
    // becoming "braknic".
    EXPECT_EQ(noop.ToString(), "opId:[op-1] op:[NO_OP(-1)] vif:[] ls:[] pendo:[] lp:[]");
    VifRequest sync("sync-attach-0", true, "v", "l", "", "p");
    EXPECT_EQ(sync.ToString(),
              "opId:[sync-attach-0] op:[SYNC_ATTACH_PORT(1001)] vif:[v] ls:[l] pendo:[braknic] lp:[p]");
}

TEST(VifRequestTest, UpdateOfAPreCreatedRequestReportsChangesOnce) {
    VifRequest p("pre", true, "v", "ls-1", "/vm/a", "lp-1");
    p.preCreated = true;
    VifRequest same = p;
    same.opId = "new";
    // A new operation id is taken over without counting as a change, so the request still counts
    // as pre-created.
    EXPECT_EQ(VifRequest::UpdateFromRequest(p, same), "");
    EXPECT_TRUE(p.preCreated);
    EXPECT_EQ(p.opId, "new");
    VifRequest moved = p;
    moved.ls = "ls-2";
    // The name of a changed field is followed by a space, hence the trailing blank.
    EXPECT_EQ(VifRequest::UpdateFromRequest(p, moved), "logical-switch-id ");
    EXPECT_FALSE(p.preCreated);
    EXPECT_EQ(p.ls, "ls-2");
    VifRequest again = p;
    again.tz = "tz-9";
    // The request lost its pre-created mark in the previous update, and a differing tz now yields
    // an empty text.
    EXPECT_EQ(VifRequest::UpdateFromRequest(p, again), "");
}

TEST(VifRequestTest, FetchRequestIdsCountUp) {
    VifRequest a("lp", "tz", "ls", "vif", "dvs");
    VifRequest b("lp", "tz", "ls", "vif", "dvs");
    ASSERT_EQ(a.opId.rfind("trevd-fetch-siteconfig-", 0), 0u);
    // The prefix is 23 characters long, so the rest is the counter. Its start is not assumed,
    // because other requests made in the same process may have advanced it.
    const auto n = std::stoull(a.opId.substr(23));
    EXPECT_EQ(b.opId, "trevd-fetch-siteconfig-" + std::to_string(n + 1));
    EXPECT_EQ(a.op, kVifTrevdFetchSiteConfig);
    EXPECT_EQ(a.dvsId, "dvs");
}

}  // namespace
}  // namespace zem::zema
