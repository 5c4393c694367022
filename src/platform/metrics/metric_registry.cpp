#include "platform/metrics/metric_registry.h"

#include <utility>
#include <vector>

namespace zem::metrics {

namespace {
std::string MakeId(const std::string& name, const std::string& tags) {
    return tags.empty() ? name : name + "{" + tags + "}";
}
const std::string kEmpty;
}  // namespace

const std::string& MetricKey::name() const {
    return entry_ ? entry_->name : kEmpty;
}

const std::string& MetricKey::tags() const {
    return entry_ ? entry_->tags : kEmpty;
}

std::string MetricKey::id() const {
    return entry_ ? MakeId(entry_->name, entry_->tags) : std::string();
}

MetricKey MetricKey::instantiate(const std::string& tags) const {
    if (!entry_ || registry_ == nullptr) return MetricKey();
    return registry_->key(entry_->name, tags);
}

void MetricKey::release() {
    entry_.reset();
    registry_ = nullptr;
}

MetricKey MetricRegistry::key(const std::string& name) {
    return key(name, std::string());
}

MetricKey MetricRegistry::key(const std::string& name, const std::string& tags) {
    std::string id = MakeId(name, tags);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        it = entries_.emplace(std::move(id), std::make_shared<detail::KeyEntry>(name, tags)).first;
    }
    return MetricKey(this, it->second);
}

size_t MetricRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void MetricRegistry::for_each(const Visitor& fn) const {
    std::vector<std::shared_ptr<detail::KeyEntry>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.reserve(entries_.size());
        for (const auto& [id, entry] : entries_) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        boost::intrusive_ptr<MetricValue> value;
        {
            std::lock_guard<std::mutex> lock(entry->mutex);
            value = entry->value;
        }
        if (value) fn(entry->name, entry->tags, *value);
    }
}

}  // namespace zem::metrics
