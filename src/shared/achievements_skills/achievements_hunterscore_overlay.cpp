/*
 * Builds one row per achievement that has an unlock. The unlock rows of the normalised progression
 * record are folded by achievement id, and each group's value ends as the larger of its highest
 * unlock value and a current count. That count comes from the statistics when they can answer and
 * otherwise from the progression record's own counters. The connect and read entry points share
 * one builder, so the same input gives both the same rows, and nothing is kept between calls.
 */
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "shared/gameplay_records/progression_record.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Sums of counters are exact: thousands of 63-bit counters pass 64 bits.
using Count = unsigned __int128;

// Counts up to INT64_MAX stay plain integers. Larger ones are peeled from the lowest digit into
// decimal text, because std::to_string has no 128-bit overload. Zero takes the first return, so
// the digit text is never empty.
Value count_value(Count n) {
    if (n <= static_cast<Count>(INT64_MAX)) return Value(static_cast<std::int64_t>(n));
    std::string digits;
    while (n > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    }
    return Value(json::BigInteger{std::move(digits)});
}

// The sign test has to come before the cast, which would turn -1 into an enormous unsigned count.
std::optional<Count> ethical_kills_of(const Value& row) {
    if (!row.is_object()) return std::nullopt;
    const Value* kills = row.find("ethical_kills");
    if (kills == nullptr || !kills->is_int64() || kills->as_int64() < 0) return std::nullopt;
    return static_cast<Count>(kills->as_int64());
}

// Accepts a null value so that absent statistics fall through as "no object" without a test at
// each caller.
const Object* member_object(const Value* v, const char* key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    const Value* m = v->find(key);
    return m != nullptr && m->is_object() ? &m->as_object() : nullptr;
}

// The statistics counter of one achievement; nothing on any other shape.
std::optional<Count> statistics_count(std::int64_t achievement_id, const AchievementStatsSources& sources) {
    const Value* stats = sources.statistics_state;
    if (achievement_id == ANIMAL_ALL_ACHIEVEMENT_ID) {
        const Object* animal = member_object(stats, "animal");
        if (animal == nullptr) return std::nullopt;
        Count sum = 0;
        for (const auto& [key, row] : *animal) {
            const auto kills = ethical_kills_of(row);
            // One unreadable row gives up the whole sum, since a partial one would pass for a real
            // count; the builder then falls back to the progression record. An empty object still
            // sums to 0, which counts as an answer.
            if (!kills) return std::nullopt;
            sum += *kills;
        }
        return sum;
    }
    // A species id is settled inside this branch: without a table or a row it gives nothing and
    // never goes on to the weapon lookup.
    if (const auto species = SPECIES_SYMBOL_BY_ACHIEVEMENT_ID.find(achievement_id);
        species != SPECIES_SYMBOL_BY_ACHIEVEMENT_ID.end()) {
        const Object* animal = member_object(stats, "animal");
        if (sources.species_table == nullptr || animal == nullptr) return std::nullopt;
        const auto id = sources.species_table->id_of(species->second);
        if (!id) return std::nullopt;
        const Value* row = animal->find(std::to_string(*id));
        return row == nullptr ? std::nullopt : ethical_kills_of(*row);
    }
    if (sources.weapon_table != nullptr) {
        const auto& items = sources.weapon_table->item_id_by_achievement_id();
        const auto item = items.find(achievement_id);
        if (item == items.end()) return std::nullopt;
        const Object* weapon = member_object(stats, "weapon");
        if (weapon == nullptr) return std::nullopt;
        const Value* entry = weapon->find(std::to_string(item->second));
        if (entry == nullptr || !entry->is_object()) return std::nullopt;
        Count sum = 0;
        // The entry of an item holds one row per ammunition, so rows with 3 and 4 kills give the
        // weapon 7.
        for (const auto& [ammunition, row] : entry->as_object()) {
            const auto kills = ethical_kills_of(row);
            if (!kills) return std::nullopt;
            sum += *kills;
        }
        return sum;
    }
    return std::nullopt;
}

struct Group {
    std::int64_t category_id = 0;
    std::int64_t group_id = 0;
    Count value = 0;
    Object triggers;
};

}  // namespace

Value build_achievement_stats(const Value& progression_state, const AchievementStatsSources& sources) {
    const Value domain = state::normal_progression_record(
        progression_state, [](const char* message) { throw AchievementOverlayError(message); });
    // The ordered map is what puts the output in ascending achievement id.
    std::map<std::int64_t, Group> groups;
    for (const Value& row : domain.at("unlocks").as_array()) {
        const std::int64_t id = row.at("id").as_int64();
        auto [it, opened] = groups.try_emplace(id);
        Group& group = it->second;
        // Category and group come from the first unlock row of an id; later rows add only triggers
        // and a possibly higher value.
        if (opened) {
            group.category_id = row.at("category_id").as_int64();
            group.group_id = row.at("group_id").as_int64();
        }
        // Unlocks at thresholds 1 and 25 become the keys "1" and "25"; a repeated threshold keeps
        // the later row's time.
        group.triggers.insert_or_assign(std::to_string(row.at("threshold").as_int64()), row.at("at"));
        const auto value = static_cast<Count>(row.at("value").as_int64());
        if (value > group.value) group.value = value;
    }
    const Value* symbol_counts = domain.find("symbolCounts");
    Array out;
    out.reserve(groups.size());
    for (auto& [id, group] : groups) {
        std::optional<Count> current;
        if (sources.statistics_state != nullptr) current = statistics_count(id, sources);
        if (!current) {
            if (id == ANIMAL_ALL_ACHIEVEMENT_ID) {
                current = static_cast<Count>(domain.at("harvestCount").as_int64());
            } else {
                const Value* count = symbol_counts == nullptr ? nullptr : symbol_counts->find(std::to_string(id));
                current = count == nullptr ? 0 : static_cast<Count>(count->as_int64());
            }
        }
        // The value never drops below what an unlock recorded: with an unlock value of 25, a count
        // of 7 leaves 25 and a count of 40 gives 40.
        if (*current > group.value) group.value = *current;
        Object row;
        row.reserve(5);
        row.insert_or_assign("triggers", Value(std::move(group.triggers)));
        row.insert_or_assign("category_id", group.category_id);
        row.insert_or_assign("group_id", group.group_id);
        row.insert_or_assign("value", count_value(group.value));
        row.insert_or_assign("id", id);
        out.emplace_back(std::move(row));
    }
    return Value(std::move(out));
}

void apply_achievements_to_connect(Value& payload, const Value& progression_state,
                                   const AchievementStatsSources& sources) {
    // The rows are built before the payload is looked at, so a bad snapshot throws with the
    // payload untouched. A list already present is replaced.
    Value rows = build_achievement_stats(progression_state, sources);
    Value* outer = payload.is_object() ? payload.find("user_stats") : nullptr;
    if (outer == nullptr || !outer->is_object()) throw AchievementOverlayError("connect user_stats are unavailable");
    outer->as_object().insert_or_assign("achievement_stats", std::move(rows));
}

Value project_achievement_stats_read(const Value& progression_state, const AchievementStatsSources& sources) {
    return build_achievement_stats(progression_state, sources);
}

}  // namespace brackmoor::server::progression
