/*
 * Checks endpoint parsing and copying, the delay sequence of a backoff policy and the text of
 * close reasons. Parsing is driven by a table of inputs, the rest by short fixed sequences. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/rpc/backoff_policy.h"
#include "platform/rpc/close_reason.h"
#include "platform/rpc/net/endpoint.h"

namespace zem::net {
namespace {

TEST(Endpoint, ParsesTheThreeFormsAndRejectsTheRest) {
    struct Case {
        const char* text;
        Endpoint::Kind kind;
        // Compared with host(), path() or id(), whichever the kind selects; rows of kind kInvalid
        // leave it and the port unchecked.
        const char* host_path_or_id;
        uint16_t port;
    } cases[] = {
        {"tcp://127.0.0.1:2480", Endpoint::Kind::kTcp, "127.0.0.1", 2480},
        {"tcp://localhost:0", Endpoint::Kind::kTcp, "localhost", 0},
        {"tcp://[::1]:9004", Endpoint::Kind::kTcp, "::1", 9004},
        {"unix:///var/run/tarvex/x.sock", Endpoint::Kind::kUnix, "/var/run/tarvex/x.sock", 0},
        {"zem://6f1c2a9e-0000-4000-8000-000000000001", Endpoint::Kind::kRouted,
         "6f1c2a9e-0000-4000-8000-000000000001", 0},
        {"", Endpoint::Kind::kInvalid, "", 0},
        {"127.0.0.1:2480", Endpoint::Kind::kInvalid, "", 0},
        {"tcp://127.0.0.1", Endpoint::Kind::kInvalid, "", 0},
        {"tcp://127.0.0.1:65536", Endpoint::Kind::kInvalid, "", 0},
        {"tcp://127.0.0.1:12x", Endpoint::Kind::kInvalid, "", 0},
        {"tcp://:80", Endpoint::Kind::kInvalid, "", 0},
        {"unix://relative/path", Endpoint::Kind::kInvalid, "", 0},
        {"unix:/etc/tarvex/ZemUlvoDiscoveryAgent", Endpoint::Kind::kUnix, "/etc/tarvex/ZemUlvoDiscoveryAgent",
         0},
        {"unix:relative", Endpoint::Kind::kInvalid, "", 0},
        {"zem://", Endpoint::Kind::kInvalid, "", 0},
        {"zem://a/b", Endpoint::Kind::kInvalid, "", 0},
        {"http://x:1", Endpoint::Kind::kInvalid, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint ep{std::string(c.text)};
        EXPECT_EQ(ep.kind(), c.kind);
        // The input text is kept unchanged even when it is rejected.
        EXPECT_EQ(ep.text(), c.text);
        if (c.kind == Endpoint::Kind::kInvalid) {
            EXPECT_FALSE(ep.valid());
            EXPECT_FALSE(ep.error().empty());
            continue;
        }
        // The IPv6 row expects its host without the brackets; rows without a port expect 0.
        std::string_view part = c.kind == Endpoint::Kind::kTcp    ? ep.host()
                                : c.kind == Endpoint::Kind::kUnix ? ep.path()
                                                                  : ep.id();
        EXPECT_EQ(part, c.host_path_or_id);
        EXPECT_EQ(ep.port(), c.port);
    }
}

TEST(Endpoint, CopiesPointIntoTheirOwnText) {
    Endpoint copy;
    {
        Endpoint original(std::string("tcp://10.1.2.3:4096"));
        copy = original;
        Endpoint moved(std::move(original));
        EXPECT_EQ(moved.host(), "10.1.2.3");
    }
    // Both other endpoints are destroyed by now, so a view into their text would dangle here.
    EXPECT_EQ(copy.host(), "10.1.2.3");
    // Equal characters alone would not show where the view points, so its bounds are checked too:
    // the host takes bytes 6 to 14 of the 19 in the copy's text.
    EXPECT_GE(copy.host().data(), copy.text().data());
    EXPECT_LE(copy.host().data() + copy.host().size(), copy.text().data() + copy.text().size());
}

TEST(BackoffPolicy, GrowsCapsStopsAndResets) {
    zem::rpc::BackoffPolicy p(zem::rpc::BackoffPolicy::Exponential{100, 300, 2.0, 4});
    std::vector<int64_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(p.NextDelay());
    // Doubling gives 100, 200, then 400 capped to 300, and 300 again; after four delays the fifth
    // request returns -1.
    EXPECT_EQ(got, (std::vector<int64_t>{100, 200, 300, 300, -1}));
    zem::rpc::BackoffPolicy copy = p;
    // Resetting after the copy was taken shows that the two keep separate progress.
    p.Reset();
    EXPECT_EQ(p.NextDelay(), 100);
    EXPECT_EQ(copy.NextDelay(), -1);  // a copy goes on from where the original was
}

TEST(CloseReason, EveryValueHasText) {
    // The bound is inclusive, so the values must run from 0 to CLOSE_REASON_MAX without gaps, each
    // with its own text.
    for (int r = 0; r <= zem::rpc::CLOSE_REASON_MAX; ++r)
        EXPECT_STRNE(zem::rpc::CloseReasonToCStr(static_cast<zem::rpc::CloseReason>(r)), "INVALID");
    EXPECT_STREQ(zem::rpc::CloseReasonToCStr(static_cast<zem::rpc::CloseReason>(200)), "INVALID");
}

}  // namespace
}  // namespace zem::net
