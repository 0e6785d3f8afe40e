#include "server/gameplay/push_queues.hpp"

#include <algorithm>
#include <stdexcept>

#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;

template <class T>
std::vector<T> take_all(RecentSessionMap<std::vector<T>>& map, const std::string& session_id) {
    std::vector<T>* list = map.find(session_id);
    if (list == nullptr) return {};
    std::vector<T> out = std::move(*list);
    list->clear();
    return out;
}


// The supplied ammunition of one connect payload; throws on any fault.
std::set<std::int64_t> supplied_ammunition(const Value& payload, const store::PurchaseCatalog& catalogue) {
    const Value& items = payload.at("inventory").at("items");
    std::set<std::int64_t> owned;
    for (const Value& row : items.as_array()) {
        const Value& item_id = row.at("item_id");
        if (!item_id.is_int64()) throw std::invalid_argument("connect item id is not an integer");
        owned.insert(item_id.as_int64());
    }
    std::set<std::int64_t> supplied;
    for (const std::int64_t ammunition : catalogue.compatible_ammunition_item_ids(owned)) {
        std::int64_t units = 0;
        for (const Value& row : items.as_array()) {
            if (row.at("item_id").as_int64() != ammunition) continue;
            const Value& row_units = row.at("units");
            if (!row_units.is_int64() || row_units.as_int64() < 0) {
                throw std::invalid_argument("connect ammunition units are invalid");
            }
            // Only whether the floor is reached matters: stop before any overflow.
            if (units < store::HUNT_AMMO_FLOOR) units += std::min(row_units.as_int64(), store::HUNT_AMMO_FLOOR);
        }
        if (units >= store::HUNT_AMMO_FLOOR) supplied.insert(ammunition);
    }
    return supplied;
}

}  // namespace

void FeedQueue::queue(const std::string& session_id, Value message) {
    std::lock_guard guard(lock_);
    std::vector<Value>& list = map_.touch(session_id);
    if (list.size() >= MAX_PENDING_FEED_MESSAGES) list.erase(list.begin());
    list.push_back(std::move(message));
}

std::vector<Value> FeedQueue::drain(const std::string& session_id) {
    std::lock_guard guard(lock_);
    return take_all(map_, session_id);
}

void WalletPushQueue::queue(const std::string& session_id, std::string_view currency) {
    if (currency != "em" && currency != "gm") throw std::invalid_argument("wallet push currency is invalid");
    std::lock_guard guard(lock_);
    std::vector<std::string>& list = map_.touch(session_id);
    for (const std::string& queued : list) {
        if (queued == currency) return;
    }
    list.emplace_back(currency);
}

std::vector<std::string> WalletPushQueue::drain(const std::string& session_id) {
    std::lock_guard guard(lock_);
    return take_all(map_, session_id);
}

void HuntAmmoProvenance::record(const std::string& session_id, const Value& payload,
                                const store::PurchaseCatalog& catalogue) noexcept {
    std::optional<std::set<std::int64_t>> supplied;
    try {
        supplied = supplied_ammunition(payload, catalogue);
    } catch (const std::exception&) {
    }
    try {
        std::lock_guard guard(lock_);
        if (supplied) {
            map_.touch(session_id) = std::move(*supplied);
        } else {
            map_.erase(session_id);
        }
    } catch (const std::exception&) {
        // Out of memory while storing: the session simply has no entry.
    }
}

std::optional<std::set<std::int64_t>> HuntAmmoProvenance::for_session(const std::string& session_id) {
    std::lock_guard guard(lock_);
    if (map_.find(session_id) == nullptr) return std::nullopt;
    return map_.touch(session_id);
}

}  // namespace brackmoor::server::gameplay
