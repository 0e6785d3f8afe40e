// The display wallet mirror, purchases, profile background and page stubs.
#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"

namespace brackmoor::launcher {

using namespace store_detail;

namespace {

// Changes an account's balance, item counts and purchase list in the store's JSON document, and
// builds small JSON objects from an account record. The changing calls check their arguments
// first, then open a Transaction, load the document, edit the account in that local value and save
// it; apart from buy, they do so through change_account. An error thrown while editing leaves
// before save is reached. The boot, me and poll builders work from the account value they are
// given and neither lock nor load. Both selectors draw on the one "ems" balance; the choice
// matters just for which catalogue price buy reads.
enum class WalletSelector { gold, silver };

// The selector text upper-cased as Python's str.upper() does for it.
std::optional<WalletSelector> wallet_selector(const json::Value& wallet) {
    if (!wallet.is_string()) return std::nullopt;
    std::string upper;
    // Text that cannot be upper-cased counts as no selector, so the purchase is refused and the
    // exception does not reach the caller.
    try {
        upper = text::upper(wallet.as_string());
    } catch (const text::TextError&) {
        return std::nullopt;
    }
    if (upper == "GOLD") return WalletSelector::gold;
    if (upper == "SILVER") return WalletSelector::silver;
    return std::nullopt;
}

// No conversion is tried: a value not held as an int64 gives nothing, which the callers turn into
// a refusal.
std::optional<std::int64_t> integer_of(const json::Value& v) {
    if (!v.is_int64()) return std::nullopt;
    return v.as_int64();
}

// Catalogue keys are the id in decimal text, so id 42 is looked up as "42". The result points into
// the caller's catalogue and lasts no longer than it does; an entry that is not an object counts
// as absent.
const json::Value* catalogue_item(const json::Value& catalogue, std::int64_t item_id) {
    if (!catalogue.is_object()) return nullptr;
    const json::Value* item = catalogue.find(std::to_string(item_id));
    return item != nullptr && item->is_object() ? item : nullptr;
}

// Accepts nullptr, which lets record_purchase log an item the catalogue does not hold, with an
// empty title.
std::string title_of(const json::Value* item) {
    const json::Value* name = item != nullptr ? item->find("name") : nullptr;
    return name != nullptr && name->is_string() ? name->as_string() : std::string();
}

// A missing wallet, a wallet that is not an object and an "ems" that is not a number all read as
// 0.0. The account itself must be an object; stub_ems checks that for callers that cannot promise
// it.
double balance_of(const json::Value& account) {
    const json::Value* wallet = account.find("wallet");
    const json::Value* ems = wallet != nullptr && wallet->is_object() ? wallet->find("ems") : nullptr;
    const auto value = ems != nullptr ? number_of(*ems) : std::nullopt;
    return value ? *value : 0.0;
}

// Replaces a missing or malformed wallet with a new object, but keeps the other members of a valid
// one. "gms" is reset to 0.0 on each write, matching the fixed value the page builders report.
void set_balance(json::Value& account, double ems) {
    json::Value* wallet = account.find("wallet");
    if (wallet == nullptr || !wallet->is_object()) {
        account.as_object().insert_or_assign("wallet", json::Object{});
        wallet = account.find("wallet");
    }
    wallet->as_object().insert_or_assign("ems", ems);
    wallet->as_object().insert_or_assign("gms", 0.0);
}

// The account's items and purchases, created empty when absent.
std::pair<json::Object*, json::Array*> purchase_state(json::Value& account) {
    json::Object& record = account.as_object();
    if (record.find("items") == nullptr) record.insert_or_assign("items", json::Object{});
    if (record.find("purchases") == nullptr) record.insert_or_assign("purchases", json::Array{});
    json::Value& items = record.at("items");
    json::Value& purchases = record.at("purchases");
    // Only absent fields are created above. One that is present with the wrong kind, null
    // included, is refused, so damaged purchase data is not overwritten.
    if (!items.is_object() || !purchases.is_array()) {
        throw LauncherStoreError("launcher store account purchase state is invalid", LauncherStoreFailure::refused);
    }
    return {&items.as_object(), &purchases.as_array()};
}

// The quantity is the first element of the item's array: an entry of [3] gives 3, while a missing
// entry or an empty array gives 0. Any other shape, or a negative first element, throws instead of
// being taken as zero.
std::int64_t current_count(const json::Object& items, const std::string& key) {
    const json::Value* entry = items.find(key);
    if (entry == nullptr || (entry->is_array() && entry->as_array().empty())) return 0;
    if (!entry->is_array() || !entry->as_array().front().is_int64() || entry->as_array().front().as_int64() < 0) {
        throw LauncherStoreError("launcher store item quantity is invalid", LauncherStoreFailure::refused);
    }
    return entry->as_array().front().as_int64();
}

// A held count plus more, refused rather than wrapped past the integer range.
std::int64_t grown_count(std::int64_t held, std::int64_t more) {
    std::int64_t total = 0;
    if (__builtin_add_overflow(held, more, &total)) {
        throw LauncherStoreError("launcher store item quantity is invalid", LauncherStoreFailure::refused);
    }
    return total;
}

// Only the first element is replaced when the array has one, so further elements stored after the
// quantity survive. The count is written as given; callers pass it through grown_count first.
void set_count(json::Object& items, const std::string& key, std::int64_t count) {
    json::Value* entry = items.find(key);
    if (entry == nullptr || !entry->is_array() || entry->as_array().empty()) {
        items.insert_or_assign(key, json::Array{json::Value(count)});
    } else {
        entry->as_array().front() = json::Value(count);
    }
}

// The price is what the whole row cost, not the price of one unit. The wallet text is the same
// whichever selector the buyer sent, since both are paid from "ems".
json::Value purchase_row(std::int64_t created, std::int64_t item_id, std::int64_t amount, double price,
                         std::string title) {
    json::Object row;
    row.insert_or_assign("created", created);
    row.insert_or_assign("item_id", item_id);
    row.insert_or_assign("amount", amount);
    row.insert_or_assign("wallet", "EM");
    row.insert_or_assign("price", price);
    row.insert_or_assign("title", std::move(title));
    return json::Value(std::move(row));
}

// Adds `count` of the item to the account's items and records the purchase.
void add_purchase(json::Value& account, std::int64_t created, std::int64_t item_id, std::int64_t count, double cost,
                  std::string title) {
    auto [items, purchases] = purchase_state(account);
    const std::string item_key = std::to_string(item_id);
    // Reading and adding can both throw, and both run before set_count writes and before the row
    // is appended, so a bad quantity leaves neither a new count nor a purchase row.
    set_count(*items, item_key, grown_count(current_count(*items, item_key), count));
    purchases->push_back(purchase_row(created, item_id, count, cost, std::move(title)));
}

// The account object under `key` in a loaded document, or nullptr.
json::Value* account_object(json::Value& document, const std::string& key) {
    json::Value* account = accounts_of(document).find(key);
    return account != nullptr && account->is_object() ? account : nullptr;
}

// Null and missing items become an empty object, so readers of the page fields need no null case.
// Anything else is copied out unchanged, even if it is not an object.
json::Value items_or_empty(const json::Value& account) {
    const json::Value* items = account.is_object() ? account.find("items") : nullptr;
    if (items == nullptr || items->is_null() || (items->is_object() && items->as_object().empty())) {
        return json::Value(json::Object{});
    }
    return *items;
}

// The null is static so that the returned reference stays valid after the call. When the field
// exists the reference points into the account, which must outlive its use.
const json::Value& field_or_null(const json::Value& account, std::string_view key) {
    static const json::Value null_value;
    const json::Value* v = account.is_object() ? account.find(key) : nullptr;
    return v != nullptr ? *v : null_value;
}

double stub_ems(const json::Value& account) { return account.is_object() ? balance_of(account) : 0.0; }

}  // namespace

// Prices the item from the catalogue and insists on enough balance, unlike record_purchase, which
// takes the caller's price. Bad arguments, an unknown account and a short balance return success
// false, while malformed items or purchases in the record throw LauncherStoreError.
json::Value LauncherStore::buy(std::string_view username_key, const json::Value& item_id, const json::Value& amount,
                               const json::Value& wallet, const json::Value& catalogue_items) {
    const json::Value refused(json::Object{{"success", false}});
    const auto id = integer_of(item_id);
    const auto count = integer_of(amount);
    const auto selector = wallet_selector(wallet);
    if (!id || !count || *count <= 0 || !selector) return refused;
    const json::Value* item = catalogue_item(catalogue_items, *id);
    if (item == nullptr) return refused;
    const json::Value* price_field = item->find(*selector == WalletSelector::gold ? "price" : "silver_price");
    const auto price = price_field != nullptr ? number_of(*price_field) : std::nullopt;
    if (!price) return refused;
    // The count multiplies the price before rounding: a price of 2.5 and an amount of 3 cost 7.5,
    // which takes a balance of 10 down to 2.5.
    const double cost = detail::round_cents(*price * static_cast<double>(*count));
    const auto key = account_key_of(username_key);
    // A large price times a large count can overflow a double to infinity, hence the check on the
    // product and not just on the price.
    if (!key || !std::isfinite(cost)) return refused;

    // The balance is read, compared and written back within this one transaction, so another
    // purchase that takes the same locks cannot spend it in between.
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Value* account = account_object(document, *key);
    if (account == nullptr) return refused;
    const double balance = balance_of(*account);
    // A cost equal to the balance is accepted and leaves zero.
    if (cost > balance) return refused;
    add_purchase(*account, wall_now(), *id, *count, cost, title_of(item));
    set_balance(*account, detail::round_cents(balance - cost));
    save(document);
    return json::Value(json::Object{{"success", true}});
}

// Records a purchase at the price the caller states, without requiring that the balance covers it.
// False means a bad argument or an unknown account. The wallet must name a valid selector, but the
// choice does not affect the cost.
bool LauncherStore::record_purchase(std::string_view username_key, const json::Value& item_id,
                                    const json::Value& amount, const json::Value& wallet, const json::Value& price,
                                    const json::Value& catalogue_items) {
    const auto id = integer_of(item_id);
    const auto count = integer_of(amount);
    const auto unit = number_of(price);
    if (!id || !count || !unit || *count <= 0 || !std::isfinite(*unit) || *unit < 0 || !wallet_selector(wallet)) {
        return false;
    }
    const double cost = detail::round_cents(*unit * static_cast<double>(*count));
    if (!std::isfinite(cost)) return false;
    // The item may be missing from the catalogue here; the purchase is then stored with an empty
    // title.
    const std::string title = title_of(catalogue_item(catalogue_items, *id));
    const auto key = account_key_of(username_key);
    if (!key) return false;

    return change_account(*key, [&](json::Value& account) {
        add_purchase(account, wall_now(), *id, *count, cost, title);
        // The balance stops at zero instead of refusing: a balance of 3 and a cost of 5 leave 0.
        set_balance(account, detail::round_cents(std::max(balance_of(account) - cost, 0.0)));
    });
}

// Adds one of each listed id for a single total price. All ids must be integers found in the
// catalogue, or the whole bundle is refused before the store is opened. An id may be listed more
// than once, and each mention counts.
bool LauncherStore::record_bundle_purchase(std::string_view username_key, const json::Value& item_ids,
                                           const json::Value& wallet, const json::Value& price,
                                           const json::Value& catalogue_items) {
    if (!item_ids.is_array() || item_ids.as_array().empty()) return false;
    std::vector<std::pair<std::int64_t, std::string>> members;
    for (const json::Value& member : item_ids.as_array()) {
        const auto id = integer_of(member);
        if (!id) return false;
        const json::Value* item = catalogue_item(catalogue_items, *id);
        if (item == nullptr) return false;
        members.emplace_back(*id, title_of(item));
    }
    const auto total = number_of(price);
    if (!total || !wallet_selector(wallet)) return false;
    const double cost = detail::round_cents(*total);
    if (!std::isfinite(cost) || cost < 0) return false;
    const auto key = account_key_of(username_key);
    if (!key) return false;

    return change_account(*key, [&](json::Value& account) {
        auto [items, purchases] = purchase_state(account);
        // Every new count first, so a bad one changes nothing.
        std::map<std::string, std::int64_t> counts;
        for (const auto& [id, title] : members) {
            const std::string item_key = std::to_string(id);
            // The held count is read just for an id's first mention; later mentions add to the
            // running total. Holding two of item 7 and none of 9, a bundle of 7, 7, 9 ends with
            // counts of 4 and 1.
            auto [slot, fresh] = counts.try_emplace(item_key, 0);
            if (fresh) slot->second = current_count(*items, item_key);
            slot->second = grown_count(slot->second, 1);
        }
        set_balance(account, detail::round_cents(std::max(balance_of(account) - cost, 0.0)));
        for (const auto& [item_key, count] : counts) set_count(*items, item_key, count);
        const std::int64_t created = wall_now();
        bool first = true;
        for (const auto& [id, title] : members) {
            // The first row carries the whole bundle cost and the others 0.0, so the rows add up
            // to what was charged. A bundle of three at 12.5 gives rows of 12.5, 0 and 0.
            purchases->push_back(purchase_row(created, id, 1, first ? cost : 0.0, title));
            first = false;
        }
    });
}

// Any integer id is stored; it is not checked against the account's items. False means a bad id,
// an unusable key or an unknown account.
bool LauncherStore::set_profile_background(std::string_view username_key, const json::Value& background_id) {
    const auto id = integer_of(background_id);
    const auto key = account_key_of(username_key);
    if (!id || !key) return false;
    return change_account(*key, [&](json::Value& account) {
        account.as_object().insert_or_assign("profileBackground", *id);
    });
}

// Runs one edit as load, change and save under a single transaction. The key must already be in
// the form account_key_of returns. An unknown account gives false with nothing saved, and an
// exception from the callback passes through before save.
bool LauncherStore::change_account(const std::string& key, const std::function<void(json::Value& account)>& change) {
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Value* account = account_object(document, key);
    if (account == nullptr) return false;
    change(*account);
    save(document);
    return true;
}

// Reads back what set_profile_background stores. A missing field, a value that is not an integer
// and an account that is not an object all give nothing.
std::optional<std::int64_t> LauncherStore::profile_background(const json::Value& account) {
    const json::Value* v = account.is_object() ? account.find("profileBackground") : nullptr;
    return v != nullptr ? integer_of(*v) : std::nullopt;
}

// An account that is not an object still gives the full set of fields: nulls for the copied ones,
// 0.0 for "ems" and an empty items object.
json::Value LauncherStore::boot_state(const json::Value& account) {
    json::Object out;
    out.insert_or_assign("id", field_or_null(account, "id"));
    out.insert_or_assign("handle", field_or_null(account, "username"));
    out.insert_or_assign("hostname", field_or_null(account, "hostname"));
    out.insert_or_assign("ems", stub_ems(account));
    out.insert_or_assign("gms", 0.0);
    out.insert_or_assign("items", items_or_empty(account));
    out.insert_or_assign("memberSince", field_or_null(account, "created"));
    // A constant for all accounts, not read from the record.
    out.insert_or_assign("licenseAccepted", 1800000000);
    return json::Value(std::move(out));
}

// A subset of boot_state built with the same helpers, so the shared fields agree for the same
// record.
json::Value LauncherStore::me_fields(const json::Value& account) {
    json::Object out;
    out.insert_or_assign("handle", field_or_null(account, "username"));
    out.insert_or_assign("hostname", field_or_null(account, "hostname"));
    out.insert_or_assign("ems", stub_ems(account));
    out.insert_or_assign("gms", 0.0);
    out.insert_or_assign("items", items_or_empty(account));
    return json::Value(std::move(out));
}

// Only "ems" comes from the account; the counters, the avatar and "gms" are fixed values.
json::Value LauncherStore::poll_fields(const json::Value& account) {
    json::Object out;
    out.insert_or_assign("counter", 0);
    out.insert_or_assign("unread_messages", 0);
    out.insert_or_assign("avatar", "");
    out.insert_or_assign("ems", stub_ems(account));
    out.insert_or_assign("gms", 0.0);
    out.insert_or_assign("friend_requests", 0);
    return json::Value(std::move(out));
}

}  // namespace brackmoor::launcher
