// Conversions between UUID texts and UUID messages (tarvex::zem::UuidMsg: two
// big-endian 64-bit halves, bytes 0-7 in `left`, bytes 8-15 in `right`).
// Header-only, so that the framework does not depend on the generated
// messages: any message with those two fields fits. Thread-safe.
#pragma once

#include <string>

#include "framework/uuid.h"

namespace Util {

// Parses text in the 36-character hyphenated form (hexadecimal digits of
// either case) and stores the two halves, setting both fields. Text in any
// other form (the empty text included) stores two zero halves, the nil UUID.
template <typename UuidMsgT>
void StringToUuidMsg(const std::string& text, UuidMsgT& msg) {
    UUID uuid;
    if (!UUID::FromString(text, &uuid)) uuid = UUID();
    msg.set_left(uuid.High());
    msg.set_right(uuid.Low());
}

// Fills text with the 36-character lower-case form of the message's halves
// (UUID::ToString); unset halves count as 0. Text that already holds 36
// characters' room is filled in place, without allocating.
template <typename UuidMsgT>
void UuidMsgToString(const UuidMsgT& msg, std::string& text) {
    text.resize(UUID::kTextSize);
    UUID(msg.left(), msg.right()).ToChars(text.data());
}

// As above, returning the text.
template <typename UuidMsgT>
std::string UuidMsgToString(const UuidMsgT& msg) {
    return UUID(msg.left(), msg.right()).ToString();
}

}  // namespace Util
