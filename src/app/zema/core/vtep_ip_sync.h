// The manager's VtepIPSyncMsg: the host reports its tunnel-endpoint addresses again. On a
// SmartNIC and on a plain host it becomes one address-fetching task per host switch on
// "postHostSyncTaskThread"; on a host with SmartNICs each switch's part is relayed to the
// SmartNIC that carries the switch, on "hostSyncTaskThread" (the relay waits for the SmartNIC's
// answer; the delivering thread never waits). Interface names reach the host's helper commands:
// a name that is not a plain device name is refused (logged) and left out.
#pragma once

#include <string>

#include "app/zema/common/vek_message_sender.h"
#include "proto/switching.pb.h"

namespace zem::Korvel {

// True for a plain network device name: 1 to 15 letters, digits, '_', '-', '.' or ':', not
// starting with '-' and neither "." nor "..".
bool IsPlainDeviceName(const std::string& name);

void HandleVtepIPSyncMsg(const tarvex::zem::switching::VtepIPSyncMsg& msg, zema::VekMessageSender* sender,
                         const std::string& correlationId, const std::string& replyTo);
void StartVtepIPSyncFetchingTask(const tarvex::zem::switching::VtepIPSyncMsg& msg,
                                 zema::VekMessageSender* sender, const std::string& correlationId,
                                 const std::string& replyTo);

}  // namespace zem::Korvel
