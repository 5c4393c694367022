// zem::net::Endpoint: a parsed transport address. Three forms are understood:
//   "tcp://host:port"   a TCP peer (host is a name, an IPv4 address or "[v6]")
//   "unix:///path"      a Unix stream socket (also written "unix:/path")
//   "zem://<id>"        a routed peer, reached by its endpoint id
// Parsing never throws: bad text gives an endpoint whose valid() is false and whose
// error() says why. Endpoints are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zem::net {

class Endpoint {
  public:
    enum class Kind { kInvalid, kTcp, kUnix, kRouted };

    // An invalid, empty endpoint.
    Endpoint();
    // Parses text; check valid() afterwards.
    explicit Endpoint(const std::string& text);
    Endpoint(const Endpoint& other);
    Endpoint& operator=(const Endpoint& other);
    Endpoint(Endpoint&& other) noexcept;
    Endpoint& operator=(Endpoint&& other) noexcept;

    // Parses text into *out. Returns false (and leaves the reason in *error when
    // given) for anything that is not one of the three forms.
    static bool Parse(const std::string& text, Endpoint* out, std::string* error = nullptr);

    bool valid() const { return kind_ != Kind::kInvalid; }
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::string& error() const { return error_; }
    // "tcp", "unix" or "zem".
    std::string_view scheme() const { return scheme_; }
    // The TCP host (brackets of an IPv6 literal removed); empty for the other forms.
    std::string_view host() const { return host_; }
    // The socket path of a Unix endpoint; empty otherwise.
    std::string_view path() const { return path_; }
    // The endpoint id of a routed endpoint; empty otherwise.
    std::string_view id() const { return id_; }
    uint16_t port() const { return port_; }

    bool operator==(const Endpoint& o) const { return text_ == o.text_; }
    bool operator!=(const Endpoint& o) const { return text_ != o.text_; }
    bool operator<(const Endpoint& o) const { return text_ < o.text_; }

  private:
    void Reset();
    void CopyFrom(const Endpoint& other);

    std::string text_;
    std::string_view scheme_;
    std::string_view host_;
    std::string_view path_;
    uint16_t port_ = 0;
    std::string_view id_;
    Kind kind_ = Kind::kInvalid;
    std::string error_;
};

}  // namespace zem::net
