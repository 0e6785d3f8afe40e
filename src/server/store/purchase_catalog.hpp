// The purchase catalogue: the price, ownership, slot and compatibility
// authority of the in-game store, built once from the catalogue seed after
// the administrator entitlement overlay and the store bundle overlay are
// merged into it. It also owns the Application binding, the digest that the
// captured and served Application documents must match. And the native
// inventory definition authority: reviewed native definitions of every
// catalogue weapon and compatible ammunition, bound to the same seed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/value.hpp"
#include "server/progression/hunterscore.hpp"

namespace brackmoor::server::accounts {
class AdminEntitlementCatalog;
}

namespace brackmoor::server::store {

class StoreBundleOverlay;

// A malformed seed or lookup argument (answered 400 invalid_request).
class PurchaseCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A well-formed request for an item or bundle that cannot be bought as
// asked (answered 200 {"success": false}).
class PurchaseUnavailableError : public PurchaseCatalogError {
public:
    using PurchaseCatalogError::PurchaseCatalogError;
};

inline constexpr double PURCHASE_PRICE_MAX = 1'000'000'000.0;
inline constexpr std::int64_t ITEM_TYPE_SERVICE = 45;
inline constexpr std::int64_t CATEGORY_WEAPON = 1;
inline constexpr std::int64_t CATEGORY_AMMUNITION = 3;
inline constexpr std::int64_t CATEGORY_FUNCTIONAL_BOOST = 9;
inline constexpr std::int64_t CLIENT_TYPE_DOG_GPS_BOOST = 29;
inline constexpr std::int64_t CLIENT_TYPE_CALLER_ADD_ON = 43;
inline constexpr std::int64_t WORLD_ITEM_SLOT = 23;

// An item id or bundle id: an integer 0..2^31-1, or a string of ASCII
// digits (surrounding white space ignored) in that range.
std::int64_t parse_item_key(const json::Value& key);

struct PurchaseItem {
    std::int64_t item_id = 0;
    std::string define;
    std::string name;
    std::string description;
    std::int64_t item_type = 0;
    std::int64_t client_type = 0;
    std::optional<double> price_em;
    std::optional<double> price_silver;
    bool notbuyable = false;
    bool admin_only = false;
    bool own_multiple = true;
    std::vector<std::int64_t> slots;  // seed order
    std::int64_t cat = 0;
    std::int64_t group = 0;
    std::string image;
    std::int64_t weight = 0;
    std::int64_t capacity = 0;
    std::optional<std::int64_t> units;  // none: not counted
    std::string unit_name;
    std::string variation_name;
    std::set<std::int64_t> fit_item_ids;
    std::optional<std::string> bait_item_define;
    std::optional<std::int64_t> arm_type;       // upper-body clothing only
    std::optional<std::int64_t> attracts_prey;  // electronic-caller add-ons only
    std::optional<std::string> boost_projection;  // canonical JSON; functional boosts only

    // Builds one seed row; PurchaseCatalogError on a bad row.
    static PurchaseItem from_row(const json::Value& row, bool admin_only);

    // The price in column "em" or "silver".
    double price(std::string_view price_column) const;
    // A fresh native inventory.infos[] definition.
    json::Value connect_info() const;
    std::int64_t default_slot() const;
    bool is_inventory_item() const;
    bool supports_durable_admin_grant() const noexcept { return item_type != ITEM_TYPE_SERVICE; }
    bool is_admin_only_entitlement() const noexcept { return admin_only; }
    bool is_functional_boost() const noexcept {
        return cat == CATEGORY_FUNCTIONAL_BOOST || client_type == CLIENT_TYPE_DOG_GPS_BOOST;
    }
    // A fresh decoded copy of the functional boost projection.
    json::Value connect_boost_item() const;
};

struct PurchaseBundle {
    std::int64_t bundle_id = 0;
    std::string define;
    std::string name;
    double price = 0.0;
    std::vector<std::int64_t> items;  // repeats kept
};

class PurchaseCatalog {
public:
    // A catalogue assembled directly: no Application binding, no
    // administrator-only ids, optionally Dedazi Rivud rules.
    PurchaseCatalog(std::unordered_map<std::int64_t, PurchaseItem> items,
                    std::unordered_map<std::int64_t, PurchaseBundle> bundles,
                    std::optional<progression::HunterScoreCatalog> hunter_score = std::nullopt);

    // Both overlays optional (nullptr). The seed passed in is never changed.
    static PurchaseCatalog from_seed(const json::Value& seed,
                                     const accounts::AdminEntitlementCatalog* admin_entitlements = nullptr,
                                     const StoreBundleOverlay* store_bundle_overlay = nullptr);

    // A fresh object holding the five bound collections of the merged seed.
    json::Value application_binding_payload() const;
    // `body`: the bytes of an Application document.
    void validate_application_binding(std::string_view body) const;
    // An already decoded Application document.
    void validate_application_document(const json::Value& document) const;
    // Upper-case hex digests of the merged and of the pre-merge binding.
    const std::string& application_binding_sha256() const;
    const std::string& pre_merge_application_binding_sha256() const;

    const std::set<std::int64_t>& admin_only_item_ids() const noexcept { return admin_only_ids_; }

    const PurchaseItem& get(const json::Value& item_id) const;
    double price_for(const json::Value& item_id, std::string_view price_column) const;
    json::Value connect_info(const json::Value& item_id) const;
    std::optional<std::int64_t> item_units(const json::Value& item_id) const;
    std::int64_t default_slot(const json::Value& item_id) const;
    bool is_inventory_item(const json::Value& item_id) const;
    json::Value connect_boost_item(const json::Value& item_id) const;
    // Membership by item id: false for an id that is not valid.
    bool contains(const json::Value& item_id) const noexcept;

    const PurchaseBundle& bundle(const json::Value& bundle_id) const;
    std::set<std::int64_t> bundle_ids() const;
    std::set<std::int64_t> weapon_item_ids() const;
    // Ascending ammunition ids compatible with the owned weapons; `owned` a
    // JSON list of item keys.
    std::vector<std::int64_t> compatible_ammunition_item_ids(const json::Value& owned) const;
    std::vector<std::int64_t> compatible_ammunition_item_ids(const std::set<std::int64_t>& owned) const;

    bool has_hunter_score_rules() const noexcept { return hunter_score_.has_value(); }
    std::vector<progression::RankRow> rank_rows(const json::Value& statistics_total) const;
    std::int64_t hunter_score(const json::Value& statistics_total) const;
    const progression::HunterScoreCatalog* hunter_score_catalog() const noexcept {
        return hunter_score_ ? &*hunter_score_ : nullptr;
    }

    std::size_t size() const noexcept { return items_.size(); }

private:
    struct Binding {
        std::string bytes;
        std::string sha256;
        std::string pre_merge_sha256;
    };

    std::unordered_map<std::int64_t, PurchaseItem> items_;
    std::unordered_map<std::int64_t, PurchaseBundle> bundles_;
    std::optional<progression::HunterScoreCatalog> hunter_score_;
    std::optional<Binding> binding_;
    std::set<std::int64_t> admin_only_ids_;

    const Binding& binding() const;
};

// ---- Native inventory definition authority ----------------------------------

class NativeInventoryDefinitionAuthorityError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t NATIVE_DEFINITIONS_MAX_BYTES = 4'194'304;

// The upper-case hex SHA-256 of the canonical JSON of the ascending ids
// ("[12,15,40]").
std::string id_list_sha256(const std::set<std::int64_t>& ids);

class NativeInventoryDefinitionAuthority {
public:
    NativeInventoryDefinitionAuthority(std::string content_sha256, std::string catalogue_sha256,
                                       std::set<std::int64_t> weapon_item_ids,
                                       std::set<std::int64_t> ammunition_item_ids,
                                       std::map<std::int64_t, std::string> definitions);

    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const std::string& catalogue_sha256() const noexcept { return catalogue_sha256_; }
    const std::set<std::int64_t>& weapon_item_ids() const noexcept { return weapon_item_ids_; }
    const std::set<std::int64_t>& ammunition_item_ids() const noexcept { return ammunition_item_ids_; }
    std::set<std::int64_t> item_ids() const;
    // A freshly decoded definition (keys ascending).
    json::Value definition(const json::Value& item_id) const;
    bool contains(const json::Value& item_id) const noexcept;

private:
    std::string content_sha256_;
    std::string catalogue_sha256_;
    std::set<std::int64_t> weapon_item_ids_;
    std::set<std::int64_t> ammunition_item_ids_;
    std::map<std::int64_t, std::string> definitions_;  // canonical JSON
};

// `expected_content_sha256`: the pin (64 upper-case hex); `purchase_catalog`
// the catalogue built from the seed whose exact bytes are
// `purchase_catalog_bytes`.
NativeInventoryDefinitionAuthority load_native_inventory_definition_authority(
    const std::filesystem::path& path, std::string_view expected_content_sha256, const PurchaseCatalog& purchase_catalog,
    std::string_view purchase_catalog_bytes);

}  // namespace brackmoor::server::store
