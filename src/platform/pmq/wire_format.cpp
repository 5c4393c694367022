#include "platform/pmq/wire_format.h"

#include <cstring>

namespace zem::pmq {

namespace {

uint32_t LoadBe32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int32_t LoadLe32(const unsigned char* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                (uint32_t{p[3]} << 24));
}

constexpr int kMaxBsonDepth = 64;

// Checks one embedded document at [p, p+len) and returns its size in *used.
bool CheckDocument(const unsigned char* p, size_t avail, int depth, size_t* used);

// A C string inside [p, end); returns the bytes used including the NUL.
bool CheckCString(const unsigned char* p, const unsigned char* end, size_t* used) {
    const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (nul == nullptr) return false;
    *used = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    return true;
}

// A BSON string value: int32 length (counting the NUL), bytes, NUL.
bool CheckString(const unsigned char* p, const unsigned char* end, size_t* used) {
    if (end - p < 4) return false;
    int32_t n = LoadLe32(p);
    if (n < 1 || static_cast<size_t>(n) > static_cast<size_t>(end - p) - 4) return false;
    if (p[4 + n - 1] != 0) return false;
    *used = 4 + static_cast<size_t>(n);
    return true;
}

bool CheckValue(uint8_t type, const unsigned char* p, const unsigned char* end, int depth, size_t* used) {
    size_t avail = static_cast<size_t>(end - p);
    auto fixed = [&](size_t n) {
        *used = n;
        return avail >= n;
    };
    switch (type) {
        case 0x01:  // double
        case 0x09:  // UTC datetime
        case 0x11:  // timestamp
        case 0x12:  // int64
            return fixed(8);
        case 0x02:  // string
        case 0x0D:  // JavaScript code
        case 0x0E:  // symbol
            return CheckString(p, end, used);
        case 0x03:  // document
        case 0x04:  // array
            return CheckDocument(p, avail, depth + 1, used);
        case 0x05: {  // binary
            if (avail < 5) return false;
            int32_t n = LoadLe32(p);
            if (n < 0 || static_cast<size_t>(n) > avail - 5) return false;
            *used = 5 + static_cast<size_t>(n);
            return true;
        }
        case 0x06:  // undefined
        case 0x0A:  // null
        case 0x7F:  // max key
        case 0xFF:  // min key
            return fixed(0);
        case 0x07:  // ObjectId
            return fixed(12);
        case 0x08:  // bool
            return fixed(1) && p[0] <= 1;
        case 0x0B: {  // regex: pattern and options
            size_t a = 0, b = 0;
            if (!CheckCString(p, end, &a) || !CheckCString(p + a, end, &b)) return false;
            *used = a + b;
            return true;
        }
        case 0x0C: {  // DBPointer: string and ObjectId
            size_t a = 0;
            if (!CheckString(p, end, &a) || avail - a < 12) return false;
            *used = a + 12;
            return true;
        }
        case 0x0F: {  // code with scope: total length, string, document
            if (avail < 4) return false;
            int32_t total = LoadLe32(p);
            if (total < 14 || static_cast<size_t>(total) > avail) return false;
            size_t a = 0, b = 0;
            const unsigned char* scopeEnd = p + total;
            if (!CheckString(p + 4, scopeEnd, &a)) return false;
            if (!CheckDocument(p + 4 + a, static_cast<size_t>(scopeEnd - (p + 4 + a)), depth + 1, &b))
                return false;
            if (4 + a + b != static_cast<size_t>(total)) return false;
            *used = static_cast<size_t>(total);
            return true;
        }
        case 0x10:  // int32
            return fixed(4);
        case 0x13:  // decimal128
            return fixed(16);
        default:
            return false;
    }
}

bool CheckDocument(const unsigned char* p, size_t avail, int depth, size_t* used) {
    if (depth > kMaxBsonDepth || avail < 5) return false;
    int32_t n = LoadLe32(p);
    if (n < 5 || static_cast<size_t>(n) > avail) return false;
    const unsigned char* end = p + n - 1;  // the document's closing NUL
    if (*end != 0) return false;
    const unsigned char* cur = p + 4;
    while (cur < end) {
        uint8_t type = *cur++;
        size_t keyLen = 0;
        if (!CheckCString(cur, end, &keyLen)) return false;
        cur += keyLen;
        size_t valueLen = 0;
        if (!CheckValue(type, cur, end, depth, &valueLen)) return false;
        cur += valueLen;
    }
    if (cur != end) return false;
    *used = static_cast<size_t>(n);
    return true;
}

}  // namespace

bool IsValidBsonDocument(const void* data, size_t len) {
    if (data == nullptr) return false;
    size_t used = 0;
    return CheckDocument(static_cast<const unsigned char*>(data), len, 0, &used) && used == len;
}

bool WireReader::U8(uint8_t* v) {
    if (data_.size() - pos_ < 1) return false;
    *v = static_cast<uint8_t>(data_[pos_++]);
    return true;
}

bool WireReader::U16(uint16_t* v) {
    if (data_.size() - pos_ < 2) return false;
    auto p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    *v = static_cast<uint16_t>((p[0] << 8) | p[1]);
    pos_ += 2;
    return true;
}

bool WireReader::U32(uint32_t* v) {
    if (data_.size() - pos_ < 4) return false;
    *v = LoadBe32(reinterpret_cast<const unsigned char*>(data_.data() + pos_));
    pos_ += 4;
    return true;
}

bool WireReader::I32(int32_t* v) {
    uint32_t u = 0;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
}

bool WireReader::Bytes(std::string* v, uint32_t limit) {
    uint32_t n = 0;
    if (!U32(&n) || n > limit || data_.size() - pos_ < n) return false;
    v->assign(data_, pos_, n);
    pos_ += n;
    return true;
}

bool WireReader::Text(std::string* v) {
    return Bytes(v, kMaxTextBytes) && v->find('\0') == std::string::npos;
}

void WireWriter::U16(uint16_t v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v & 0xff));
}

void WireWriter::U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
}

void WireWriter::Bytes(const std::string& v) {
    U32(static_cast<uint32_t>(v.size()));
    out_.append(v);
}

std::string EncodeFrame(FrameKind kind, const std::string& body) {
    WireWriter w;
    w.U32(static_cast<uint32_t>(body.size() + 1));
    w.U8(static_cast<uint8_t>(kind));
    std::string out = w.Take();
    out.append(body);
    return out;
}

namespace {

enum : uint8_t {
    kHasAppType = 1 << 0,
    kHasAppId = 1 << 1,
    kHasRoutingKey = 1 << 2,
    kHasContentType = 1 << 3,
    kHasHeader = 1 << 4,
    kHasPayload = 1 << 5,
};

}  // namespace

void WriteRecord(WireWriter& w, const Record& r) {
    w.I32(r.messageType);
    w.I32(r.cookieId);
    w.I32(r.mpMajorVersion);
    w.I32(r.mpMinorVersion);
    uint8_t present = (r.appType ? kHasAppType : 0) | (r.appId ? kHasAppId : 0) |
                      (r.routingKey ? kHasRoutingKey : 0) | (r.contentType ? kHasContentType : 0) |
                      (r.header ? kHasHeader : 0) | (r.payload ? kHasPayload : 0);
    w.U8(present);
    for (const auto* field : {&r.appType, &r.appId, &r.routingKey, &r.contentType, &r.header, &r.payload}) {
        if (*field) w.Bytes(**field);
    }
}

bool ReadRecord(WireReader& rd, Record* out, std::string* error) {
    Record r;
    uint8_t present = 0;
    if (!rd.I32(&r.messageType) || !rd.I32(&r.cookieId) || !rd.I32(&r.mpMajorVersion) ||
        !rd.I32(&r.mpMinorVersion) || !rd.U8(&present)) {
        *error = "truncated record";
        return false;
    }
    if (present & ~uint8_t{0x3f}) {
        *error = "unknown record fields";
        return false;
    }
    struct TextField {
        uint8_t bit;
        std::optional<std::string>* field;
        const char* name;
    };
    for (const TextField& f :
         {TextField{kHasAppType, &r.appType, "app type"}, TextField{kHasAppId, &r.appId, "app id"},
          TextField{kHasRoutingKey, &r.routingKey, "routing key"},
          TextField{kHasContentType, &r.contentType, "content type"}}) {
        if (!(present & f.bit)) continue;
        std::string v;
        if (!rd.Text(&v)) {
            *error = std::string("bad ") + f.name;
            return false;
        }
        *f.field = std::move(v);
    }
    if (present & kHasHeader) {
        std::string v;
        if (!rd.Bytes(&v, kMaxFrameBytes) || !IsValidBsonDocument(v.data(), v.size())) {
            *error = "header is not a BSON document";
            return false;
        }
        r.header = std::move(v);
    }
    if (present & kHasPayload) {
        std::string v;
        if (!rd.Bytes(&v, kMaxFrameBytes)) {
            *error = "bad payload";
            return false;
        }
        r.payload = std::move(v);
    }
    *out = std::move(r);
    return true;
}

std::string EncodeHello(const Hello& h) {
    WireWriter w;
    w.U16(h.version);
    w.I32(h.clientFlag);
    w.Bytes(h.clientName);
    w.Bytes(h.appType);
    return w.Take();
}

bool DecodeHello(const std::string& body, Hello* out, std::string* error) {
    WireReader rd(body);
    Hello h;
    if (!rd.U16(&h.version) || !rd.I32(&h.clientFlag) || !rd.Text(&h.clientName) || !rd.Text(&h.appType) ||
        !rd.AtEnd()) {
        *error = "malformed registration";
        return false;
    }
    *out = std::move(h);
    return true;
}

std::string EncodeRecordBody(const Record& r) {
    WireWriter w;
    WriteRecord(w, r);
    return w.Take();
}

bool DecodeRecordBody(const std::string& body, Record* out, std::string* error) {
    WireReader rd(body);
    if (!ReadRecord(rd, out, error)) return false;
    if (!rd.AtEnd()) {
        *error = "trailing bytes after record";
        return false;
    }
    return true;
}

std::string EncodeInt(int32_t v) {
    WireWriter w;
    w.I32(v);
    return w.Take();
}

bool DecodeInt(const std::string& body, int32_t* out) {
    WireReader rd(body);
    return rd.I32(out) && rd.AtEnd();
}

std::string EncodeSent(const SentRecord& s) {
    WireWriter w;
    w.U32(s.session);
    w.Bytes(s.clientAppType);
    WriteRecord(w, s.record);
    return w.Take();
}

bool DecodeSent(const std::string& body, SentRecord* out, std::string* error) {
    WireReader rd(body);
    SentRecord s;
    if (!rd.U32(&s.session) || !rd.Text(&s.clientAppType)) {
        *error = "malformed sent record";
        return false;
    }
    if (!ReadRecord(rd, &s.record, error)) return false;
    if (!rd.AtEnd()) {
        *error = "trailing bytes after sent record";
        return false;
    }
    *out = std::move(s);
    return true;
}

std::string EncodeInject(const std::string& appType, const Record& r) {
    WireWriter w;
    w.Bytes(appType);
    WriteRecord(w, r);
    return w.Take();
}

bool DecodeInject(const std::string& body, std::string* appType, Record* out, std::string* error) {
    WireReader rd(body);
    if (!rd.Text(appType)) {
        *error = "malformed app type";
        return false;
    }
    if (!ReadRecord(rd, out, error)) return false;
    if (!rd.AtEnd()) {
        *error = "trailing bytes after record";
        return false;
    }
    return true;
}

std::string EncodeText(const std::string& text) {
    WireWriter w;
    w.Bytes(text);
    return w.Take();
}

bool DecodeText(const std::string& body, std::string* out) {
    WireReader rd(body);
    return rd.Text(out) && rd.AtEnd();
}

std::string EncodeClients(const std::vector<ClientInfo>& clients) {
    WireWriter w;
    w.U32(static_cast<uint32_t>(clients.size()));
    for (const ClientInfo& c : clients) {
        w.U32(c.session);
        w.U16(c.port);
        w.I32(c.clientFlag);
        w.Bytes(c.clientName);
        w.Bytes(c.appType);
    }
    return w.Take();
}

bool DecodeClients(const std::string& body, std::vector<ClientInfo>* out) {
    WireReader rd(body);
    uint32_t n = 0;
    if (!rd.U32(&n)) return false;
    std::vector<ClientInfo> clients;
    for (uint32_t i = 0; i < n; ++i) {
        ClientInfo c;
        if (!rd.U32(&c.session) || !rd.U16(&c.port) || !rd.I32(&c.clientFlag) || !rd.Text(&c.clientName) ||
            !rd.Text(&c.appType)) {
            return false;
        }
        clients.push_back(std::move(c));
    }
    if (!rd.AtEnd()) return false;
    *out = std::move(clients);
    return true;
}

FrameAssembler::Status FrameAssembler::Next(Frame* out, std::string* error) {
    size_t avail = buffer_.size() - offset_;
    if (avail < 4) return Status::kNeedMore;
    uint32_t len = LoadBe32(reinterpret_cast<const unsigned char*>(buffer_.data() + offset_));
    if (len == 0 || len > kMaxFrameBytes + 1) {
        *error = "frame length " + std::to_string(len) + " outside 1.." + std::to_string(kMaxFrameBytes + 1);
        return Status::kError;
    }
    if (avail - 4 < len) return Status::kNeedMore;
    out->kind = static_cast<FrameKind>(static_cast<uint8_t>(buffer_[offset_ + 4]));
    out->body.assign(buffer_, offset_ + 5, len - 1);
    offset_ += 4 + len;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 64 * 1024) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return Status::kFrame;
}

}  // namespace zem::pmq
