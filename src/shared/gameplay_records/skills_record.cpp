/*
 * Checks a stored skills value and rebuilds it in one normal form, or refuses it through the
 * caller's callback with a fixed sentence. The outer shape is settled first, then the schema
 * version, the weapon map, the ledger and the two optional maps, so the first fault met decides
 * the sentence. The three maps share one routine and differ only in their limits and texts.
 */
#include "shared/gameplay_records/skills_record.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "shared/gameplay_records/record_ids.hpp"

namespace brackmoor::server::state {

namespace {

using detail::is_int_in;
using detail::SkillMapText;
using json::Object;
using json::Value;

// Canonical keys have one spelling per number, so two different keys of the map cannot collapse
// into the same id here.
Value normal_map(const Value& map, const SkillMapText& text, detail::Refuse refuse) {
    if (!map.is_object() || map.as_object().size() > text.capacity) refuse(text.shape);
    std::vector<std::pair<std::int64_t, Value>> rows;
    rows.reserve(map.as_object().size());
    for (const auto& [key, value] : map.as_object()) {
        const auto id = gameplay_ids::parse_canonical_decimal_key(key);
        if (!id) refuse(text.bad_key);
        // A boolean is turned into "no number" before the conversion, so true is refused as a bad
        // value and not taken as 1.
        const auto skill = value.is_bool() ? std::nullopt : detail::number_as_double(value);
        if (!skill || !std::isfinite(*skill) || *skill < 0.0 || *skill > SKILLS_MAX_VALUE) refuse(text.bad_value);
        // refuse throws; value_or keeps the optimiser from reading an empty optional.
        rows.emplace_back(*id, Value(skill.value_or(0.0)));
    }
    return detail::object_by_numeric_key(std::move(rows));
}

}  // namespace

Value normal_skills_record(const Value& value, detail::Refuse refuse) {
    bool shaped = value.is_object();
    if (shaped) {
        const Object& o = value.as_object();
        shaped = o.contains("schemaVersion") && o.contains("weapon") && o.contains("appliedOps");
        // An unknown member is refused rather than dropped, so normalising does not silently lose
        // stored data.
        for (const auto& [key, v] : o) {
            if (key != "schemaVersion" && key != "weapon" && key != "appliedOps" && key != "spotting" && key != "tracking") {
                shaped = false;
            }
        }
    }
    // This has to come before the at() calls below, which rely on the three required members being
    // present.
    if (!shaped) refuse("skills state has an unsupported shape");
    if (!is_int_in(value.at("schemaVersion"), 1, 1)) refuse("skills state has an unsupported schema version");
    Value weapon = normal_map(value.at("weapon"), detail::SKILLS_WEAPON_MAP, refuse);
    detail::check_ledger(value.at("appliedOps"), SKILLS_MAX_OPERATIONS,
                         {"skills state has an unsupported operation ledger", "skills operation id is invalid",
                          "skills state contains a duplicate operation id"},
                         refuse);
    Object out;
    out.insert_or_assign("schemaVersion", SKILLS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("weapon", std::move(weapon));
    // An absent spotting or tracking map stays absent in the normal form; no empty map is put in
    // its place.
    if (const Value* spotting = value.find("spotting")) {
        out.insert_or_assign("spotting", normal_map(*spotting, detail::SKILLS_SPOTTING_MAP, refuse));
    }
    if (const Value* tracking = value.find("tracking")) {
        out.insert_or_assign("tracking", normal_map(*tracking, detail::SKILLS_TRACKING_MAP, refuse));
    }
    out.insert_or_assign("appliedOps", value.at("appliedOps"));
    return Value(std::move(out));
}

}  // namespace brackmoor::server::state
