#include "server/gameplay/gameplay_sessions.hpp"

namespace brackmoor::server::gameplay {

bool BoundedIdSet::insert(std::int64_t id) {
    if (!members_.insert(id).second) return false;
    order_.push_back(id);
    while (order_.size() > capacity_) {
        members_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

HuntEventProgress& HuntEventProgressMap::touch(const std::string& session_id) {
    if (const auto found = index_.find(session_id); found != index_.end()) {
        entries_.splice(entries_.end(), entries_, found->second);
        return found->second->second;
    }
    entries_.emplace_back(session_id, HuntEventProgress{});
    index_.emplace(session_id, std::prev(entries_.end()));
    while (entries_.size() > max_sessions_) {
        index_.erase(entries_.front().first);
        entries_.pop_front();
    }
    return entries_.back().second;
}

}  // namespace brackmoor::server::gameplay
