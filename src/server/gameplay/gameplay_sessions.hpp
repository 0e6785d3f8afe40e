// The per-session memory of the heartbeat handlers: what one running hunt
// has reported so far. Nothing here is durable; a restart empties it and
// the operation ids of the credits make every repeat a no-op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/gameplay/push_queues.hpp"

namespace brackmoor::server::gameplay {

// Spots, tracks, hits and world shots remembered per session; the oldest
// goes, so a hunt that runs for days cannot grow without bound.
inline constexpr std::size_t MAX_HUNT_EVENTS_PER_SET = 4096;

// Ids in first-report order, at most `capacity`; inserting past it drops
// the oldest.
class BoundedIdSet {
public:
    BoundedIdSet() = default;
    explicit BoundedIdSet(std::size_t capacity) : capacity_(capacity) {}
    // True when the id was new.
    bool insert(std::int64_t id);
    bool contains(std::int64_t id) const { return members_.contains(id); }
    std::vector<std::int64_t> ordered() const { return {order_.begin(), order_.end()}; }
    std::size_t size() const noexcept { return order_.size(); }

private:
    std::size_t capacity_ = MAX_HUNT_EVENTS_PER_SET;
    std::deque<std::int64_t> order_;
    std::unordered_set<std::int64_t> members_;
};

struct WorldShot {
    std::int64_t shot_id = 0;
    std::int64_t weapon_id = 0;
    std::int64_t ammunition_id = 0;
};

// What one session's heartbeats have reported toward the hunt-event credits.
struct HuntEventProgress {
    BoundedIdSet spots;
    BoundedIdSet tracks;
    BoundedIdSet hit_shots;
    // First report wins; the oldest goes past the bound.
    std::deque<WorldShot> world_shots;
    std::unordered_set<std::int64_t> world_shot_ids;
};

// Session id -> progress, least recently used first.
using HuntEventProgressMap = RecentSessionMap<HuntEventProgress>;

// The heartbeat handlers' shared memory, one per application. Each map has
// its own leaf lock, taken briefly and never while calling out.
struct GameplaySessions {
    std::mutex hunt_event_progress_lock;
    HuntEventProgressMap hunt_event_progress;
    // The push queues, each with its own lock.
    FeedQueue feed_queue;
    WalletPushQueue wallet_push_queue;
    // Held for the whole world-item stage, so no two heartbeats plan
    // placements from the same projection.
    std::mutex world_item_mutation_lock;
};

}  // namespace brackmoor::server::gameplay
