// What waits for a session's next eligible heartbeat: queued feed lines
// (update 3) and queued wallet pushes (update 15, one per currency since the
// update carries an absolute balance). All of it lives in memory only, per
// game session, for the 256 most recently used sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::gameplay {

// Sessions each per-session map remembers; the least recently used goes first.
inline constexpr std::size_t MAX_ISSUED_SESSIONS = 256;
// Feed lines kept per session; the oldest is dropped to make room.
inline constexpr std::size_t MAX_PENDING_FEED_MESSAGES = 16;

// Session id -> T, ordered by recency and bounded; not locked itself.
// Every per-session map of the heartbeat is one of these.
template <class T>
class RecentSessionMap {
public:
    explicit RecentSessionMap(std::size_t max_sessions = MAX_ISSUED_SESSIONS) : max_sessions_(max_sessions) {}

    // The session's entry, created when absent and marked most recently
    // used; the least recently used entries beyond the bound are evicted.
    T& touch(const std::string& session_id) {
        auto found = index_.find(session_id);
        if (found != index_.end()) {
            entries_.splice(entries_.end(), entries_, found->second);
            return found->second->second;
        }
        entries_.emplace_back(session_id, T{});
        auto last = std::prev(entries_.end());
        index_.emplace(session_id, last);
        while (entries_.size() > max_sessions_) {
            index_.erase(entries_.front().first);
            entries_.pop_front();
        }
        return last->second;
    }
    // The entry without changing its recency; nullptr when absent.
    T* find(const std::string& session_id) {
        auto found = index_.find(session_id);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    bool contains(const std::string& session_id) const { return index_.contains(session_id); }
    void erase(const std::string& session_id) {
        auto found = index_.find(session_id);
        if (found == index_.end()) return;
        entries_.erase(found->second);
        index_.erase(found);
    }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    using Entry = std::pair<std::string, T>;
    std::size_t max_sessions_;
    std::list<Entry> entries_;  // most recently used last
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// Update-3 objects per session, oldest first.
class FeedQueue {
public:
    void queue(const std::string& session_id, json::Value message);
    // Every line of the session in queue order; the session's list stays,
    // empty.
    std::vector<json::Value> drain(const std::string& session_id);

private:
    std::mutex lock_;
    RecentSessionMap<std::vector<json::Value>> map_;
};

// Currencies ("em", "gm") per session, each at most once, in first-queued
// order.
class WalletPushQueue {
public:
    // std::invalid_argument for another currency.
    void queue(const std::string& session_id, std::string_view currency);
    std::vector<std::string> drain(const std::string& session_id);

private:
    std::mutex lock_;
    RecentSessionMap<std::vector<std::string>> map_;
};

struct GameplaySessions;

// The queues of one application's sessions, by their operations' names.
void queue_feed_message(GameplaySessions& sessions, const std::string& session_id, json::Value message);
std::vector<json::Value> drain_feed_messages(GameplaySessions& sessions, const std::string& session_id);
void queue_wallet_push(GameplaySessions& sessions, const std::string& session_id, std::string_view currency);
std::vector<std::string> drain_wallet_pushes(GameplaySessions& sessions, const std::string& session_id);

}  // namespace brackmoor::server::gameplay
