// Collectable finds: the collectable types the catalogue seed binds, the
// two find events (24 ordinary finds, 36 shed antlers), the measurement of a
// find and its display text, and the update 7 that answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/value.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"

namespace brackmoor::server::progression {

inline constexpr std::int64_t COLLECTABLE_EVENT = 24;
inline constexpr std::int64_t ANTLER_COLLECTABLE_EVENT = 36;
inline constexpr std::int64_t COLLECTABLE_SCORE_UPDATE = 7;
inline constexpr std::size_t MAX_CROWN_POINTS = 128;

class CollectablesProtocolError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct CollectableDefinition {
    std::int64_t type_id = 0;
    std::string category;  // the seed's `cat`
    std::string name;
    std::optional<std::int64_t> species_id;       // "ANTLER" rows only
    std::optional<std::int64_t> base_species_id;  // "ANTLER" rows only
    bool operator==(const CollectableDefinition&) const = default;
};

// The bound types in catalogue row order.
class CollectableDefinitions {
public:
    CollectableDefinitions() = default;
    explicit CollectableDefinitions(std::vector<CollectableDefinition> rows);

    const std::vector<CollectableDefinition>& rows() const noexcept { return rows_; }
    bool empty() const noexcept { return rows_.empty(); }
    const CollectableDefinition* find(std::int64_t type_id) const noexcept;
    // The first "ANTLER" row, in catalogue order, of the species.
    const CollectableDefinition* antler_for_species(std::int64_t species_id) const noexcept;

private:
    std::vector<CollectableDefinition> rows_;
    std::unordered_map<std::int64_t, std::size_t> by_type_;
};

// Binds the application binding payload of the purchase catalogue; none or
// a non-object is "collectable catalogue is unavailable".
CollectableDefinitions collectable_definitions(const json::Value* binding_payload,
                                               const StaticScoringConfig* scoring_config = nullptr);

class CollectablePickup {
public:
    CollectablePickup(std::int64_t collectable_id, CollectableDefinition definition, double measurement,
                      std::string display, std::optional<bool> double_antler)
        : collectable_id_(collectable_id),
          definition_(std::move(definition)),
          measurement_(measurement),
          display_(std::move(display)),
          double_antler_(double_antler) {}

    std::int64_t collectable_id() const noexcept { return collectable_id_; }
    const CollectableDefinition& definition() const noexcept { return definition_; }
    double measurement() const noexcept { return measurement_; }
    const std::string& display() const noexcept { return display_; }
    std::optional<bool> double_antler() const noexcept { return double_antler_; }

    // {"update": 7, "score": display, "collectable_id": id}.
    json::Value update() const;

private:
    std::int64_t collectable_id_;
    CollectableDefinition definition_;
    double measurement_;
    std::string display_;
    std::optional<bool> double_antler_;
};

// A pickup for event 24 or 36, none for any other event;
// CollectablesProtocolError for a malformed find. Without the scoring
// files (no configuration, no provenance) ordinary finds still parse; a
// shed antler then has no score to reconstruct.
std::optional<CollectablePickup> parse_collectable_event(const json::Value& event,
                                                         const CollectableDefinitions& definitions,
                                                         const StaticScoringConfig* scoring_config,
                                                         const ScoringProvenanceRegistry* registry);

}  // namespace brackmoor::server::progression
