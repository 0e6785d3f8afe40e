/*
 * Turns the JSON array of discount rows in an Application body into a map keyed by product id,
 * then prices a product at a given moment from that map. Parsing is all or nothing: the first bad
 * row throws PurchaseDiscountCatalogError and no catalogue is built. Pricing only reads the map,
 * so its result depends on the arguments and the accepted rows.
 */
#include "server/store/purchase_discounts.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "common/json/reader.hpp"

namespace brackmoor::server::store {

namespace {

constexpr std::int64_t MAX_ID = 2'147'483'647;
// 2^53 - 1: a double holds whole numbers up to here exactly, so the time casts in effective_price
// lose nothing.
constexpr std::int64_t MAX_TIME = 9'007'199'254'740'991;
constexpr double MAX_PRICE = 1'000'000'000.0;
constexpr std::size_t MAX_NAME_BYTES = 1024;

// Must stay noreturn in effect: callers dereference an optional straight after a failed check has
// called this.
[[noreturn]] void fail(const char* sentence) { throw PurchaseDiscountCatalogError(sentence); }

// The type test comes first, so as_int64 is reached only for a value held as an int64. Both bounds
// are inclusive.
std::optional<std::int64_t> integer_in(const json::Value& value, std::int64_t low, std::int64_t high) {
    if (!value.is_int64() || value.as_int64() < low || value.as_int64() > high) return std::nullopt;
    return value.as_int64();
}

}  // namespace

PurchaseDiscountCatalog PurchaseDiscountCatalog::from_application_body(std::string_view body) {
    if (body.empty() || body.size() > DISCOUNTS_MAX_BODY_BYTES) fail("Application discounts body is unavailable");
    json::Value document;
    try {
        document = json::parse(body);
    } catch (const json::ParseError&) {
        fail("Application discounts body is invalid JSON");
    }
    if (!document.is_array() || document.as_array().size() > DISCOUNTS_MAX_ROWS) {
        fail("Application discounts collection is invalid");
    }
    std::unordered_map<std::int64_t, PurchaseDiscount> discounts;
    std::set<std::int64_t> ids;
    for (const json::Value& row : document.as_array()) {
        if (!row.is_object() || row.as_object().size() != 6) fail("Application discount row has an unsupported shape");
        for (const char* key : {"id", "item_id", "percentage", "start_ts", "end_ts", "name"}) {
            if (row.find(key) == nullptr) fail("Application discount row has an unsupported shape");
        }
        const auto id = integer_in(row.at("id"), 0, MAX_ID);
        if (!id) fail("Application discount id is invalid");
        const auto product = integer_in(row.at("item_id"), 0, MAX_ID);
        if (!product) fail("Application discount product id is invalid");
        const auto percentage = integer_in(row.at("percentage"), 0, 100);
        if (!percentage) fail("Application discount percentage is invalid");
        const auto start = integer_in(row.at("start_ts"), 0, MAX_TIME);
        if (!start) fail("Application discount start time is invalid");
        const auto end = integer_in(row.at("end_ts"), 0, MAX_TIME);
        if (!end) fail("Application discount end time is invalid");
        // An empty interval is refused too: start 100 with end 100 fails.
        if (*start >= *end) fail("Application discount interval is invalid");
        const json::Value& name = row.at("name");
        if (!name.is_string() || name.as_string().size() > MAX_NAME_BYTES) fail("Application discount name is invalid");
        if (!ids.insert(*id).second) fail("Application discounts contain a duplicate id");
        // One row per product, even when two intervals would not overlap, because effective_price
        // looks up a single discount by product id. The name is checked above but not kept.
        if (!discounts.emplace(*product, PurchaseDiscount{*id, *product, *percentage, *start, *end}).second) {
            fail("Application discounts contain an ambiguous product");
        }
    }
    return PurchaseDiscountCatalog(std::move(discounts));
}

double PurchaseDiscountCatalog::effective_price(std::int64_t product_id, double base_price, double at) const {
    if (product_id < 0 || product_id > MAX_ID) fail("discount product id is invalid");
    if (!std::isfinite(base_price) || base_price < 0.0 || base_price > MAX_PRICE) fail("discount base price is invalid");
    if (!std::isfinite(at) || at < 0.0 || at > static_cast<double>(MAX_TIME)) fail("discount evaluation time is invalid");
    const auto found = discounts_.find(product_id);
    if (found == discounts_.end()) return base_price;
    const PurchaseDiscount& discount = found->second;
    // Both ends are exclusive: for 100 to 200, times 100 and 200 pay the base price and 100.5 gets
    // the discount. The base price is returned unrounded.
    if (!(static_cast<double>(discount.start_ts) < at && at < static_cast<double>(discount.end_ts)) ||
        discount.percentage == 0) {
        return base_price;
    }
    // The launcher's rounding: halves round up.
    const double q = base_price - base_price * (static_cast<double>(discount.percentage) / 100.0);
    // A base of 25 at 50 percent gives q = 12.5, and floor(13.0) makes it 13.
    const double result = std::floor(q + 0.5);
    // Written as a negated range so that a NaN would fail as well.
    if (!(result >= 0.0 && result <= MAX_PRICE)) fail("discounted price is out of range");
    return result;
}

}  // namespace brackmoor::server::store
