// Random (version 4) UUIDs from OpenSSL's RAND_bytes. UuidGenerator<Lockless> buffers random
// bytes and must be used by one thread at a time (its owner's lock); UuidGenerator<Locked>
// may be shared between threads. A failing random source throws std::runtime_error: a UUID is
// never made from unfilled bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace zem {

namespace policy::threading {
struct Lockless {};
struct Locked {};
}  // namespace policy::threading

namespace uuids {

// One fresh random UUID; thread-safe. Throws std::runtime_error when RAND_bytes fails.
boost::uuids::uuid RandomUuid();
// Its 36-character lower-case text.
std::string RandomUuidString();
// Fills `out` with `n` random bytes; throws std::runtime_error when RAND_bytes fails.
void RandomBytes(uint8_t* out, size_t n);

namespace detail {
class UuidSource {
  public:
    boost::uuids::uuid Next();

  private:
    static constexpr size_t kBufferBytes = 16 * 32;
    uint8_t buffer_[kBufferBytes];
    size_t used_ = kBufferBytes;
};
}  // namespace detail

template <typename ThreadingPolicy = policy::threading::Locked>
class UuidGenerator;

template <>
class UuidGenerator<policy::threading::Lockless> {
  public:
    boost::uuids::uuid operator()() { return source_.Next(); }
    boost::uuids::uuid Generate() { return source_.Next(); }

  private:
    detail::UuidSource source_;
};

template <>
class UuidGenerator<policy::threading::Locked> {
  public:
    boost::uuids::uuid operator()() { return Generate(); }
    boost::uuids::uuid Generate() {
        std::lock_guard<std::mutex> lock(mu_);
        return source_.Next();
    }

  private:
    std::mutex mu_;
    detail::UuidSource source_;
};

}  // namespace uuids
}  // namespace zem
