// The frames that the message-queue library and the daemon exchange (docs/pmq-wire.md). A frame is
// a 32-bit big-endian body length, then the body: one kind byte and the kind's fields. Encoders never
// fail; decoders check every length against what is left and reject anything malformed, so a peer's
// bytes can never make them read out of bounds. Plain functions and values: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zem::pmq {

// Largest frame body either side accepts; a longer length drops the connection.
inline constexpr uint32_t kMaxFrameBytes = 8u * 1024u * 1024u;
// Largest text field (app type, client name, routing key, ...).
inline constexpr uint32_t kMaxTextBytes = 4096;
inline constexpr uint16_t kProtocolVersion = 1;

enum class FrameKind : uint8_t {
    kHello = 0x01,    // client -> daemon: registration
    kWelcome = 0x02,  // daemon -> client: session id or refusal
    kRecord = 0x03,   // both ways: one message
    // Control socket of the daemon.
    kAttach = 0x20,    // far end -> daemon: send me every client record
    kInject = 0x21,    // far end -> daemon: deliver a record to the clients of an app type
    kList = 0x22,      // far end -> daemon: which clients are connected
    kCloseApp = 0x23,  // far end -> daemon: close the clients of an app type
    kResult = 0x30,    // daemon -> far end: the answer to a request
    kSent = 0x31,      // daemon -> far end: a record a client sent
    kClients = 0x32,   // daemon -> far end: the answer to kList
};

struct Frame {
    FrameKind kind = FrameKind::kRecord;
    std::string body;  // the fields after the kind byte
};

// One message as it travels; unset optionals are null pointers in pmqClientMessage.
struct Record {
    int32_t messageType = 0;
    int32_t cookieId = 0;
    int32_t mpMajorVersion = 0;
    int32_t mpMinorVersion = 0;
    std::optional<std::string> appType;
    std::optional<std::string> appId;
    std::optional<std::string> routingKey;
    std::optional<std::string> contentType;
    std::optional<std::string> header;  // the raw bytes of one BSON document
    std::optional<std::string> payload;

    bool operator==(const Record&) const = default;
};

struct Hello {
    uint16_t version = kProtocolVersion;
    int32_t clientFlag = 0;
    std::string clientName;
    std::string appType;
};

struct ClientInfo {
    uint32_t session = 0;
    uint16_t port = 0;
    int32_t clientFlag = 0;
    std::string clientName;
    std::string appType;
};

// A record that a client sent, as the daemon reports it to the far end.
struct SentRecord {
    uint32_t session = 0;
    std::string clientAppType;
    Record record;
};

// Bounded cursor over a frame body.
class WireReader {
  public:
    explicit WireReader(const std::string& data) : data_(data) {}
    bool U8(uint8_t* v);
    bool U16(uint16_t* v);
    bool U32(uint32_t* v);
    bool I32(int32_t* v);
    // A length-prefixed byte string of at most `limit` bytes.
    bool Bytes(std::string* v, uint32_t limit);
    // A text: as Bytes, at most kMaxTextBytes and without NUL bytes.
    bool Text(std::string* v);
    bool AtEnd() const { return pos_ == data_.size(); }

  private:
    const std::string& data_;
    size_t pos_ = 0;
};

class WireWriter {
  public:
    void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bytes(const std::string& v);
    const std::string& data() const { return out_; }
    std::string Take() { return std::move(out_); }

  private:
    std::string out_;
};

// The bytes of one frame: length, kind, body.
std::string EncodeFrame(FrameKind kind, const std::string& body);

void WriteRecord(WireWriter& w, const Record& r);
// False, with `error` set, when the fields are malformed (bad length, text with NUL, header that
// is not one well-formed BSON document).
bool ReadRecord(WireReader& r, Record* out, std::string* error);

std::string EncodeHello(const Hello& h);
bool DecodeHello(const std::string& body, Hello* out, std::string* error);
std::string EncodeRecordBody(const Record& r);
bool DecodeRecordBody(const std::string& body, Record* out, std::string* error);
std::string EncodeInt(int32_t v);
bool DecodeInt(const std::string& body, int32_t* out);
std::string EncodeSent(const SentRecord& s);
bool DecodeSent(const std::string& body, SentRecord* out, std::string* error);
std::string EncodeInject(const std::string& appType, const Record& r);
bool DecodeInject(const std::string& body, std::string* appType, Record* out, std::string* error);
std::string EncodeText(const std::string& text);
bool DecodeText(const std::string& body, std::string* out);
std::string EncodeClients(const std::vector<ClientInfo>& clients);
bool DecodeClients(const std::string& body, std::vector<ClientInfo>* out);

// True when `doc` is exactly one well-formed BSON document.
bool IsValidBsonDocument(const void* data, size_t len);

// Collects frames from a byte stream that arrives in arbitrary chunks.
class FrameAssembler {
  public:
    enum class Status { kFrame, kNeedMore, kError };
    void Feed(const char* data, size_t len) { buffer_.append(data, len); }
    // kFrame fills `out`; kError (with `error` set) means the stream cannot be resynchronised.
    Status Next(Frame* out, std::string* error);

  private:
    std::string buffer_;
    size_t offset_ = 0;
};

}  // namespace zem::pmq
