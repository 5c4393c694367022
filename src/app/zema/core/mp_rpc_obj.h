// The results that the receive path hands, by message id, to the host-switch manager's pending
// requests: MpRpcObj is their base; HostConfigMsgRpcObj, VtepRecoveryResultRpcObj and
// VtepAdminStateMgmtResultMsgRpcObj carry one answer message each; PortAttached is the answer
// to a VIF attach or restore request, with the port's configuration (PortConfigSpec).
//
// Ownership: made with new by the receive path; whoever takes a result (the manager) owns it
// and deletes it through the virtual destructor. Plain data: no locks, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "proto/switching.pb.h"

namespace zem::Korvel {

class MpRpcObj {
  public:
    virtual ~MpRpcObj() = default;
    // A text about the result; every kind answers the empty text.
    virtual std::string GetText() const { return std::string(); }
};

class HostConfigMsgRpcObj : public MpRpcObj {
  public:
    tarvex::zem::switching::HostConfigMsg msg;
};

class VtepRecoveryResultRpcObj : public MpRpcObj {
  public:
    tarvex::zem::switching::VTEPRecoveryResultMsg msg;
};

class VtepAdminStateMgmtResultMsgRpcObj : public MpRpcObj {
  public:
    tarvex::zem::switching::VTEPAdminStateMgmtResultMsg msg;
};

// The configuration of one logical port; also held on its own (by shared pointer) by the
// host-daemon link.
class PortConfigSpec {
  public:
    virtual ~PortConfigSpec() = default;
    // The port text of the management plane's answer (its logical-port field 13).
    std::string portText;
    // The port's extra-config keys and values.
    std::map<std::string, std::string> extraConfigs;
    // "UNBLOCKED_VLAN", "SECURITY_ONLY", ...; empty when none.
    std::string initState;
    // -1 when none.
    int32_t vlanId = -1;
    // First and last VLAN id of each range (only for "UNBLOCKED_VLAN").
    std::vector<std::pair<int32_t, int32_t>> vlanRanges;
    // The dvPort information of a security-only restore.
    std::string dvPortInfo;
};

// The management plane's answer to a VIF request: every text empty until the answer fills it.
class PortAttached : public MpRpcObj, public PortConfigSpec {
  public:
    std::string opId;
    // The failure text of the answer; empty on success.
    std::string error;
    std::string vifUuid;
    std::string lpUuid;
    std::string lsUuid;
    std::string tzUuid;
    std::string oldLsUuid;
    std::string oldLpUuid;
    std::string oldTzUuid;
    std::string pendoPath;
    // The three texts of the port's site configuration.
    std::string siteConfig1;
    std::string siteConfig2;
    std::string siteConfig3;
};

}  // namespace zem::Korvel
