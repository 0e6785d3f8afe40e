// The account operations the administrator application calls: the live
// economy read, the idempotent wallet writes and entitlement grant, the
// deletion of an account's gameplay state and the drop of its process-local
// runtime. Every write carries an operation identity that is recorded in the
// account's document in the same replacement as its effect, so a retry
// proves whether the effect already happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "server/gameplay/purchase_routes.hpp"

namespace brackmoor::server {

class AccountWorld;
class IssuedSessions;
struct GameplayRequestContext;

namespace accounts {
class AccountService;
}
namespace community {
class TrophyMediaStore;
}
namespace launch {
class BoundNewAccountTestingPolicy;
}
namespace state {
class AccountGameplayStateRegistry;
}
namespace store {
class PurchaseCatalog;
}

struct AdminEconomy {
    double em_balance = 0.0;
    std::vector<std::string> owned_item_ids;  // ascending numerically
    std::int64_t revision = 0;
};

struct AdminWalletResult {
    double before_em = 0.0;
    double after_em = 0.0;
    std::int64_t revision = 0;
    bool replayed = false;
};

using gameplay::AdminPurchaseMutationResult;

// The purchase transaction run for one administrator grant: the item at
// price 0.0 in "em" under the administrator identity, on the context's
// leased state (no session). Failures are detail::AccountStateUnavailable or
// state::AdminOperationEvidenceConflictError.
using AdminGrantTransaction = std::function<AdminPurchaseMutationResult(
    const GameplayRequestContext& context, std::int64_t item_id, const json::Value& admin_identity)>;

struct AdminOperationsCollaborators {
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<state::AccountGameplayStateRegistry> account_state_registry;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> new_account_testing_policy;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<community::TrophyMediaStore> trophy_media_store;
    std::shared_ptr<const AccountWorld> account_world;
    IssuedSessions* issued_sessions = nullptr;
    // Absent: every grant is refused as state unavailable.
    AdminGrantTransaction grant_transaction;
};

// The administrator's own mistake in a grant: an item the catalogue does
// not hold, or one it cannot grant for good. Nothing is written.
class AdminGrantItemError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Every failure is detail::AccountStateUnavailable, except a reused
// operation id with another digest or kind:
// state::AdminOperationEvidenceConflictError, and a wallet amount the
// wallet refuses (out of range, or a move out of range):
// state::AdminEmAmountError, and a grant of an item the catalogue does not
// hold or cannot grant for good: AdminGrantItemError, nothing written. Account ids are 32 lower-case
// hex digits; operation ids and request digests 64 upper-case hex digits.
class AdminOperations {
public:
    explicit AdminOperations(AdminOperationsCollaborators collaborators) : c_(std::move(collaborators)) {}

    AdminEconomy admin_gameplay_economy(const std::string& account_id) const;
    // `username` is the account's own, read from the account database.
    AdminPurchaseMutationResult admin_grant_entitlement(const std::string& account_id, const std::string& username,
                                                        std::int64_t item_id, const std::string& operation_id,
                                                        const std::string& request_sha256) const;
    AdminWalletResult admin_set_em_balance(const std::string& account_id, double balance,
                                           const std::string& operation_id, const std::string& request_sha256) const;
    AdminWalletResult admin_adjust_em_balance(const std::string& account_id, double delta,
                                              const std::string& operation_id,
                                              const std::string& request_sha256) const;
    // Whether the files went at once (false: when the last lease ends).
    bool admin_delete_gameplay_state(const std::string& account_id) const;
    // Forgets the account's process-local authority; changes nothing durable.
    void admin_invalidate_account_runtime(const std::string& account_id,
                                          const std::vector<std::string>& account_session_fingerprints = {}) const;

private:
    AdminWalletResult wallet_write(bool set_mode, const std::string& account_id, double amount,
                                   const std::string& operation_id, const std::string& request_sha256) const;

    AdminOperationsCollaborators c_;
};

}  // namespace brackmoor::server
