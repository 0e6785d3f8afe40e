#include "server/state/skills_domain.hpp"

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw SkillsDomainError(message); }

// The sentences of one skill map.
struct MapText {
    const char* key;
    std::size_t capacity;
    const char* shape;
    const char* bad_key;
    const char* bad_value;
    const char* full;
    const char* exhausted;
    const char* bad_species;
};

constexpr MapText WEAPON{"weapon", SKILLS_MAX_WEAPON_VARIANTS, "skills state has an unsupported weapon map",
                         "skills weapon key is invalid", "skills weapon skill value is invalid",
                         "skills weapon capacity is exhausted", "skills weapon value is exhausted", nullptr};
constexpr MapText SPOTTING{"spotting", SKILLS_MAX_SPECIES, "skills state has an unsupported spotting map",
                           "skills spotting key is invalid", "skills spotting skill value is invalid",
                           "skills spotting capacity is exhausted", "skills spotting value is exhausted",
                           "skills spotting species id is invalid"};
constexpr MapText TRACKING{"tracking", SKILLS_MAX_SPECIES, "skills state has an unsupported tracking map",
                           "skills tracking key is invalid", "skills tracking skill value is invalid",
                           "skills tracking capacity is exhausted", "skills tracking value is exhausted",
                           "skills tracking species id is invalid"};

Value normal_map(const Value& map, const MapText& text) {
    if (!map.is_object() || map.as_object().size() > text.capacity) refuse(text.shape);
    std::vector<std::pair<std::int64_t, Value>> rows;
    rows.reserve(map.as_object().size());
    for (const auto& [key, value] : map.as_object()) {
        const auto id = gameplay_ids::parse_canonical_decimal_key(key);
        if (!id) refuse(text.bad_key);
        const auto skill = value.is_bool() ? std::nullopt : detail::number_as_double(value);
        if (!skill || !std::isfinite(*skill) || *skill < 0.0 || *skill > SKILLS_MAX_VALUE) refuse(text.bad_value);
        rows.emplace_back(*id, Value(*skill));
    }
    return detail::object_by_numeric_key(std::move(rows));
}

void check_increment(double increment) {
    if (!std::isfinite(increment) || !(increment > 0.0) || increment > SKILLS_MAX_INCREMENT) {
        refuse("skills increment is invalid");
    }
}

// Adds the increment to one key of a map, refusing a new key at capacity.
void credit(Object& map, std::int64_t id, double increment, const MapText& text) {
    const std::string key = std::to_string(id);
    Value* stored = map.find(key);
    if (stored == nullptr && map.size() >= text.capacity) refuse(text.full);
    const double total = (stored != nullptr ? stored->as_double() : 0.0) + increment;
    if (!std::isfinite(total) || total > SKILLS_MAX_VALUE) refuse(text.exhausted);
    map.insert_or_assign(key, total);
}

DomainTransition with_species(const Value& domain, std::string_view operation_id, std::int64_t species_id,
                              double increment, const MapText& text) {
    Value next = normalize_skills_domain(domain);
    if (!gameplay_ids::is_operation_id(operation_id)) refuse("skills operation id is invalid");
    if (species_id < 0 || species_id > MAX_INT31) refuse(text.bad_species);
    check_increment(increment);
    if (detail::ledger_contains(next.at("appliedOps").as_array(), operation_id)) return {std::move(next), false};
    detail::append_to_rolling_ledger(next.at("appliedOps").as_array(), std::string(operation_id),
                                     SKILLS_RETAINED_OPERATIONS);
    if (next.find(text.key) == nullptr) next.as_object().insert_or_assign(text.key, Value(Object{}));
    credit(next.at(text.key).as_object(), species_id, increment, text);
    return {detail::normalize_with_valid_ledger(std::move(next), "appliedOps", normalize_skills_domain), true};
}

}  // namespace

Value empty_skills_domain() {
    Object out;
    out.insert_or_assign("schemaVersion", SKILLS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("weapon", Value(Object{}));
    out.insert_or_assign("appliedOps", Value(Array{}));
    return Value(std::move(out));
}

Value normalize_skills_domain(const Value& value) {
    bool shaped = value.is_object();
    if (shaped) {
        const Object& o = value.as_object();
        shaped = o.contains("schemaVersion") && o.contains("weapon") && o.contains("appliedOps");
        for (const auto& [key, v] : o) {
            if (key != "schemaVersion" && key != "weapon" && key != "appliedOps" && key != "spotting" && key != "tracking") {
                shaped = false;
            }
        }
    }
    if (!shaped) refuse("skills state has an unsupported shape");
    if (!is_int_in(value.at("schemaVersion"), 1, 1)) refuse("skills state has an unsupported schema version");
    Value weapon = normal_map(value.at("weapon"), WEAPON);
    detail::check_ledger(value.at("appliedOps"), SKILLS_MAX_OPERATIONS,
                         {"skills state has an unsupported operation ledger", "skills operation id is invalid",
                          "skills state contains a duplicate operation id"},
                         refuse);
    Object out;
    out.insert_or_assign("schemaVersion", SKILLS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("weapon", std::move(weapon));
    if (const Value* spotting = value.find("spotting")) out.insert_or_assign("spotting", normal_map(*spotting, SPOTTING));
    if (const Value* tracking = value.find("tracking")) out.insert_or_assign("tracking", normal_map(*tracking, TRACKING));
    out.insert_or_assign("appliedOps", value.at("appliedOps"));
    return Value(std::move(out));
}

DomainTransition skills_domain_with_weapon_progress(const Value& domain, std::string_view operation_id,
                                                    std::span<const std::int64_t> variant_ids, double increment) {
    Value next = normalize_skills_domain(domain);
    if (!gameplay_ids::is_operation_id(operation_id)) refuse("skills operation id is invalid");
    if (variant_ids.empty() || variant_ids.size() > SKILLS_MAX_FANOUT) refuse("skills weapon variant ids are invalid");
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : variant_ids) {
        if (id < 0 || id > MAX_INT31) refuse("skills weapon variant id is invalid");
        if (!seen.insert(id).second) refuse("skills weapon variant ids contain a duplicate");
    }
    check_increment(increment);
    if (detail::ledger_contains(next.at("appliedOps").as_array(), operation_id)) return {std::move(next), false};
    detail::append_to_rolling_ledger(next.at("appliedOps").as_array(), std::string(operation_id),
                                     SKILLS_RETAINED_OPERATIONS);
    Object& weapon = next.at("weapon").as_object();
    for (const std::int64_t id : variant_ids) credit(weapon, id, increment, WEAPON);
    return {detail::normalize_with_valid_ledger(std::move(next), "appliedOps", normalize_skills_domain), true};
}

DomainTransition skills_domain_with_spotting_progress(const Value& domain, std::string_view operation_id,
                                                      std::int64_t species_id, double increment) {
    return with_species(domain, operation_id, species_id, increment, SPOTTING);
}

DomainTransition skills_domain_with_tracking_progress(const Value& domain, std::string_view operation_id,
                                                      std::int64_t species_id, double increment) {
    return with_species(domain, operation_id, species_id, increment, TRACKING);
}

}  // namespace brackmoor::server::state
