// The handle through which a component creates and updates one metric.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "framework/metrics/tags.h"
#include "platform/metrics/metric_key.h"
#include "platform/metrics/metric_registry.h"
#include "platform/metrics/metric_value.h"

namespace zem::metrics {

namespace detail {
// Logs "Metric: wrong value type (%lu != %lu)" with MXLIB200 and throws
// std::runtime_error with that text.
[[noreturn]] void ThrowWrongValueType(uint64_t found, uint64_t wanted);
}  // namespace detail

// A component's handle on the value of V named by a key of a registry. Two
// handles of one name (and tag text) share one value; the first creates it.
// Construction throws std::runtime_error when the name already holds a value of
// another type. The handle is used by its owner; the value it points to may be
// updated from any thread. The registry must outlive the handle.
template <typename V>
class Metric {
  public:
    Metric(MetricRegistry& registry, const std::string& name) : key_(registry.key(name)) {
        check_or_create_value();
    }
    Metric(MetricRegistry& registry, const std::string& name, const tags& t)
        : key_(t.empty() ? registry.key(name) : registry.key(name, t.to_string())) {
        check_or_create_value();
    }
    Metric(MetricRegistry* registry, const std::string& name) : Metric(*registry, name) {}
    Metric(MetricRegistry* registry, const std::string& name, const tags& t) : Metric(*registry, name, t) {}

    ~Metric() {
        typed_ = nullptr;
        value_.reset();
        key_.release();
    }

    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    // Binds the handle to its key's value, creating a V when the key holds
    // none. Throws std::runtime_error (after an MXLIB200 error line) when the
    // key's value is of another type; the handle then holds no value.
    void check_or_create_value() {
        boost::intrusive_ptr<MetricValue> found;
        {
            std::lock_guard<std::mutex> lock(key_.mutex());
            if (key_.value() == nullptr) key_.set_value(new V());
            found = key_.value();
        }
        if (found->type() != V::kTypeCode) {
            typed_ = nullptr;
            value_.reset();
            detail::ThrowWrongValueType(found->type(), V::kTypeCode);
        }
        value_ = std::move(found);
        typed_ = static_cast<V*>(value_.get());
    }

    // Moves the handle to the same name with the tag set t and binds it to that
    // key's value; throws as check_or_create_value does.
    void instantiate(const tags& t) {
        key_ = key_.instantiate(t.to_string());
        check_or_create_value();
    }

    V* get() const { return typed_; }
    V* operator->() const { return typed_; }
    V& operator*() const { return *typed_; }

    const MetricKey& key() const { return key_; }

  private:
    MetricKey key_;
    boost::intrusive_ptr<MetricValue> value_;
    V* typed_ = nullptr;
};

}  // namespace zem::metrics
