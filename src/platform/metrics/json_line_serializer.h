// A serializer that renders one metric slot as one line of JSON.
#pragma once

#include <cstdint>
#include <string>

#include "platform/metrics/serializer.h"

namespace zem::metrics {

// Builds {"name":…,"tags":…,"type":…,"units":…,"text":…,<aggregate>:<number>…}
// from what a value hands over; line() returns the finished object without a
// newline. Texts are JSON-escaped; a non-finite double is written as null.
// One instance serves one value on one thread.
class JsonLineSerializer : public Serializer {
  public:
    JsonLineSerializer(const std::string& name, const std::string& tags, uint64_t type);

    void units(const std::string& units) override;
    void text(const std::string& text) override;
    void aggregate(const char* name, uint64_t value) override;
    void aggregate(const char* name, double value) override;

    std::string line() const { return out_ + "}"; }

  private:
    void Key(const char* name);

    std::string out_;
};

// Appends s to out as a quoted JSON string.
void AppendJsonString(std::string& out, const std::string& s);

}  // namespace zem::metrics
