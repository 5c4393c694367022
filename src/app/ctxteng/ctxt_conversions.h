// Conversions from the guest-introspection library's codes and texts to the records' values,
// the name tables used when the records are logged, and the keys built from guest data.
// Pure functions (some log a warning or error line); any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "app/ctxteng/ctxt_records.h"

namespace Ctxt {

const char* ConnTypeToString(uint32_t connType);
const char* SessionTypeToString(uint32_t type);

// Library connection type 0-5 -> 1-6; anything else 0.
uint32_t ToConnType(uint32_t libraryType);
// Library session type 0-7 -> 1-8; anything else 0.
uint32_t ToSessionType(uint32_t libraryType);
// Session type 2-8 -> login/logoff event type 1-7 less one (logon 0, logoff 1, ...); else 0.
uint32_t ToLoginLogoffEventType(uint32_t sessionType);
// Library address family 0/1 -> kIpV4/kIpV6; anything else kIpUnknown with a warning.
uint32_t ToIpVersion(uint32_t family);
// Library protocol 0 TCP, 1 UDP, 2 ICMP (by IP version) -> IP protocol number; else 65535 and an
// error line (CTX1057 for ICMP of an unknown IP version, CTX1058 for an unknown protocol).
uint32_t ToProtocol(uint32_t libraryProtocol, uint32_t ipVersion);

// A library text of `length` bytes: UTF-16LE when longer than one byte with a zero second byte
// (the low byte of each unit is kept), else one byte per character; ends at the first zero
// character or at `length`. A null buffer gives the empty text.
std::string GuestTextToString(const void* buffer, uint16_t length);

// jhash64 of the hash bytes (seed 0), then of the command line seeded with that when it is not
// empty.
uint64_t ProcessHashKey(const void* hash, uint16_t hashLength, const std::string& cmdline);

// Windows (osType 1): the SID; Linux (2): "L-" + kqUuid + ":" + uid; other: empty.
std::string MakeDfwUserKey(const std::string& sid, int32_t uid, uint32_t osType, const std::string& kqUuid);

// The 8-4-4-4-12 form of a UUID text, ignoring "-" and blanks; the first 32 other characters
// are kept as they are. Empty when the input has fewer than 32.
std::string FormatUuidString(const std::string& text);

// One DEBUG line describing the connection / one INFO line describing the session.
void DumpConnInfo(const ConnInfo& conn);
void DumpUserSessionInfo(const UserSessionInfo& session);

}  // namespace Ctxt
