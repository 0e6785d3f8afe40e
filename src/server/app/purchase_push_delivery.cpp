/*
 * Turns the grants an account has bought into the updates a session receives, with the session's
 * delivered position held in the gameplay state. Connect sets that position from the snapshot it
 * showed, and a later heartbeat claims what lies beyond it, plans which grants become instances,
 * builds one inventory update and then adds the wallet balances. Each stage works on the result of
 * the one before, so a failed stage ends the drain with nothing to send. Ledger and builder faults
 * are noted and swallowed, while unavailable, oversized or unreadable state reaches the
 * heartbeat's caller.
 */
#include "server/app/purchase_push_delivery.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "server/app/route_table.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"
#include "server/store/purchase_push.hpp"

namespace brackmoor::server {
namespace {

using json::Value;

// Diagnostics are optional, and a null pointer drops the note. It must not throw, because it runs
// inside catch blocks, one of them in a noexcept function.
void note(const PurchasePushSettings& settings, std::string_view surface, const std::exception& error) noexcept {
    if (settings.diagnostics != nullptr) settings.diagnostics->note_refusal(surface, error);
}

// A contained fault of the wallet and push builders: the domain and builder
// refusals, and the value, key and type errors of malformed ledgers.
template <class F>
bool contained(const PurchasePushSettings& settings, std::string_view surface, F&& work) {
    // The first matching handler wins, so the three rethrowing ones have to stay above the
    // std::exception one or state failures would be swallowed as builder faults. The work hands
    // its result out through captured references, so after false the caller must not use it.
    try {
        work();
        return true;
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const state::GameplayStateTooLargeError&) {
        throw;
    } catch (const state::StateIoError&) {
        throw;
    } catch (const std::exception& error) {
        note(settings, surface, error);
        return false;
    }
}

// The item ids the testing grant's inventory supplies.
std::set<std::int64_t> granted_item_ids(const Value& testing_grant) {
    std::set<std::int64_t> out;
    if (testing_grant.is_null()) return out;
    for (const Value& row : testing_grant.at("inventory").at("items").as_array()) {
        const Value& item_id = row.at("item_id");
        // The throw is caught by the contained call in drain_purchase_push, which then sends
        // nothing for the batch.
        if (!item_id.is_int64()) throw std::invalid_argument("testing grant item id is not an integer");
        out.insert(item_id.as_int64());
    }
    return out;
}

struct PushBatch {
    std::vector<store::GrantedInstance> delivered;
    // Keyed by the grant's guid, with the number of units that replaces the usual one for that
    // instance.
    std::map<std::int64_t, std::int64_t> unit_overrides;
    // Distinct currencies in the order they first occur in the batch, which is also the order of
    // the wallet echoes.
    std::vector<std::string> currencies;
};

// Steps over the claimed batch: which grants become instances.
PushBatch plan_push(const store::PurchaseCatalog& catalogue, const Value& testing_grant, const Value& purchases,
                    const json::Array& batch) {
    // Needs a non-empty batch, since its first row is read to find the slice; drain_purchase_push
    // returns early on an empty claim.
    PushBatch out;
    std::set<std::int64_t> owned = granted_item_ids(testing_grant);
    // The batch is one contiguous slice of the stored grants.
    const json::Array& stored = purchases.at("grants").as_array();
    const Value& first_operation = batch.front().at("operationId");
    std::optional<std::size_t> start;
    // The scan goes on after a match, so that a second row with the same operation is found and
    // refused instead of leaving the start ambiguous.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!(stored[i].at("operationId") == first_operation)) continue;
        if (start) throw std::invalid_argument("purchase grant history repeats an operation");
        start = i;
    }
    // With four stored grants and a batch of the last two, start is 2 and 4 - 2 leaves just enough
    // rows. A start of 3 would leave one row and is refused before the loop below could index past
    // the end.
    if (!start || stored.size() - *start < batch.size()) throw std::invalid_argument("purchase grant history is inconsistent");
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!(stored[*start + i] == batch[i])) throw std::invalid_argument("purchase grant history is inconsistent");
    }
    // Grants before the slice count as owned when the item can be held only once, so buying it
    // again later delivers no second instance.
    for (std::size_t i = 0; i < *start; ++i) {
        const Value& item_id = stored[i].at("item_id");
        if (!catalogue.get(item_id).own_multiple) owned.insert(item_id.as_int64());
    }
    for (const Value& grant : batch) {
        // Collected before the checks that skip a grant, so a purchase that yields no instance
        // still gets its balance echoed. Grants in currencies A, B, A give A, B.
        const std::string& currency = grant.at("currency").as_string();
        if (std::find(out.currencies.begin(), out.currencies.end(), currency) == out.currencies.end()) {
            out.currencies.push_back(currency);
        }
        const Value& item_id = grant.at("item_id");
        const store::PurchaseItem& item = catalogue.get(item_id);
        if (!item.is_inventory_item()) continue;
        if (!item.own_multiple && owned.contains(item_id.as_int64())) continue;
        out.delivered.push_back({item_id, grant.at("guid")});
        if (store::is_automatic_ammo_grant(grant)) out.unit_overrides[grant.at("guid").as_int64()] = store::HUNT_AMMO_FLOOR;
        // Recorded at once, so a second grant of the same single-copy item within this batch is
        // skipped too.
        if (!item.own_multiple) owned.insert(item_id.as_int64());
    }
    return out;
}

}  // namespace

std::optional<Value> wallet_balance_update(const PurchasePushSettings& settings, const state::GameplayState& state,
                                           std::string_view currency, std::string_view reason) {
    // The start first: its refusal is the account's state being unavailable.
    const store::StartingBalance start = wallet_starting_balance(state, settings.testing_policy);
    // Stays empty when the work below fails, which is how a contained fault shows to the caller.
    std::optional<Value> update;
    contained(settings, reason, [&] {
        const Value balances = store::project_purchase_balances(start.to_value(), state.purchases_snapshot(),
                                                                state.harvest_rewards_snapshot(),
                                                                state.taxidermy_snapshot());
        const Value* amount = balances.find(currency);
        if (amount == nullptr) throw store::PurchasePushError("wallet currency is invalid");
        update = store::build_wallet_update(currency, *amount);
    });
    return update;
}

void register_purchase_delivery_session(const PurchasePushSettings& settings, state::GameplayState& state,
                                        const std::optional<std::string>& session_id,
                                        const Value& purchases_snapshot) noexcept {
    if (!settings.purchase_push_enabled || !session_id) return;
    try {
        // The count comes from the snapshot the connect document used, not from the current state.
        // If that held five grants and a sixth was stored meanwhile, five are marked and the sixth
        // is left for a heartbeat.
        const auto count = static_cast<std::int64_t>(purchases_snapshot.at("grants").as_array().size());
        state.mark_purchase_grants_delivered(*session_id, Value(count));
    } catch (const std::exception& error) {
        note(settings, "purchase_push.connect_register", error);
    }
}

std::vector<Value> drain_purchase_push(const PurchasePushSettings& settings, state::GameplayState& state,
                                       const std::string& session_id) {
    std::vector<Value> out;
    // Returns before the claim, so grants are not used up while the push is off or no catalogue
    // exists to plan with.
    if (!settings.purchase_push_enabled || settings.purchase_catalog == nullptr) return out;
    Value claimed;
    if (!contained(settings, "purchase_push.claim", [&] {
            claimed = state.consume_undelivered_grants(session_id, Value(MAX_PURCHASE_PUSH_BATCH));
        })) {
        return out;
    }
    if (claimed.as_array().empty()) return out;
    PushBatch batch;
    if (!contained(settings, "purchase_push.slotless", [&] {
            // Read after the claim, so the snapshot holds the claimed rows that plan_push looks up
            // in it.
            batch = plan_push(*settings.purchase_catalog, state.testing_grant_snapshot(), state.purchases_snapshot(),
                              claimed.as_array());
        })) {
        return out;
    }
    if (!batch.delivered.empty()) {
        Value update;
        if (!contained(settings, "purchase_push.payload", [&] {
                update = store::build_inventory_grant_update_batch(settings.purchase_catalog, batch.delivered,
                                                                   &batch.unit_overrides, settings.native_definitions);
            })) {
            // Leaves before the wallet echo as well, so a failed inventory update sends no
            // balances either.
            return out;
        }
        out.push_back(std::move(update));
    }
    if (settings.purchase_push_wallet_echo) {
        for (const std::string& currency : batch.currencies) {
            // A contained fault drops only this currency's echo, and the loop goes on with the
            // next.
            if (auto echo = wallet_balance_update(settings, state, currency, "purchase_push.wallet_echo")) {
                out.push_back(std::move(*echo));
            }
        }
    }
    return out;
}

}  // namespace brackmoor::server

