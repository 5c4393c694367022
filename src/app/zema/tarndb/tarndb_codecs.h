// The conversions between the manager's switching messages and the local database's own forms of
// them: the host configuration the agent stores (object type 114), the realised host
// configuration another writer stores for the manager (type 123) and the stored logical switches
// (type 127), with the scalar conversions they share (uuids, addresses, masks, enumerations).
//
// Plain functions without state: safe on any thread. Each fills its target field by field and
// writes a field only when its source is present. Stored objects are outside input: a decoder
// never trusts a stored length or enumeration value; what does not fit is logged and left unset.
#pragma once

#include <cstdint>
#include <string>

#include "proto/switching.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;
namespace db = tarvex::zem::tarndb;

// 0, or -1 when the transport node's uuid is missing or `ipv6_prefix_length` of a switch is not a
// decimal 32-bit number (both logged); fields 8 and 9 (header, time) are left to the caller.
int EncodeHostConfigMsg(const sw::HostConfigMsg& source, db::HostConfigMsg& target);
// Always 0.
int EncodeUplinkProfileMsg(const sw::UplinkProfileMsg& source, db::UplinkProfileMsg& target);
// Always 0; text that is no uuid gives two zero halves.
int EncodeUuidMsg(const std::string& text, db::UuidMsg& target);
// 0 (an empty text sets nothing), -1 after an error line for text that is no address.
int EncodeIpAddressMsg(const std::string& text, db::IpAddressMsg& target);
// The prefix is set first; -1 (an empty text included) when the address does not parse.
int EncodeIpAddressWithPrefixMsg(const std::string& text, uint32_t prefixLength,
                                 db::IpAddressWithPrefixMsg& target);

// Fills `target` from a realised configuration and the correlation id and reply-to of the
// request it answers, read from the stored header document with a bounded walk. 0, or -1 when
// the stored header is missing or is no whole document (the fields decoded so far stay).
int DecodeHostConfigMsg(const db::RealizedHostConfigMsg& realized, sw::HostConfigMsg& target,
                        std::string& correlationId, std::string& replyTo);
// Decodes one whole stored host switch (not only its profiles). Always 0.
int DecodeHostSwitchProfiles(const db::HostSwitchMsg& stored, sw::HostSwitchMsg& target);
int DecodeUplinkProfileMsg(const db::UplinkProfileMsg& stored, sw::UplinkProfileMsg& target);
int DecodeUplinkMsg(const db::UplinkMsg& stored, sw::UplinkMsg& target);
// Leaves `text` unchanged when the message holds neither address.
int DecodeIpAddressMsg(const db::IpAddressMsg& stored, std::string& text);
int DecodeUuidMsg(const db::UuidMsg& stored, std::string& text);
// Appends one switch entry to `target`: uuid, revision, zone, name and path from the new object;
// a clear (operation 8) takes revision and zone from the old one. Always 0.
int DecodeOpaqueLogSwitchMsg(const db::OpaqueLogSwitchConfigMsg& newObject,
                             const db::OpaqueLogSwitchConfigOpMsg& op,
                             const db::OpaqueLogSwitchConfigMsg& oldObject, sw::LogicalSwitchMsg& target);

// "a.b.c.d", the most significant octet first.
std::string FormatIpv4(uint32_t address);

}  // namespace zem::zema
