// A handle on one named entry of a metric registry.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/metrics/metric_value.h"

namespace zem::metrics {

class MetricRegistry;

namespace detail {
// One registry entry: the metric's name, its tag text and the value that every
// handle of that name and tag text shares. The mutex serialises creating and
// attaching the value.
struct KeyEntry {
    KeyEntry(std::string n, std::string t) : name(std::move(n)), tags(std::move(t)) {}

    const std::string name;
    const std::string tags;
    std::mutex mutex;
    boost::intrusive_ptr<MetricValue> value;
};
}  // namespace detail

// A copyable handle on a registry entry, obtained from MetricRegistry::key.
// Every copy refers to the same entry. The registry must outlive the handle
// when instantiate is used; value and set_value require mutex() to be held.
class MetricKey {
  public:
    MetricKey() = default;

    // False for a default-constructed or released key.
    bool valid() const { return entry_ != nullptr; }

    const std::string& name() const;
    // The tag text ("" when the key has no tags).
    const std::string& tags() const;
    // name, followed by "{" tags "}" when the key has tags: the registry's id.
    std::string id() const;

    // The key of the same name with the given tag text.
    MetricKey instantiate(const std::string& tags) const;

    // Guards the entry's value slot.
    std::mutex& mutex() const { return entry_->mutex; }
    // The entry's value, or null when none is attached yet. Hold mutex().
    MetricValue* value() const { return entry_->value.get(); }
    // Attaches a value to the entry, which then holds one reference. Hold mutex().
    void set_value(MetricValue* value) const { entry_->value.reset(value); }

    // Drops this handle's hold on the entry; the entry and its value stay in the
    // registry. Afterwards valid() is false.
    void release();

  private:
    friend class MetricRegistry;
    MetricKey(MetricRegistry* registry, std::shared_ptr<detail::KeyEntry> entry)
        : registry_(registry), entry_(std::move(entry)) {}

    MetricRegistry* registry_ = nullptr;
    std::shared_ptr<detail::KeyEntry> entry_;
};

}  // namespace zem::metrics
