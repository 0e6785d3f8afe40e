// The global discount schedule that the API host serves at
// GET /v1/Application/discounts, parsed from the very document the service
// replays, and the price rule the launcher web site applies with it, so the
// write path charges exactly the price the player was shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace brackmoor::server::store {

class PurchaseDiscountCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t DISCOUNTS_MAX_BODY_BYTES = 16'777'216;
inline constexpr std::size_t DISCOUNTS_MAX_ROWS = 10'000;

struct PurchaseDiscount {
    std::int64_t discount_id;
    std::int64_t product_id;
    std::int64_t percentage;
    std::int64_t start_ts;
    std::int64_t end_ts;
};

class PurchaseDiscountCatalog {
public:
    static PurchaseDiscountCatalog from_application_body(std::string_view body);
    static PurchaseDiscountCatalog empty() { return PurchaseDiscountCatalog({}); }

    // The price to charge for a product (item or bundle id) at `at` seconds
    // since the epoch.
    double effective_price(std::int64_t product_id, double base_price, double at) const;

    std::size_t size() const noexcept { return discounts_.size(); }

private:
    explicit PurchaseDiscountCatalog(std::unordered_map<std::int64_t, PurchaseDiscount> discounts)
        : discounts_(std::move(discounts)) {}
    std::unordered_map<std::int64_t, PurchaseDiscount> discounts_;
};

}  // namespace brackmoor::server::store
