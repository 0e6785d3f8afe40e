// Delivery marks of running game sessions over the purchase ledger: set at
// connect, raised by each claim. A claim is durable before its grants leave
// the store, so a grant reaches a session at most once.
#include <utility>

#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/purchase_delivery_domain.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Value;

// Turns the raw session id into the fingerprint whose text is the key of the session's mark. Both
// public paths use it, so a mark set at connect is found again by a claim.
gameplay_ids::HuntSessionFingerprint delivery_session_of(std::string_view game_session_id) {
    auto session = gameplay_ids::HuntSessionFingerprint::of_session_id(game_session_id);
    if (!session) throw InvalidValueError("harvest session is invalid");
    return std::move(*session);
}

}  // namespace

bool GameplayState::mark_purchase_grants_delivered(std::string_view game_session_id, const Value& delivered_count) {
    const auto session = delivery_session_of(game_session_id);
    // Held until the function returns, so the grant count, the old mark and the commit belong to
    // one state.
    auto lock = writer_lock();
    const Value* purchases = stored_locked("purchases");
    // Without a ledger the count is zero, and only a mark of 0 is accepted.
    const auto grants = purchases != nullptr ? static_cast<std::int64_t>(purchases->at("grants").as_array().size()) : 0;
    // A mark beyond the ledger would swallow future grants: with 3 grants and a mark of 5, the
    // next two would count as delivered.
    if (!detail::is_int_in(delivered_count, 0, grants)) throw InvalidValueError("purchase delivery count exceeds durable grants");
    const Value* stored = stored_locked("purchaseDeliveries");
    PurchaseDeliveryChange next = purchase_delivery_domain_with_mark(
        stored != nullptr ? *stored : empty_purchase_delivery_domain(), session.text(), delivered_count.as_int64());
    // A repeated or lower count changes nothing, so no commit is made.
    if (!next.changed) return false;
    std::map<std::string, Value> changes;
    changes.emplace("purchaseDeliveries", std::move(next.domain));
    commit_normal_domains(changes);
    return true;
}

Value GameplayState::consume_undelivered_grants(std::string_view game_session_id, const Value& max_count) {
    if (!detail::is_int_in(max_count, 1, PURCHASE_DELIVERY_MAX_DELIVERED)) {
        throw InvalidValueError("purchase delivery batch size is invalid");
    }
    const auto session = delivery_session_of(game_session_id);
    auto lock = writer_lock();
    const Value* purchases = stored_locked("purchases");
    const Value* deliveries = stored_locked("purchaseDeliveries");
    if (purchases == nullptr || deliveries == nullptr) return Value(Array{});
    const Array& grants = purchases->at("grants").as_array();
    // A session without a mark was never registered (or was evicted): which
    // grants its client holds is unknown, so nothing is pushed.
    const auto mark = purchase_delivery_count(*deliveries, session.text());
    const auto total = static_cast<std::int64_t>(grants.size());
    if (!mark || *mark >= total) return Value(Array{});
    // With 10 grants, a mark of 7 and a batch size of 5, the end is min(10, 12) = 10 and the batch
    // holds indexes 7 to 9.
    const std::int64_t end = std::min(total, *mark + max_count.as_int64());
    Array batch(grants.begin() + *mark, grants.begin() + end);
    // The mark is below the total and the batch size at least 1, so `end` exceeds the mark and
    // `changed` needs no test.
    PurchaseDeliveryChange next = purchase_delivery_domain_with_mark(*deliveries, session.text(), end);
    std::map<std::string, Value> changes;
    changes.emplace("purchaseDeliveries", std::move(next.domain));
    // If this throws, the batch is lost with the exception and the caller gets no grants.
    commit_normal_domains(changes);
    return Value(std::move(batch));
}

std::optional<Value> GameplayState::consume_next_undelivered_grant(std::string_view game_session_id) {
    Value batch = consume_undelivered_grants(game_session_id, Value(1));
    if (batch.as_array().empty()) return std::nullopt;
    return std::move(batch.as_array().front());
}

}  // namespace brackmoor::server::state
