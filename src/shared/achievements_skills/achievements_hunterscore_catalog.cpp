/*
 * Turns the rules of an achievement catalogue into checked unlock parameters, either for the one
 * all-animals rule or as a map keyed by symbol for a chosen family. Both paths filter the rules by
 * selector family and copy ids and triggers through one helper, so the constructor's checks apply
 * to catalogue data too. A missing or repeated rule throws instead of yielding a partial result.
 * The built-in all-animals ladder is a separate constant that is not compared with the catalogue
 * here.
 */
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"

#include <utility>

namespace brackmoor::server::progression {

namespace {

constexpr std::int64_t MAX_ID = 2'147'483'647;
constexpr std::size_t MAX_THRESHOLDS = 32;

AchievementUnlockParams params_of(const AchievementRule& rule) {
    return AchievementUnlockParams(rule.achievement_id(), rule.category_id(), rule.group_id(), rule.triggers());
}

}  // namespace

AchievementUnlockParams::AchievementUnlockParams(std::int64_t achievement_id, std::int64_t category_id,
                                                 std::int64_t group_id, std::vector<std::int64_t> thresholds)
    : achievement_id_(achievement_id),
      category_id_(category_id),
      group_id_(group_id),
      thresholds_(std::move(thresholds)) {
    // Checks read the members, because the thresholds argument has already been moved from.
    bool valid = !thresholds_.empty() && thresholds_.size() <= MAX_THRESHOLDS;
    for (const std::int64_t id : {achievement_id_, category_id_, group_id_}) valid = valid && id >= 0 && id <= MAX_ID;
    // Strict ascent also rules out duplicates: {50, 250, 250} fails at index 2, since 250 > 250 is
    // false.
    for (std::size_t i = 0; valid && i < thresholds_.size(); ++i) {
        valid = thresholds_[i] >= 1 && (i == 0 || thresholds_[i] > thresholds_[i - 1]);
    }
    if (!valid) throw AchievementCatalogBridgeError("achievement unlock parameters are invalid");
}

// Built during static initialization, so a ladder the constructor rejects would end the program
// before main.
const AchievementUnlockParams ANIMAL_ALL_UNLOCK_PARAMS(ANIMAL_ALL_ACHIEVEMENT_ID, 0, 0,
                                                       {50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000});

// The returned reference points into the catalogue's own rules, so the catalogue must outlive it.
const AchievementRule& animal_all_rule(const AchievementRuleCatalogue& catalogue) {
    const AchievementRule* found = nullptr;
    for (const AchievementRule& rule : catalogue.rules()) {
        if (rule.selector().family() != AchievementValueFamily::animal_all) continue;
        // The scan goes on after the first match so that a second one is detected.
        if (found != nullptr)
            throw AchievementCatalogBridgeError("achievement catalogue has no unique animal_all rule");
        found = &rule;
    }
    if (found == nullptr) throw AchievementCatalogBridgeError("achievement catalogue has no unique animal_all rule");
    return *found;
}

AchievementUnlockParams animal_all_unlock_params(const AchievementRuleCatalogue& catalogue) {
    return params_of(animal_all_rule(catalogue));
}

UnlockParamsBySymbol per_symbol_unlock_params(const AchievementRuleCatalogue& catalogue,
                                              AchievementValueFamily family) {
    if (static_cast<std::size_t>(family) >= ACHIEVEMENT_VALUE_FAMILY_COUNT) {
        throw AchievementCatalogBridgeError("achievement family is invalid");
    }
    UnlockParamsBySymbol out;
    for (const AchievementRule& rule : catalogue.rules()) {
        if (rule.selector().family() != family) continue;
        const auto& symbol = rule.selector().symbol();
        // A family without symbols fails at its first rule; a repeated symbol fails because
        // emplace does not overwrite the existing entry.
        if (!symbol || !out.emplace(*symbol, params_of(rule)).second) {
            throw AchievementCatalogBridgeError("achievement catalogue per-symbol family is invalid");
        }
    }
    if (out.empty()) throw AchievementCatalogBridgeError("achievement catalogue exposes no such per-symbol family");
    return out;
}

UnlockParamsBySymbol weapon_unlock_params(const AchievementRuleCatalogue& catalogue) {
    return per_symbol_unlock_params(catalogue, AchievementValueFamily::weapon_all_ammunition);
}

UnlockParamsBySymbol species_unlock_params(const AchievementRuleCatalogue& catalogue) {
    return per_symbol_unlock_params(catalogue, AchievementValueFamily::animal_species);
}

}  // namespace brackmoor::server::progression
