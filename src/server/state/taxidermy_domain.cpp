/*
 * Checks, migrates and extends a JSON ledger whose rows tie one operation id and one kill id to a
 * currency, its table price, a skull flag and a time. The functions that take a ledger first pass
 * it through normalize_taxidermy_domain, so the code after that reads fields without testing their
 * types again. A new row goes through the same normalize_row as the stored ones, with a stricter
 * rule for its time. No state is kept between calls: adding a record returns the next ledger and
 * whether a row was added. Refusals are thrown as TaxidermyDomainError.
 */
#include "server/state/taxidermy_domain.hpp"

#include <unordered_set>
#include <utility>

#include "server/state/gameplay_ids.hpp"
#include "server/state/record_value_checks.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Being noreturn lets branch_of end without a return value and price_of dereference its pointer
// right after the null test.
[[noreturn]] void refuse(const char* message) { throw TaxidermyDomainError(message); }

// The result points into the constant price table, so it stays valid for the whole run. Matching
// is exact: "Gold" does not find "gold" and gives null.
const TaxidermyPrice* find_price(std::string_view currency) {
    for (const TaxidermyPrice& entry : TAXIDERMY_PRICES) {
        if (entry.currency == currency) return &entry;
    }
    return nullptr;
}

const TaxidermyPrice& price_of(const Value& currency) {
    const TaxidermyPrice* entry = currency.is_string() ? find_price(currency.as_string()) : nullptr;
    if (entry == nullptr) refuse("taxidermy currency is invalid");
    return *entry;
}

// The branch table is separate from the price table. A currency added only to TAXIDERMY_PRICES
// would pass normalize_row and then be refused here, when debits are summed.
std::string_view branch_of(std::string_view currency) {
    for (const TaxidermyWalletBranch& entry : TAXIDERMY_WALLET_CURRENCY) {
        if (entry.currency == currency) return entry.branch;
    }
    refuse("taxidermy currency is invalid");
}

// The caller must know that at + count lies within the text. A character that is not a digit gives
// -1, which no real field can produce.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYY-MM-DDTHH:MM:SSZ naming a real instant of years 0001..9999.
bool is_utc_timestamp(std::string_view text) {
    // The length test comes first because the character tests after it index up to position 19.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z') {
        return false;
    }
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // A field with a bad digit arrives as -1 and falls below its lower bound, so this one test
    // covers both malformed and out-of-range fields. Second 60 is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59) {
        return false;
    }
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is known to be 1 to 12 here, which keeps the table index in range. For February
    // 2024 the last day is 29, for 2023 it is 28, so 2023-02-29 is refused.
    const int last = month == 2 && is_leap(year) ? 29 : days[month - 1];
    return day <= last;
}

void normalize_row(Value& row, bool allow_null_time) {
    if (!detail::has_exact_keys(row, {"operationId", "killId", "currency", "price", "isSkull", "timestamp"})) {
        refuse("taxidermy record has an unsupported shape");
    }
    const TaxidermyPrice& price = price_of(row.at("currency"));
    const Value& stored_price = row.at("price");
    // The range test also proves the value is an integer before it is read as one. Its upper bound
    // equals the silver price, so a table price above 2000 needs this bound raised too.
    if (!detail::is_int_in(stored_price, 0, 2000)) refuse("taxidermy price is invalid");
    // A gold row priced 2000 is within the range but is refused here, since gold costs 10.
    if (stored_price.as_int64() != price.price) refuse("taxidermy price does not match its currency");
    if (!row.at("isSkull").is_bool()) refuse("taxidermy skull flag is invalid");
    const Value& timestamp = row.at("timestamp");
    // A null time passes only for rows already in a ledger, where migration may have put it; a new
    // row must name its time.
    const bool time_ok = timestamp.is_null() ? allow_null_time : timestamp.is_string() && is_utc_timestamp(timestamp.as_string());
    if (!time_ok) refuse("taxidermy timestamp is not ISO-8601 UTC");
    const Value& operation = row.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) refuse("taxidermy operation id is invalid");
    if (!detail::is_int_in(row.at("killId"), 1, INT64_MAX)) refuse("taxidermy kill id is invalid");
    detail::put_in_order(row, {"operationId", "killId", "currency", "price", "isSkull", "timestamp"});
}

// A schema-1 row without its time gets a null one.
void migrate_legacy_row(Value& row) {
    // A schema-1 ledger may mix rows with and without a time. A complete row is left alone here,
    // and its values are checked later by normalize_row.
    if (detail::has_exact_keys(row, {"operationId", "killId", "currency", "price", "isSkull", "timestamp"})) return;
    if (!detail::has_exact_keys(row, {"operationId", "killId", "currency", "price", "isSkull"})) {
        refuse("legacy taxidermy record has an unsupported shape");
    }
    row.as_object().insert_or_assign("timestamp", Value());
}

// Decides whether a reused operation id is a replay. The same id sent first with gold and then
// with silver differs in currency and price, so it is not one.
bool same_but_time(const Value& a, const Value& b) {
    for (const char* key : {"operationId", "killId", "currency", "price", "isSkull"}) {
        if (!(a.at(key) == b.at(key))) return false;
    }
    return true;
}

}  // namespace

Value empty_taxidermy_domain() {
    return Value(Object{{"schemaVersion", TAXIDERMY_DOMAIN_SCHEMA_VERSION}, {"records", Value(Array{})}});
}

// The explicit copy keeps the caller's ledger unchanged and, being a temporary, selects the
// overload below instead of calling this one again.
Value normalize_taxidermy_domain(const Value& value) { return normalize_taxidermy_domain(Value(value)); }

// Works on the caller's object itself. After a refusal that object may be partly migrated, so it
// must not be used further.
Value normalize_taxidermy_domain(Value&& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "records"})) refuse("taxidermy state has an unsupported shape");
    Value& version = value.at("schemaVersion");
    if (!detail::is_int_in(version, 1, 2)) refuse("taxidermy state has an unsupported schema version");
    Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > TAXIDERMY_MAX_RECORDS) {
        refuse("taxidermy state has an unsupported record collection");
    }
    Array& rows = records.as_array();
    if (version.as_int64() == 1) {
        // Migration has to run before normalize_row, which refuses a row that lacks the timestamp
        // key.
        for (Value& row : rows) migrate_legacy_row(row);
        version = Value(TAXIDERMY_DOMAIN_SCHEMA_VERSION);
    }
    for (Value& row : rows) normalize_row(row, true);
    // The views point into the rows' own strings, so rows must not be changed between the first
    // insert and the last lookup.
    std::unordered_set<std::string_view> operations;
    std::unordered_set<std::int64_t> kills;
    operations.reserve(rows.size());
    kills.reserve(rows.size());
    for (const Value& row : rows) {
        if (!operations.insert(row.at("operationId").as_string()).second) refuse("taxidermy state contains a duplicate operation id");
        if (!kills.insert(row.at("killId").as_int64()).second) refuse("taxidermy state contains a duplicate kill id");
    }
    detail::put_in_order(value, {"schemaVersion", "records"});
    return std::move(value);
}

std::int64_t taxidermy_price(std::string_view currency) { return price_of(Value(currency)).price; }

std::string taxidermy_wallet_currency(std::string_view currency) { return std::string(branch_of(currency)); }

// Two gold rows and one silver row give 10 + 10 + 2000 = 2020 under "em" and 0 under "gm".
std::map<std::string, double> taxidermy_debits(const Value& domain) {
    const Value normal = normalize_taxidermy_domain(domain);
    std::map<std::string, double> debits{{"em", 0.0}, {"gm", 0.0}};
    // Whole prices far below 2^53 in total: every partial sum is exact.
    for (const Value& row : normal.at("records").as_array()) {
        debits[std::string(branch_of(row.at("currency").as_string()))] += static_cast<double>(row.at("price").as_int64());
    }
    return debits;
}

std::set<std::int64_t> taxidermized_kill_ids(const Value& domain) {
    const Value normal = normalize_taxidermy_domain(domain);
    std::set<std::int64_t> kills;
    for (const Value& row : normal.at("records").as_array()) kills.insert(row.at("killId").as_int64());
    return kills;
}

TaxidermyChange taxidermy_domain_with_record(Value domain, const std::string& operation_id, std::int64_t kill_id,
                                             std::string_view currency, std::optional<std::string_view> timestamp,
                                             bool is_skull) {
    Value normal = normalize_taxidermy_domain(std::move(domain));
    const Value currency_value(currency);
    Value candidate(Object{{"operationId", operation_id},
                           {"killId", kill_id},
                           {"currency", currency_value},
                           {"price", price_of(currency_value).price},
                           {"isSkull", is_skull},
                           {"timestamp", timestamp ? Value(*timestamp) : Value()}});
    // Runs before the search for a replay, so even a retried request is refused when its time is
    // absent or malformed.
    normalize_row(candidate, false);
    Array& rows = normal.at("records").as_array();
    for (const Value& row : rows) {
        // The operation id is tested before the kill id because a replay matches both on the same
        // row and must return unchanged. Kill ids are unique in the ledger, so no earlier row can
        // refuse a replay first.
        if (row.at("operationId") == candidate.at("operationId")) {
            if (same_but_time(row, candidate)) return {std::move(normal), false};
            refuse("taxidermy operation id cannot be reused with a new record");
        }
        if (row.at("killId") == candidate.at("killId")) refuse("taxidermy kill id cannot be taxidermized twice");
    }
    // Checked after the search, so a replay still succeeds on a full ledger.
    if (rows.size() >= TAXIDERMY_MAX_RECORDS) refuse("taxidermy record capacity is exhausted");
    rows.push_back(std::move(candidate));  // both ids are new: still in normal form
    return {std::move(normal), true};
}

}  // namespace brackmoor::server::state
