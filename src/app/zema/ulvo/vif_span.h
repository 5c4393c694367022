// VifSpan: the workflow-tracing span of one VIF handler operation ("HandlerThread." and the
// operation's name), tagged with the request's ids; when the request's error text is set by the
// end of the span, the span is tagged "error" and "error-msg".
//
// Threads: a span belongs to the thread that opened it.
#pragma once

#include <memory>
#include <string>

#include "app/zema/common/zema_constants.h"
#include "app/zema/ulvo/vif_request.h"
#include "platform/rix/workflow_util.h"

namespace zem::zema {

class VifSpan {
  public:
    // `continueTrace`: continue the request's trace context when it carries one (its first two
    // words are not both zero), else a new trace.
    VifSpan(const char* operation, const VifRequest& request, bool continueTrace = false)
        : request_(request),
          span_(continueTrace && request.traceContext.IsActive()
                    ? std::make_unique<zem::rix::WorkflowUtil>(std::string("HandlerThread.") + operation,
                                                               request.traceContext,
                                                               zem::rix::TRACE_LEVEL_INFO)
                    : std::make_unique<zem::rix::WorkflowUtil>(std::string("HandlerThread.") + operation,
                                                               zem::rix::TRACE_LEVEL_INFO)) {
        using zem::rix::WorkflowUtil;
        WorkflowUtil::SetCurSpanTag(kSpanTagVif, request.vif);
        WorkflowUtil::SetCurSpanTag(kSpanTagLsId, request.ls);
        WorkflowUtil::SetCurSpanTag(kSpanTagLspId, request.lp);
        WorkflowUtil::SetCurSpanTag(kSpanTagTzId, request.tz);
        WorkflowUtil::SetCurSpanTag("opId", request.opId);
        WorkflowUtil::SetCurSpanTag("pendoPath", request.pendo);
    }
    ~VifSpan() {
        if (request_.error.empty()) return;
        zem::rix::WorkflowUtil::SetCurSpanTag(kSpanTagError, true);
        zem::rix::WorkflowUtil::SetCurSpanTag(kSpanTagErrorMsg, request_.error);
    }
    VifSpan(const VifSpan&) = delete;
    VifSpan& operator=(const VifSpan&) = delete;

  private:
    const VifRequest& request_;
    std::unique_ptr<zem::rix::WorkflowUtil> span_;
};

}  // namespace zem::zema
