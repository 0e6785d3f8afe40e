// The rules of one captured population and of one species ammunition list,
// shared by the captured reserve populations and the community reserve
// policy. They report a failure kind; each caller raises its own sentence.
#pragma once

#include <optional>

#include "common/json/value.hpp"

namespace brackmoor::server::launch::detail {

enum class PopulationFailure {
    shape,         // not an object with exactly the eleven members
    activity,      // active_start or active_end not null
    name,          // animal or density_map
    key,           // key not a text of 1 to 4,096 bytes
    flag,          // endangered not false
    integer,       // a 32-bit integer member, a group value or a random-group value
    groups,        // groups not an array of at most 4,096
    group,         // a group without exactly its members
    random_group,  // random_groups neither null nor an object with exactly its members
};

std::optional<PopulationFailure> check_population(const json::Value& population);

enum class SpeciesAmmoFailure {
    shape,    // not an array of 1 to 512, entry members, species id form or repeat, ammo array
    integer,  // an ammunition id that is not an integer 0 to 2^31-1
};

std::optional<SpeciesAmmoFailure> check_species_ammo(const json::Value& species_ammo);

inline constexpr std::size_t MAX_SPECIES_AMMO_ROWS = 512;
inline constexpr std::size_t MAX_POPULATION_GROUPS = 4'096;
inline constexpr std::size_t MAX_POPULATION_KEY_BYTES = 4'096;

}  // namespace brackmoor::server::launch::detail
