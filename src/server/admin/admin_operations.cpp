/*
 * Runs the operator's account actions against gameplay state, which the economy read, the grant
 * and the wallet writes hold under a registry lease. Malformed ids, missing collaborators and the
 * caller's own mistakes are refused first; only then does the work start inside guarded(), which
 * narrows what can be thrown. Writes build one identity from operation id, digest and kind and
 * hand it down with the change, so the writer can tell a new effect from a replay. Dropping the
 * process-local runtime takes no lease and touches only the issued sessions.
 */
#include "server/admin/admin_operations.hpp"

#include <cmath>
#include <set>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "server/accounts/account_service.hpp"
#include "server/app/account_world.hpp"
#include "server/app/app.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server {

namespace {

// A malformed id gets the same answer as unreadable state, so the caller cannot tell the two
// apart. Upper-case hex is refused too, not folded.
void require_account_id(const std::string& account_id) {
    if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower)) throw detail::AccountStateUnavailable();
}

// The kind is part of the identity, so an id first used for "em_set" does not match when it comes
// back as "em_adjust". Both digests must be upper-case hex; lower case is refused, not converted.
json::Value operation_identity(const std::string& operation_id, const std::string& request_sha256, const char* kind) {
    if (!crypto::is_hex(operation_id, 64, crypto::HexCase::upper) ||
        !crypto::is_hex(request_sha256, 64, crypto::HexCase::upper)) {
        throw detail::AccountStateUnavailable();
    }
    return json::Value(json::Object{{"operationId", json::Value(operation_id)},
                                    {"requestSha256", json::Value(request_sha256)},
                                    {"kind", json::Value(kind)}});
}

// Runs one operation; every failure but an evidence conflict is the
// state-unavailable answer.
template <class F>
auto guarded(F&& body) {
    // The three named types must be caught before std::exception, or the caller would lose the
    // difference between a conflict, a bad amount and an outage. AdminGrantItemError is not among
    // them: thrown inside the body it would turn into state unavailable, which is why the grant
    // checks its item before calling this.
    try {
        return body();
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const state::AdminOperationEvidenceConflictError&) {
        throw;
    } catch (const state::AdminEmAmountError&) {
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
        // The returned catalogues are dropped here. The call stays ahead of the snapshots so that
        // they show the leased state as this call leaves it.
        if (c_.account_world) c_.account_world->account_testing_catalogs(account_id, *lease);
        const json::Value document = lease->document_snapshot();
        const json::Value purchases = lease->purchases_snapshot();
        // The wallet writes start from wallet_policy_balance instead, because their writers add
        // the stored adjustment themselves; the two calls are not interchangeable.
        const store::StartingBalance start = wallet_starting_balance(*lease, c_.new_account_testing_policy.get());
        const json::Value balances = store::project_purchase_balances(
            start.to_value(), purchases, lease->harvest_rewards_snapshot(), lease->taxidermy_snapshot());
        // The set merges purchased and granted items, so an id found in both is listed once. It
        // sorts as integers before the ids become text: 9 comes before 10, which sorting strings
        // would reverse.
        std::set<std::int64_t> owned;
        for (const json::Value& grant : purchases.at("grants").as_array()) owned.insert(grant.at("item_id").as_int64());
        const json::Value grant = lease->testing_grant_snapshot();
        if (!grant.is_null()) {
            for (const json::Value& row : grant.at("inventory").at("items").as_array()) {
                // One malformed row fails the whole read rather than being skipped, so a partial
                // inventory is never reported as complete.
                if (!row.is_object() || !row.at("item_id").is_int64()) throw detail::AccountStateUnavailable();
                owned.insert(row.at("item_id").as_int64());
            }
        }
        AdminEconomy out;
        const json::Value& em = balances.at("em");
        // The projected balance may be a JSON integer or a double; an integer 500 is returned as
        // 500.0.
        out.em_balance = em.is_double() ? em.as_double() : static_cast<double>(em.as_int64());
        for (std::int64_t id : owned) out.owned_item_ids.push_back(std::to_string(id));
        out.revision = document.at("revision").as_int64();
        return out;
    });
}

AdminPurchaseMutationResult AdminOperations::admin_grant_entitlement(const std::string& account_id,
                                                                     const std::string& username, std::int64_t item_id,
                                                                     const std::string& operation_id,
                                                                     const std::string& request_sha256) const {
    require_account_id(account_id);
    const json::Value identity = operation_identity(operation_id, request_sha256, "entitlement_grant");
    if (!c_.account_state_registry || !c_.account_service || !c_.purchase_catalog) {
        throw detail::AccountStateUnavailable();
    }
    // The caller's own mistake is refused before any lease or write; the
    // catalogue is in memory, so a miss is the item's, never an outage.
    const store::PurchaseItem* item = nullptr;
    // This lookup stays outside guarded(), which would turn the item error into state unavailable.
    // Only the catalogue's own error type is translated.
    try {
        item = &c_.purchase_catalog->get(json::Value(item_id));
    } catch (const store::PurchaseCatalogError&) {
        throw AdminGrantItemError("administrator grant item is not in the catalogue");
    }
    // Time-bounded service items cannot be granted for good.
    if (!item->supports_durable_admin_grant()) {
        throw AdminGrantItemError("administrator grant item cannot be granted for good");
    }
    return guarded([&] {
        const accounts::GameIdentity game = c_.account_service->get_game_identity(account_id);
        GameplayRequestContext context;
        // There is no request session behind a grant, so the identity is put together from the
        // account service's game ids and the username passed in, with its lower-case form beside
        // it.
        context.identity.emplace(account_id, game.veltane_user_id(), game.veltane_account_id(), game.uuid(), username,
                                 ascii::to_lower(username));
        auto lease = c_.account_state_registry->lease(account_id);
        // The context borrows the lease by raw pointer, so the transaction has to finish inside
        // this lambda, before the lease goes out of scope.
        context.state = &*lease;
        context.account_id = account_id;
        context.username = username;
        context.locale = "en_US";
        if (c_.account_world) {
            AccountTestingCatalogs catalogs = c_.account_world->account_testing_catalogs(account_id, *lease);
            // Without an account world nothing here sets the testing grant, and the check below
            // then refuses the operation.
            context.testing_grant = std::move(catalogs.testing_grant);
            context.item_unit_catalog = std::move(catalogs.item_unit_catalog);
            context.world_item_catalog = std::move(catalogs.world_item_catalog);
        }
        // The transaction grants only over a fresh account's testing grant.
        if (!c_.new_account_testing_policy || !context.testing_grant || !c_.grant_transaction) {
            throw detail::AccountStateUnavailable();
        }
        return c_.grant_transaction(context, item_id, identity);
    });
}

AdminWalletResult AdminOperations::wallet_write(bool set_mode, const std::string& account_id, double amount,
                                                const std::string& operation_id,
                                                const std::string& request_sha256) const {
    require_account_id(account_id);
    // The flag picks the recorded kind here and the writer below; the two must stay in step, or a
    // retry would be compared with the wrong kind.
    const json::Value identity = operation_identity(operation_id, request_sha256, set_mode ? "em_set" : "em_adjust");
    // The caller's own mistake is refused before any lease or write.
    state::check_admin_em_amount(set_mode, amount);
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
        // The shared mutation result holds both balances as optionals, so they are tested before
        // being dereferenced; a wallet answer needs both.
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
        // The media is deleted whether or not the state files went at once, and the result speaks
        // only for the state files. If the media deletion throws, the caller gets state
        // unavailable although the registry deletion has already been requested.
        const bool removed = c_.account_state_registry->delete_account(account_id);
        if (c_.trophy_media_store) c_.trophy_media_store->delete_account(account_id);
        return removed;
    });
}

void AdminOperations::admin_invalidate_account_runtime(const std::string& account_id,
                                                       const std::vector<std::string>& fingerprints) const {
    require_account_id(account_id);
    // Having no session table means there is nothing to forget, so this returns quietly where the
    // other methods would refuse.
    if (c_.issued_sessions == nullptr) return;
    // The listed fingerprints are cancelled one by one before the account's sessions are evicted.
    // An empty list still reaches the eviction.
    for (const std::string& fingerprint : fingerprints) {
        c_.issued_sessions->cancel_private_account_authority(account_id, fingerprint);
    }
    c_.issued_sessions->evict_account_sessions(account_id);
}

}  // namespace brackmoor::server
