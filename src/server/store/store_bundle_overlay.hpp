// The store bundle overlay: reviewed changes to the store kept apart from
// the captured catalogue seed, pinned and bound to the seed's exact bytes.
// It corrects placeholder item prices and replaces or adds 30-percent
// clothing bundles; the purchase catalogue merges it into the seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::store {

class StoreBundleOverlayError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t STORE_BUNDLE_OVERLAY_MAX_BYTES = 1'048'576;
inline constexpr std::size_t STORE_BUNDLE_OVERLAY_MAX_PRICE_ENTRIES = 64;
inline constexpr std::size_t STORE_BUNDLE_OVERLAY_MAX_BUNDLES = 256;

struct ItemPriceOverride {
    std::int64_t item_id;
    std::string base_define;
    std::int64_t base_price;
    std::int64_t base_silver_price;
    std::int64_t price;
    std::int64_t silver_price;
};

struct BundleOverride {
    std::int64_t bundle_id;
    std::optional<std::string> base_define;  // none: an added bundle
    std::string catalogue_bundle;            // canonical JSON of the row
};

// The price a 30-percent clothing bundle must carry for its value: 70
// percent, rounded half up.
constexpr std::int64_t thirty_percent_bundle_price(std::int64_t value) noexcept { return (value * 7 + 5) / 10; }

class StoreBundleOverlay {
public:
    StoreBundleOverlay(std::string content_sha256, std::string base_catalogue_sha256,
                       std::vector<ItemPriceOverride> prices, std::vector<BundleOverride> bundles);

    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const std::string& base_catalogue_sha256() const noexcept { return base_catalogue_sha256_; }
    const std::vector<ItemPriceOverride>& item_price_overrides() const noexcept { return prices_; }
    const std::vector<BundleOverride>& bundles() const noexcept { return bundles_; }
    std::set<std::int64_t> bundle_ids() const;

    // A new seed with the overlay applied; the seed passed in is unchanged.
    json::Value merge_seed(const json::Value& seed) const;

private:
    std::string content_sha256_;
    std::string base_catalogue_sha256_;
    std::vector<ItemPriceOverride> prices_;
    std::vector<BundleOverride> bundles_;
};

// `expected_content_sha256`: the pin (64 upper-case hex);
// `purchase_catalog_bytes`: the exact catalogue seed bytes.
StoreBundleOverlay load_store_bundle_overlay(const std::filesystem::path& path, std::string_view expected_content_sha256,
                                             std::string_view purchase_catalog_bytes);

}  // namespace brackmoor::server::store
