/*
 * Builds an immutable lookup from base species id to its score presentation and answers queries on
 * it. The narrower queries go through presentation(), so they share its range check and its answer
 * for a species without evidence.
 */
#include "server/progression/harvest_score_presentation.hpp"

namespace brackmoor::server::progression {

HarvestScorePresentationCatalog::HarvestScorePresentationCatalog()
    : HarvestScorePresentationCatalog(BASE_SCORE_PRESENTATION_SUPPORT) {}

HarvestScorePresentationCatalog::HarvestScorePresentationCatalog(std::span<const BaseScorePresentationSupport> rows) {
    for (const auto& row : rows) {
        HarvestScorePresentation entry{row.base_species_id, true,
                                       row.wire_score_type ? std::optional<std::string>(*row.wire_score_type)
                                                           : std::nullopt,
                                       row.client_score_type};
        // A repeated species is refused rather than letting the first or last row win; the throw
        // leaves no catalogue behind.
        if (!evidenced_.emplace(row.base_species_id, std::move(entry)).second) {
            throw HarvestScorePresentationError("duplicate presentation evidence for a base species");
        }
    }
}

HarvestScorePresentation HarvestScorePresentationCatalog::presentation(std::int64_t base_species_id) const {
    // An id out of range is an error, while a valid id without evidence gets a normal answer with
    // both score types empty.
    if (base_species_id < 0 || base_species_id > 2147483647LL) {
        throw HarvestScorePresentationError("base species id is invalid");
    }
    const auto found = evidenced_.find(base_species_id);
    if (found != evidenced_.end()) return found->second;
    return HarvestScorePresentation{base_species_id, false, std::nullopt, std::nullopt};
}

std::optional<std::string> HarvestScorePresentationCatalog::real_wire_score_type(std::int64_t base_species_id) const {
    // An empty result has two causes: no evidence for the species, or evidence without a wire
    // type. is_presentation_evidenced tells them apart.
    return presentation(base_species_id).wire_score_type;
}

bool HarvestScorePresentationCatalog::is_presentation_evidenced(std::int64_t base_species_id) const {
    return presentation(base_species_id).presentation_evidenced;
}

std::set<std::int64_t> HarvestScorePresentationCatalog::presentation_evidenced_species() const {
    std::set<std::int64_t> out;
    for (const auto& [id, entry] : evidenced_) out.insert(id);
    return out;
}

}  // namespace brackmoor::server::progression
