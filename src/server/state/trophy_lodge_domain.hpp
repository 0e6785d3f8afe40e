// The trophy lodges an account owns and the placements mounted in them:
// slot, trophy, pose, rotation and base texture, nothing derived. Pure
// functions over JSON values, and the projections of the lodge reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/trophy_lodge_types.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t TROPHY_LODGE_DOMAIN_SCHEMA_VERSION = 2;
inline constexpr std::size_t MAX_LODGES = 64;
inline constexpr std::size_t MAX_SLOTS_PER_LODGE = 512;
inline constexpr std::size_t MAX_WEAPON_SLOTS_PER_LODGE = 512;
inline constexpr std::int64_t LODGE_ID_MIN = 1900000000;
inline constexpr std::int64_t LODGE_ID_MAX = 2147483647;

inline constexpr std::array<std::string_view, 10> DETAIL_KEYS = {
    "animal_slots", "id",   "locked",   "lodge_engine_id", "lodge_type_define",
    "lodge_type_id", "name", "style_id", "weapon_slots",    "weapon_slots_unlocked"};
inline constexpr std::array<std::string_view, 3> COLLECTION_OMITTED_KEYS = {"animal_slots", "weapon_slots",
                                                                            "weapon_slots_unlocked"};
inline constexpr std::array<std::string_view, 16> TROPHY_DETAIL_KEYS = {
    "antlers_score_percentage", "antlers_seed", "base_texture", "fur_texture", "gender", "holed",
    "is_skull", "reserve_id", "scale", "score", "score_type", "species", "species_define", "texture_id",
    "timestamp", "weight"};

class TrophyLodgeDomainError : public InvalidValueError {
public:
    explicit TrophyLodgeDomainError(const char* message) : InvalidValueError(message) {}
};

struct TrophyLodgeChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_trophy_lodge_domain();
// Schema 1 and 2 in, always schema 2 out (schema-1 read slots lose their
// derived keys).
json::Value normalize_trophy_lodge_domain(const json::Value& value);

json::Value normalize_write_slot(const json::Value& slot);
json::Value normalize_stored_slot(const json::Value& slot);
json::Value normalize_slot(const json::Value& slot);
json::Value normalize_weapon_slot(const json::Value& slot);
json::Value normalize_trophy_details(const json::Value& details);

// Replaces the selected slot arrays of one lodge wholesale; both arrays are
// validated before either is stored.
TrophyLodgeChange replace_slots(const json::Value& domain, const json::Value& lodge_id, const json::Value& animal_slots,
                                const json::Value& replace_animal, const json::Value& weapon_slots,
                                const json::Value& replace_weapon);
TrophyLodgeChange replace_animal_slots(const json::Value& domain, const json::Value& lodge_id,
                                       const json::Value& animal_slots);
TrophyLodgeChange apply_settings(const json::Value& domain, const json::Value& lodge_id, const json::Value& name,
                                 const json::Value& locked, const json::Value& style_id);
// Idempotent by lodge id: an id already present changes nothing.
TrophyLodgeChange create_lodge(const json::Value& domain, const json::Value& lodge_id,
                               const json::Value& lodge_type_define, const json::Value& name);

// The first of 4,096 candidates derived from (account, item id, ordinal)
// that is not among the used ids.
std::int64_t allocate_lodge_id(std::string_view subject_fingerprint, std::uint32_t item_id, std::uint32_t ordinal,
                               const std::set<std::int64_t>& used_ids);
// "<handle>'s Lodge #<ordinal>".
std::string default_lodge_name(const json::Value& owner_handle, const json::Value& ordinal);

// Maps one stored placement to its read slot, or to none when the slot
// cannot be resolved (no trophy details, no mount type).
using LodgeSlotProjector = std::function<std::optional<json::Value>(const json::Value& placement)>;

json::Value project_animal_slot(const json::Value& placement, const json::Value& trophy_details, bool is_full_body,
                                bool can_rotate);
json::Value project_lodge_detail(const json::Value& lodge, const LodgeSlotProjector& project_slot);
// Absent means no lodges.
json::Value project_lodge_collection(const json::Value* lodges);

}  // namespace brackmoor::server::state
