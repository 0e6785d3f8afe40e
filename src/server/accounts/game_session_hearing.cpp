#include "server/accounts/game_session_hearing.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/give_way.hpp"

namespace brackmoor::server::accounts {

namespace {

// Times kept beyond this many are pruned against the ledger; a hear past
// twice as many (every one of them a session the ledger no longer holds,
// or the ledger would have pruned) is not kept, its row counting as heard
// when the ledger next asks.
constexpr std::size_t PRUNE_ABOVE = 2 * static_cast<std::size_t>(MAX_GAME_SESSIONS_TOTAL);
constexpr std::size_t MOST_HEARD = 2 * PRUNE_ABOVE;
constexpr std::size_t MOST_GIVEN_WAY = static_cast<std::size_t>(MAX_GAME_SESSIONS_TOTAL);

}  // namespace

bool GameSessionHearing::hear(const std::string& fingerprint, std::int64_t at_us) {
    std::lock_guard lock(mutex_);
    if (given_way_.contains(fingerprint)) return false;
    auto found = heard_.find(fingerprint);
    if (found != heard_.end()) {
        found->second = std::max(found->second, at_us);
    } else if (heard_.size() < MOST_HEARD) {
        heard_.emplace(fingerprint, at_us);
    }
    return true;
}

std::int64_t GameSessionHearing::heard_locked(const Row& row, std::int64_t now_us) {
    auto [at, inserted] = heard_.try_emplace(row.fingerprint, now_us);
    return std::max(at->second, row.connected_us);
}

std::optional<std::string> GameSessionHearing::give_way(const std::vector<Row>& rows, std::int64_t now_us,
                                                        bool whole_ledger) {
    const std::int64_t silent_before = now_us - std::chrono::duration_cast<Micros>(GAME_SESSION_SILENCE).count();
    std::lock_guard lock(mutex_);
    if (whole_ledger) forget_absent_locked(rows);
    // The account holding the most silent rows gives way, its row heard
    // longest ago first; among equals, the one silent the longest.
    GiveWay<const Row*, std::pair<std::int64_t, std::string_view>> order;
    for (const Row& row : rows) {
        const std::int64_t heard = heard_locked(row, now_us);
        if (heard > silent_before) continue;
        order.offer(row.account_id, {heard, row.fingerprint}, &row);
    }
    const Row* chosen = order.first();
    if (chosen == nullptr) return std::nullopt;
    std::string fingerprint = chosen->fingerprint;
    heard_.erase(fingerprint);
    if (given_way_.insert(fingerprint).second) {
        given_way_order_.push_back(fingerprint);
        if (given_way_order_.size() > MOST_GIVEN_WAY) {
            given_way_.erase(given_way_order_.front());
            given_way_order_.pop_front();
        }
    }
    return fingerprint;
}

bool GameSessionHearing::needs_pruning() const {
    std::lock_guard lock(mutex_);
    return heard_.size() > PRUNE_ABOVE;
}

void GameSessionHearing::forget_absent(const std::vector<Row>& rows) {
    std::lock_guard lock(mutex_);
    forget_absent_locked(rows);
}

void GameSessionHearing::forget_absent_locked(const std::vector<Row>& rows) {
    std::unordered_set<std::string_view> present;
    present.reserve(rows.size());
    for (const Row& row : rows) present.insert(row.fingerprint);
    std::erase_if(heard_, [&](const auto& entry) { return !present.contains(entry.first); });
}

}  // namespace brackmoor::server::accounts
