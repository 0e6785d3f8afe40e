/*
 * Folds the purchase ledger into the payloads that the connect, Me/me and Me/poll surfaces return.
 * The three apply functions share one pattern: they take the grants through grant_list, edit the
 * payload in place, and write the wallet last from project_wallet, which hands the baseline to
 * project_purchase_balances. That single calculation is why the surfaces agree on the balance.
 * Malformed input ends in PurchaseOverlayError with a fixed sentence, raised by refuse or
 * translated by carried, while errors from normalizing the reward and taxidermy ledgers pass
 * through as they are.
 */
#include "server/store/purchase_overlay.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/numbers.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/wallet_balance.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::store {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw PurchaseOverlayError(message); }

const json::Array& grant_list(const Value& purchases_state) {
    if (!purchases_state.is_object()) refuse("purchases snapshot is not an object");
    const Value* grants = purchases_state.find("grants");
    if (grants == nullptr || !grants->is_array()) refuse("purchases snapshot has no grants list");
    return grants->as_array();
}

// A missing key, a value that is not a number, and NaN or infinity all end in the same refusal, so
// the caller gets a finite double or nothing. A negative start is accepted.
double starting_value(const Value& start, std::string_view key) {
    const Value* v = start.is_object() ? start.find(key) : nullptr;
    const auto x = v != nullptr ? state::detail::number_as_double(*v) : std::nullopt;
    if (!x || !std::isfinite(*x)) refuse("starting balance is invalid");
    return *x;
}

constexpr std::int64_t GUID_MAX = 2'147'483'647;

// Returns a reference to the member, or to one shared null when the value is not an object or
// lacks the key. Callers can then run a single type check that covers absence too. The reference
// points into the argument, so that value must outlive it.
const Value& member_or_null(const Value& value, std::string_view key) {
    static const Value null_value;
    const Value* found = value.is_object() ? value.find(key) : nullptr;
    return found != nullptr ? *found : null_value;
}

// Accepts integers from 1 to GUID_MAX only; 0, a numeric string or 2147483648 is refused, which
// keeps the GUID within a positive signed 32-bit value.
std::int64_t grant_guid(const Value& grant) {
    const Value& guid = member_or_null(grant, "guid");
    if (!guid.is_int64() || guid.as_int64() < 1 || guid.as_int64() > GUID_MAX) refuse("purchase grant is invalid");
    return guid.as_int64();
}

// Catalogue, authority and dog-domain refusals keep their own sentences.
template <typename F>
auto carried(F&& f) -> decltype(f()) {
    // Runs the callable and turns three foreign error types into PurchaseOverlayError with the
    // same text, so callers need one handler. Any other exception leaves unchanged. The declared
    // return type is exactly that of the callable, so a lambda returning a reference yields a
    // reference and no copy; apply_purchases_to_me relies on this.
    try {
        return f();
    } catch (const PurchaseOverlayError&) {
        throw;
    } catch (const PurchaseCatalogError& e) {
        throw PurchaseOverlayError(e.what());
    } catch (const NativeInventoryDefinitionAuthorityError& e) {
        throw PurchaseOverlayError(e.what());
    } catch (const state::DogDomainError& e) {
        throw PurchaseOverlayError(e.what());
    }
}

// The key names are parameters because connect stores the pair as em and gm, while the Me payloads
// use ems and gms. Existing values are overwritten, not added to.
void set_wallet(Object& target, std::string_view em_key, std::string_view gm_key, const Value& balances) {
    target.insert_or_assign(em_key, balances.at("em"));
    target.insert_or_assign(gm_key, balances.at("gm"));
}

// The catalogue's boost row replaces the captured row of its id, or is
// appended.
void apply_boost_row(Value& payload, const PurchaseItem& item) {
    Value* boost = payload.is_object() ? payload.find("boost") : nullptr;
    const Value* capacity = boost != nullptr && boost->is_object() ? boost->find("default_inventory_capacity") : nullptr;
    Value* rows = boost != nullptr && boost->is_object() ? boost->find("boost") : nullptr;
    // The capacity is checked but never used; it serves as proof that the boost section has the
    // expected shape before its rows are touched.
    if (capacity == nullptr || !capacity->is_int64() || rows == nullptr || !rows->is_array()) {
        refuse("connect boost projection is unavailable");
    }
    std::set<std::int64_t> ids;
    std::optional<std::size_t> same;
    json::Array& list = rows->as_array();
    // Scans the whole list before writing, so a bad row anywhere is refused with the list still
    // unchanged. Each row must hold exactly item and own, and two rows with the same id are
    // refused, which makes the remembered position unambiguous.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Value& row = list[i];
        const bool shaped = row.is_object() && row.as_object().size() == 2 && row.find("item") != nullptr &&
                            row.find("own") != nullptr && row.at("item").is_object() && row.at("own").is_bool();
        const Value* id = shaped ? row.at("item").find("id") : nullptr;
        if (id == nullptr || !id->is_int64() || !ids.insert(id->as_int64()).second) {
            refuse("connect boost projection is invalid");
        }
        if (id->as_int64() == item.item_id) same = i;
    }
    // Replacing in place keeps the position of the row. The own flag is set to true whatever the
    // captured row said, because the ledger holds a grant for it.
    Value projected(Object{{"item", item.connect_boost_item()}, {"own", true}});
    if (same) {
        list[*same] = std::move(projected);
    } else {
        list.push_back(std::move(projected));
    }
}

}  // namespace

WalletBaseline WalletBaseline::of_start(Value starting_balance) {
    return {std::move(starting_balance), state::empty_harvest_reward_domain(), state::empty_taxidermy_domain()};
}

Value project_wallet(const WalletBaseline& baseline, const Value& purchases_state) {
    // All four parameters have the same type, so the compiler cannot catch a swapped pair: rewards
    // come before taxidermy.
    return project_purchase_balances(baseline.starting_balance, purchases_state, baseline.harvest_rewards,
                                     baseline.taxidermy);
}

void apply_purchases_to_connect(Value& payload, const Value& purchases_state, const PurchaseCatalog& catalog,
                                const WalletBaseline& baseline, const NativeInventoryDefinitionAuthority* authority,
                                const Value* dog_state) {
    const json::Array& grants = grant_list(purchases_state);
    // Metadata is keyed by GUID and used up as grants claim it in the loop below. Whatever remains
    // afterwards points at no grant.
    std::map<std::int64_t, Value> dogs =
        carried([&] { return state::dogs_metadata_by_guid(dog_state != nullptr ? *dog_state : state::empty_dogs_domain()); });

    Value* inventory = payload.is_object() ? payload.find("inventory") : nullptr;
    Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    Value* infos = inventory != nullptr && inventory->is_object() ? inventory->find("infos") : nullptr;
    if (items == nullptr || !items->is_array()) refuse("connect inventory is unavailable");
    if (infos == nullptr || !infos->is_array()) refuse("connect inventory definitions are unavailable");
    Value* wallet = payload.find("wallet");
    if (wallet == nullptr || !wallet->is_object()) refuse("connect wallet is unavailable");

    json::Array& info_rows = infos->as_array();
    // Maps an item id to its position in info_rows, not to a pointer, because rows are appended
    // while the index is in use. Each append must record its position here first, or a later grant
    // of the item would add a second definition.
    std::unordered_map<std::int64_t, std::size_t> info_at;
    for (std::size_t i = 0; i < info_rows.size(); ++i) {
        const Value& id = member_or_null(info_rows[i], "item_id");
        if (!info_rows[i].is_object() || !id.is_int64() || !info_at.emplace(id.as_int64(), i).second) {
            refuse("connect inventory definition is invalid");
        }
    }
    json::Array& item_rows = items->as_array();
    std::set<std::int64_t> owned;
    // Looser than the definition scan: an instance row without an integer item_id is skipped, not
    // refused, and repeated ids are fine because several instances may share an item.
    for (const Value& row : item_rows) {
        const Value& id = member_or_null(row, "item_id");
        if (id.is_int64()) owned.insert(id.as_int64());
    }

    for (const Value& grant : grants) {
        // The body is a lambda so that carried can translate its errors. A return inside it ends
        // the work for this grant only, and the loop goes on.
        carried([&] {
            const PurchaseItem& item = catalog.get(member_or_null(grant, "item_id"));
            const std::int64_t guid = grant_guid(grant);
            std::optional<Value> dog_metadata;
            // The entry is erased once matched, so it is attached to one grant at most. A match on
            // an item of another client type is refused, even if no instance would have been
            // added.
            if (auto found = dogs.find(guid); found != dogs.end()) {
                if (item.client_type != state::DOG_CLIENT_TYPE) refuse("dog metadata references a non-dog purchase grant");
                dog_metadata = std::move(found->second);
                dogs.erase(found);
            }
            // Runs before the early returns below, so a boost gets its row even when it is not an
            // inventory item or is already owned.
            if (item.is_functional_boost()) apply_boost_row(payload, item);
            std::optional<Value> native;
            // With an authority, the native definition replaces the captured one, also for a
            // weapon the account already owns and that gets no new instance. Without one, the
            // captured definition stays, or connect_info supplies it.
            if (authority != nullptr && (item.cat == CATEGORY_WEAPON || item.cat == CATEGORY_AMMUNITION)) {
                native = authority->definition(Value(item.item_id));
                if (auto at = info_at.find(item.item_id); at != info_at.end()) {
                    info_rows[at->second] = *native;
                } else {
                    info_at.emplace(item.item_id, info_rows.size());
                    info_rows.push_back(*native);
                }
            }
            // owned covers the captured instances and those added by earlier grants, so two grants
            // of a single-ownership item yield one instance.
            if (!item.own_multiple && owned.contains(item.item_id)) return;
            if (!item.is_inventory_item()) return;
            if (!info_at.contains(item.item_id)) {
                info_at.emplace(item.item_id, info_rows.size());
                info_rows.push_back(native ? std::move(*native) : item.connect_info());
            }
            // An item without units gets null in the instance, which is different from a count of
            // 0.
            const auto units = projected_purchase_units(grant, item.units);
            Object instance;
            instance.insert_or_assign("guid", std::to_string(guid));
            instance.insert_or_assign("item_id", item.item_id);
            instance.insert_or_assign("slot", item.default_slot());
            // Stored dog metadata wins; otherwise the instance starts with the initial metadata of
            // its item. The GUID is written as a string, although the ledger holds an integer.
            instance.insert_or_assign("metadata", dog_metadata ? std::move(*dog_metadata) : purchase_grant_initial_metadata(&item));
            instance.insert_or_assign("units", units ? Value(*units) : Value());
            item_rows.push_back(Value(std::move(instance)));
            owned.insert(item.item_id);
        });
    }
    if (!dogs.empty()) refuse("dog metadata references an unavailable purchase grant");
    // The wallet pointer from above is still valid: the loop changes rows inside nested arrays and
    // adds no member to the payload itself.
    set_wallet(wallet->as_object(), "em", "gm", project_wallet(baseline, purchases_state));
}

void apply_purchases_to_me(Value& payload, const Value& purchases_state, const PurchaseCatalog& catalog,
                           const WalletBaseline& baseline) {
    const json::Array& grants = grant_list(purchases_state);
    Value* items = payload.is_object() ? payload.find("items") : nullptr;
    if (items == nullptr || !items->is_object()) refuse("Me/me items are unavailable");
    for (const Value& grant : grants) {
        const PurchaseItem& item = carried([&]() -> const PurchaseItem& { return catalog.get(member_or_null(grant, "item_id")); });
        const std::string key = std::to_string(item.item_id);
        Value* entry = items->as_object().find(key);
        // A missing entry, or one that is not an array, is replaced by [0], so the counting below
        // always starts from a list.
        if (entry == nullptr || !entry->is_array()) {
            entry = &items->as_object().insert_or_assign(key, Value(json::Array{Value(0)}));
        }
        json::Array& counts = entry->as_array();
        if (counts.empty() || !counts[0].is_int64() || counts[0].as_int64() < 0) refuse("Me/me item count is invalid");
        // A single-ownership item that is already counted is left alone, units included. Two
        // grants of such an item on [0] therefore end at a count of 1.
        if (!item.own_multiple && counts[0].as_int64() > 0) continue;
        if (counts[0].as_int64() == std::numeric_limits<std::int64_t>::max()) refuse("Me/me item count is invalid");
        counts[0] = Value(counts[0].as_int64() + 1);
        const auto units = projected_purchase_units(grant, item.units);
        // An uncounted item keeps its one-element form. For a counted one the total is added as
        // the second element: [2, 30] with a grant of 20 units becomes [3, 50].
        if (!units) continue;
        if (counts.size() < 2) counts.emplace_back(std::int64_t{0});
        // Compares against the maximum minus the new units, because adding first could overflow a
        // signed integer, which is undefined behaviour.
        if (!counts[1].is_int64() || counts[1].as_int64() < 0 ||
            counts[1].as_int64() > std::numeric_limits<std::int64_t>::max() - *units) {
            refuse("Me/me item units are invalid");
        }
        counts[1] = Value(counts[1].as_int64() + *units);
    }
    set_wallet(payload.as_object(), "ems", "gms", project_wallet(baseline, purchases_state));
}

void apply_purchases_to_poll(Value& payload, const Value& purchases_state, const WalletBaseline& baseline) {
    // Called for its check alone; a malformed ledger is refused before the payload is looked at.
    grant_list(purchases_state);
    if (!payload.is_object()) refuse("Me/poll wallet is unavailable");
    set_wallet(payload.as_object(), "ems", "gms", project_wallet(baseline, purchases_state));
}

StartingBalance starting_balance_for_testing_grant(const Value& testing_grant, const TestingPolicyReferences& legacy,
                                                   const TestingPolicyReferences& active) {
    if (testing_grant.is_null()) return STARTING_BALANCE;
    if (!testing_grant.is_object()) refuse("testing grant is invalid");
    const Value* policy = testing_grant.find("policy");
    if (policy == nullptr) refuse("testing grant policy is invalid");
    // The lambda is called on the spot so that the reference can be const while a parse error
    // becomes this function's own refusal.
    const state::AccountSeedPolicyReference reference = [&] {
        try {
            return state::account_seed_policy_reference_from_document(*policy);
        } catch (const state::AccountSeedPolicyReferenceError&) {
            refuse("testing grant policy is invalid");
        }
    }();
    // The legacy set is asked first, so a reference present in both sets gives the legacy balance.
    // With the default sets, both empty, every grant that is not null ends in the refusal below.
    if (legacy.contains(reference)) return LEGACY_STARTING_BALANCE;
    if (active.contains(reference)) return STARTING_BALANCE;
    refuse("testing grant wallet policy is unknown");
}

Value StartingBalance::to_value() const { return Value(Object{{"em", em}, {"gm", gm}}); }

Value project_purchase_balances(const Value& starting_balance, const Value& purchases_state,
                                const Value& harvest_rewards_state, const Value& taxidermy_state) {
    const json::Array& grants = grant_list(purchases_state);
    const double start = starting_value(starting_balance, "em");
    starting_value(starting_balance, "gm");  // checked; the gm branch always reads 0.0
    const Value rewards = state::normalize_harvest_reward_domain(harvest_rewards_state);
    const Value taxidermy = state::normalize_taxidermy_domain(taxidermy_state);
    // The grants are checked here with their own sentences; every one
    // debits em, so the prices join the terms in ledger order.
    state::WalletTerms terms = state::wallet_terms("em", start, &rewards, nullptr, &taxidermy);
    terms.prices.reserve(grants.size());
    for (const Value& grant : grants) {
        const Value* currency = grant.is_object() ? grant.find("currency") : nullptr;
        const Value* price = grant.is_object() ? grant.find("price") : nullptr;
        if (currency == nullptr || price == nullptr) refuse("purchase grant is invalid");
        // The currency must be one of the two names, but it does not steer the price: both kinds
        // join the same list. From a start of 1000 with no other terms, 250 in em and 100 in gm
        // leave 650 em.
        if (!currency->is_string() || (currency->as_string() != "em" && currency->as_string() != "gm")) {
            refuse("purchase grant currency is invalid");
        }
        const auto x = state::detail::number_as_double(*price);
        // Zero is a valid price. A negative one is refused, since debiting it would raise the
        // balance.
        if (!x || !std::isfinite(*x) || *x < 0.0) refuse("purchase grant price is invalid");
        terms.prices.push_back(*x);
    }
    double em = 0.0;
    // The sum reports failure by exception. Overflow keeps its own sentence, any other number
    // error becomes an invalid balance, and the finite check afterwards covers a result returned
    // without an exception.
    try {
        em = state::wallet_branch_balance(terms);
    } catch (const numbers::NumberError& e) {
        if (e.kind() == numbers::NumberErrorKind::overflow) refuse("wallet arithmetic overflowed");
        refuse("wallet balance is invalid");
    }
    if (!std::isfinite(em)) refuse("wallet balance is invalid");
    return Value(Object{{"em", em}, {"gm", 0.0}});
}

}  // namespace brackmoor::server::store
