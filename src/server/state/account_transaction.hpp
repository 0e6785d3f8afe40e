// The outcome and the refusals of the one revision-guarded, all-or-nothing
// account transaction (purchases, taxidermy, lodges a purchase creates and
// administrator grants), and of the administrator wallet changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

class AccountTransactionError : public InvalidValueError {
public:
    explicit AccountTransactionError(const char* message) : InvalidValueError(message) {}
};

// The plan is stale or clashes with the stored ledgers: plan again from a
// fresh snapshot.
class AccountTransactionConflictError : public AccountTransactionError {
public:
    explicit AccountTransactionConflictError(const char* message) : AccountTransactionError(message) {}
};

class AccountTransactionEligibilityError : public AccountTransactionError {
public:
    AccountTransactionEligibilityError() : AccountTransactionError("taxidermy harvest is not eligible") {}
};

// A wallet branch would go negative; a final answer, nothing was written.
class AccountTransactionInsufficientFundsError : public AccountTransactionError {
public:
    AccountTransactionInsufficientFundsError(std::string currency, double available, double required)
        : AccountTransactionError(currency == "em" ? "account em balance is insufficient"
                                                   : "account gm balance is insufficient"),
          currency_(std::move(currency)),
          available_(available),
          required_(required) {}
    const std::string& currency() const noexcept { return currency_; }
    double available() const noexcept { return available_; }
    double required() const noexcept { return required_; }

private:
    std::string currency_;
    double available_;
    double required_;
};

// What one transaction submits besides its planning revision. The starting
// balance is the account policy's, {"em": ..., "gm": ...}, without the
// administrator adjustment: the transaction folds the stored one in under
// its lock, as the administrator writers do.
struct AccountTransactionRequest {
    json::Value starting_balance;
    json::Value purchase_grants = json::Value(json::Array{});
    std::optional<json::Value> taxidermy_record;
    std::optional<json::Value> side_effect_domains;
    std::optional<json::Value> admin_operation_identity;
};

struct AccountTransactionResult {
    bool changed = false;
    std::int64_t revision = 0;
    std::int64_t purchase_grants_added = 0;
    bool taxidermy_recorded = false;
    std::vector<std::string> side_effect_domains_changed;
    bool admin_operation_replayed = false;
    std::optional<std::int64_t> admin_operation_revision;
    std::optional<bool> admin_operation_changed;
};

// One administrator wallet change with an identity.
struct AdminGameplayMutationResult {
    bool changed = false;
    std::int64_t revision = 0;
    bool replayed = false;
    std::optional<double> before_em;
    std::optional<double> after_em;
};

// The same without an identity: the balance before and after.
struct AdminEmBalanceChange {
    double before_em = 0.0;
    double after_em = 0.0;
};

}  // namespace brackmoor::server::state
