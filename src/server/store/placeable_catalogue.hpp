// The placeable catalogue: the digest-bound definitions of placeable items
// (client type 12), cross-validated from three pinned sources (the installed
// client's inventory definitions, a locale definition list and the
// Application catalogue document), and the metadata rules of the one
// classified placeable, the bear bait barrel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::store {

class PlaceableCatalogueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t PLACEABLE_CLIENT_TYPE = 12;
inline constexpr std::size_t PLACEABLE_MAX_DEFINITIONS = 20'000;
inline constexpr std::size_t PLACEABLE_SOURCE_MAX_BYTES = 33'554'432;
inline constexpr std::size_t PLACEABLE_CANONICAL_MAX_BYTES = 16'777'216;
inline constexpr std::size_t PLACEABLE_METADATA_MAX_KEYS = 16;
inline constexpr std::size_t PLACEABLE_METADATA_TEXT_MAX_BYTES = 512;
inline constexpr std::string_view FEEDER_DEFINE = "BEAR_BAIT_BARREL";
inline constexpr std::string_view FEEDER_BAIT_DEFINE = "BEAR_BAIT";

enum class PlaceableKind { unclassified, animal_feeder };
std::string_view to_text(PlaceableKind kind) noexcept;  // "unclassified", "animal_feeder"

enum class MetadataTransition { placement, dismantle, refill };
std::string_view to_text(MetadataTransition transition) noexcept;  // "placement", "dismantle", "refill"
std::optional<MetadataTransition> parse_metadata_transition(std::string_view text) noexcept;

struct MetadataRule {
    std::string name;
    std::string wire_type;  // "integer" or "string"
    std::set<MetadataTransition> client_transitions;
    std::set<MetadataTransition> durable_client_transitions;
    std::optional<std::int64_t> client_minimum;
    std::optional<std::int64_t> client_maximum;
    std::optional<std::int64_t> server_minimum;
    std::optional<std::int64_t> server_maximum;
};

struct BaitContract {
    std::set<std::int64_t> compatible_item_ids;
    std::set<std::string> compatible_defines;
    std::int64_t displayed_capacity = 0;
    std::set<std::int64_t> observed_refill_quantities;
    bool durable_refill_enabled = false;
    // Activation and depletion formulas are never known.
};

struct PlaceableDefinition {
    std::int64_t item_id = 0;
    std::string define;
    std::int64_t client_type = PLACEABLE_CLIENT_TYPE;
    std::int64_t static_type = 0;
    std::int64_t static_category = 0;
    std::int64_t static_group = 0;
    std::set<std::int64_t> allowed_inventory_slots;
    std::int64_t advertised_inventory_capacity = 0;
    PlaceableKind kind = PlaceableKind::unclassified;
    std::vector<MetadataRule> metadata_rules;
    std::optional<BaitContract> bait;
    // No placement limit is known for any placeable.

    bool advertises_world_slot() const { return allowed_inventory_slots.contains(23); }
    const MetadataRule* rule(std::string_view name) const;
};

// Paths and pins of the three sources and the catalogue pin. Source pins
// and the catalogue pin are 64 hex digits of either case.
struct PlaceableCatalogueSources {
    std::filesystem::path inventory_path;
    std::string inventory_sha256;
    std::filesystem::path locale_path;
    std::string locale_sha256;
    std::filesystem::path application_path;
    std::string application_sha256;
    std::string expected_catalogue_sha256;
};

class PlaceableCatalogue {
public:
    // Non-empty map keyed by item id; `catalogue_sha256` upper-case hex.
    PlaceableCatalogue(std::map<std::int64_t, PlaceableDefinition> definitions, std::string catalogue_sha256);

    static PlaceableCatalogue from_payloads(const json::Value& inventory_payload, const json::Value& locale_payload,
                                            const json::Value& application_payload,
                                            std::string_view expected_catalogue_sha256);

    const std::string& catalogue_sha256() const noexcept { return catalogue_sha256_; }
    const std::map<std::int64_t, PlaceableDefinition>& definitions() const noexcept { return definitions_; }
    std::size_t size() const noexcept { return definitions_.size(); }

    const PlaceableDefinition& definition(const json::Value& item_id) const;
    bool is_compatible_bait(const json::Value& placeable_item_id, const json::Value& bait_item_id) const;
    const BaitContract& require_bait_contract(const json::Value& placeable_item_id) const;

    // A client metadata patch for a transition, without authorising
    // persistence; `active_reserve_id` is the session's reserve (or null).
    json::Value validate_observed_client_patch(const json::Value& item_id, const json::Value& metadata,
                                               MetadataTransition transition,
                                               const json::Value& active_reserve_id) const;
    // The same, and every field must be persistable for the transition.
    json::Value authorize_durable_client_patch(const json::Value& item_id, const json::Value& metadata,
                                               MetadataTransition transition,
                                               const json::Value& active_reserve_id) const;
    // A service-owned metadata object (captured or persisted).
    json::Value validate_service_projection(const json::Value& item_id, const json::Value& metadata) const;

private:
    std::map<std::int64_t, PlaceableDefinition> definitions_;
    std::string catalogue_sha256_;
};

PlaceableCatalogue load_placeable_catalogue(const PlaceableCatalogueSources& sources);

// The digest that from_payloads computes (every check but the comparison
// with the catalogue pin).
std::string calculate_placeable_catalogue_sha256(const json::Value& inventory_payload,
                                                 const json::Value& locale_payload,
                                                 const json::Value& application_payload);

// For tooling that prepares the catalogue pin: the three sources read as the
// loader reads them (without source pins), then the digest.
std::string calculate_placeable_catalogue_sha256_from_files(const std::filesystem::path& inventory_path,
                                                            const std::filesystem::path& locale_path,
                                                            const std::filesystem::path& application_path);

}  // namespace brackmoor::server::store
