/*
 * Checks how tracing spans nest, continue a trace taken from a message, obey the trace level,
 * carry tags and are counted. A span lives as long as its WorkflowUtil object, so the tests use
 * inner scopes to decide when it ends, and read the results afterwards. Finished spans and
 * counters come from a recorder shared by the whole process, which has to be reset for the counts
 * to start from zero. The current span, in contrast, belongs to one thread.
 */
#include "platform/rix/workflow_util.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/rix/workflow_recorder.h"

namespace zem::rix {
namespace {

class WorkflowUtilTest : public ::testing::Test {
  protected:
    void SetUp() override { WorkflowRecorder::Reset(); }
    void TearDown() override { WorkflowRecorder::Reset(); }

    // Returns the child counters first and the root counters second, the order in which the tests
    // unpack them.
    static std::pair<WorkflowStats, WorkflowStats> Stats() {
        WorkflowStats child, root;
        WorkflowUtil::GetStats(child, root);
        return {child, root};
    }
};

TEST_F(WorkflowUtilTest, NestedSpansShareTheTraceAndLinkToTheirParent) {
    TraceInfo outerInfo, innerInfo;
    {
        WorkflowUtil outer("Outer.Op");
        // The trace info is copied out while the span is alive, because nothing is current once
        // the scope closes.
        outerInfo = WorkflowUtil::GetCurTraceInfo();
        EXPECT_EQ(outerInfo, outer.GetTraceInfo());
        {
            WorkflowUtil inner("Inner.Op");
            innerInfo = WorkflowUtil::GetCurTraceInfo();
        }
        EXPECT_EQ(WorkflowUtil::GetCurTraceInfo(), outerInfo)
            << "ending the inner span restores the outer one";
    }
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfo().IsActive());

    ASSERT_TRUE(outerInfo.IsActive());
    EXPECT_EQ(innerInfo.trace_id_high, outerInfo.trace_id_high);
    EXPECT_EQ(innerInfo.trace_id_low, outerInfo.trace_id_low);
    EXPECT_EQ(innerInfo.parent_span_id, outerInfo.span_id);
    EXPECT_NE(innerInfo.span_id, outerInfo.span_id);
    EXPECT_EQ(outerInfo.parent_span_id, 0u);

    // Spans are recorded when they end, so the inner one comes first although it started second.
    auto spans = WorkflowRecorder::FinishedSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "Inner.Op");
    EXPECT_EQ(spans[1].name, "Outer.Op");
    auto [child, root] = Stats();
    EXPECT_EQ(root.total_req, 1u);
    EXPECT_EQ(child.total_req, 1u);
}

// The four numbers of a parent are the high and low trace id, the span id and its parent's span
// id. Either half of the trace id being non-zero is enough to continue it: {0, 8, 9, 0} gives a
// span in trace 0/8 with parent 9.
TEST_F(WorkflowUtilTest, ContinuingATraceFromAMessage) {
    struct Case {
        const char* name;
        TraceInfo parent;
        bool continues;
        uint64_t noParent, invalid;
    };
    const Case cases[] = {
        {"active parent", {7, 8, 9, 0}, true, 0, 0},
        {"only the low trace id", {0, 8, 9, 0}, true, 0, 0},
        {"empty parent", {0, 0, 0, 0}, false, 1, 0},
        {"span id without trace id", {0, 0, 9, 0}, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters accumulate, so without a reset per case the expected totals of 1 would fail
        // from the second row on.
        WorkflowRecorder::Reset();
        TraceInfo got;
        {
            WorkflowUtil span("Msg.Handle", c.parent);
            got = WorkflowUtil::GetCurTraceInfo();
        }
        ASSERT_TRUE(got.IsActive()) << "a span always ends up in some trace";
        if (c.continues) {
            EXPECT_EQ(got.trace_id_high, c.parent.trace_id_high);
            EXPECT_EQ(got.trace_id_low, c.parent.trace_id_low);
            EXPECT_EQ(got.parent_span_id, c.parent.span_id);
        } else {
            // An unusable parent must lead to a new trace, not to a span that carries the zero
            // trace id it was given.
            EXPECT_FALSE(got.trace_id_high == c.parent.trace_id_high &&
                         got.trace_id_low == c.parent.trace_id_low);
        }
        auto [child, root] = Stats();
        // Passing a parent makes the span count as a child request even when that parent is empty
        // or invalid and a new trace is started.
        EXPECT_EQ(child.total_req, 1u);
        EXPECT_EQ(root.total_req, 0u);
        EXPECT_EQ(child.no_parent_err, c.noParent);
        EXPECT_EQ(child.invalid_trace_ctx_err, c.invalid);
        EXPECT_EQ(WorkflowRecorder::FinishedSpans().size(), 1u);
    }
}

// A span is recorded when it is no more detailed than the configured level: with INFO configured
// an INFO span is kept and a DEBUG span is dropped. OFF drops even a WARN span.
TEST_F(WorkflowUtilTest, TraceLevelDecidesWhatIsRecorded) {
    struct Case {
        uint8_t configured;
        uint8_t span;
        bool recorded;
    };
    const Case cases[] = {
        {TRACE_LEVEL_INFO, TRACE_LEVEL_INFO, true}, {TRACE_LEVEL_INFO, TRACE_LEVEL_DEBUG, false},
        {TRACE_LEVEL_OFF, TRACE_LEVEL_WARN, false}, {TRACE_LEVEL_TRACE, TRACE_LEVEL_TRACE, true},
        {TRACE_LEVEL_WARN, TRACE_LEVEL_WARN, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "configured " << int(c.configured) << " span " << int(c.span));
        WorkflowRecorder::Reset();
        WorkflowUtil::SetTraceLevel(c.configured);
        EXPECT_EQ(WorkflowUtil::GetTraceLevel(), c.configured);
        { WorkflowUtil span("Op", c.span); }
        EXPECT_EQ(WorkflowRecorder::FinishedSpans().size(), c.recorded ? 1u : 0u);
        auto [child, root] = Stats();
        // A dropped span is not lost without a trace; it raises low_trace_lvl_span in the root
        // counters, as it was started without a parent context.
        EXPECT_EQ(root.low_trace_lvl_span, c.recorded ? 0u : 1u);
    }
}

TEST_F(WorkflowUtilTest, AnUnrecordedSpanSwallowsItsTagsAndPassesTheTraceOn) {
    TraceInfo outerInfo;
    {
        WorkflowUtil outer("Outer", TRACE_LEVEL_INFO);
        outerInfo = WorkflowUtil::GetCurTraceInfo();
        {
            WorkflowUtil quiet("Quiet", TRACE_LEVEL_DEBUG);
            WorkflowUtil::SetCurSpanTag("VIF", "vif-1");
            // While the unrecorded span is open, the current trace info is still that of the outer
            // span. That is why Inner, started below it, names Outer as its parent and the
            // recorded chain has no gap.
            EXPECT_EQ(WorkflowUtil::GetCurTraceInfo(), outerInfo);
            { WorkflowUtil inner("Inner"); }
        }
        // Set after the quiet span has ended, so this tag must reach the outer span again.
        WorkflowUtil::SetCurSpanTag("LS-ID", "ls-1");
    }
    auto spans = WorkflowRecorder::FinishedSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "Inner");
    EXPECT_EQ(spans[0].trace.parent_span_id, outerInfo.span_id);
    EXPECT_EQ(spans[1].name, "Outer");
    std::map<std::string, std::string> want = {{"LS-ID", "ls-1"}};
    EXPECT_EQ(spans[1].tags, want) << "the quiet span's tag must not land on the outer span";
}

TEST_F(WorkflowUtilTest, TagsOfEveryValueKind) {
    {
        WorkflowUtil span("Tagged");
        std::string text = "ls-1";
        WorkflowUtil::SetCurSpanTag("LS-ID", text);
        WorkflowUtil::SetCurSpanTag("error", true);
        WorkflowUtil::SetCurSpanTag("command.return.code", -3);
        // The largest 64-bit value shows that unsigned numbers are kept unsigned; a signed
        // conversion would print -1.
        WorkflowUtil::SetCurSpanTag("count", uint64_t{18446744073709551615u});
        // A string literal converts to bool more readily than to std::string, so these calls also
        // check that literals are stored as text. The second one replaces the first, as a key
        // holds one value.
        WorkflowUtil::SetCurSpanTag("error-msg", "first");
        WorkflowUtil::SetCurSpanTag("error-msg", "second");
        // A typed null pointer must be stored as an empty tag; the key still appears.
        const char* none = nullptr;
        WorkflowUtil::SetCurSpanTag("none", none);
    }
    WorkflowUtil::SetCurSpanTag("outside", "ignored");  // no current span: nothing happens
    auto spans = WorkflowRecorder::FinishedSpans();
    ASSERT_EQ(spans.size(), 1u);
    std::map<std::string, std::string> want = {{"LS-ID", "ls-1"},
                                               {"error", "true"},
                                               {"command.return.code", "-3"},
                                               {"count", "18446744073709551615"},
                                               {"error-msg", "second"},
                                               {"none", ""}};
    EXPECT_EQ(spans[0].tags, want);
}

TEST_F(WorkflowUtilTest, SpansAreCurrentOnlyOnTheirOwnThread) {
    WorkflowUtil span("Main");
    // Starts out active, so the check below passes only if the other thread really overwrote it
    // with an inactive value.
    TraceInfo seenElsewhere{1, 1, 1, 1};
    std::thread([&] { seenElsewhere = WorkflowUtil::GetCurTraceInfo(); }).join();
    EXPECT_FALSE(seenElsewhere.IsActive());
}

TEST_F(WorkflowUtilTest, SpanEndedOnAnotherThreadDoesNotStayCurrent) {
    auto span = std::make_unique<WorkflowUtil>("Handed.Over");
    // The span ends on a thread where it was never current. The creating thread must nevertheless
    // stop reporting it, and it must still be recorded once.
    std::thread([&] { span.reset(); }).join();
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfo().IsActive());
    EXPECT_EQ(WorkflowRecorder::FinishedSpans().size(), 1u);
}

// A span without a name is not recorded at all; it shows up only as a start error in the root
// counters.
TEST_F(WorkflowUtilTest, EmptyNameIsAStartError) {
    { WorkflowUtil span(""); }
    auto [child, root] = Stats();
    EXPECT_EQ(root.start_span_err, 1u);
    EXPECT_TRUE(WorkflowRecorder::FinishedSpans().empty());
}

TEST_F(WorkflowUtilTest, GetStatsZeroesBothRecordsFirst) {
    WorkflowStats child, root;
    // Leftover values in fields this test does not otherwise touch: both must be back at zero for
    // the whole-record comparisons to hold.
    child.batch_span = root.sample_out_span = 99;
    { WorkflowUtil span("Once"); }
    WorkflowUtil::GetStats(child, root);
    WorkflowStats wantRoot;
    wantRoot.total_req = 1;
    EXPECT_EQ(root, wantRoot);
    EXPECT_EQ(child, WorkflowStats{});
}

TEST_F(WorkflowUtilTest, InitNamesTheServiceOfLaterSpans) {
    { WorkflowUtil before("Before"); }
    // Only spans started from here on get the name; the one already finished keeps its empty
    // service. The null first argument leaves the recorder without a database.
    WorkflowUtil::Init(nullptr, "zem-korvel");
    { WorkflowUtil after("After"); }
    EXPECT_EQ(WorkflowRecorder::ServiceName(), "zem-korvel");
    EXPECT_FALSE(WorkflowRecorder::HasDatabase());
    auto spans = WorkflowRecorder::FinishedSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].service, "");
    EXPECT_EQ(spans[1].service, "zem-korvel");
}

TEST_F(WorkflowUtilTest, RecorderKeepsOnlyTheMostRecentSpans) {
    const size_t extra = 5;
    for (size_t i = 0; i < WorkflowRecorder::kMaxFinishedSpans + extra; ++i) {
        WorkflowUtil span("S" + std::to_string(i));
    }
    auto spans = WorkflowRecorder::FinishedSpans();
    ASSERT_EQ(spans.size(), WorkflowRecorder::kMaxFinishedSpans);
    // The oldest spans are dropped first: with 5 more than the limit, S0 to S4 are gone and S5 is
    // in front.
    EXPECT_EQ(spans.front().name, "S" + std::to_string(extra));
}

}  // namespace
}  // namespace zem::rix
