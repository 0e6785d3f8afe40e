// The purchase ledger's writers: the single-grant writer and the
// revision-guarded account transaction.
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/numbers.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/purchases_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/trophy_lodge_domain.hpp"
#include "server/state/value_checks.hpp"
#include "server/state/wallet_balance.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Marked noreturn so that functions such as exact_total may end in a catch block that returns
// nothing. Domain errors caught in this namespace's checks go through it too, so callers see one
// error family.
[[noreturn]] void refuse(const char* message) { throw AccountTransactionError(message); }
// The type thrown derives from the one refuse throws, so a caller that treats the two differently
// must catch the conflict first.
[[noreturn]] void conflict(const char* message) { throw AccountTransactionConflictError(message); }

struct Balance {
    double em = 0.0;
    double gm = 0.0;
};

// Any finite, non-boolean number: an operator may have set the balance
// below the rewards already paid, so a start can be negative.
Balance checked_starting_balance(const Value& start) {
    // The exact key check comes first because both lookups below rely on the keys being there. An
    // extra key is refused as well as a missing one.
    if (!detail::has_exact_keys(start, {"em", "gm"})) refuse("account transaction starting balance has an unsupported shape");
    Balance out;
    const auto em = detail::number_as_double(start.at("em"));
    if (!em || !std::isfinite(*em)) refuse("account transaction starting balance em is invalid");
    const auto gm = detail::number_as_double(start.at("gm"));
    if (!gm || !std::isfinite(*gm)) refuse("account transaction starting balance gm is invalid");
    out.em = *em;
    out.gm = *gm;
    return out;
}

// Returns the grants in normal form, in the order given, or refuses the whole batch. An empty
// array is valid here; whether the request then asks for anything at all is decided in
// commit_account_transaction.
Array checked_grant_batch(const Value& grants) {
    if (!grants.is_array() || grants.as_array().size() > PURCHASES_MAX_GRANTS) {
        refuse("account transaction purchase grant batch is invalid");
    }
    Array out;
    out.reserve(grants.as_array().size());
    for (const Value& grant : grants.as_array()) {
        if (!grant.is_object()) refuse("account transaction purchase grant is invalid");
        try {
            // Normalising before the duplicate passes lets them read the fields without checking
            // kinds again, and lets a grant be compared with a stored row by plain equality later.
            out.push_back(normalize_purchase_grant(grant));
        } catch (const PurchasesDomainError& e) {
            refuse(e.what());
        }
    }
    std::unordered_set<std::string> operations;
    for (const Value& grant : out) {
        if (!operations.insert(grant.at("operationId").as_string()).second) {
            refuse("account transaction contains a duplicate purchase operation");
        }
    }
    // Ownership ids and guids share one number space, so they go into one set. With grants
    // (ownership 7, guid 8) and (ownership 9, guid 7), the inserts are 7, 8, 9 and then 7 again,
    // which is refused although no two fields of the same name match. A grant whose two ids are
    // equal is refused as well.
    std::unordered_set<std::int64_t> identities;
    for (const Value& grant : out) {
        if (!identities.insert(grant.at("ownership_id").as_int64()).second ||
            !identities.insert(grant.at("guid").as_int64()).second) {
            refuse("account transaction contains a duplicate purchase identity");
        }
    }
    return out;
}

// The record's fields as the taxidermy transition takes them.
struct TaxidermyArguments {
    std::string operation_id;
    std::int64_t kill_id = 0;
    std::string currency;
    // Empty when the record's timestamp is null.
    std::optional<std::string> timestamp;
    bool is_skull = false;
};

// Checks only the kinds of the fields; the taxidermy transition judges their values. The caller
// must have checked the exact keys already. When several fields are wrong, the order of the checks
// decides which message is given.
TaxidermyArguments taxidermy_arguments(const Value& record) {
    // A field of the wrong kind gets the sentence the ledger gives it.
    const Value& currency = record.at("currency");
    if (!currency.is_string()) refuse("taxidermy currency is invalid");
    const Value& skull = record.at("isSkull");
    if (!skull.is_bool()) refuse("taxidermy skull flag is invalid");
    const Value& timestamp = record.at("timestamp");
    if (!timestamp.is_string() && !timestamp.is_null()) refuse("taxidermy timestamp is not ISO-8601 UTC");
    const Value& operation = record.at("operationId");
    if (!operation.is_string()) refuse("taxidermy operation id is invalid");
    const Value& kill = record.at("killId");
    if (!kill.is_int64()) refuse("taxidermy kill id is invalid");
    TaxidermyArguments out;
    out.operation_id = operation.as_string();
    out.kill_id = kill.as_int64();
    out.currency = currency.as_string();
    if (timestamp.is_string()) out.timestamp = timestamp.as_string();
    out.is_skull = skull.as_bool();
    return out;
}

// Run twice per transaction: once on an empty ledger to test the arguments, then on the stored
// one. The timestamp view points into the arguments, so these must outlive the call.
TaxidermyChange record_taxidermy_into(const Value& ledger, const TaxidermyArguments& a) {
    return taxidermy_domain_with_record(ledger, a.operation_id, a.kill_id, a.currency,
                                        a.timestamp ? std::optional<std::string_view>(*a.timestamp) : std::nullopt,
                                        a.is_skull);
}

// Turns number errors into refusals, keeping overflow apart from the other kinds so that the
// message names the cause.
double wallet_sum_or_refuse(const WalletTerms& terms) {
    try {
        return wallet_branch_balance(terms);
    } catch (const numbers::NumberError& e) {
        if (e.kind() == numbers::NumberErrorKind::overflow) refuse("account transaction wallet arithmetic overflowed");
        refuse("account transaction wallet balance is not finite");
    }
}

// Sums the new debits and, later, the balance after them. The list is empty when nothing new is to
// be charged.
double exact_total(const std::vector<double>& values) {
    try {
        return numbers::exact_sum(values);
    } catch (const numbers::NumberError&) {
        refuse("account transaction wallet arithmetic overflowed");
    }
}

}  // namespace

Value GameplayState::purchases_snapshot() const { return domain_or("purchases", empty_purchases_domain()); }

// Writes one grant and returns true, or returns false when the identical grant is already stored.
// Bad fields and clashes are thrown as PurchasesDomainError, not as the account transaction's
// errors. The fields are normalised before the lock is taken, so bad input never waits for other
// writers.
bool GameplayState::grant_purchase(const Value& operation_id, const Value& item_id, const Value& ownership_id,
                                   const Value& guid, const Value& currency, const Value& price) {
    Value grant = normalize_purchase_grant(Value(Object{{"operationId", operation_id},
                                                        {"item_id", item_id},
                                                        {"ownership_id", ownership_id},
                                                        {"guid", guid},
                                                        {"currency", currency},
                                                        {"price", price}}));
    auto lock = writer_lock();
    const Value* stored = stored_locked("purchases");
    const Array empty;
    const Array& grants = stored != nullptr ? stored->at("grants").as_array() : empty;
    for (const Value& row : grants) {
        if (row.at("operationId") == grant.at("operationId")) {
            // The same operation id with the same fields is a retry and changes nothing. The same
            // id with, say, another price is an error, since the id would then stand for two
            // purchases.
            if (row == grant) return false;
            throw PurchasesDomainError("purchase operation id cannot be reused with new fields");
        }
    }
    // Checked after the scan, so that a retry of a stored grant still returns false when the
    // ledger is full.
    if (grants.size() >= PURCHASES_MAX_GRANTS) throw PurchasesDomainError("purchases state grant capacity is exhausted");
    // The new row goes onto a copy; the stored ledger is left as it is until the commit.
    Value next = stored != nullptr ? *stored : empty_purchases_domain();
    next.at("grants").as_array().push_back(std::move(grant));
    // The identity rules across the ledger are the normaliser's.
    std::map<std::string, Value> changes;
    changes.emplace("purchases", std::move(next));
    commit_domains(std::move(changes));
    return true;
}

// Works in three stages. The request is checked without the lock; then, under it, the revision is
// compared and candidate domains are built beside the stored ones; last, the changed domains are
// committed together. Each refusal or conflict thrown here comes before the commit, so none leaves
// a part written. Keep new checks ahead of the commit, and anything that reads stored state after
// the lock.
AccountTransactionResult GameplayState::commit_account_transaction(const Value& expected_revision,
                                                                   const AccountTransactionRequest& request) {
    // Every argument is checked before the lock is taken.
    if (!detail::is_int_in(expected_revision, 0, INT64_MAX)) refuse("expected account transaction revision is invalid");
    const Balance start = checked_starting_balance(request.starting_balance);
    const Array grants = checked_grant_batch(request.purchase_grants);

    std::optional<TaxidermyArguments> taxidermy;
    if (request.taxidermy_record) {
        const Value& record = *request.taxidermy_record;
        if (!detail::has_exact_keys(record, {"killId", "isSkull", "currency", "timestamp", "operationId"})) {
            refuse("account transaction taxidermy record has an unsupported shape");
        }
        taxidermy = taxidermy_arguments(record);
        try {
            // A trial run whose result is dropped. It brings out bad arguments as a refusal before
            // the lock, so that a failure against the real ledger later can be put down to what
            // that ledger holds.
            record_taxidermy_into(empty_taxidermy_domain(), *taxidermy);
        } catch (const TaxidermyDomainError& e) {
            refuse(e.what());
        }
    }

    std::optional<Value> lodges;
    if (request.side_effect_domains) {
        const Value& side = *request.side_effect_domains;
        if (!side.is_object()) refuse("account transaction contains an unsupported side-effect domain");
        // An empty object passes this loop and leaves lodges unset, so by itself it does not count
        // as a requested change.
        for (const auto& [key, value] : side.as_object()) {
            if (key != "trophyLodges") refuse("account transaction contains an unsupported side-effect domain");
        }
        if (const Value* given = side.find("trophyLodges")) {
            try {
                lodges = normalize_trophy_lodge_domain(*given);
            } catch (const TrophyLodgeDomainError& e) {
                refuse(e.what());
            }
        }
    }

    std::optional<Value> identity;
    if (request.admin_operation_identity) {
        try {
            identity = normalize_admin_operation_identity(*request.admin_operation_identity);
        } catch (const AdminOperationDomainError& e) {
            refuse(e.what());
        }
        if (identity->at("kind").as_string() != "entitlement_grant") {
            refuse("account transaction administrator operation kind is invalid");
        }
    }
    // An identity alone is enough: an administrator operation is recorded even when it brings no
    // grants, record or lodges.
    if (grants.empty() && !taxidermy && !lodges && !identity) refuse("account transaction contains no requested mutation");

    auto lock = writer_lock();
    const std::int64_t revision = value_.at("revision").as_int64();
    // Everything the caller planned rests on the state it read. If it planned at revision 41 and
    // another write has made it 42, the plan is dropped. The test comes before the identity
    // lookup, so a repeated administrator operation must also carry the current revision.
    if (revision != expected_revision.as_int64()) conflict("account transaction was planned from a stale revision");

    const Value* stored_operations = stored_locked("adminOperations");
    if (identity) {
        // A recorded identity answers from its evidence: never applied twice.
        auto record = admin_operation_result(stored_operations != nullptr ? *stored_operations : empty_admin_operation_domain(),
                                             *identity);
        if (record) {
            AccountTransactionResult replay;
            // The result's own revision is the current one, while the administrator fields give
            // what was recorded when the operation first ran. The changed flag stays false because
            // this call writes nothing.
            replay.revision = revision;
            replay.admin_operation_replayed = true;
            replay.admin_operation_revision = record->at("revision").as_int64();
            replay.admin_operation_changed = record->at("changed").as_bool();
            return replay;
        }
    }

    std::map<std::string, Value> changes;

    // Grants: all present (a replay), all missing, or a conflict.
    const Value* stored_purchases = stored_locked("purchases");
    // Needs a name of its own because stored_grants is a reference and may be bound to it for the
    // rest of the function.
    const Array no_grants;
    const Array& stored_grants = stored_purchases != nullptr ? stored_purchases->at("grants").as_array() : no_grants;
    // Points into the local grants array, which is const and outlives every use.
    std::vector<const Value*> missing;
    bool any_present = false;
    if (!grants.empty()) {
        // The keys are views of strings in the stored rows. They hold because the lock is kept and
        // the stored ledger is not altered before the commit.
        std::unordered_map<std::string_view, const Value*> by_operation;
        by_operation.reserve(stored_grants.size());
        for (const Value& row : stored_grants) by_operation.emplace(row.at("operationId").as_string(), &row);
        for (const Value& grant : grants) {
            const auto found = by_operation.find(grant.at("operationId").as_string());
            if (found == by_operation.end()) {
                missing.push_back(&grant);
            } else if (*found->second == grant) {
                any_present = true;
            } else {
                conflict("purchase operation id conflicts with durable state");
            }
        }
    }
    // A batch is written whole, so part of it being stored means the plan does not match the
    // ledger. With A and B stored and C missing, the transaction conflicts and C is not added by
    // itself.
    if (any_present && !missing.empty()) conflict("purchase transaction batch is only partially present");
    std::optional<Value> candidate_purchases;
    if (!missing.empty()) {
        // Counts only the missing grants, so a batch that is already stored in full passes even
        // when the ledger has no room left.
        if (stored_grants.size() + missing.size() > PURCHASES_MAX_GRANTS) refuse("purchases state grant capacity is exhausted");
        std::unordered_set<std::int64_t> identities;
        identities.reserve(stored_grants.size() * 2);
        for (const Value& row : stored_grants) {
            identities.insert(row.at("ownership_id").as_int64());
            identities.insert(row.at("guid").as_int64());
        }
        // The missing grants are compared with stored ids only and are not added to the set, since
        // checked_grant_batch has ruled out clashes within the batch.
        for (const Value* grant : missing) {
            if (identities.contains(grant->at("ownership_id").as_int64()) || identities.contains(grant->at("guid").as_int64())) {
                conflict("purchase identity conflicts with durable state");
            }
        }
        candidate_purchases = stored_purchases != nullptr ? *stored_purchases : empty_purchases_domain();
        for (const Value* grant : missing) candidate_purchases->at("grants").as_array().push_back(*grant);
    }

    // Taxidermy: a new record must be of a scored harvest.
    const Value* stored_taxidermy = stored_locked("taxidermy");
    std::optional<Value> candidate_taxidermy;
    if (taxidermy) {
        const Value base = stored_taxidermy != nullptr ? *stored_taxidermy : empty_taxidermy_domain();
        TaxidermyChange next;
        try {
            next = record_taxidermy_into(base, *taxidermy);
        } catch (const TaxidermyDomainError& e) {
            // The caught error does not say which rule failed, so the ledger's size decides. A
            // full ledger is a plain refusal, because planning again would not make room;
            // otherwise it is a conflict that a fresh plan may resolve.
            if (base.at("records").as_array().size() >= TAXIDERMY_MAX_RECORDS) refuse("taxidermy record capacity is exhausted");
            conflict(e.what());
        }
        // An unchanged result means the record is already stored. It then needs no harvest check,
        // and because the candidate stays empty it is not charged again.
        if (next.changed) {
            bool eligible = false;
            if (const Value* scores = stored_locked("harvestScores")) {
                for (const Value& row : scores->at("records").as_array()) {
                    if (row.at("killId").as_int64() == taxidermy->kill_id) {
                        eligible = true;
                        break;
                    }
                }
            }
            if (!eligible) throw AccountTransactionEligibilityError();
            candidate_taxidermy = std::move(next.domain);
        }
    }

    std::vector<std::string> side_effects;
    if (lodges) {
        const Value* stored_lodges = stored_locked("trophyLodges");
        // With nothing stored, the submitted lodges are compared with an empty domain, so sending
        // an empty one is no change and does not raise the revision.
        const bool same = stored_lodges != nullptr ? *lodges == *stored_lodges : *lodges == empty_trophy_lodge_domain();
        if (!same) side_effects.emplace_back("trophyLodges");
    }

    // New debits against the balance before them; only a branch that is
    // debited now can be short of funds.
    std::vector<double> new_em;
    // Only missing grants are charged. Those already stored are part of the balance through the
    // stored purchases below.
    for (const Value* grant : missing) new_em.push_back(grant->at("price").as_double());
    if (candidate_taxidermy && taxidermy_wallet_currency(taxidermy->currency) == "em") {
        new_em.push_back(static_cast<double>(taxidermy_price(taxidermy->currency)));
    }
    const double em_debit = exact_total(new_em);
    // With no new debit the whole balance check is skipped, so a retry or a lodge change goes
    // through even when the account stands below zero.
    if (em_debit > 0.0) {  // every grant and taxidermy debits em
        // The stored administrator adjustment is folded in here, under the
        // lock, so a change committed after the caller planned is never
        // spent past.
        const Value* stored_wallet = stored_locked("adminWallet");
        const double adjustment = stored_wallet != nullptr ? stored_wallet->at("emAdjustment").as_double() : 0.0;
        const double start_em = wallet_start_em(start.em, adjustment);
        if (!std::isfinite(start_em)) refuse("account transaction wallet balance is not finite");
        // The balance every wallet read shows, summed the same way: the
        // debits may spend all of it. (Against the unrounded sum, a balance
        // shown a rounding step above it could not be spent in full.)
        const double before = wallet_sum_or_refuse(
            wallet_terms("em", start_em, stored_locked("harvestRewards"), stored_purchases, stored_taxidermy));
        std::vector<double> after{before};
        for (double price : new_em) after.push_back(-price);
        // Spending down to exactly zero is allowed. With 100 before and prices 60 and 40 the sum
        // is 0 and passes; with 60 and 41 it is -1, and the error reports 100 available and 101
        // required.
        if (exact_total(after) < 0.0) throw AccountTransactionInsufficientFundsError("em", before, em_debit);
    }

    // True only when a ledger or the lodges really change. The administrator operation's own
    // record does not count.
    const bool effect = candidate_purchases || candidate_taxidermy || !side_effects.empty();
    AccountTransactionResult result;
    result.revision = revision;
    if (identity) {
        // Guards the revision + 1 below against signed overflow.
        if (revision >= INT64_MAX) refuse("gameplay state revision is exhausted");
        AdminOperationRecording recording;
        try {
            recording = admin_operation_domain_with_result(
                stored_operations != nullptr ? *stored_operations : empty_admin_operation_domain(), *identity,
                Value(revision + 1), Value(effect), Value(), Value());
        } catch (const AdminOperationDomainError& e) {
            refuse(e.what());
        }
        result.admin_operation_revision = revision + 1;
        // Can be false while the result's changed flag ends up true: an operation whose grants
        // were all stored already still writes its own record, which takes a new revision.
        result.admin_operation_changed = effect;
        changes.emplace("adminOperations", std::move(recording.domain));
    }
    if (candidate_purchases) changes.emplace("purchases", std::move(*candidate_purchases));
    if (candidate_taxidermy) changes.emplace("taxidermy", std::move(*candidate_taxidermy));
    if (!side_effects.empty()) changes.emplace("trophyLodges", std::move(*lodges));
    // Reached without changes when there is no identity and everything asked for is already
    // stored. The caller gets the current revision and changed as false.
    if (changes.empty()) return result;

    // Every value is in normal form: new grants were normalised and checked
    // against the stored identities above.
    commit_normal_domains(changes);
    result.changed = true;
    result.revision = revision + 1;
    result.purchase_grants_added = static_cast<std::int64_t>(missing.size());
    result.taxidermy_recorded = candidate_taxidermy.has_value();
    result.side_effect_domains_changed = std::move(side_effects);
    return result;
}

}  // namespace brackmoor::server::state
