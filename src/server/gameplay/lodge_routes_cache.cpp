/*
 * Keeps encoded answers in a map keyed by account and lodge, while a list of the same keys records
 * the order of use. Each map entry holds the iterator of its own list node, so find can move that
 * node to the back with splice, which leaves iterators valid. Map, list and byte total change
 * together under one mutex.
 */
#include "server/gameplay/lodge_routes_cache.hpp"

#include <iterator>

namespace brackmoor::server::gameplay {

LodgeDetailCache::LodgeDetailCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::optional<LodgeDetailCache::Answer> LodgeDetailCache::find(const std::string& account_id, std::int64_t lodge_id,
                                                               const Version& version) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Key{account_id, lodge_id});
    // A version mismatch is a miss, and the outdated entry stays until store replaces it or it is
    // evicted.
    if (it == entries_.end() || !(it->second.version == version)) return std::nullopt;
    recency_.splice(recency_.end(), recency_, it->second.recency);
    return it->second.answer;
}

void LodgeDetailCache::store(const std::string& account_id, std::int64_t lodge_id, const Version& version,
                             Answer answer) {
    if (!answer.body) return;
    const std::size_t size = answer.body->size();
    std::lock_guard lock(mutex_);
    const auto old = entries_.find(Key{account_id, lodge_id});
    if (old != entries_.end()) erase_locked(old);
    // The old answer is already gone here, so an oversized replacement leaves no stale one behind.
    if (size > max_bytes_ || max_entries_ == 0) return;
    // Ends at the latest with an empty cache, because the check above ensured that the answer
    // alone fits.
    while (!recency_.empty() && (entries_.size() >= max_entries_ || bytes_ + size > max_bytes_)) {
        erase_locked(entries_.find(recency_.front()));
    }
    Key key{account_id, lodge_id};
    recency_.push_back(key);
    entries_.emplace(std::move(key), Entry{version, std::move(answer), std::prev(recency_.end())});
    bytes_ += size;
}

std::optional<std::string> LodgeDetailCache::account_for_user(std::int64_t user_id) const {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(user_id);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

void LodgeDetailCache::remember_account(std::int64_t user_id, const std::string& account_id) {
    std::lock_guard lock(mutex_);
    // Only a new id clears the full map; a known one overwrites its pair.
    if (accounts_.size() >= LODGE_DETAIL_CACHE_ACCOUNTS && !accounts_.contains(user_id)) accounts_.clear();
    accounts_.insert_or_assign(user_id, account_id);
}

std::size_t LodgeDetailCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t LodgeDetailCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void LodgeDetailCache::erase_locked(std::map<Key, Entry>::iterator it) {
    // The body is non-null because store turns away answers without one.
    bytes_ -= it->second.answer.body->size();
    recency_.erase(it->second.recency);
    entries_.erase(it);
}

}  // namespace brackmoor::server::gameplay
