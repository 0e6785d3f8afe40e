/*
 * Buffers feed lines and wallet currencies per session until a drain hands them over and empties
 * the list. Queueing refreshes a session's recency and may evict another session along with its
 * pending entries; draining does neither. Each queue guards its map with its own mutex, and the
 * free functions forward to the queues held in GameplaySessions.
 */
#include "server/gameplay/push_queues.hpp"

#include <stdexcept>

#include "server/gameplay/gameplay_sessions.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;

// The caller must hold the queue's lock, since the map has none and the list pointer refers into
// it.
template <class T>
std::vector<T> take_all(RecentSessionMap<std::vector<T>>& map, const std::string& session_id) {
    std::vector<T>* list = map.find(session_id);
    if (list == nullptr) return {};
    std::vector<T> out = std::move(*list);
    // A moved-from vector has unspecified contents, so clearing guarantees the next drain cannot
    // repeat entries.
    list->clear();
    return out;
}


}  // namespace

void FeedQueue::queue(const std::string& session_id, Value message) {
    std::lock_guard guard(lock_);
    std::vector<Value>& list = map_.touch(session_id);
    // With 16 lines pending, a 17th drops the first and the size stays 16.
    if (list.size() >= MAX_PENDING_FEED_MESSAGES) list.erase(list.begin());
    list.push_back(std::move(message));
}

std::vector<Value> FeedQueue::drain(const std::string& session_id) {
    std::lock_guard guard(lock_);
    return take_all(map_, session_id);
}

void WalletPushQueue::queue(const std::string& session_id, std::string_view currency) {
    // Checked before touch, so a rejected currency neither creates an entry nor evicts a session.
    if (currency != "em" && currency != "gm") throw std::invalid_argument("wallet push currency is invalid");
    std::lock_guard guard(lock_);
    std::vector<std::string>& list = map_.touch(session_id);
    for (const std::string& queued : list) {
        // A repeat keeps its earlier place: em, gm, em drains as em, gm.
        if (queued == currency) return;
    }
    list.emplace_back(currency);
}

std::vector<std::string> WalletPushQueue::drain(const std::string& session_id) {
    std::lock_guard guard(lock_);
    return take_all(map_, session_id);
}

}  // namespace brackmoor::server::gameplay

namespace brackmoor::server::gameplay {

void queue_feed_message(GameplaySessions& sessions, const std::string& session_id, json::Value message) {
    sessions.feed_queue.queue(session_id, std::move(message));
}
std::vector<json::Value> drain_feed_messages(GameplaySessions& sessions, const std::string& session_id) {
    return sessions.feed_queue.drain(session_id);
}
void queue_wallet_push(GameplaySessions& sessions, const std::string& session_id, std::string_view currency) {
    sessions.wallet_push_queue.queue(session_id, currency);
}
std::vector<std::string> drain_wallet_pushes(GameplaySessions& sessions, const std::string& session_id) {
    return sessions.wallet_push_queue.drain(session_id);
}

}  // namespace brackmoor::server::gameplay
