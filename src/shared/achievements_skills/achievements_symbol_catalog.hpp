// Per-species and per-weapon achievements: the built-in species achievement
// table, the operator's weapon achievement table (loaded under its pin), the
// species table of the catalogue seed, and the lookups a harvest credit
// makes through them. A lookup never fails on a miss: it gives nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"

namespace brackmoor::server::progression {

// The weapon achievement table's loader; its duplicates are reported with
// the bridge's sentences.
class WeaponAchievementTableError : public AchievementCatalogBridgeError {
public:
    using AchievementCatalogBridgeError::AchievementCatalogBridgeError;
};

inline constexpr std::size_t SPECIES_ACHIEVEMENT_COUNT = 51;
inline constexpr std::int64_t SPECIES_ACHIEVEMENT_CATEGORY_ID = 0;
inline constexpr std::size_t WEAPON_ACHIEVEMENT_COUNT = 117;
inline constexpr std::int64_t WEAPON_ACHIEVEMENT_CATEGORY_ID = 1;
inline constexpr std::int64_t WEAPON_ACHIEVEMENT_THRESHOLDS[] = {1, 25, 50, 100, 250, 500, 1000};
inline constexpr std::int64_t SPECIES_SIX_STEP_THRESHOLDS[] = {1, 25, 100, 250, 500, 1000};
inline constexpr std::int64_t SPECIES_EIGHT_STEP_THRESHOLDS[] = {1, 25, 100, 250, 500, 1000, 2000, 4000};
inline constexpr std::int64_t WEAPON_ACHIEVEMENT_MIN_ID = 13;
inline constexpr std::int64_t WEAPON_ACHIEVEMENT_MAX_ID = 189;
inline constexpr std::int64_t WEAPON_ACHIEVEMENT_MAX_GROUP_ID = 146;

// The game's item catalogue the weapon table's item ids come from;
// recorded, never compared (its digest travels in the table file).
inline constexpr std::string_view WEAPON_TABLE_ITEM_CATALOGUE_NAME = "json_items_locale.json";
inline constexpr std::size_t WEAPON_TABLE_ITEM_CATALOGUE_LENGTH = 184090;

inline constexpr std::string_view WEAPON_ACHIEVEMENT_TABLE_SCHEMA = "brackmoor-veltane-weapon-achievement-table/v1";
inline constexpr std::size_t WEAPON_ACHIEVEMENT_TABLE_MAX_BYTES = 262144;

// ---- species achievements (built in) ---------------------------------------

struct SpeciesAchievementRow {
    std::string_view define;
    std::int64_t achievement_id;
    std::int64_t group_id;
    bool eight_step;
};

// The 51 rows in table order.
std::span<const SpeciesAchievementRow> species_achievement_rows();
// define -> unlock parameters; achievement id -> define.
extern const UnlockParamsBySymbol SPECIES_UNLOCK_PARAMS_BY_SYMBOL;
extern const std::map<std::int64_t, std::string> SPECIES_SYMBOL_BY_ACHIEVEMENT_ID;

// The species table: define -> species id from the catalogue seed's
// `species` rows, in seed order (the first row of a define wins).
class SpeciesSymbolTable {
public:
    SpeciesSymbolTable() = default;
    const std::vector<std::pair<std::string, std::int64_t>>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    std::optional<std::int64_t> id_of(std::string_view define) const;
    // Adds the define unless it is already present.
    void add(std::string define, std::int64_t id);

private:
    std::vector<std::pair<std::string, std::int64_t>> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

// Never fails: rows that are no object with a non-empty text `define` and an
// integer `id` are skipped; anything but a list gives an empty table.
SpeciesSymbolTable species_symbol_table(const json::Value& seed_species);
// The species achievement of a species id: the first define (in table
// order) holding the id, when it has an achievement.
std::optional<AchievementUnlockParams> species_unlock_params_for_id(const SpeciesSymbolTable& table,
                                                                    std::int64_t species_id);
std::optional<AchievementUnlockParams> species_unlock_params_for_id(const SpeciesSymbolTable& table,
                                                                    const json::Value& species_id);
template <class T>
requires std::same_as<T, bool> std::optional<AchievementUnlockParams> species_unlock_params_for_id(
    const SpeciesSymbolTable&, T)
= delete;

// ---- weapon achievements (operator data) -----------------------------------

struct WeaponAchievementRow {
    std::string symbol;
    std::int64_t achievement_id = 0;
    std::int64_t group_id = 0;
    std::int64_t item_id = 0;
    friend bool operator==(const WeaponAchievementRow&, const WeaponAchievementRow&) = default;
};

struct WeaponItemCatalogueRecord {
    std::string name;
    std::int64_t length = 0;
    std::string sha256;
};

class WeaponAchievementTable {
public:
    // Checks the table's constraints: 117 rows; symbols are defines;
    // achievement ids 13..189 and none of the species table's, group ids
    // 0..146, item ids among the weapon family ids; each unique.
    WeaponAchievementTable(std::vector<WeaponAchievementRow> rows, WeaponItemCatalogueRecord item_catalogue);

    const std::vector<WeaponAchievementRow>& rows() const noexcept { return rows_; }
    const WeaponItemCatalogueRecord& item_catalogue() const noexcept { return item_catalogue_; }
    // WEAPON_UNLOCK_PARAMS_BY_SYMBOL, WEAPON_ITEM_ID_BY_ACHIEVEMENT_ID and
    // item id -> symbol.
    const UnlockParamsBySymbol& unlock_params_by_symbol() const noexcept { return unlock_params_by_symbol_; }
    const std::map<std::int64_t, std::int64_t>& item_id_by_achievement_id() const noexcept {
        return item_id_by_achievement_id_;
    }
    const std::map<std::int64_t, std::string>& symbol_by_item_id() const noexcept { return symbol_by_item_id_; }

    // The symbol of the row holding exactly this item id (a cosmetic variant
    // without an achievement of its own has none).
    std::optional<std::string> weapon_symbol_for_item_id(std::int64_t item_id) const;
    std::optional<std::string> weapon_symbol_for_item_id(const json::Value& item_id) const;
    template <class T>
    requires std::same_as<T, bool> std::optional<std::string> weapon_symbol_for_item_id(T)
    const = delete;
    std::optional<AchievementUnlockParams> weapon_unlock_params_for_item_id(std::int64_t item_id) const;
    std::optional<AchievementUnlockParams> weapon_unlock_params_for_item_id(const json::Value& item_id) const;
    template <class T>
    requires std::same_as<T, bool> std::optional<AchievementUnlockParams> weapon_unlock_params_for_item_id(T)
    const = delete;

private:
    std::vector<WeaponAchievementRow> rows_;
    WeaponItemCatalogueRecord item_catalogue_;
    UnlockParamsBySymbol unlock_params_by_symbol_;
    std::map<std::int64_t, std::int64_t> item_id_by_achievement_id_;
    std::map<std::int64_t, std::string> symbol_by_item_id_;
};

// Reads `weapon-achievement-table.json` (at most 262,144 bytes) under its
// upper-case SHA-256 pin.
WeaponAchievementTable load_weapon_achievement_table(const std::filesystem::path& path,
                                                     std::string_view expected_sha256);

namespace detail {
// Builds the species maps of rows, refusing a repeated symbol.
std::pair<UnlockParamsBySymbol, std::map<std::int64_t, std::string>> species_achievement_maps(
    std::span<const SpeciesAchievementRow> rows);
}  // namespace detail

}  // namespace brackmoor::server::progression
