// The process's table of named metric values.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/metrics/metric_key.h"
#include "platform/metrics/metric_value.h"

namespace zem::metrics {

// Maps a metric's name and tag text to one entry, created on first lookup and
// kept for the registry's life, so two handles of one name share one value.
// The registry holds a reference to every attached value. All methods are safe
// from any thread; the registry must outlive the keys it hands out.
class MetricRegistry {
  public:
    MetricRegistry() = default;
    MetricRegistry(const MetricRegistry&) = delete;
    MetricRegistry& operator=(const MetricRegistry&) = delete;

    // The key of name (no tags) or of name with a tag text; never fails.
    MetricKey key(const std::string& name);
    MetricKey key(const std::string& name, const std::string& tags);

    // The number of entries, with or without a value.
    size_t size() const;

    // Calls fn for every entry that holds a value, in id order, with no lock of
    // the registry or of the entry held, so fn may look up keys itself.
    using Visitor = std::function<void(const std::string& name, const std::string& tags, MetricValue& value)>;
    void for_each(const Visitor& fn) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<detail::KeyEntry>> entries_;
};

}  // namespace zem::metrics
