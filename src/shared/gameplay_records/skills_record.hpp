// The skills domain as stored in the gameplay document: fractional skill
// per weapon item id, spotting and tracking skill per species, and the
// rolling ledger of credited operations. Its normal form is read by the
// service's transitions and by both programs' skill read models.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/json/value.hpp"
#include "shared/gameplay_records/record_checks.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t SKILLS_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t SKILLS_MAX_OPERATIONS = 20000;
inline constexpr std::size_t SKILLS_MAX_WEAPON_VARIANTS = 8192;
inline constexpr std::size_t SKILLS_MAX_SPECIES = 4096;
inline constexpr double SKILLS_MAX_VALUE = 1000000000.0;

// The stored domain in normal form; a value out of shape is refused through
// `refuse` with its sentence.
json::Value normal_skills_record(const json::Value& value, detail::Refuse refuse);

namespace detail {

// The sentences of one skill map.
struct SkillMapText {
    const char* key;
    std::size_t capacity;
    const char* shape;
    const char* bad_key;
    const char* bad_value;
    const char* full;
    const char* exhausted;
    const char* bad_species;
};

inline constexpr SkillMapText SKILLS_WEAPON_MAP{
    "weapon", SKILLS_MAX_WEAPON_VARIANTS, "skills state has an unsupported weapon map",
    "skills weapon key is invalid", "skills weapon skill value is invalid",
    "skills weapon capacity is exhausted", "skills weapon value is exhausted", nullptr};
inline constexpr SkillMapText SKILLS_SPOTTING_MAP{
    "spotting", SKILLS_MAX_SPECIES, "skills state has an unsupported spotting map",
    "skills spotting key is invalid", "skills spotting skill value is invalid",
    "skills spotting capacity is exhausted", "skills spotting value is exhausted",
    "skills spotting species id is invalid"};
inline constexpr SkillMapText SKILLS_TRACKING_MAP{
    "tracking", SKILLS_MAX_SPECIES, "skills state has an unsupported tracking map",
    "skills tracking key is invalid", "skills tracking skill value is invalid",
    "skills tracking capacity is exhausted", "skills tracking value is exhausted",
    "skills tracking species id is invalid"};

}  // namespace detail

}  // namespace brackmoor::server::state
