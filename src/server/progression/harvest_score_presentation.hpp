// Per-species harvest presentation: the real wire score type of a species
// whose presentation is proven (Moose, Snow Goose) and the fact that every
// other species has none.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "server/progression/score_presentation.hpp"

namespace brackmoor::server::progression {

class HarvestScorePresentationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct HarvestScorePresentation {
    std::int64_t base_species_id = 0;
    bool presentation_evidenced = false;
    std::optional<std::string> wire_score_type;
    std::optional<ClientScoreType> client_score_type;
    bool operator==(const HarvestScorePresentation&) const = default;
};

class HarvestScorePresentationCatalog {
public:
    // One evidenced entry per row of BASE_SCORE_PRESENTATION_SUPPORT.
    HarvestScorePresentationCatalog();
    // The same over other rows; two rows of one species raise "duplicate
    // presentation evidence for a base species".
    explicit HarvestScorePresentationCatalog(std::span<const BaseScorePresentationSupport> rows);

    // "base species id is invalid" outside 0..2,147,483,647.
    HarvestScorePresentation presentation(std::int64_t base_species_id) const;
    // "A" for 51; none for 8 and for every species without evidence.
    std::optional<std::string> real_wire_score_type(std::int64_t base_species_id) const;
    bool is_presentation_evidenced(std::int64_t base_species_id) const;
    std::set<std::int64_t> presentation_evidenced_species() const;

    template <std::same_as<bool> B>
    HarvestScorePresentation presentation(B) const = delete;

private:
    std::map<std::int64_t, HarvestScorePresentation> evidenced_;
};

}  // namespace brackmoor::server::progression
