/*
 * Keeps each thread's open spans on a thread-local stack and moves recorded ones, when they end,
 * into a process-wide bounded queue. Both constructors go through Open, which picks the parent,
 * counts the request, pushes the span and gives it an identity; the destructor pops it and appends
 * a copy to the queue. The tagging and current-trace calls act on the top of the calling thread's
 * stack, and the recorder's functions read or clear the shared state. Counters and level are
 * atomics, while the queue, service name and database client sit behind one mutex.
 */
#include "platform/rix/workflow_util.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "platform/rix/workflow_recorder.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::rix {

// The span handle holds the owning pointer and the thread stacks hold weak ones, so a stack entry
// expires once the handle is gone. Open sets everything but the tags; after it returns, only the
// tags change.
struct SpanData {
    FinishedSpan span;
    bool recorded = false;  // false: below the trace level, or not started
    std::mutex mu;          // guards span.tags (a tag may come from another thread's span handle)
};

namespace {

struct Counters {
    std::atomic<uint64_t> total_req{0};
    std::atomic<uint64_t> start_span_err{0};
    std::atomic<uint64_t> no_parent_err{0};
    std::atomic<uint64_t> invalid_trace_ctx_err{0};
    std::atomic<uint64_t> sample_out_span{0};
    std::atomic<uint64_t> batch_span{0};
    std::atomic<uint64_t> low_trace_lvl_span{0};

    // Each load is atomic on its own, but the set is not: a span opened meanwhile may show in one
    // field and not yet in another.
    void ReadInto(WorkflowStats& out) const {
        out.total_req = total_req.load();
        out.start_span_err = start_span_err.load();
        out.no_parent_err = no_parent_err.load();
        out.invalid_trace_ctx_err = invalid_trace_ctx_err.load();
        out.sample_out_span = sample_out_span.load();
        out.batch_span = batch_span.load();
        out.low_trace_lvl_span = low_trace_lvl_span.load();
    }
    void Clear() {
        for (auto* c : {&total_req, &start_span_err, &no_parent_err, &invalid_trace_ctx_err, &sample_out_span,
                        &batch_span, &low_trace_lvl_span}) {
            c->store(0);
        }
    }
};

struct Tracer {
    std::atomic<uint8_t> level{TRACE_LEVEL_INFO};
    Counters child;
    Counters root;
    std::mutex mu;  // guards the fields below
    std::string service;
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db;
    std::deque<FinishedSpan> finished;
};

Tracer& TheTracer() {
    static Tracer* tracer = new Tracer();  // never destroyed: spans may end during exit
    return *tracer;
}

// The calling thread's open spans, innermost last. A span ended on another thread stays
// here until this thread looks again; weak pointers make that harmless.
thread_local std::vector<std::weak_ptr<SpanData>> tls_stack;

std::shared_ptr<SpanData> CurrentSpan() {
    // Only the top is checked, so an expired entry deeper down stays until those above it go. The
    // returned shared_ptr keeps the data alive even if the span ends on another thread meanwhile.
    while (!tls_stack.empty()) {
        if (auto s = tls_stack.back().lock()) return s;
        tls_stack.pop_back();
    }
    return nullptr;
}

uint64_t NonZeroRandom() {
    // One generator per thread needs no lock. Zero is redrawn because a zero trace id means "no
    // trace" to TraceInfo::IsActive.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    uint64_t v = 0;
    while (v == 0) v = gen();
    return v;
}

}  // namespace

WorkflowUtil::WorkflowUtil(const std::string& name, uint8_t level) {
    Open(name, nullptr, level);
}

WorkflowUtil::WorkflowUtil(const std::string& name, const TraceInfo& parent, uint8_t level) {
    Open(name, &parent, level);
}

void WorkflowUtil::Open(const std::string& name, const TraceInfo* parent, uint8_t level) {
    Tracer& t = TheTracer();
    span_ = std::make_shared<SpanData>();
    span_->span.name = name;
    span_->span.level = level;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        // The service name is fixed here, so a later Init does not rename spans already open.
        span_->span.service = t.service;
    }

    TraceInfo parentInfo;
    bool haveParent = false;
    Counters* counters = &t.root;
    if (parent != nullptr) {
        counters = &t.child;
        counters->total_req++;
        if (parent->IsActive()) {
            parentInfo = *parent;
            haveParent = true;
        } else if (parent->span_id != 0 || parent->parent_span_id != 0) {
            // For example, a zero trace id with span_id 7 is counted here, while four zero values
            // count as no_parent_err. In both cases haveParent stays false.
            counters->invalid_trace_ctx_err++;
            ZEM_PLATFORM_LOG(zem::rix::library_log_level, zem::LOG_LEVEL_DEBUG, "zem-rix",
                             "span %s: invalid trace context, starting a new trace", name.c_str());
        } else {
            counters->no_parent_err++;
            ZEM_PLATFORM_LOG(zem::rix::library_log_level, zem::LOG_LEVEL_DEBUG, "zem-rix",
                             "span %s: no parent trace, starting a new trace", name.c_str());
        }
    } else if (auto cur = CurrentSpan()) {
        counters = &t.child;
        counters->total_req++;
        parentInfo = cur->span.trace;
        // False when the enclosing span is unrecorded and had no parent itself; this span still
        // counts as a child but, if recorded, draws its own trace id.
        haveParent = parentInfo.IsActive();
    } else {
        counters->total_req++;
    }

    // The span is pushed even when it is not recorded, so that tags meant for it do not land
    // on an enclosing span; it then carries its parent's identity onwards.
    tls_stack.push_back(span_);
    if (name.empty()) {
        counters->start_span_err++;
        span_->span.trace = parentInfo;
        ZEM_PLATFORM_LOG(zem::rix::library_log_level, zem::LOG_LEVEL_ERROR, "zem-rix",
                         "cannot start a span without a name");
        return;
    }
    // With the configured level at 2, a span of level 2 is recorded and one of level 3 is counted
    // here and dropped. Having no id of its own, it makes its children link to its parent instead.
    if (level > t.level.load()) {
        counters->low_trace_lvl_span++;
        span_->span.trace = parentInfo;
        return;
    }
    span_->recorded = true;
    TraceInfo& own = span_->span.trace;
    if (haveParent) {
        own.trace_id_high = parentInfo.trace_id_high;
        own.trace_id_low = parentInfo.trace_id_low;
        own.parent_span_id = parentInfo.span_id;
    } else {
        own.trace_id_high = NonZeroRandom();
        own.trace_id_low = NonZeroRandom();
    }
    own.span_id = NonZeroRandom();
}

WorkflowUtil::~WorkflowUtil() {
    // Pop this span and anything left above it (spans ended out of order on this thread).
    for (size_t i = tls_stack.size(); i-- > 0;) {
        auto s = tls_stack[i].lock();
        // When the span was opened on another thread nothing matches and this stack is left as it
        // is; the opener's entry expires by itself.
        if (s == span_) {
            tls_stack.resize(i);
            break;
        }
    }
    if (!span_->recorded) return;
    Tracer& t = TheTracer();
    FinishedSpan done;
    {
        std::lock_guard<std::mutex> lock(span_->mu);
        // Copied under the span's own lock because SetCurSpanTag may be writing on another thread.
        // That lock is released before the tracer's is taken, so the two are never held together.
        done = span_->span;
    }
    std::lock_guard<std::mutex> lock(t.mu);
    t.finished.push_back(std::move(done));
    while (t.finished.size() > WorkflowRecorder::kMaxFinishedSpans) t.finished.pop_front();
}

TraceInfo WorkflowUtil::GetTraceInfo() const {
    return span_->span.trace;
}

void WorkflowUtil::Init(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& db,
                        const std::string& serviceName) {
    Tracer& t = TheTracer();
    std::lock_guard<std::mutex> lock(t.mu);
    t.service = serviceName;
    t.db = db;
    ZEM_PLATFORM_LOG(zem::rix::library_log_level, zem::LOG_LEVEL_INFO, "zem-rix",
                     "workflow tracing initialised for %s", serviceName.c_str());
}

TraceLevel WorkflowUtil::GetTraceLevel() {
    return static_cast<TraceLevel>(TheTracer().level.load());
}

void WorkflowUtil::SetTraceLevel(uint8_t level) {
    TheTracer().level.store(level);
}

void WorkflowUtil::GetStats(WorkflowStats& child, WorkflowStats& root) {
    child = WorkflowStats{};
    root = WorkflowStats{};
    TheTracer().child.ReadInto(child);
    TheTracer().root.ReadInto(root);
}

TraceInfo WorkflowUtil::GetCurTraceInfo() {
    auto cur = CurrentSpan();
    return cur ? cur->span.trace : TraceInfo{};
}

void WorkflowUtil::SetCurSpanTag(std::string_view key, std::string_view value) {
    auto cur = CurrentSpan();
    if (!cur || !cur->recorded) return;
    std::lock_guard<std::mutex> lock(cur->mu);
    cur->span.tags[std::string(key)] = std::string(value);
}

std::vector<FinishedSpan> WorkflowRecorder::FinishedSpans() {
    Tracer& t = TheTracer();
    std::lock_guard<std::mutex> lock(t.mu);
    return {t.finished.begin(), t.finished.end()};
}

std::string WorkflowRecorder::ServiceName() {
    Tracer& t = TheTracer();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.service;
}

bool WorkflowRecorder::HasDatabase() {
    Tracer& t = TheTracer();
    std::lock_guard<std::mutex> lock(t.mu);
    return static_cast<bool>(t.db);
}

// The thread stacks are left alone, so a recorded span that is still open joins the emptied queue
// when it ends. Counters and level are reset outside the lock, which covers only the fields after
// it.
void WorkflowRecorder::Reset() {
    Tracer& t = TheTracer();
    t.child.Clear();
    t.root.Clear();
    t.level.store(TRACE_LEVEL_INFO);
    std::lock_guard<std::mutex> lock(t.mu);
    t.finished.clear();
    t.service.clear();
    t.db.reset();
}

}  // namespace zem::rix
