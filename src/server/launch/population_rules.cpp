/*
 * Checks one population object and one species ammunition list without changing them. Each check
 * stops at the first broken rule and returns its kind, or nullopt when all rules hold, so the
 * order of the tests decides which kind a caller sees. A population is checked from the outside
 * in: its member set, its plain members, each group, and the random group last.
 */
#include "server/launch/population_rules.hpp"

#include <set>
#include <string>

#include "shared/launch_catalog/checks.hpp"

namespace brackmoor::server::launch::detail {

namespace {

// Null is accepted for group members only; the random group and the population's own integers must
// hold a number.
bool is_int32_or_null(const json::Value& value) { return value.is_null() || int32_of(value).has_value(); }

// All fifteen members must be present even when null. They share one value rule, so a single loop
// covers them.
std::optional<PopulationFailure> check_group(const json::Value& group) {
    if (!has_exact_members(group, {"males", "females", "wounded", "health", "radius", "enabled", "feature", "pos_x",
                                   "pos_z", "max_weight", "min_weight", "texture_id", "smell_sense_scale",
                                   "vision_sense_scale", "hearing_sense_scale"})) {
        return PopulationFailure::group;
    }
    for (const auto& [key, value] : group.as_object()) {
        if (!is_int32_or_null(value)) return PopulationFailure::integer;
    }
    return std::nullopt;
}

// Null stands for no random group and passes. An object must have all nine members, none of them
// null.
std::optional<PopulationFailure> check_random_group(const json::Value& random) {
    if (random.is_null()) return std::nullopt;
    if (!has_exact_members(random,
                           {"males", "females", "radius", "min_group_size", "max_group_size", "average_group_size",
                            "max_males_in_group", "max_females_in_group", "single_gender_group"})) {
        return PopulationFailure::random_group;
    }
    for (const auto& [key, value] : random.as_object()) {
        if (!int32_of(value)) return PopulationFailure::integer;
    }
    return std::nullopt;
}

}  // namespace

// The member check comes first because each later at call relies on it. A population with a
// non-null active_start and an empty key reports activity, not key.
std::optional<PopulationFailure> check_population(const json::Value& population) {
    if (!has_exact_members(population, {"key", "index", "animal", "groups", "reserve", "active_end", "endangered",
                                        "density_map", "active_start", "random_groups", "spawn_license"})) {
        return PopulationFailure::shape;
    }
    if (!population.at("active_start").is_null() || !population.at("active_end").is_null()) {
        return PopulationFailure::activity;
    }
    for (const char* name : {"animal", "density_map"}) {
        const json::Value& v = population.at(name);
        if (!v.is_string() || !is_population_name(v.as_string())) return PopulationFailure::name;
    }
    const json::Value& key = population.at("key");
    // The length counts bytes, not characters: 4,096 pass and 4,097 fail.
    if (!key.is_string() || key.as_string().empty() || key.as_string().size() > MAX_POPULATION_KEY_BYTES) {
        return PopulationFailure::key;
    }
    const json::Value& endangered = population.at("endangered");
    // Only the boolean false passes; true, null and 0 all give flag.
    if (!endangered.is_bool() || endangered.as_bool()) return PopulationFailure::flag;
    for (const char* name : {"index", "reserve", "spawn_license"}) {
        if (!int32_of(population.at(name))) return PopulationFailure::integer;
    }
    const json::Value& groups = population.at("groups");
    // An empty array passes, so a population may have no groups.
    if (!groups.is_array() || groups.as_array().size() > MAX_POPULATION_GROUPS) return PopulationFailure::groups;
    for (const json::Value& group : groups.as_array()) {
        if (auto failure = check_group(group)) return failure;
    }
    return check_random_group(population.at("random_groups"));
}

std::optional<SpeciesAmmoFailure> check_species_ammo(const json::Value& species_ammo) {
    // Unlike groups, an empty list is refused here: 1 to 512 rows pass.
    if (!species_ammo.is_array() || species_ammo.as_array().empty() ||
        species_ammo.as_array().size() > MAX_SPECIES_AMMO_ROWS) {
        return SpeciesAmmoFailure::shape;
    }
    std::set<std::string> seen;
    for (const json::Value& row : species_ammo.as_array()) {
        if (!has_exact_members(row, {"ammo", "species_id"})) return SpeciesAmmoFailure::shape;
        const json::Value& id = row.at("species_id");
        // The insert stands last so that it sees only text in canonical decimal form. A repeated
        // id makes it return false, which is reported as shape.
        if (!id.is_string() || !is_canonical_decimal(id.as_string()) || !seen.insert(id.as_string()).second) {
            return SpeciesAmmoFailure::shape;
        }
        const json::Value& ammo = row.at("ammo");
        // Borrows the group limit, so changing MAX_POPULATION_GROUPS moves this bound as well. An
        // empty ammunition list passes.
        if (!ammo.is_array() || ammo.as_array().size() > MAX_POPULATION_GROUPS) return SpeciesAmmoFailure::shape;
        for (const json::Value& item : ammo.as_array()) {
            // Repeats are not looked for: [10, 10] passes.
            if (!integer_in(item, 0, 2'147'483'647)) return SpeciesAmmoFailure::integer;
        }
    }
    return std::nullopt;
}

}  // namespace brackmoor::server::launch::detail
