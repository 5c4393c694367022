// A bounded map that forgets its least recently used key. Every operation takes the cache's
// own mutex for its whole length, so any thread may call it; values are handed out by copy
// (the user-metadata cache stores shared handles). The entry count is kept, so a put costs the
// same whatever the capacity. A capacity of 0 keeps nothing.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Ctxt {

template <typename K, typename V>
class LRUCache {
  public:
    explicit LRUCache(size_t capacity) : capacity_(capacity) {}

    // Stores `value` under `key` as the most recent entry. A new key in a full cache first
    // evicts the least recently used one; a present key is replaced without evicting.
    void Put(const K& key, const V& value) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (capacity_ == 0) return;
        auto it = map_.find(key);
        if (it != map_.end()) {
            usage_.erase(it->second.second);
            map_.erase(it);
        } else if (map_.size() >= capacity_) {
            map_.erase(usage_.back());
            usage_.pop_back();
        }
        usage_.push_front(key);
        map_.emplace(key, std::make_pair(value, usage_.begin()));
    }

    // The value under `key`, which becomes the most recent; V{} (an empty handle) when absent.
    V Get(const K& key) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return V{};
        usage_.splice(usage_.begin(), usage_, it->second.second);
        return it->second.first;
    }

    // Forgets `key`; false when it was not there.
    bool Remove(const K& key) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        usage_.erase(it->second.second);
        map_.erase(it);
        return true;
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        map_.clear();
        usage_.clear();
    }

    size_t Size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return map_.size();
    }

    size_t Capacity() const { return capacity_; }

  private:
    std::list<K> usage_;  // most recently used first
    std::unordered_map<K, std::pair<V, typename std::list<K>::iterator>> map_;
    size_t capacity_;
    mutable std::mutex mutex_;
};

}  // namespace Ctxt
