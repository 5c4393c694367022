// zem::zema::VifRequest: one VIF attach or detach to carry out locally, whoever asked for it (the
// host daemon, the resync, the vNIC-update socket, the manager, the site-configuration fetch
// list). Held by shared pointers; queued with TrevdHandler::AddVifRequest and carried out by
// one HandlerThread at a time.
//
// Threads: a request is written by its creator, then by the one handler that carries it out;
// the pre-created map hands a request over only after taking it out of the map.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/zema/ulvo/port_attached.h"
#include "app/zema/ulvo/trevd_request.h"
#include "platform/rix/trace_info.h"

namespace zem::zema {

// Request kinds (`op`).
enum VifRequestKind : int32_t {
    kVifNoOp = -1,
    kVifTrevdAttachPort = 1,
    kVifTrevdDetachPort = 2,
    kVifTrevdAttachPortToVifUuid = 8,
    kVifTrevdAttachPortTravix = 9,
    kVifTrevdDetachPortTravix = 10,
    kVifMpRestore = 11,
    kVifSyncAttachPort = 1001,
    kVifSyncDetachPort = 1002,
    kVifMpDetachPort = 1003,
    kVifTrevdFetchSiteConfig = 1004,
};

inline constexpr const char* kKernelNicPendo = "braknic";
inline constexpr const char* kMissingPayloadError = "missing payload in a vif request";
inline constexpr const char* kFetchSiteConfigOpIdPrefix = "trevd-fetch-siteconfig-";

class VifRequest {
  public:
    VifRequest() = default;
    virtual ~VifRequest() = default;

    // From a host-daemon message: op codes 1, 2, 8, 9 and 10 become their kind with the payload
    // texts (or the error "missing payload in a vif request"); every other code is NO_OP.
    explicit VifRequest(const TrevdRequestPtr& message);
    // A resync request: kind 1001 (attach) or 1002 (detach); an empty pendo path is "braknic".
    VifRequest(const std::string& opId, bool attach, const std::string& vif, const std::string& ls,
               const std::string& pendoPath, const std::string& lp);
    // A site-configuration fetch request (kind 1004) with the next "trevd-fetch-siteconfig-N" id.
    VifRequest(const std::string& lp, const std::string& tz, const std::string& ls, const std::string& vif,
               const std::string& dvsId);

    // "opId:[..] op:[NAME(kind)] vif:[..] ls:[..] pendo:[..] lp:[..]".
    std::string ToString() const;

    // Updates the pre-created request `p` from the newer `n`: the daemon message, opId and kind
    // always; pendo, ls, lp and tz when n's differ and are set. Returns the changed field names
    // ("pendoPath logical-switch-id ...") and clears `preCreated` when something changed on a
    // pre-created p; otherwise the empty text.
    static std::string UpdateFromRequest(VifRequest& p, const VifRequest& n);

    TrevdRequestPtr trevdRequest;
    std::string opId;
    int32_t op = kVifNoOp;
    std::string vif;
    std::string ls;
    std::string pendo;
    std::string lp;
    std::string tz;
    std::string error;
    std::string result;
    std::shared_ptr<PortConfigSpec> portConfig;
    bool preCreated = false;
    std::string dvsId;
    zem::rix::TraceInfo traceContext;
    std::string replyRef;
};

using VifRequestPtr = std::shared_ptr<VifRequest>;

// The name of a kind in the text form; null for kinds without one (9, 10, 11 and unknown).
const char* VifRequestKindName(int32_t kind);

// `opId` without its last "-" and what follows; an id without "-" stays whole.
std::string StripOpIdSuffix(const std::string& opId);

}  // namespace zem::zema
