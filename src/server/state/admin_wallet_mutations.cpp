// The administrator's wallet writers: a set or a move of the EM balance
// through the additive adjustment, never a rewrite of a ledger, recorded
// with its evidence in the same commit.
#include <algorithm>
#include <cmath>
#include <utility>

#include "common/numbers.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/wallet_balance.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

double checked_amount(const Value& v, bool set_mode) {
    const auto x = v.is_bool() ? std::nullopt : detail::number_as_double(v);
    const double amount = x ? *x : std::nan("");
    check_admin_em_amount(set_mode, amount);
    return amount;
}

// The account policy's starting `em`, before the administrator's
// adjustment (the writers add the stored one themselves).
double checked_start_em(const Value& start) {
    const Value* em = start.is_object() ? start.find("em") : nullptr;
    const auto x = em != nullptr ? detail::number_as_double(*em) : std::nullopt;
    if (!x || !std::isfinite(*x)) refuse("starting balance em is invalid");
    const Value* gm = start.find("gm");
    const auto y = gm != nullptr ? detail::number_as_double(*gm) : std::nullopt;
    if (!y || !std::isfinite(*y)) refuse("starting balance gm is invalid");
    return *x;
}

}  // namespace

void check_admin_em_amount(bool set_mode, double amount) {
    if (!std::isfinite(amount) || std::fabs(amount) > MAX_ADMIN_EM_BALANCE || (set_mode && amount < 0.0)) {
        throw AdminEmAmountError(set_mode ? "administrator EM balance is invalid" : "administrator EM adjustment is invalid");
    }
}

AdminGameplayMutationResult GameplayState::set_admin_em_balance(const Value& target, const Value& starting_balance,
                                                                const Value& identity) {
    const double amount = checked_amount(target, true);
    return admin_em_commit(true, amount, starting_balance, identity);
}

AdminEmBalanceChange GameplayState::set_admin_em_balance(const Value& target, const Value& starting_balance) {
    const double amount = checked_amount(target, true);
    const auto result = admin_em_commit(true, amount, starting_balance, std::nullopt);
    return {*result.before_em, *result.after_em};
}

AdminGameplayMutationResult GameplayState::adjust_admin_em_balance(const Value& delta, const Value& starting_balance,
                                                                   const Value& identity) {
    const double amount = checked_amount(delta, false);
    return admin_em_commit(false, amount, starting_balance, identity);
}

AdminEmBalanceChange GameplayState::adjust_admin_em_balance(const Value& delta, const Value& starting_balance) {
    const double amount = checked_amount(delta, false);
    const auto result = admin_em_commit(false, amount, starting_balance, std::nullopt);
    return {*result.before_em, *result.after_em};
}

// The common commit of both writers; without an identity nothing but the
// balances of the result is meaningful.
AdminGameplayMutationResult GameplayState::admin_em_commit(bool set_mode, double amount, const Value& start,
                                                           const std::optional<Value>& given_identity) {
    const double policy_em = checked_start_em(start);
    std::optional<Value> identity;
    if (given_identity) {
        identity = normalize_admin_operation_identity(*given_identity);
        const std::string& kind = identity->at("kind").as_string();
        if (kind != (set_mode ? "em_set" : "em_adjust")) {
            throw AdminOperationEvidenceConflictError("administrator wallet operation kind conflicts");
        }
    }

    auto lock = writer_lock();
    const Value* stored_operations = stored_locked("adminOperations");
    const Value operations = stored_operations != nullptr ? *stored_operations : empty_admin_operation_domain();
    if (identity) {
        if (auto record = admin_operation_result(operations, *identity)) {
            AdminGameplayMutationResult replay;
            replay.changed = record->at("changed").as_bool();
            replay.revision = record->at("revision").as_int64();
            replay.replayed = true;
            replay.before_em = record->at("beforeEm").as_double();
            replay.after_em = record->at("afterEm").as_double();
            return replay;
        }
    }

    // The same sum the purchase check makes, over the same ledgers, from
    // the start the caller folds for each adjustment.
    const Value* stored_wallet = stored_locked("adminWallet");
    const Value wallet = stored_wallet != nullptr ? *stored_wallet : empty_admin_wallet_domain();
    const double adjustment = wallet.at("emAdjustment").as_double();
    WalletTerms terms = wallet_terms("em", policy_em, stored_locked("harvestRewards"), stored_locked("purchases"),
                                     stored_locked("taxidermy"));
    auto balance_with = [&](double em_adjustment) {
        terms.start = wallet_start_em(policy_em, em_adjustment);
        try {
            return wallet_branch_balance(terms);
        } catch (const numbers::NumberError&) {
            refuse("administrator EM balance is invalid");
        }
    };
    const double current = balance_with(adjustment);
    const double desired = set_mode ? amount : current + amount;
    if (!std::isfinite(desired) || desired < 0.0 || desired > MAX_ADMIN_EM_BALANCE) {
        throw AdminEmAmountError("administrator EM balance is invalid");
    }
    double next_adjustment = !set_mode ? adjustment + amount : desired == current ? adjustment : adjustment + desired - current;
    // Folding the adjustment into the start rounds once and the wallet sum
    // once more, so the plain difference can leave the balance a step below
    // the target: below zero after a set to zero, which refuses every later
    // change. The adjustment rises until the balance reaches the target,
    // and the balance reached is what the operation reports.
    double reached = current;
    if (next_adjustment != adjustment) {
        reached = balance_with(next_adjustment);
        for (int step = 0; step < 64 && reached < desired; ++step) {
            const double ulp = std::nextafter(std::fabs(next_adjustment), INFINITY) - std::fabs(next_adjustment);
            next_adjustment += std::max(desired - reached, ulp);
            reached = balance_with(next_adjustment);
        }
        if (!(reached >= desired)) refuse("administrator EM balance is invalid");
    }
    Value next_wallet = normalize_admin_wallet_domain(
        Value(Object{{"schemaVersion", ADMIN_WALLET_SCHEMA_VERSION}, {"emAdjustment", next_adjustment}}));
    const bool changed = !(next_wallet == wallet);

    AdminGameplayMutationResult result;
    result.changed = changed;
    result.before_em = current;
    result.after_em = reached;
    const std::int64_t revision = value_.at("revision").as_int64();
    result.revision = revision;
    std::map<std::string, Value> changes;
    if (identity) {
        if (revision >= INT64_MAX) refuse("gameplay state revision is exhausted");
        AdminOperationRecording recording = admin_operation_domain_with_result(
            operations, *identity, Value(revision + 1), Value(changed), Value(current), Value(reached));
        result.changed = recording.record.at("changed").as_bool();
        result.revision = recording.record.at("revision").as_int64();
        result.before_em = recording.record.at("beforeEm").as_double();
        result.after_em = recording.record.at("afterEm").as_double();
        changes.emplace("adminOperations", std::move(recording.domain));
    }
    if (changed) changes.emplace("adminWallet", std::move(next_wallet));
    if (!changes.empty()) commit_normal_domains(changes);
    return result;
}

}  // namespace brackmoor::server::state
