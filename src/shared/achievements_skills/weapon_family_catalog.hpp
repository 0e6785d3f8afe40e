// Weapon families: the weapon item ids that are cosmetic variants of one
// weapon model. A weapon skill credit fans out over the fired weapon's whole
// family, and the table's ids are the base key space of the skill list.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::progression {

// The built-in table is malformed (raised when it is first used).
class WeaponFamilyCatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A weapon id that is not a plain integer.
class WeaponIdTypeError : public std::invalid_argument {
public:
    WeaponIdTypeError() : std::invalid_argument("weapon_id must be an int") {}
};

using WeaponFamily = std::vector<std::int64_t>;

inline constexpr std::size_t WEAPON_FAMILY_COUNT = 67;
inline constexpr std::size_t WEAPON_SKILL_ID_COUNT = 133;
inline constexpr std::int64_t CAPTURED_SHOTGUN_FAMILY[] = {240, 384, 1015};
inline constexpr std::int64_t CAPTURED_BOW_FAMILY[] = {85, 368};

// The game files the table was derived from; recorded, never compared.
struct WeaponFamilySource {
    std::string_view name;
    std::size_t length;
};
inline constexpr WeaponFamilySource WEAPON_FAMILY_ITEM_CATALOGUE_SOURCE{"json_items_locale.json", 184090};
inline constexpr WeaponFamilySource WEAPON_FAMILY_SKILLS_SOURCE{"json_skills.json", 3678};

// The family of the id (sorted, the id included); an id outside the table
// is its own family.
WeaponFamily variant_ids_for_weapon(std::int64_t weapon_id);
// The same for a JSON value; anything but an integer (a boolean included)
// is WeaponIdTypeError.
WeaponFamily variant_ids_for_weapon(const json::Value& weapon_id);
template <class T>
requires std::same_as<T, bool> WeaponFamily variant_ids_for_weapon(T)
= delete;  // a boolean is no weapon id

// The 67 families in table order.
const std::vector<WeaponFamily>& weapon_families();
// The 133 ids of the table.
const std::set<std::int64_t>& known_weapon_ids();

namespace detail {
// Checks a table (a list of lists) and returns its families; the built-in
// table goes through this once.
std::vector<WeaponFamily> checked_weapon_families(const json::Value& table);
}  // namespace detail

}  // namespace brackmoor::server::progression
