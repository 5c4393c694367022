/*
 * Parses address text into a scheme plus host and port, path or id, and keeps those parts as views
 * into the endpoint's own text_. A plain member-wise copy would leave the views pointing into the
 * source's string, so copying and moving both go through CopyFrom, which re-points them.
 */
#include "platform/rpc/net/endpoint.h"

#include <charconv>

#include "platform/runtime/log_level.h"

namespace zem::net {

namespace {

// Re-points a view of old_text at the same place in new_text.
std::string_view Remap(std::string_view v, const std::string& old_text, const std::string& new_text) {
    if (v.data() == nullptr || v.empty()) return {};
    size_t off = static_cast<size_t>(v.data() - old_text.data());
    return std::string_view(new_text).substr(off, v.size());
}

// Returns false so that Parse can record the reason and fail in one statement; error may be null.
bool Bad(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

Endpoint::Endpoint() = default;

Endpoint::Endpoint(const std::string& text) {
    std::string error;
    // Passing this as the target works because Parse writes to it only on success. On failure the
    // kind stays kInvalid, and the text is kept so that the endpoint can still be shown and
    // compared.
    if (!Parse(text, this, &error)) {
        text_ = text;
        error_ = error;
    }
}

Endpoint::Endpoint(const Endpoint& other) {
    CopyFrom(other);
}

Endpoint& Endpoint::operator=(const Endpoint& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

Endpoint::Endpoint(Endpoint&& other) noexcept {
    // Moving the string would not do: a short string keeps its characters inside the object, so
    // they change address. The source is left unchanged.
    CopyFrom(other);
}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    if (this != &other) CopyFrom(other);
    return *this;
}

void Endpoint::Reset() {
    text_.clear();
    scheme_ = host_ = path_ = id_ = {};
    port_ = 0;
    kind_ = Kind::kInvalid;
    error_.clear();
}

void Endpoint::CopyFrom(const Endpoint& o) {
    // Must come first, because the views below are cut from the new text_. Until they are
    // replaced, the old ones may point at freed memory.
    text_ = o.text_;
    scheme_ = Remap(o.scheme_, o.text_, text_);
    host_ = Remap(o.host_, o.text_, text_);
    path_ = Remap(o.path_, o.text_, text_);
    id_ = Remap(o.id_, o.text_, text_);
    port_ = o.port_;
    kind_ = o.kind_;
    error_ = o.error_;
}

bool Endpoint::Parse(const std::string& text, Endpoint* out, std::string* error) {
    Endpoint ep;
    ep.text_ = text;
    std::string_view t(ep.text_);
    size_t sep = t.find("://");
    std::string_view rest;
    if (sep != std::string_view::npos) {
        ep.scheme_ = t.substr(0, sep);
        rest = t.substr(sep + 3);
    } else if (t.substr(0, 6) == "unix:/") {
        // The short Unix form "unix:/path" names the same socket as "unix:///path".
        ep.scheme_ = t.substr(0, 4);
        rest = t.substr(5);
    } else {
        return Bad(error, "missing scheme in endpoint '" + text + "'");
    }
    if (rest.find('\0') != std::string_view::npos) return Bad(error, "NUL byte in endpoint");
    if (ep.scheme_ == "tcp") {
        // The last colon separates the port, so the colons of an IPv6 literal stay in the host:
        // "[::1]:80" gives "::1" and 80.
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) return Bad(error, "tcp endpoint without port: '" + text + "'");
        std::string_view host = rest.substr(0, colon);
        std::string_view port = rest.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) return Bad(error, "tcp endpoint without host: '" + text + "'");
        if (host.find_first_of("[]/ ") != std::string_view::npos)
            return Bad(error, "bad tcp host in '" + text + "'");
        unsigned value = 0;
        // from_chars stops at the first character that is not a digit, so p must reach the end:
        // "80x" fails there, "70000" fails the range check. Port 0 is accepted.
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
            return Bad(error, "bad tcp port in '" + text + "'");
        ep.host_ = host;
        ep.port_ = static_cast<uint16_t>(value);
        ep.kind_ = Kind::kTcp;
    } else if (ep.scheme_ == "unix") {
        if (rest.empty() || rest.front() != '/')
            return Bad(error, "unix endpoint needs an absolute path: '" + text + "'");
        // sun_path holds 108 bytes on Linux, one of them for the closing NUL.
        if (rest.size() > 107) return Bad(error, "unix socket path too long: '" + text + "'");
        ep.path_ = rest;
        ep.kind_ = Kind::kUnix;
    } else if (ep.scheme_ == "zem") {
        if (rest.empty() || rest.size() > 255 || rest.find('/') != std::string_view::npos)
            return Bad(error, "bad endpoint id in '" + text + "'");
        ep.id_ = rest;
        ep.kind_ = Kind::kRouted;
    } else {
        return Bad(error, "unknown scheme in endpoint '" + text + "'");
    }
    *out = ep;
    return true;
}

}  // namespace zem::net
