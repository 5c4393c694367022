/*
 * Translates between frames and bytes, with integers written most significant byte first. A
 * receiver runs DecodeHeader on the fixed header, waits for payload_size bytes, then hands the
 * payload to the decoder for that frame type. Payload encoders with length limits clip to them,
 * while decoders reject what exceeds them. Nothing is kept between calls.
 */
#include "platform/rpc/wire/frame.h"

#include <cstring>

namespace zem::rpc::wire {
namespace {

void PutU32(std::string* s, uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    s->append(b, 4);
}
void PutU16(std::string* s, uint16_t v) {
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    s->append(b, 2);
}
// Each byte is widened to uint32_t before the shift, because a promoted int could overflow when
// the top byte is 0x80 or more. There is no bounds check: the caller guarantees four readable
// bytes.
uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A bounds-checked reader over a payload.
class Reader {
  public:
    // Keeps a pointer, not a copy, so the payload must outlive the reader.
    explicit Reader(const array_view& v) : p_(v.data()), n_(v.size()) {}
    bool U8(uint8_t* v) {
        if (n_ - pos_ < 1) return false;
        *v = p_[pos_++];
        return true;
    }
    bool U16(uint16_t* v) {
        if (n_ - pos_ < 2) return false;
        *v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool Str(size_t len, std::string* out) {
        // Comparing with what is left, instead of testing pos_ + len, cannot overflow; pos_ never
        // passes n_, so the subtraction cannot wrap either.
        if (n_ - pos_ < len) return false;
        out->assign(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return true;
    }
    // Reads a u16 length and then that many bytes: 00 03 61 62 63 gives "abc". The limit is tested
    // before anything is copied. After a failure the length may already be consumed, so the reader
    // should be abandoned.
    bool ShortStr(size_t max, std::string* out) {
        uint16_t len = 0;
        return U16(&len) && len <= max && Str(len, out);
    }
    size_t left() const { return n_ - pos_; }

  private:
    const uint8_t* p_;
    uint64_t n_;
    uint64_t pos_ = 0;
};

// Always returns false so that a decoder can report and leave in one statement; error may be null.
bool Fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
}

// Any byte can be cast, as the enum's underlying type is uint8_t; the switch then decides. A new
// frame type must be added here too, or DecodeHeader refuses it.
bool KnownType(uint8_t t) {
    switch (static_cast<FrameType>(t)) {
        case FrameType::kHello:
        case FrameType::kOpen:
        case FrameType::kOpenAck:
        case FrameType::kClose:
        case FrameType::kCallStart:
        case FrameType::kRequest:
        case FrameType::kRequestEnd:
        case FrameType::kCancel:
        case FrameType::kResponse:
        case FrameType::kRemoteStatus:
        case FrameType::kFinal:
            return true;
    }
    return false;
}

}  // namespace

const char* FrameTypeName(FrameType type) {
    switch (type) {
        case FrameType::kHello:
            return "HELLO";
        case FrameType::kOpen:
            return "OPEN";
        case FrameType::kOpenAck:
            return "OPEN_ACK";
        case FrameType::kClose:
            return "CLOSE";
        case FrameType::kCallStart:
            return "CALL_START";
        case FrameType::kRequest:
            return "REQUEST";
        case FrameType::kRequestEnd:
            return "REQUEST_END";
        case FrameType::kCancel:
            return "CANCEL";
        case FrameType::kResponse:
            return "RESPONSE";
        case FrameType::kRemoteStatus:
            return "REMOTE_STATUS";
        case FrameType::kFinal:
            return "FINAL";
    }
    return "UNKNOWN";
}

std::string EncodeFrame(FrameType type, uint32_t channel, uint32_t call, const array_view& payload) {
    std::string s;
    s.reserve(kHeaderSize + payload.size());
    // The length field does not count itself: a 5-byte payload gives length 14 in a frame of 18
    // bytes. The payload cap is not applied here; the receiver enforces it in DecodeHeader.
    PutU32(&s, static_cast<uint32_t>(kLengthCovered + payload.size()));
    s.push_back(static_cast<char>(type));
    PutU32(&s, channel);
    PutU32(&s, call);
    s.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return s;
}

// Needs 13 readable bytes. The output is written only once every check has passed, so a failure
// leaves it unchanged.
bool DecodeHeader(const uint8_t* bytes, uint32_t max_payload, Header* out, std::string* error) {
    uint32_t length = GetU32(bytes);
    // Must come before the cap test: the subtraction there is unsigned and would wrap for a length
    // under 9.
    if (length < kLengthCovered) return Fail(error, "frame length below header size");
    if (length - kLengthCovered > max_payload) return Fail(error, "frame payload over the size cap");
    if (!KnownType(bytes[4])) return Fail(error, "unknown frame type");
    out->type = static_cast<FrameType>(bytes[4]);
    out->channel = GetU32(bytes + 5);
    out->call = GetU32(bytes + 9);
    out->payload_size = length - static_cast<uint32_t>(kLengthCovered);
    return true;
}

std::string EncodeHello(const Hello& hello) {
    std::string s;
    s.push_back(static_cast<char>(hello.version));
    // The written count and the loop share n, so they agree even when clipped: of 300 ids the
    // first 256 are sent.
    size_t n = std::min(hello.endpoint_ids.size(), kMaxIds);
    PutU16(&s, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = hello.endpoint_ids[i];
        size_t len = std::min(id.size(), kMaxIdLength);
        PutU16(&s, static_cast<uint16_t>(len));
        s.append(id.data(), len);
    }
    return s;
}

// On failure the output may be partly filled, with the version and some ids already stored, so use
// it only after true.
bool DecodeHello(const array_view& payload, Hello* out, std::string* error) {
    Reader r(payload);
    uint16_t n = 0;
    if (!r.U8(&out->version) || !r.U16(&n)) return Fail(error, "short HELLO");
    if (out->version != kProtocolVersion) return Fail(error, "unsupported protocol version");
    if (n > kMaxIds) return Fail(error, "too many endpoint ids");
    out->endpoint_ids.clear();
    for (uint16_t i = 0; i < n; ++i) {
        std::string id;
        if (!r.ShortStr(kMaxIdLength, &id) || id.empty()) return Fail(error, "bad endpoint id in HELLO");
        out->endpoint_ids.push_back(std::move(id));
    }
    // The ids must use up the payload exactly; leftover bytes make the whole announcement invalid.
    if (r.left() != 0) return Fail(error, "trailing bytes in HELLO");
    return true;
}

// Each length prefix is clipped to the same limit as the append after it, so prefix and text
// always match.
std::string EncodeOpen(const Open& open) {
    std::string s;
    PutU16(&s, static_cast<uint16_t>(std::min(open.target.size(), kMaxIdLength)));
    s.append(open.target, 0, kMaxIdLength);
    PutU16(&s, static_cast<uint16_t>(std::min(open.source.size(), kMaxIdLength)));
    s.append(open.source, 0, kMaxIdLength);
    PutU16(&s, static_cast<uint16_t>(std::min(open.service.size(), kMaxNameLength)));
    s.append(open.service, 0, kMaxNameLength);
    return s;
}

bool DecodeOpen(const array_view& payload, Open* out, std::string* error) {
    Reader r(payload);
    // Fields are read in wire order, and the first failure stops the chain. Target and source may
    // be empty, but a service name is required.
    if (!r.ShortStr(kMaxIdLength, &out->target) || !r.ShortStr(kMaxIdLength, &out->source) ||
        !r.ShortStr(kMaxNameLength, &out->service) || r.left() != 0 || out->service.empty())
        return Fail(error, "bad OPEN payload");
    return true;
}

std::string EncodeByte(uint8_t value) {
    return std::string(1, static_cast<char>(value));
}

bool DecodeByte(const array_view& payload, uint8_t* out, std::string* error) {
    if (payload.size() != 1) return Fail(error, "one-byte payload expected");
    *out = payload.data()[0];
    return true;
}

std::string EncodeStatus(int32_t code, const std::string& message) {
    std::string s;
    // The cast keeps the bit pattern of negative codes: -2 travels as FF FF FF FE and DecodeStatus
    // casts it back.
    PutU32(&s, static_cast<uint32_t>(code));
    s.append(message, 0, 65535);
    return s;
}

bool DecodeStatus(const array_view& payload, Status* out, std::string* error) {
    // The lower bound protects the four-byte read below. The message has no length prefix and
    // takes the rest, so a payload of exactly 4 bytes means an empty message.
    if (payload.size() < 4 || payload.size() > 4 + 65535) return Fail(error, "bad status payload");
    int32_t code = static_cast<int32_t>(GetU32(payload.data()));
    // -1 marks a status that is still pending locally; accepting it from a peer would make a
    // received status look as if none had arrived.
    if (code == Status::PENDING) return Fail(error, "status code -1 on the wire");
    *out = Status(code, std::string(reinterpret_cast<const char*>(payload.data()) + 4, payload.size() - 4));
    return true;
}

// The whole payload is the name, without a length prefix, so its size alone is checked: 1 to 1024
// bytes.
bool DecodeName(const array_view& payload, std::string* out, std::string* error) {
    if (payload.empty() || payload.size() > kMaxNameLength) return Fail(error, "bad method name");
    out->assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    return true;
}

}  // namespace zem::rpc::wire
