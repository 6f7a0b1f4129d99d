#pragma once
// A map guarded by a reader-writer lock: many readers, one writer at a time.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace tessel {

template <class Key, class Value, class Hash = std::hash<Key>> class ConcurrentMap {
public:
    std::optional<Value> Find(const Key& key) const {
        std::shared_lock lock(mGuard);
        auto it = mMap.find(key);
        if (it == mMap.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    void Store(const Key& key, Value value) {
        std::unique_lock lock(mGuard);
        mMap.insert_or_assign(key, std::move(value));
    }

    // Returns the value under `key`, storing make() first if there is none,
    // as one step: callers racing on one key all get the same value.
    template <class Make> Value FindOrStore(const Key& key, Make&& make) {
        {
            std::shared_lock lock(mGuard);
            auto it = mMap.find(key);
            if (it != mMap.end()) {
                return it->second;
            }
        }
        std::unique_lock lock(mGuard);
        auto it = mMap.find(key);
        if (it != mMap.end()) {
            return it->second;
        }
        return mMap.emplace(key, make()).first->second;
    }

    // As FindOrStore, but stores only while the map holds fewer than `limit`
    // entries; nothing when it is full.
    template <class Make>
    std::optional<Value> FindOrStoreBelow(const Key& key, std::size_t limit, Make&& make) {
        std::unique_lock lock(mGuard);
        auto it = mMap.find(key);
        if (it != mMap.end()) {
            return it->second;
        }
        if (mMap.size() >= limit) {
            return std::nullopt;
        }
        return mMap.emplace(key, make()).first->second;
    }

    // Removes the entry only while it still equals `expected`.
    bool EraseIf(const Key& key, const Value& expected) {
        std::unique_lock lock(mGuard);
        auto it = mMap.find(key);
        if (it == mMap.end() || !(it->second == expected)) {
            return false;
        }
        mMap.erase(it);
        return true;
    }

    std::vector<Value> Values() const {
        std::shared_lock lock(mGuard);
        std::vector<Value> out;
        out.reserve(mMap.size());
        for (const auto& [k, v] : mMap) {
            out.push_back(v);
        }
        return out;
    }

    // Calls fn(key, value) for every entry under the read lock: fn must not
    // touch this map.
    template <class Fn> void ForEach(Fn&& fn) const {
        std::shared_lock lock(mGuard);
        for (const auto& [k, v] : mMap) {
            fn(k, v);
        }
    }

    void Clear() {
        std::unique_lock lock(mGuard);
        mMap.clear();
    }

    std::size_t Size() const {
        std::shared_lock lock(mGuard);
        return mMap.size();
    }

private:
    mutable std::shared_mutex mGuard;
    std::unordered_map<Key, Value, Hash> mMap;
};

} // namespace tessel
