/*
 * Keeps ids in first-report order without repeats: a repeated id changes nothing, and past
 * capacity the oldest is forgotten.
 */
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

}  // namespace brackmoor::server::gameplay
