// The administrator entitlement overlay: retired items that only an
// administrator may grant, pinned by its own SHA-256 and bound to the exact
// bytes of the catalogue seed it was reviewed against. It marks rows as
// administrator-only and appends missing rows; the purchase catalogue then
// refuses to sell any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::accounts {

// "A private administrator-entitlement overlay is invalid": the one error
// kind of the overlay; fixed sentences only.
class AdminEntitlementCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t ADMIN_ENTITLEMENT_MAX_BYTES = 524'288;
inline constexpr std::size_t ADMIN_ENTITLEMENT_MAX_ENTRIES = 256;

class AdminEntitlementCatalog {
public:
    struct Entitlement {
        std::int64_t item_id;
        std::string define;
    };

    AdminEntitlementCatalog(std::string content_sha256, std::string base_catalogue_sha256,
                            std::vector<Entitlement> entitlements, std::vector<std::string> added_rows);

    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const std::string& base_catalogue_sha256() const noexcept { return base_catalogue_sha256_; }
    // item id -> define.
    const std::map<std::int64_t, std::string>& entitlement_defines() const noexcept { return defines_; }
    // In file order.
    const std::vector<Entitlement>& entitlements() const noexcept { return entitlements_; }
    // Each added catalogue row as canonical JSON text, in file order.
    const std::vector<std::string>& added_rows() const noexcept { return added_rows_; }

    std::set<std::int64_t> item_ids() const;
    std::set<std::int64_t> added_item_ids() const;

    // A new seed whose `items` are the seed's rows followed by the added
    // rows; the seed passed in is never changed.
    json::Value merge_seed(const json::Value& seed) const;

private:
    std::string content_sha256_;
    std::string base_catalogue_sha256_;
    std::vector<Entitlement> entitlements_;
    std::map<std::int64_t, std::string> defines_;
    std::vector<std::string> added_rows_;
};

// Reads and checks the overlay: `expected_content_sha256` is its pin (64
// upper-case hex), `purchase_catalog_bytes` the exact catalogue seed bytes.
AdminEntitlementCatalog load_admin_entitlement_catalog(const std::filesystem::path& path,
                                                       std::string_view expected_content_sha256,
                                                       std::string_view purchase_catalog_bytes);

}  // namespace brackmoor::server::accounts
