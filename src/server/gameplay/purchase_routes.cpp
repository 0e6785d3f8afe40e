/*
 * Serves the store's item and bundle purchases and the inventory move, and holds the purchase
 * transaction that the store routes share with administrator operations. A store route reads its
 * form, works out the price and builds an order; run_purchase_transaction turns the order into
 * grant rows with derived ids and commits them against the document revision it read, starting
 * over on a conflict. The move does not touch that path: it checks a submitted mapping and
 * replaces the stored one.
 */
#include "server/gameplay/purchase_routes.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/derived_ids.hpp"
#include "common/io_error.hpp"
#include "common/json/reader.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/form_fields.hpp"
#include "server/gameplay/account_write_steps.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/account_transaction.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/trophy_lodge_domain.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "server/store/inventory_mapping_contract.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_discounts.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Ids up to this bound fit both a signed and an unsigned 32-bit integer, so the cast in
// append_u32_be loses nothing.
constexpr std::int64_t ID_MAX = 2'147'483'647;
constexpr std::string_view MOVE_ROUTE = "/v1/inventory/move_multiple2";
constexpr std::string_view BUY_ROUTE = "/v1/inventory/buy";
constexpr std::string_view BUY_BUNDLE_ROUTE = "/v1/inventory/buybundle";
constexpr std::size_t MAX_MAPPING_ROWS = 20'000;

[[noreturn]] void bad_request() { throw server::detail::BadRequest(); }
[[noreturn]] void state_unavailable() { throw server::detail::AccountStateUnavailable(); }

using account_write_steps::state_step;

// Ids checked to be within 0..2,147,483,647 by the caller.
void append_u32_be(std::string& out, std::int64_t value) {
    derived_ids::append_u32_be(out, static_cast<std::uint32_t>(value));
}

// Turns 64 hex digits into 32 raw bytes, a fixed width that the hash inputs below depend on. The
// fingerprint comes from the account's state, so a malformed one is a state failure and not a bad
// request.
std::string fingerprint_bytes(std::string_view subject_fingerprint) {
    if (!crypto::is_hex(subject_fingerprint, 64)) state_unavailable();
    return crypto::hex_decode(subject_fingerprint);
}

bool in_identity_range(std::int64_t value) { return value >= 0 && value <= ID_MAX; }

// Decimal digits of any script; nothing above 2,147,483,647.
std::optional<std::int64_t> decimal_digits(std::string_view text) {
    return account_write_steps::decimal_digits(text, ID_MAX);
}

std::vector<form_fields::Field> read_form(std::string_view body, const form_fields::Policy& policy) {
    std::optional<std::vector<form_fields::Field>> fields = form_fields::read(body, policy);
    if (!fields) bad_request();
    return std::move(*fields);
}

// The one value of a field that may appear at most once.
const std::string* at_most_once(const std::vector<form_fields::Field>& fields, std::string_view name) {
    // A repeated field is refused instead of letting the first one win. An absent field gives
    // null, which the callers treat as missing or as a default. The pointer refers into `fields`,
    // which must stay alive.
    if (form_fields::count(fields, name) > 1) bad_request();
    return form_fields::first_value(fields, name);
}

// Without a price the key is left out of the answer altogether, as for a product that the
// catalogue reports as unavailable.
Response price_answer(std::optional<double> price, bool success) {
    Object body;
    if (price) body.insert_or_assign("price", Value(*price));
    body.insert_or_assign("success", Value(success));
    return server::detail::json(Value(std::move(body)));
}

// ---- The purchase transaction ----------------------------------------------

struct Baseline {
    // Several rows may share an item id, so a set of ids is enough, whereas a repeated guid makes
    // the baseline invalid.
    std::set<std::int64_t> item_ids;
    std::unordered_set<std::int64_t> guids;
};

// The testing grant's inventory rows: mappings with a canonical decimal
// `guid` text and an integer `item_id`, the guids distinct.
Baseline read_baseline(const Value& grant) {
    // Collects what the grant already gives the account: the items count as owned, and the guids
    // may not be drawn again. Any malformed row fails the whole read, because skipping it would
    // free its guid for a new purchase.
    Baseline out;
    const Value* inventory = grant.is_object() ? grant.find("inventory") : nullptr;
    const Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array()) state_unavailable();
    for (const Value& row : items->as_array()) {
        if (!row.is_object()) state_unavailable();
        const Value* guid = row.find("guid");
        const Value* item_id = row.find("item_id");
        if (guid == nullptr || !guid->is_string() || item_id == nullptr || !item_id->is_int64()) state_unavailable();
        const std::string& text = guid->as_string();
        // Refusing a leading zero gives each guid one spelling and also rules out "0". Ten digits
        // at most keep the sum below far within 64 bits, so the range can be checked after the
        // loop.
        if (text.empty() || text.size() > 10 || text.front() == '0') state_unavailable();
        std::int64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') state_unavailable();
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > ID_MAX || !in_identity_range(item_id->as_int64())) state_unavailable();
        if (!out.guids.insert(value).second) state_unavailable();
        out.item_ids.insert(item_id->as_int64());
    }
    return out;
}

struct Plan {
    Array rows;
    std::optional<Value> lodges;
    bool delivered_any = false;
};

// Builds the complete replacement lodge domain when the delivered entries
// hold lodge products; none when no lodge is added.
std::optional<Value> plan_lodge_side_effects(const store::PurchaseCatalog& catalog, const PurchaseSubject& subject,
                                             const Value& domains, const std::vector<std::int64_t>& item_ids,
                                             const std::vector<bool>& delivered, std::int64_t first_grant_index) {
    const Value* stored = domains.is_object() ? domains.find("trophyLodges") : nullptr;
    // Works on a copy, so the document snapshot is unchanged if a later entry fails.
    Value domain = stored != nullptr ? *stored : state::empty_trophy_lodge_domain();
    bool added = false;
    for (std::size_t position = 0; position < item_ids.size(); ++position) {
        // An entry that is a mere receipt for an owned item creates no lodge.
        if (!delivered[position]) continue;
        const store::PurchaseItem& item = catalog.get(Value(item_ids[position]));
        const state::LodgeType* type = state::find_lodge_type(item.define);
        if (type == nullptr) continue;
        // The product's id has to agree with the lodge type found by its define, and the default
        // name needs the account's handle. Throwing here fails the whole purchase, so no lodge
        // product is charged without its lodge.
        if (item.item_id != type->lodge_type_id || !subject.handle) {
            throw state::TrophyLodgeDomainError("lodge product cannot be represented");
        }
        // Collected afresh for each entry, because an earlier entry of the same order may have
        // added a lodge whose id is now taken.
        std::set<std::int64_t> used;
        const Value& lodges = domain.at("lodges");
        for (const Value& lodge : lodges.as_array()) used.insert(lodge.at("id").as_int64());
        // The same number as the grant index that the transaction gives to this entry, which ties
        // the lodge id to its purchase row. With 4 stored grants, the entry at position 1 has
        // ordinal 5.
        const std::int64_t ordinal = first_grant_index + static_cast<std::int64_t>(position);
        if (ordinal > ID_MAX) throw state::TrophyLodgeDomainError("lodge product cannot be represented");
        const std::int64_t lodge_id =
            state::allocate_lodge_id(subject.state.subject_fingerprint(), static_cast<std::uint32_t>(item.item_id),
                                     static_cast<std::uint32_t>(ordinal), used);
        // The number in the name is the current lodge count plus one, so an account with two
        // lodges gets number 3.
        const std::string name = state::default_lodge_name(
            Value(*subject.handle), Value(static_cast<std::int64_t>(lodges.as_array().size()) + 1));
        state::TrophyLodgeChange change =
            state::create_lodge(domain, Value(lodge_id), Value(std::string(type->lodge_type_define)), Value(name));
        if (!change.changed) throw state::TrophyLodgeDomainError("lodge product cannot be represented");
        // `lodges` refers into the old domain, so this assignment has to follow its last use.
        domain = std::move(change.domain);
        added = true;
    }
    // Returning none keeps the lodge domain out of the commit when the order has nothing to add to
    // it.
    if (!added) return std::nullopt;
    return domain;
}

using Outcome = std::variant<bool, AdminPurchaseMutationResult>;

// Runs one order for a player or, when admin_operation is given, for an administrator. A player
// gets true or false, where false means refused with nothing committed; an administrator gets a
// mutation result. Missing services, inconsistent input and storage trouble leave as exceptions
// instead.
Outcome run_purchase_transaction(const PurchaseServices& services, const PurchaseSubject& subject,
                                 const PurchaseOrder& order, const std::optional<Value>& admin_operation) {
    const bool admin = admin_operation.has_value();
    // The grant and the account id are dereferenced or relied on further down, so they are
    // required before any work is done.
    if (!services.purchase_catalog || !services.testing_policy || order.item_ids.empty() || !subject.testing_grant ||
        !subject.account_id) {
        state_unavailable();
    }
    const store::PurchaseCatalog& catalog = *services.purchase_catalog;
    const Baseline baseline = read_baseline(*subject.testing_grant);
    for (const std::int64_t id : order.item_ids) {
        if (!in_identity_range(id)) state_unavailable();
    }
    if (order.per_grant_price) {
        const double price = *order.per_grant_price;
        if (!std::isfinite(price) || price < 0.0) state_unavailable();
        const std::vector<double> prices(order.item_ids.size(), price);
        double sum = 0.0;
        try {
            // A plain running sum could miss the total through rounding: adding 0.1 ten times
            // gives 0.9999999999999999, while 10 * 0.1 gives 1.0.
            sum = numbers::exact_sum(prices);
        } catch (const numbers::NumberError&) {
            state_unavailable();
        }
        if (sum != order.total_price) state_unavailable();
    }
    if (!std::isfinite(order.total_price) || order.total_price < 0.0) state_unavailable();
    const std::string fingerprint = subject.state.subject_fingerprint();
    // The policy's start: the transaction adds the administrator adjustment
    // it commits against.
    const Value start = state_step([&] {
        return wallet_policy_balance(subject.state, services.testing_policy.get()).to_value();
    });

    // A conflict means that the snapshot is out of date, so each attempt reads the document again
    // and plans from the start. Delivery, grant indexes and ids all depend on the stored grants
    // and cannot be carried over.
    for (int attempt = 0; attempt < MAX_ACCOUNT_TRANSACTION_RETRIES; ++attempt) {
        if (admin) {
            // Asked on each attempt, because the commit that caused a conflict may have been this
            // very operation. A recorded one is answered from its record, marked as replayed, and
            // adds no rows.
            const Value recorded = state_step([&] { return subject.state.admin_operation_snapshot(*admin_operation); });
            if (!recorded.is_null()) {
                return AdminPurchaseMutationResult{recorded.at("changed").as_bool(), recorded.at("revision").as_int64(),
                                                   true};
            }
        }
        const Value document = state_step([&] { return subject.state.document_snapshot(); });
        const Value& revision = document.at("revision");
        const Value& domains = document.at("domains");
        const Value* purchases = domains.is_object() ? domains.find("purchases") : nullptr;
        // A named empty array lets `grants` be a reference in both cases, without copying the
        // stored rows.
        const Array no_grants;
        const Array& grants = purchases != nullptr ? purchases->at("grants").as_array() : no_grants;
        // Also the index of the first new grant: with 4 stored grants, indexed 0 to 3, the order
        // starts at 4.
        const auto existing = static_cast<std::int64_t>(grants.size());

        // Delivery per entry, in order; a delivered unique item counts as
        // owned for the entries after it.
        std::set<std::int64_t> owned = baseline.item_ids;
        for (const Value& grant : grants) owned.insert(grant.at("item_id").as_int64());
        // Copied before the order's own items are added; the ammunition step needs to know what
        // was owned until now.
        const std::set<std::int64_t> owned_before = owned;
        std::vector<bool> delivered(order.item_ids.size(), false);
        bool any_delivered = false;
        bool refused = false;
        state_step([&] {
            for (std::size_t i = 0; i < order.item_ids.size(); ++i) {
                const std::int64_t id = order.item_ids[i];
                const store::PurchaseItem& item = catalog.get(Value(id));
                const bool unique = !item.own_multiple;
                // An administrator's order skips whatever is owned, even items that may be held
                // more than once. An id repeated in that order is therefore delivered once.
                if (admin && owned.contains(id)) continue;
                if (unique && owned.contains(id)) {
                    // One owned unique item refuses the entire order, not just its entry, unless
                    // receipts are allowed as they are for bundles.
                    if (!order.allow_owned_unique_receipts) {
                        refused = true;
                        // Leaves only the lambda; the flag carries the refusal to the check after
                        // it.
                        return;
                    }
                    continue;  // a receipt row
                }
                delivered[i] = true;
                any_delivered = true;
                // Makes a later duplicate count as owned. For a unique item ordered twice without
                // receipts, the first entry is delivered, the second sets `refused`, and nothing
                // is committed.
                owned.insert(id);
            }
        });
        if (refused) return false;
        // A player is not charged for a bundle in which everything is already owned. An
        // administrator goes on with an empty row list, so that the operation's identity still
        // reaches the commit.
        if (!any_delivered && !admin) return false;

        // Automatic ammunition for a weapon bought during a hunt.
        std::vector<std::int64_t> ammunition;
        // Applies to a player's purchase made within a session. Each compatible ammunition type
        // that the player neither owns nor has been supplied with is added at no cost.
        if (!admin && subject.session_id && any_delivered) {
            state_step([&] {
                std::set<std::int64_t> bought;
                for (std::size_t i = 0; i < order.item_ids.size(); ++i) {
                    if (delivered[i]) bought.insert(order.item_ids[i]);
                }
                // An empty optional means that the hunt could not say what it supplied, which
                // differs from an empty set, meaning nothing. In the first case the ammunition
                // fitting the items owned before the order stands in for it.
                std::optional<std::set<std::int64_t>> supplied;
                if (services.hunt_ammo_supplied) supplied = services.hunt_ammo_supplied(subject.session_id->value());
                if (!supplied) {
                    const std::vector<std::int64_t> before = catalog.compatible_ammunition_item_ids(owned_before);
                    supplied.emplace(before.begin(), before.end());
                }
                for (const std::int64_t id : catalog.compatible_ammunition_item_ids(bought)) {
                    // `owned` includes this order's deliveries, so ammunition bought along with
                    // the weapon is not added a second time.
                    if (owned.contains(id) || supplied->contains(id)) continue;
                    // Ammunition without a positive unit count fails the purchase instead of
                    // adding a row that supplies nothing.
                    const std::optional<std::int64_t> units = catalog.item_units(Value(id));
                    if (!units || *units <= 0) state_unavailable();
                    ammunition.push_back(id);
                }
            });
        }

        // The rows.
        std::unordered_set<std::int64_t> used(baseline.guids.begin(), baseline.guids.end());
        for (const Value& grant : grants) {
            used.insert(grant.at("ownership_id").as_int64());
            used.insert(grant.at("guid").as_int64());
        }
        used.insert(services.testing_policy->forbidden_guids().begin(), services.testing_policy->forbidden_guids().end());
        Array rows;
        auto add_row = [&](std::int64_t item_id, std::int64_t grant_index, double price, bool automatic) {
            const std::int64_t ownership_id = allocate_purchase_id(fingerprint, item_id, grant_index, used, "ownership");
            // Reserved before the guid is drawn, so the two ids of a row differ, and so do those
            // of the rows after it.
            used.insert(ownership_id);
            const std::int64_t guid = allocate_purchase_id(fingerprint, item_id, grant_index, used, "guid");
            used.insert(guid);
            // Automatic ammunition uses its own kind of operation id, apart from that of a paid
            // entry.
            const std::string operation_id =
                automatic ? state_step([&] { return store::automatic_ammo_operation_id(fingerprint, item_id, grant_index); })
                          : purchase_operation_id(fingerprint, item_id, order.currency, grant_index);
            rows.push_back(Value(Object{{"operationId", Value(operation_id)},
                                        {"item_id", Value(item_id)},
                                        {"ownership_id", Value(ownership_id)},
                                        {"guid", Value(guid)},
                                        {"currency", Value("em")},
                                        {"price", Value(price)}}));
        };
        for (std::size_t i = 0; i < order.item_ids.size(); ++i) {
            // For a player an undelivered entry still gets a row, the receipt. An administrator's
            // order writes rows for delivered entries alone.
            if (admin && !delivered[i]) continue;
            const bool last = i + 1 == order.item_ids.size();
            // Without a price per grant, the total goes on the last entry. A player's bundle of
            // three items at 30 yields the prices 0, 0 and 30, so the rows still add up to the
            // total.
            const double price = order.per_grant_price ? *order.per_grant_price : (last ? order.total_price : 0.0);
            // Counts the order's entries and not the rows written, which keeps it equal to the
            // ordinal used for a lodge at the same position.
            const std::int64_t grant_index = existing + static_cast<std::int64_t>(i);
            if (grant_index > ID_MAX) state_unavailable();
            add_row(order.item_ids[i], grant_index, price, false);
        }
        for (const std::int64_t id : ammunition) {
            // Ammunition occurs only in a player's order, which has one row per entry, so the row
            // count continues the numbering. With 4 stored grants and 3 entries, the first
            // ammunition row gets index 7 and the next 8.
            const std::int64_t grant_index = existing + static_cast<std::int64_t>(rows.size());
            if (grant_index > ID_MAX) state_unavailable();
            add_row(id, grant_index, 0.0, true);
        }

        std::optional<Value> lodges;
        try {
            // Planned before the commit, so that the new lodges and the purchase rows travel in
            // one request. A failure here leaves the account as it was.
            lodges = plan_lodge_side_effects(catalog, subject, domains, order.item_ids, delivered, existing);
        } catch (const state::TrophyLodgeDomainError& e) {
            if (services.diagnostics) services.diagnostics->note_refusal("trophy_lodge.create", e);
            state_unavailable();
        } catch (const store::PurchaseCatalogError&) {
            state_unavailable();
        }

        state::AccountTransactionRequest request;
        request.starting_balance = start;
        // Counted before the rows are moved into the request, since the array cannot be relied on
        // afterwards.
        const auto planned = static_cast<std::int64_t>(rows.size());
        request.purchase_grants = Value(std::move(rows));
        if (lodges) request.side_effect_domains = Value(Object{{"trophyLodges", std::move(*lodges)}});
        if (admin) request.admin_operation_identity = *admin_operation;

        state::AccountTransactionResult result;
        try {
            // The revision is the one of the snapshot that the rows were planned from, which is
            // how a change in between shows up as a conflict.
            result = subject.state.commit_account_transaction(revision, request);
        } catch (const state::AccountTransactionConflictError&) {
            continue;
        } catch (const state::AccountTransactionInsufficientFundsError&) {
            // Too little money is an ordinary refusal for a player, but an error for an
            // administrator's operation.
            if (admin) state_unavailable();
            return false;
        } catch (const state::TrophyLodgeDomainError& e) {
            if (services.diagnostics) services.diagnostics->note_refusal("trophy_lodge.create", e);
            state_unavailable();
        } catch (const IoError&) {
            // Storage errors and exhausted memory pass through unchanged; the handler for other
            // exceptions would turn them into unavailable state.
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            state_unavailable();
        }
        if (admin) {
            // The commit can find the operation already recorded, although the check at the start
            // of the attempt did not. The recorded result is returned, and the row count is not
            // compared because it concerns a fresh commit.
            if (result.admin_operation_replayed) {
                return AdminPurchaseMutationResult{result.admin_operation_changed.value_or(false),
                                                   result.admin_operation_revision.value_or(result.revision), true};
            }
            if (result.purchase_grants_added < planned) state_unavailable();
            return AdminPurchaseMutationResult{result.admin_operation_changed.value_or(result.changed),
                                               result.admin_operation_revision.value_or(result.revision), false};
        }
        // Success is reported only when at least the planned number of rows was added.
        if (result.purchase_grants_added < planned) state_unavailable();
        return true;
    }
    // Reached when each attempt ended in a conflict.
    state_unavailable();
}

// Applies the discounts in force now to a base price. The time is passed as seconds since the
// epoch, from the service clock if one is given and from the system clock otherwise.
double effective_price(const PurchaseServices& services, std::int64_t product_id, double base_price) {
    if (!services.discounts) state_unavailable();
    return state_step([&] {
        const auto now = services.clock ? services.clock->now() : std::chrono::system_clock::now();
        const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
        return services.discounts->effective_price(product_id, base_price, at);
    });
}

// Without an identity the handle stays empty. Ordinary items can still be bought, but
// plan_lodge_side_effects then refuses a lodge product.
PurchaseSubject subject_of(const GameplayContextScope& scope) {
    std::optional<std::string> handle;
    if (scope->identity) handle = scope->identity->handle();
    return PurchaseSubject{scope.state(), scope->account_id, scope->session_id, scope->testing_grant, handle};
}

}  // namespace

// Derives a new id from the fingerprint, item, grant index and domain, passing over ids in `used`.
// The caller must add each result to `used` before asking for the next one. If no free id is
// found, the request fails with the state reported as unavailable.
std::int64_t allocate_purchase_id(std::string_view subject_fingerprint, std::int64_t item_id, std::int64_t grant_index,
                                  const std::unordered_set<std::int64_t>& used, std::string_view domain) {
    if ((domain != "ownership" && domain != "guid") || !in_identity_range(item_id) || !in_identity_range(grant_index)) {
        state_unavailable();
    }
    std::string seed = "brackmoor-veltane-purchase-";
    // The domain gives the ownership id and the guid of the same grant different seeds.
    seed += domain;
    // The zero byte ends the text part, whose length varies. After it come 32 fingerprint bytes
    // and two 4-byte integers, so different inputs cannot run together into the same seed.
    // Changing this layout changes the derived ids.
    seed.push_back('\0');
    seed += fingerprint_bytes(subject_fingerprint);
    append_u32_be(seed, item_id);
    append_u32_be(seed, grant_index);
    const std::optional<std::int64_t> id = derived_ids::draw_counter_id(
        seed, PURCHASE_ID_MIN, static_cast<std::uint64_t>(PURCHASE_ID_SPAN), PURCHASE_ID_ATTEMPTS,
        [&](std::int64_t candidate) { return used.contains(candidate); });
    if (!id) state_unavailable();
    return *id;
}

// Hashes the details of one grant into its operation id. The grant index keeps repeated purchases
// of one item apart: two units bought together differ in nothing else.
std::string purchase_operation_id(std::string_view subject_fingerprint, std::int64_t item_id,
                                  std::string_view currency, std::int64_t grant_index) {
    if (!in_identity_range(item_id) || !in_identity_range(grant_index)) state_unavailable();
    std::string input = "brackmoor-veltane-purchase-operation";
    input.push_back('\0');
    input += fingerprint_bytes(subject_fingerprint);
    append_u32_be(input, item_id);
    input += currency;
    // Ends the currency text, the one part here of varying length, so that it cannot merge with
    // the index bytes that follow.
    input.push_back('\0');
    append_u32_be(input, grant_index);
    // Keeps 32 of the 64 hex digits, which gives an id of 36 characters with its prefix.
    return "buy-" + crypto::sha256_hex(input, crypto::HexCase::lower).substr(0, 32);
}

// Surrounding blanks and letter case are ignored, so " GMS " means silver. Any other token, even
// an empty or unknown one, selects "em" and is not refused.
std::string wallet_price_currency(std::string_view token) {
    const std::string folded = ascii::to_lower(text::strip(token));
    return folded == "gm" || folded == "gms" || folded == "silver" ? "silver" : "em";
}

bool commit_purchase_transaction(const PurchaseServices& services, const PurchaseSubject& subject,
                                 const PurchaseOrder& order) {
    // Without an administrator operation, each return of the transaction yields a bool, so this
    // get finds its alternative.
    return std::get<bool>(run_purchase_transaction(services, subject, order, std::nullopt));
}

AdminPurchaseMutationResult commit_admin_purchase_transaction(const PurchaseServices& services,
                                                              const PurchaseSubject& subject,
                                                              const PurchaseOrder& order,
                                                              const json::Value& admin_operation) {
    const Outcome outcome = run_purchase_transaction(services, subject, order, admin_operation);
    // The transaction's plain refusals apply to players alone, so an administrator's outcome holds
    // this type; the line below covers a bool all the same.
    if (const auto* result = std::get_if<AdminPurchaseMutationResult>(&outcome)) return *result;
    state_unavailable();
}

// ---- Routes -------------------------------------------------------------------

Response PurchaseRoutes::inventory_buy(const server::detail::RouteRequest& request) const {
    // The context is resolved before the form is read, so a request without a usable one fails
    // there, whatever its fields say.
    const GameplayContextScope scope = c_.contexts->connected_or_launch_token_context(request.headers, request.body);
    const std::vector<form_fields::Field> fields = read_form(request.body, form_fields::STORE_FORM);
    const std::string* item_text = at_most_once(fields, "item_id");
    const std::string* amount_text = at_most_once(fields, "amount");
    const std::string* wallet = at_most_once(fields, "wallet");
    if (item_text == nullptr) bad_request();
    const std::optional<std::int64_t> item_id = decimal_digits(*item_text);
    if (!item_id) bad_request();
    std::int64_t amount = 1;
    if (amount_text != nullptr) {
        // Compared as text, so "05" or "2" is a bad request and not rounded to a pack size.
        if (*amount_text == "1") amount = 1;
        else if (*amount_text == "5") amount = 5;
        else if (*amount_text == "10") amount = 10;
        else bad_request();
    }
    const std::string column = wallet_price_currency(wallet != nullptr ? std::string_view(*wallet) : "");

    const store::PurchaseCatalog& catalog = *c_.services.purchase_catalog;
    const store::PurchaseItem* item = nullptr;
    double base_price = 0.0;
    try {
        // A product that cannot be bought is answered with success false and no price, while other
        // catalogue errors count as a bad request.
        item = &catalog.get(Value(*item_id));
        base_price = item->price(column);
    } catch (const store::PurchaseUnavailableError&) {
        return price_answer(std::nullopt, false);
    } catch (const store::PurchaseCatalogError&) {
        bad_request();
    }
    // Packs of 5 or 10 exist for ammunition alone; any other item has to be bought singly.
    if (amount > 1 && item->cat != store::CATEGORY_AMMUNITION) bad_request();
    // Discounts apply to the "em" price; a silver price is taken from the catalogue as it stands.
    const double unit_price = column == "em" ? effective_price(c_.services, *item_id, base_price) : base_price;
    const double total = static_cast<double>(amount) * unit_price;
    // An account that cannot buy still learns the price, with success false and nothing committed.
    if (!scope->granted() || !scope->account_id) return price_answer(total, false);

    PurchaseOrder order;
    // Each unit is an entry of its own. Five units at 20 make five rows of 20 and a total of 100,
    // the sum that the transaction checks against the per-grant price.
    order.item_ids.assign(static_cast<std::size_t>(amount), *item_id);
    order.total_price = total;
    order.per_grant_price = unit_price;
    return price_answer(total, commit_purchase_transaction(c_.services, subject_of(scope), order));
}

// Sells a bundle at one discounted price for all its items. Unlike a single purchase it accepts
// items already owned, as long as at least one entry is new.
Response PurchaseRoutes::inventory_buy_bundle(const server::detail::RouteRequest& request) const {
    const GameplayContextScope scope = c_.contexts->connected_or_launch_token_context(request.headers, request.body);
    const std::vector<form_fields::Field> fields = read_form(request.body, form_fields::STORE_FORM);
    const std::string* bundle_text = at_most_once(fields, "bundle_id");
    if (bundle_text == nullptr) bad_request();
    const std::optional<std::int64_t> bundle_id = decimal_digits(*bundle_text);
    if (!bundle_id) bad_request();
    const store::PurchaseBundle* bundle = nullptr;
    try {
        bundle = &c_.services.purchase_catalog->bundle(Value(*bundle_id));
    } catch (const store::PurchaseUnavailableError&) {
        return price_answer(std::nullopt, false);
    } catch (const store::PurchaseCatalogError&) {
        bad_request();
    }
    // The discount is looked up under the bundle's own id, not under the ids of its items.
    const double total = effective_price(c_.services, *bundle_id, bundle->price);
    if (!scope->granted() || !scope->account_id) return price_answer(total, false);

    PurchaseOrder order;
    order.item_ids = bundle->items;
    order.total_price = total;
    // Owned unique items become receipt rows instead of refusing the order. As no per-grant price
    // is set, the last row carries the total.
    order.allow_owned_unique_receipts = true;
    return price_answer(total, commit_purchase_transaction(c_.services, subject_of(scope), order));
}

// Replaces the account's inventory mapping and replies with the captured answer. That answer is
// looked up before the form is read, so a missing template stops the request before anything is
// written.
Response PurchaseRoutes::inventory_move(const server::detail::RouteRequest& request) const {
    const GameplayContextScope scope = c_.contexts->connected_gameplay_context(request.headers);
    // The captured answer of the path exactly as sent.
    const server::detail::TemplateJson captured = server::detail::template_json(
        *c_.contracts, "POST", request.host, request.exact_path, server::detail::ExpectedJson::null);

    const std::vector<form_fields::Field> fields = read_form(request.body, form_fields::INVENTORY_MOVE_FORM);
    const std::string* mapping_text = at_most_once(fields, "mapping");
    const std::string* cloned_text = at_most_once(fields, "clonedItems");
    if (mapping_text == nullptr) bad_request();
    Value mapping;
    Value cloned;
    try {
        mapping = server::detail::read_strict_json(*mapping_text);
        // An absent clonedItems field means the same as an empty array.
        cloned = server::detail::read_strict_json(cloned_text != nullptr ? std::string_view(*cloned_text) : "[]");
    } catch (const json::ParseError&) {
        bad_request();
    }
    // The size limit is applied before normalisation, so an oversized mapping costs no further
    // work.
    if (!mapping.is_array() || !cloned.is_array() || mapping.as_array().size() > MAX_MAPPING_ROWS) bad_request();

    if (scope->granted()) {
        if (!c_.project_connect) state_unavailable();
        // The submitted mapping is measured against the connect data projected for this account,
        // and the normalised form is what gets stored. An ungranted account's mapping goes on as
        // submitted.
        const Value connect = c_.project_connect(*scope);
        try {
            mapping = store::normalize_inventory_mapping(mapping, connect);
        } catch (const store::InventoryMappingContractError& e) {
            if (c_.services.diagnostics) {
                // Counts that the error does not carry are noted as 0. The note is taken before
                // the request is refused, since the client sees only a bad request.
                c_.services.diagnostics->note_inventory_mapping_rejection(
                    e.reason_code(), e.submitted_count().value_or(0), e.authority_count().value_or(0),
                    e.missing_client_types());
            }
            bad_request();
        }
    }

    // With a mapping unit the change is stored under the account id, which must then be known.
    // Otherwise it goes into the gameplay state of the context.
    if (c_.inventory_mapping) {
        if (!scope->account_id) state_unavailable();
        try {
            c_.inventory_mapping->replace_mapping(*scope->account_id, mapping, cloned);
        } catch (const state::InventoryMappingValidationError&) {
            bad_request();
        } catch (const state::InventoryMappingStorageError&) {
            state_unavailable();
        }
    } else {
        try {
            scope.state().replace_inventory(mapping, cloned);
        } catch (const state::InvalidValueError&) {
            bad_request();
        }
    }
    const ContractResponse& contract = captured.contract;
    return Response{contract.status, contract.headers, contract.body};
}

void PurchaseRoutes::add_routes(std::vector<server::detail::GeneratedRoute>& rows) const {
    // Captures a view and not a copy of the text, so the route passed in must outlive the
    // predicate. The constants used below last for the whole program.
    auto exactly = [](std::string_view route) {
        return [route](std::string_view candidate) { return candidate == route; };
    };
    auto row = [&](std::string_view route, Response (PurchaseRoutes::*member)(const server::detail::RouteRequest&) const) {
        // The handler keeps `this`, so the PurchaseRoutes object must outlive the rows added here.
        rows.push_back({"POST", HostRole::api, exactly(route),
                        [this, member](const server::detail::RouteRequest& r) { return (this->*member)(r); }});
    };
    row(MOVE_ROUTE, &PurchaseRoutes::inventory_move);
    // The buy handlers dereference the catalogue without checking it, so their routes are added
    // only when it exists.
    if (c_.services.purchase_catalog) {
        row(BUY_ROUTE, &PurchaseRoutes::inventory_buy);
        row(BUY_BUNDLE_ROUTE, &PurchaseRoutes::inventory_buy_bundle);
    }
}

}  // namespace brackmoor::server::gameplay
