// The ledger of taxidermised harvests: one row per kill with the currency,
// its price (never taken from a caller), the skull flag and the time. It is
// where a taxidermy becomes money, and it decides which kills are trophies.
// Idempotent by operation id: a retried request (another time) is a replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t TAXIDERMY_DOMAIN_SCHEMA_VERSION = 2;
inline constexpr std::size_t TAXIDERMY_MAX_RECORDS = 200000;
inline constexpr std::int64_t TAXIDERMIZE_IMMEDIATE_ITEM_ID = 744;

// The prices of catalogue item 744 in whole units; a skull costs the same.
struct TaxidermyPrice {
    std::string_view currency;
    std::int64_t price;
};
inline constexpr TaxidermyPrice TAXIDERMY_PRICES[] = {{"gold", 10}, {"silver", 2000}};

// Both selectors debit the `em` branch; `gm` is never debited.
struct TaxidermyWalletBranch {
    std::string_view currency;
    std::string_view branch;
};
inline constexpr TaxidermyWalletBranch TAXIDERMY_WALLET_CURRENCY[] = {{"gold", "em"}, {"silver", "em"}};

class TaxidermyDomainError : public InvalidValueError {
public:
    explicit TaxidermyDomainError(const char* message) : InvalidValueError(message) {}
};

struct TaxidermyChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_taxidermy_domain();
// Schema 1 reads as schema 2: rows without a time get a null `timestamp`.
json::Value normalize_taxidermy_domain(const json::Value& value);
// The same, checking the given value in place (no copy of its rows).
json::Value normalize_taxidermy_domain(json::Value&& value);
std::int64_t taxidermy_price(std::string_view currency);
std::string taxidermy_wallet_currency(std::string_view currency);
// {"em": sum of prices, "gm": 0.0}; both branches always present.
std::map<std::string, double> taxidermy_debits(const json::Value& domain);
std::set<std::int64_t> taxidermized_kill_ids(const json::Value& domain);
// `timestamp` is YYYY-MM-DDTHH:MM:SSZ and required for a new row.
TaxidermyChange taxidermy_domain_with_record(json::Value domain, const std::string& operation_id,
                                             std::int64_t kill_id, std::string_view currency,
                                             std::optional<std::string_view> timestamp, bool is_skull = false);

}  // namespace brackmoor::server::state
