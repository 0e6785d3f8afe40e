// Display names of species and items (ammunition included) from the
// catalogue seed, for the feed lines that quote them. A name that cannot be
// resolved is none: the caller drops its line rather than make one up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::progression {

class FeedNameCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Runs of white space collapse to one blank; leading and trailing white
// space goes (Python's " ".join(name.split())). None for a text that is not
// valid UTF-8.
std::optional<std::string> collapse_whitespace(std::string_view name);

class FeedNameCatalog {
public:
    FeedNameCatalog(const std::map<std::int64_t, std::string>& species_names,
                    const std::map<std::int64_t, std::string>& item_names);
    // From the seed's `species` and `items` rows; "catalogue seed is not an
    // object", "catalogue seed carries no species or item names".
    static FeedNameCatalog from_seed(const json::Value& seed);

    // None for a non-integer id (a boolean included) or an unknown one.
    std::optional<std::string> species_name(const json::Value& species_id) const;
    std::optional<std::string> item_name(const json::Value& item_id) const;
    std::size_t species_count() const noexcept { return species_.size(); }
    std::size_t item_count() const noexcept { return items_.size(); }

private:
    FeedNameCatalog() = default;
    // Keyed by the id's decimal text: seed ids have no range limit.
    std::map<std::string, std::string, std::less<>> species_;
    std::map<std::string, std::string, std::less<>> items_;
};

}  // namespace brackmoor::server::progression
