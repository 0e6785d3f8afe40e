/*
 * Turns the bytes of an Application JSON document into a catalogue of static Map locations grouped
 * by reserve. Loading runs in fixed stages: size limit, transcoding to UTF-8, parsing, top-level
 * shape, value and depth limits, then each location in turn. A refusal at any stage throws
 * StaticMapCatalogError, so no partly filled catalogue reaches a caller. The const queries
 * afterwards read the groups built during loading and change nothing.
 */
#include "server/multiplayer/multiplayer_static_map.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <set>
#include <unordered_set>

#include "common/json/reader.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::multiplayer {

namespace {

constexpr const char* BODY_INVALID = "application contract body is invalid";
constexpr const char* LOCATIONS_INVALID = "application static locations are invalid";

[[noreturn]] void catalog_error(const char* message) { throw StaticMapCatalogError(message); }

enum class Encoding { utf8, utf8_sig, utf16, utf16_be, utf16_le, utf32, utf32_be, utf32_le };

// As Python's json.detect_encoding.
Encoding detect_encoding(std::string_view b) {
    const auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    // The four-byte marks must be tested first: the little-endian UTF-32 mark FF FE 00 00 begins
    // with the UTF-16 mark FF FE and would otherwise be taken for it. The sv literals keep their
    // embedded zero bytes in the length.
    if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv)) return Encoding::utf32;
    if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv)) return Encoding::utf16;
    if (starts("\xEF\xBB\xBF"sv)) return Encoding::utf8_sig;
    // Without a mark, the position of zero bytes decides, since JSON text starts with an ASCII
    // character. For example 7B 00 22 00 is UTF-16 little-endian, while 7B 00 00 00 is UTF-32
    // little-endian.
    if (b.size() >= 4) {
        if (b[0] == 0) return b[1] != 0 ? Encoding::utf16_be : Encoding::utf32_be;
        if (b[1] == 0) return (b[2] != 0 || b[3] != 0) ? Encoding::utf16_le : Encoding::utf32_le;
    } else if (b.size() == 2) {
        if (b[0] == 0) return Encoding::utf16_be;
        if (b[1] == 0) return Encoding::utf16_le;
    }
    return Encoding::utf8;
}

// Goes through unsigned char so that a byte of 0x80 or more is not sign-extended before the
// decoders shift and combine it.
unsigned byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

std::optional<std::string> decode_utf16(std::string_view b, bool big_endian) {
    if (b.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(b.size());
    const auto unit = [&](std::size_t i) {
        return big_endian ? (byte_at(b, i) << 8) | byte_at(b, i + 1) : (byte_at(b, i + 1) << 8) | byte_at(b, i);
    };
    for (std::size_t i = 0; i < b.size(); i += 2) {
        char32_t cp = unit(i);
        // A low surrogate here has no high surrogate before it, because a valid pair is consumed
        // whole below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 3 >= b.size()) return std::nullopt;
            const unsigned low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra step of i then skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (!utf8::append(out, cp)) return std::nullopt;
    }
    return out;
}

std::optional<std::string> decode_utf32(std::string_view b, bool big_endian) {
    if (b.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(b.size() / 2);
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const char32_t cp = big_endian ? (byte_at(b, i) << 24) | (byte_at(b, i + 1) << 16) |
                                             (byte_at(b, i + 2) << 8) | byte_at(b, i + 3)
                                       : (byte_at(b, i + 3) << 24) | (byte_at(b, i + 2) << 16) |
                                             (byte_at(b, i + 1) << 8) | byte_at(b, i);
        if (!utf8::append(out, cp)) return std::nullopt;  // surrogates and values above U+10FFFF
    }
    return out;
}

// The exact set of names the document must have at its top level. The array size doubles as the
// required member count, so adding or removing a name changes both checks.
constexpr std::array<std::string_view, 17> TOP_LEVEL_MEMBERS = {
    "items",     "ranks",      "locale",     "season",       "bundles",      "species",
    "missions",  "reserves",   "locations",  "tutorials",    "categories",   "dog_skills",
    "achievements", "collectables", "featured_items", "mission_groups", "achievement_categories"};

// Every value counts, the top level included at level 1; a work list, not
// recursion.
bool within_bounds(const json::Value& root) {
    std::vector<std::pair<const json::Value*, std::size_t>> work{{&root, 1}};
    std::size_t values = 0;
    while (!work.empty()) {
        const auto [value, level] = work.back();
        work.pop_back();
        // The count rises as values are taken off the list, and object keys are not counted.
        // {"a":[1,2]} has four values, the deepest at level 3.
        if (++values > MAX_APPLICATION_VALUES || level > MAX_APPLICATION_DEPTH) return false;
        if (value->is_array()) {
            for (const json::Value& item : value->as_array()) work.emplace_back(&item, level + 1);
        } else if (value->is_object()) {
            for (const auto& [key, member] : value->as_object()) work.emplace_back(&member, level + 1);
        }
    }
    return true;
}

bool is_reserve_id(std::int64_t value) { return value >= 1 && value <= MAX_INT32_ID; }

}  // namespace

// An explicit mark is cut off before decoding and also fixes the byte order: a first byte of 00
// means big-endian UTF-32, and FE means big-endian UTF-16. An empty body counts as UTF-8 and
// yields an empty string.
std::optional<std::string> json_body_as_utf8(std::string_view body) {
    switch (detect_encoding(body)) {
        case Encoding::utf32: return decode_utf32(body.substr(4), body[0] == 0);
        case Encoding::utf16: return decode_utf16(body.substr(2), byte_at(body, 0) == 0xFE);
        case Encoding::utf8_sig: body.remove_prefix(3); [[fallthrough]];
        case Encoding::utf8:
            if (!utf8::is_valid(body)) return std::nullopt;
            return std::string(body);
        case Encoding::utf16_be: return decode_utf16(body, true);
        case Encoding::utf16_le: return decode_utf16(body, false);
        case Encoding::utf32_be: return decode_utf32(body, true);
        case Encoding::utf32_le: return decode_utf32(body, false);
    }
    return std::nullopt;
}

// Any single bad location refuses the whole document; rows are not skipped.
StaticMapLocationCatalog StaticMapLocationCatalog::from_application_body(std::string_view body) {
    if (body.empty() || body.size() > MAX_APPLICATION_BODY_BYTES) catalog_error(BODY_INVALID);
    const auto text = json_body_as_utf8(body);
    if (!text) catalog_error(BODY_INVALID);
    json::Value document;
    try {
        document = json::parse(*text);
    } catch (const json::Error&) {
        catalog_error(BODY_INVALID);
    }

    // Equal size plus the presence of every listed name means that there are no other members, so
    // unknown names are refused without being looked up.
    if (!document.is_object() || document.as_object().size() != TOP_LEVEL_MEMBERS.size() ||
        !std::all_of(TOP_LEVEL_MEMBERS.begin(), TOP_LEVEL_MEMBERS.end(),
                     [&](std::string_view name) { return document.as_object().contains(name); })) {
        catalog_error("application contract shape is invalid");
    }
    if (!within_bounds(document)) catalog_error("application contract is too complex");

    const json::Value& locations = document.as_object().at("locations");
    if (!locations.is_array() || locations.as_array().empty() || locations.as_array().size() > MAX_STATIC_LOCATIONS) {
        catalog_error(LOCATIONS_INVALID);
    }
    StaticMapLocationCatalog catalog;
    // Shared by all reserves, so a location id must be unique across the document and not just
    // within its reserve.
    std::unordered_set<std::int64_t> ids;
    for (const json::Value& entry : locations.as_array()) {
        if (!entry.is_object()) catalog_error("application static location is invalid");
        if (entry.as_object().contains("item_id")) catalog_error(LOCATIONS_INVALID);
        const json::Value* reserve = entry.as_object().find("reserve");
        // The type test comes before as_int64, and the range test before the value is handed on to
        // the row.
        if (reserve == nullptr || !reserve->is_int64() || !is_reserve_id(reserve->as_int64())) {
            catalog_error("application static location reserve is invalid");
        }
        std::optional<MapLocationRow> row;
        try {
            row = MapLocationRow::from_mapping(entry, reserve->as_int64());
        } catch (const MultiplayerMapError&) {
            catalog_error("application static location is invalid");
        }
        if (!ids.insert(row->location_id()).second) catalog_error(LOCATIONS_INVALID);
        // A linear search over a vector rather than a map keeps the groups in order of first
        // occurrence, which reserve_ids passes on.
        auto slot = std::find_if(catalog.rows_by_reserve_.begin(), catalog.rows_by_reserve_.end(),
                                 [&](const auto& item) { return item.first == row->reserve(); });
        if (slot == catalog.rows_by_reserve_.end()) {
            catalog.rows_by_reserve_.emplace_back(row->reserve(), std::vector<MapLocationRow>{});
            // emplace_back may reallocate and invalidate the old iterator, so slot is taken again
            // from the new end.
            slot = std::prev(catalog.rows_by_reserve_.end());
        }
        slot->second.push_back(std::move(*row));
    }
    catalog.location_count_ = locations.as_array().size();
    return catalog;
}

std::vector<std::int64_t> StaticMapLocationCatalog::reserve_ids() const {
    std::vector<std::int64_t> out;
    out.reserve(rows_by_reserve_.size());
    for (const auto& [reserve, rows] : rows_by_reserve_) out.push_back(reserve);
    return out;
}

void StaticMapLocationCatalog::require_reserves(std::span<const std::int64_t> reserve_ids) const {
    std::set<std::int64_t> seen;
    // An empty request starts out as incomplete. An id that is out of range, repeated or without
    // rows also clears the flag, and all these cases end in the same message.
    bool complete = !reserve_ids.empty();
    for (std::int64_t reserve : reserve_ids) {
        const bool covered = std::any_of(rows_by_reserve_.begin(), rows_by_reserve_.end(),
                                         [&](const auto& item) { return item.first == reserve; });
        if (!is_reserve_id(reserve) || !seen.insert(reserve).second || !covered) complete = false;
    }
    if (!complete) catalog_error("static Map reserve coverage is incomplete");
}

// An id out of range throws, while a valid id without a group falls through the loop and returns
// an empty array. Each call builds its payloads anew from the stored rows.
json::Value StaticMapLocationCatalog::rows_for(std::int64_t reserve) const {
    if (!is_reserve_id(reserve)) catalog_error("static Map reserve is invalid");
    json::Array out;
    for (const auto& [id, rows] : rows_by_reserve_) {
        if (id != reserve) continue;
        out.reserve(rows.size());
        for (const MapLocationRow& row : rows) out.push_back(row.payload());
    }
    return out;
}

// Prints counts alone, so logging a catalogue does not reveal its rows.
std::ostream& operator<<(std::ostream& out, const StaticMapLocationCatalog& catalog) {
    return out << "StaticMapLocationCatalog(reserves=" << catalog.reserve_ids().size()
               << ", locations=" << catalog.location_count() << ", <redacted>)";
}

}  // namespace brackmoor::server::multiplayer
