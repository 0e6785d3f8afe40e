// The static part of every Map answer: the `locations` list of the captured
// Application document, read once and served per reserve in document order,
// each row re-keyed into the Map row order. Rows owned by accounts never
// come from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "server/multiplayer/multiplayer_map.hpp"

namespace brackmoor::server::multiplayer {

inline constexpr std::size_t MAX_APPLICATION_BODY_BYTES = 16'777'216;
inline constexpr std::size_t MAX_APPLICATION_VALUES = 1'000'000;
inline constexpr std::size_t MAX_APPLICATION_DEPTH = 32;
inline constexpr std::size_t MAX_STATIC_LOCATIONS = 4096;

// The captured Application document cannot supply static Map rows.
class StaticMapCatalogError : public std::invalid_argument {
public:
    explicit StaticMapCatalogError(const std::string& message) : std::invalid_argument(message) {}
};

// JSON bytes as Python's json.loads reads them: a UTF-8, UTF-16 or UTF-32
// body recognised by its byte-order mark or its zero-byte pattern,
// transcoded strictly to UTF-8 (a UTF-8 mark removed). Nothing when the
// bytes do not decode.
std::optional<std::string> json_body_as_utf8(std::string_view body);

class StaticMapLocationCatalog {
public:
    static StaticMapLocationCatalog from_application_body(std::string_view body);

    std::size_t location_count() const noexcept { return location_count_; }
    // In the order in which each reserve first occurs in the document.
    std::vector<std::int64_t> reserve_ids() const;
    // Non-empty, 1..2^31-1 each, none repeated, each with rows here.
    void require_reserves(std::span<const std::int64_t> reserve_ids) const;
    // Fresh row objects of that reserve in document order; empty for a valid
    // reserve without rows.
    json::Value rows_for(std::int64_t reserve) const;

private:
    StaticMapLocationCatalog() = default;
    std::vector<std::pair<std::int64_t, std::vector<MapLocationRow>>> rows_by_reserve_;
    std::size_t location_count_ = 0;
};

std::ostream& operator<<(std::ostream& out, const StaticMapLocationCatalog& catalog);

}  // namespace brackmoor::server::multiplayer
