// VifSpan: the workflow-tracing span of one VIF handler operation ("HandlerThread." and the
// operation's name), tagged with what the operation was given: a request's ids, or the values
// of an operation that takes them one by one. When the error text it watches (the request's,
// or the operation's out error) is set by the end of the span, or Fail was called, the span is
// tagged "error" and "error-msg".
//
// Threads: a span belongs to the thread that opened it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/zema/common/zema_constants.h"
#include "app/zema/ulvo/vif_request.h"
#include "platform/rix/workflow_util.h"

namespace zem::zema {

inline constexpr const char* kSpanTagOpId = "opId";
inline constexpr const char* kSpanTagPendoPath = "pendoPath";
inline constexpr const char* kSpanTagRpcOp = "rpcOp";

class VifSpan {
  public:
    using Tags = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // `continueTrace`: continue the request's trace context when it carries one (its first two
    // words are not both zero), else a new trace.
    VifSpan(const char* operation, const VifRequest& request, bool continueTrace = false)
        : error_(&request.error),
          span_(continueTrace && request.traceContext.IsActive()
                    ? std::make_unique<zem::rix::WorkflowUtil>(std::string("HandlerThread.") + operation,
                                                               request.traceContext,
                                                               zem::rix::TRACE_LEVEL_INFO)
                    : std::make_unique<zem::rix::WorkflowUtil>(std::string("HandlerThread.") + operation,
                                                               zem::rix::TRACE_LEVEL_INFO)) {
        Tag({{kSpanTagVif, request.vif},
             {kSpanTagLsId, request.ls},
             {kSpanTagLspId, request.lp},
             {kSpanTagTzId, request.tz},
             {kSpanTagOpId, request.opId},
             {kSpanTagPendoPath, request.pendo}});
    }
    // An operation given its values one by one: `tags` are those it was given; `error` (may be
    // null) is its out error text.
    VifSpan(const char* operation, Tags tags, const std::string* error = nullptr)
        : error_(error),
          span_(std::make_unique<zem::rix::WorkflowUtil>(std::string("HandlerThread.") + operation,
                                                         zem::rix::TRACE_LEVEL_INFO)) {
        Tag(tags);
    }
    ~VifSpan() {
        const std::string& text = !failure_.empty() ? failure_ : error_ != nullptr ? *error_ : failure_;
        if (text.empty()) return;
        zem::rix::WorkflowUtil::SetCurSpanTag(kSpanTagError, true);
        zem::rix::WorkflowUtil::SetCurSpanTag(kSpanTagErrorMsg, text);
    }
    VifSpan(const VifSpan&) = delete;
    VifSpan& operator=(const VifSpan&) = delete;

    static void Tag(Tags tags) {
        for (const auto& [key, value] : tags) zem::rix::WorkflowUtil::SetCurSpanTag(key, value);
    }
    // The operation failed with `text` (for an operation whose failure is no error text it was
    // given).
    void Fail(const std::string& text) { failure_ = text; }

  private:
    const std::string* error_;
    std::string failure_;
    std::unique_ptr<zem::rix::WorkflowUtil> span_;
};

}  // namespace zem::zema
