// The in-game store's writes (one item, one bundle) and the inventory
// screen's full arrangement. A purchase becomes durable purchase grants,
// one per delivered unit, committed with the wallet debit and any lodge it
// creates in one revision-guarded account transaction; the administrator's
// entitlement grant runs the same transaction with its operation identity.
//
// The stock request carries no idempotency key: a second identical request
// is a second purchase. Only a re-applied grant batch (same operation ids)
// changes nothing.
//
// Handlers raise detail::BadRequest, detail::InvalidGameSession,
// detail::TemplateUnavailable and detail::AccountStateUnavailable for the
// dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "server/app/contracts.hpp"
#include "server/app/route_table.hpp"
#include "server/app/session_id.hpp"

namespace brackmoor::server {
class GameplayContexts;
struct GameplayRequestContext;
namespace launch {
class BoundNewAccountTestingPolicy;
}
namespace progression {
class ProgressionDiagnostics;
}
namespace state {
class GameplayState;
class InventoryMappingUnitOfWork;
}  // namespace state
namespace store {
class PurchaseCatalog;
class PurchaseDiscountCatalog;
}  // namespace store
}  // namespace brackmoor::server

namespace brackmoor::server::gameplay {

inline constexpr int MAX_ACCOUNT_TRANSACTION_RETRIES = 8;
inline constexpr std::int64_t PURCHASE_ID_MIN = 1'900'000'000;
inline constexpr std::int64_t PURCHASE_ID_SPAN = 247'483'648;  // up to 2,147,483,647
inline constexpr int PURCHASE_ID_ATTEMPTS = 4096;

// The first free candidate of the domain word ("ownership" or "guid") for
// the grant at `grant_index`; it is not added to `used`.
// detail::AccountStateUnavailable after 4,096 taken candidates or for an
// argument outside its range.
std::int64_t allocate_purchase_id(std::string_view subject_fingerprint, std::int64_t item_id, std::int64_t grant_index,
                                  const std::unordered_set<std::int64_t>& used, std::string_view domain);
// "buy-" and 32 lower-case hex digits.
std::string purchase_operation_id(std::string_view subject_fingerprint, std::int64_t item_id,
                                  std::string_view currency, std::int64_t grant_index);
// "silver" for the form's gm, gms or silver (white space and case aside),
// else "em".
std::string wallet_price_currency(std::string_view token);

// What a purchase reads besides the account.
struct PurchaseServices {
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> testing_policy;
    // The served discount schedule; absent: every em price is 503.
    std::shared_ptr<const store::PurchaseDiscountCatalog> discounts;
    std::shared_ptr<const Clock> clock;  // absent: the system clock
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics;
    // The ammunition the session's connect supplied with the hunt floor;
    // none when that connect recorded nothing.
    std::function<std::optional<std::set<std::int64_t>>(const std::string& session_id)> hunt_ammo_supplied;
};

// The account a purchase is for, whose state the caller has leased.
struct PurchaseSubject {
    state::GameplayState& state;
    std::optional<std::string> account_id;
    // A game session: automatic ammunition is planned only with one.
    std::optional<SessionId> session_id;
    std::optional<json::Value> testing_grant;
    // The owner's handle, which names the lodges a purchase creates.
    std::optional<std::string> handle;
};

struct PurchaseOrder {
    std::vector<std::int64_t> item_ids;  // one row per entry, repeats kept
    std::string currency = "em";
    double total_price = 0.0;
    // Every row's price; absent: the total on the last row, 0.0 elsewhere.
    std::optional<double> per_grant_price;
    bool allow_owned_unique_receipts = false;
};

struct AdminPurchaseMutationResult {
    bool changed = false;
    std::int64_t revision = 0;
    bool replayed = false;
};

// True when committed; false when refused with nothing changed (an owned
// unique item, nothing deliverable, insufficient funds). Every other
// failure is detail::AccountStateUnavailable; an operating-system write
// failure passes as it is.
bool commit_purchase_transaction(const PurchaseServices& services, const PurchaseSubject& subject,
                                 const PurchaseOrder& order);
// The administrator's grant: already-owned items are skipped, and the
// operation records itself (also unchanged) under its identity
// ({"operationId", "requestSha256", "kind": "entitlement_grant"}); a
// recorded identity answers its recorded result, replayed. Failures as
// above, and state::AdminOperationEvidenceConflictError for an identity
// reused with another digest.
AdminPurchaseMutationResult commit_admin_purchase_transaction(const PurchaseServices& services,
                                                              const PurchaseSubject& subject,
                                                              const PurchaseOrder& order,
                                                              const json::Value& admin_operation);

struct PurchaseRoutesCollaborators {
    const ContractStore* contracts = nullptr;
    const GameplayContexts* contexts = nullptr;
    PurchaseServices services;
    // Only over a durable repository; absent: the state's inventory.
    std::shared_ptr<const state::InventoryMappingUnitOfWork> inventory_mapping;
    // The account's connect document without a session (the authority a
    // submitted mapping is checked against).
    std::function<json::Value(const GameplayRequestContext&)> project_connect;
};

class PurchaseRoutes {
public:
    explicit PurchaseRoutes(PurchaseRoutesCollaborators collaborators) : c_(std::move(collaborators)) {}

    Response inventory_buy(const server::detail::RouteRequest& request) const;
    Response inventory_buy_bundle(const server::detail::RouteRequest& request) const;
    Response inventory_move(const server::detail::RouteRequest& request) const;

    // The three rows, in table order: move_multiple2 always, buy and
    // buyBundle when a purchase catalogue is composed.
    void add_routes(std::vector<server::detail::GeneratedRoute>& rows) const;

private:
    PurchaseRoutesCollaborators c_;
};

}  // namespace brackmoor::server::gameplay
