/*
 * Carries out operator requests on one account: reading its economy, changing its em balance,
 * deleting its gameplay state and ending its sessions. The economy read and the wallet writes
 * lease the state and, when an account world is present, run its catalogue step before looking at
 * balances, because that step can store or migrate the testing grant. Apart from session
 * invalidation, the work on the account runs inside guarded, which narrows the failures a caller
 * has to handle.
 */
#include "server/app/admin_operations.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/json/value.hpp"
#include "server/accounts/account_service.hpp"
#include "server/app/account_world.hpp"
#include "server/app/app.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server {

namespace {

// Only one letter case is accepted per call: with upper set and length 2, "AF" passes and "af"
// does not. Account ids are checked in lower case, operation ids and request digests in upper
// case.
bool is_hex(const std::string& text, std::size_t length, bool upper) {
    if (text.size() != length) return false;
    return std::all_of(text.begin(), text.end(), [upper](char c) {
        return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
    });
}

void require_account_id(const std::string& account_id) {
    if (!is_hex(account_id, 32, false)) throw detail::AccountStateUnavailable();
}

// The kind is part of the identity, so a set and an adjustment carrying the same id and digest
// still yield different identities.
json::Value operation_identity(const std::string& operation_id, const std::string& request_sha256, const char* kind) {
    if (!is_hex(operation_id, 64, true) || !is_hex(request_sha256, 64, true)) throw detail::AccountStateUnavailable();
    return json::Value(json::Object{{"operationId", json::Value(operation_id)},
                                    {"requestSha256", json::Value(request_sha256)},
                                    {"kind", json::Value(kind)}});
}

// Runs one operation; every failure but an evidence conflict is the
// state-unavailable answer.
template <class F>
auto guarded(F&& body) {
    try {
        return body();
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const state::AdminOperationEvidenceConflictError&) {
        // This handler stands before the general one so that a conflict keeps its own type and the
        // caller can tell it from an unavailable state.
        throw;
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
}

}  // namespace

AdminEconomy AdminOperations::admin_gameplay_economy(const std::string& account_id) const {
    require_account_id(account_id);
    if (!c_.account_state_registry || !c_.purchase_catalog) throw detail::AccountStateUnavailable();
    return guarded([&] {
        auto lease = c_.account_state_registry->lease(account_id);
        // The returned catalogues are dropped; the call matters for the grant it may write.
        // Running it before the snapshots lets the balance, the owned items and the revision take
        // in that write.
        if (c_.account_world) c_.account_world->account_testing_catalogs(account_id, *lease);
        const json::Value document = lease->document_snapshot();
        const json::Value purchases = lease->purchases_snapshot();
        const store::StartingBalance start = wallet_starting_balance(*lease, c_.new_account_testing_policy.get());
        const json::Value balances = store::project_purchase_balances(
            start.to_value(), purchases, lease->harvest_rewards_snapshot(), lease->taxidermy_snapshot());
        // The set merges purchases with the grant's inventory, drops duplicates and sorts by
        // number. Purchases of 12 and 9 with a granted 9 come out as "9", "12", an order that
        // sorting the final strings would not give.
        std::set<std::int64_t> owned;
        for (const json::Value& grant : purchases.at("grants").as_array()) owned.insert(grant.at("item_id").as_int64());
        const json::Value grant = lease->testing_grant_snapshot();
        if (!grant.is_null()) {
            for (const json::Value& row : grant.at("inventory").at("items").as_array()) {
                if (!row.is_object() || !row.at("item_id").is_int64()) throw detail::AccountStateUnavailable();
                owned.insert(row.at("item_id").as_int64());
            }
        }
        AdminEconomy out;
        const json::Value& em = balances.at("em");
        out.em_balance = em.is_double() ? em.as_double() : static_cast<double>(em.as_int64());
        for (std::int64_t id : owned) out.owned_item_ids.push_back(std::to_string(id));
        out.revision = document.at("revision").as_int64();
        return out;
    });
}

// Shared by both wallet entry points: amount is the new balance when set_mode is true and a change
// to it otherwise. The ids are checked before the lease is taken, so a malformed request never
// reaches the account's state.
AdminWalletResult AdminOperations::wallet_write(bool set_mode, const std::string& account_id, double amount,
                                                const std::string& operation_id,
                                                const std::string& request_sha256) const {
    require_account_id(account_id);
    const json::Value identity = operation_identity(operation_id, request_sha256, set_mode ? "em_set" : "em_adjust");
    if (!c_.account_state_registry) throw detail::AccountStateUnavailable();
    return guarded([&] {
        auto lease = c_.account_state_registry->lease(account_id);
        if (c_.account_world) c_.account_world->account_testing_catalogs(account_id, *lease);
        // The writers fold the stored adjustment in themselves.
        const json::Value start =
            wallet_policy_balance(*lease, c_.new_account_testing_policy.get()).to_value();
        const state::AdminGameplayMutationResult result =
            set_mode ? lease->set_admin_em_balance(json::Value(amount), start, identity)
                     : lease->adjust_admin_em_balance(json::Value(amount), start, identity);
        // Both optionals are dereferenced next, so a result lacking either is answered as
        // unavailable.
        if (!result.before_em || !result.after_em) throw detail::AccountStateUnavailable();
        return AdminWalletResult{*result.before_em, *result.after_em, result.revision, result.replayed};
    });
}

AdminWalletResult AdminOperations::admin_set_em_balance(const std::string& account_id, double balance,
                                                        const std::string& operation_id,
                                                        const std::string& request_sha256) const {
    return wallet_write(true, account_id, balance, operation_id, request_sha256);
}

AdminWalletResult AdminOperations::admin_adjust_em_balance(const std::string& account_id, double delta,
                                                           const std::string& operation_id,
                                                           const std::string& request_sha256) const {
    return wallet_write(false, account_id, delta, operation_id, request_sha256);
}

bool AdminOperations::admin_delete_gameplay_state(const std::string& account_id) const {
    require_account_id(account_id);
    if (!c_.account_state_registry) throw detail::AccountStateUnavailable();
    return guarded([&] {
        const bool removed = c_.account_state_registry->delete_account(account_id);
        // Runs whatever removed holds, so media is deleted even when the registry reports nothing
        // removed. The returned flag speaks of the gameplay state alone.
        if (c_.trophy_media_store) c_.trophy_media_store->delete_account(account_id);
        return removed;
    });
}

// Works outside guarded, so an exception from the issued sessions reaches the caller unchanged. A
// malformed account id is refused even when there are no issued sessions to work on.
void AdminOperations::admin_invalidate_account_runtime(const std::string& account_id,
                                                       const std::vector<std::string>& fingerprints) const {
    require_account_id(account_id);
    if (c_.issued_sessions == nullptr) return;
    for (const std::string& fingerprint : fingerprints) {
        c_.issued_sessions->cancel_private_account_authority(account_id, fingerprint);
    }
    // Follows the cancellations and also runs for an empty fingerprint list, so eviction does not
    // depend on the caller knowing a fingerprint.
    c_.issued_sessions->evict_account_sessions(account_id);
}

}  // namespace brackmoor::server
