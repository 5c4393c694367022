// Building the requests a zira sends to the agent's host services: a GenericUnifiedMsg whose
// payload is the feature's host unified message carrying one message, with the correlation
// id in the control headers and as tracking id. Stateless; any thread.
#pragma once

#include <string>

#include "hostsim/mp/unified_message.h"
#include "proto/messaging.pb.h"

namespace zem::hostsim::mp {

// A new random correlation id as uuid text (version 4).
std::string NewCorrelationId();

// The envelope for `service` (its layout from UnifiedLayout::ForService unless given):
// `inner` (a serialized message of `type_name`) in that type's field. An empty correlation
// id gets a new one; one that is not uuid text is kept in the headers and gets no tracking id.
tarvex::zem::messaging::GenericUnifiedMsg MakeHostRequest(const std::string& service,
                                                          const std::string& type_name,
                                                          const std::string& inner,
                                                          const std::string& correlation_id = std::string());
tarvex::zem::messaging::GenericUnifiedMsg MakeHostRequest(const UnifiedLayout& layout,
                                                          const std::string& type_name,
                                                          const std::string& inner,
                                                          const std::string& correlation_id);

// Bytes from hexadecimal text (either case, even length); false for anything else.
bool ParseHex(const std::string& text, std::string* out);
std::string ToHex(const std::string& bytes);

}  // namespace zem::hostsim::mp
