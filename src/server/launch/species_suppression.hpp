// Two seasonal species of the captured data (31 and 50) are not offered:
// they are removed from the decoded Application document and from every
// connect answer, bound to exact identities rather than names. A collection
// that is present but malformed fails the whole answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

inline constexpr std::int64_t SUPPRESSED_SPECIES_IDS[] = {31, 50};
inline constexpr std::size_t MAX_SUPPRESSION_LIST = 100'000;

class SpeciesSuppressionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// True exactly for a plain integer 31 or 50.
bool is_suppressed_species_id(const json::Value& value) noexcept;
bool is_suppressed_species_id(std::int64_t value) noexcept;

// Filter a decoded document in place.
void apply_application_species_suppression(json::Value& document);
void apply_connect_species_suppression(json::Value& payload);

}  // namespace brackmoor::server::launch
