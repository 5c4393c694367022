#include "app/zema/ulvo/vif_request.h"

#include <cstring>

namespace zem::zema {

namespace {
std::atomic<uint64_t> fetchRequestCounter{0};
}  // namespace

const char* VifRequestKindName(int32_t kind) {
    switch (kind) {
        case kVifTrevdAttachPort:
            return "TREVD_ATTACH_PORT";
        case kVifTrevdDetachPort:
            return "TREVD_DETACH_PORT";
        case kVifTrevdAttachPortToVifUuid:
            return "TREVD_ATTACH_PORT_TO_VIF_UUID";
        case kVifSyncAttachPort:
            return "SYNC_ATTACH_PORT";
        case kVifSyncDetachPort:
            return "SYNC_DETACH_PORT";
        case kVifMpDetachPort:
            return "MP_DETACH_PORT";
        case kVifTrevdFetchSiteConfig:
            return "TREVD_FETCH_SITECONFIG";
        case kVifNoOp:
            return "NO_OP";
        default:
            return nullptr;
    }
}

std::string StripOpIdSuffix(const std::string& opId) {
    const auto dash = opId.rfind('-');
    return dash == std::string::npos ? opId : opId.substr(0, dash);
}

VifRequest::VifRequest(const TrevdRequestPtr& message) : trevdRequest(message) {
    opId = message->OpId();
    const uint32_t code = message->header.opCode;
    if (code != kOpAttachPort && code != kOpDetachPort && code != kOpAttachPortToVifUuid &&
        code != kOpAttachPortTravix && code != kOpDetachPortTravix) {
        op = kVifNoOp;
        return;
    }
    op = static_cast<int32_t>(code);
    if (message->payload.empty()) {
        error = kMissingPayloadError;
        return;
    }
    vif = message->PayloadText(kVifPayloadVifOffset);
    ls = message->PayloadText(kVifPayloadLsOffset);
    pendo = message->PayloadText(kVifPayloadPendoOffset);
    if (pendo.empty()) pendo = kKernelNicPendo;
    if (message->payload.size() >= kVifPayloadWithTrace &&
        message->PayloadU32(kVifPayloadTraceTagOffset) == kVifTraceTag &&
        message->PayloadU32(kVifPayloadTraceLenOffset) == kVifTraceLength) {
        static_assert(sizeof(zem::rix::TraceInfo) == 32, "the trace block fills the trace info");
        std::memcpy(&traceContext, message->payload.data() + kVifPayloadTraceOffset, sizeof(traceContext));
    }
}

VifRequest::VifRequest(const std::string& id, bool attach, const std::string& vifUuid,
                       const std::string& lsId, const std::string& pendoPath, const std::string& lpId)
    : opId(id),
      op(attach ? kVifSyncAttachPort : kVifSyncDetachPort),
      vif(vifUuid),
      ls(lsId),
      pendo(pendoPath.empty() ? kKernelNicPendo : pendoPath),
      lp(lpId) {}

VifRequest::VifRequest(const std::string& lpId, const std::string& tzId, const std::string& lsId,
                       const std::string& vifUuid, const std::string& switchId)
    : opId(kFetchSiteConfigOpIdPrefix + std::to_string(++fetchRequestCounter)),
      op(kVifTrevdFetchSiteConfig),
      vif(vifUuid),
      ls(lsId),
      lp(lpId),
      tz(tzId),
      dvsId(switchId) {}

std::string VifRequest::ToString() const {
    const char* name = VifRequestKindName(op);
    std::string opName = name != nullptr ? name : "unknown opCode: " + std::to_string(op);
    return "opId:[" + opId + "] op:[" + opName + "(" + std::to_string(op) + ")] vif:[" + vif + "] ls:[" + ls +
           "] pendo:[" + pendo + "] lp:[" + lp + "]";
}

std::string VifRequest::UpdateFromRequest(VifRequest& p, const VifRequest& n) {
    p.trevdRequest = n.trevdRequest;
    p.opId = n.opId;
    p.op = n.op;
    std::string changes;
    auto take = [&changes](std::string& mine, const std::string& theirs, const char* name) {
        if (!theirs.empty() && theirs != mine) {
            mine = theirs;
            changes += name;
        }
    };
    take(p.pendo, n.pendo, "pendoPath ");
    take(p.ls, n.ls, "logical-switch-id ");
    take(p.lp, n.lp, "logical-port-id ");
    take(p.tz, n.tz, "transport-zone-id ");
    if (!changes.empty() && p.preCreated) {
        p.preCreated = false;
        return changes;
    }
    return std::string();
}

}  // namespace zem::zema
