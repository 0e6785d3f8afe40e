/*
 * Converts the relay's JSON into lobby and location objects, and confirms that an earlier choice
 * still holds against newer data. Each payload must have exactly the expected keys, and its values
 * are checked for kind and range before the finished object is returned; the first broken rule
 * throws a LauncherError. Parsed lobbies are gathered in a snapshot that refuses repeated network
 * IDs. Before a join, the selected lobby or location is looked up again by identity, and the fresh
 * entry is returned in its place.
 */
#include "launcher/accounts/multiplayer_api/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"

namespace brackmoor::launcher {

namespace {

// The 32-bit limits are held as 64-bit values, so range checks compare in 64 bits and nothing is
// narrowed first.
constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT32_LOW = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t INT32_TOP = std::numeric_limits<std::int32_t>::max();

constexpr const char* LOBBY_MALFORMED = "The relay returned a malformed multiplayer lobby.";
constexpr const char* CLIENTS_MALFORMED = "The relay returned malformed multiplayer clients.";
constexpr const char* RESERVE_MALFORMED = "The relay returned a malformed multiplayer reserve.";
constexpr const char* LOCATION_MALFORMED = "The relay returned malformed join locations.";
constexpr const char* LIST_INVALID = "The relay returned an invalid multiplayer lobby list.";

// Being noreturn, it lets callers read a value straight after its check without an else branch.
[[noreturn]] void refuse(const std::string& sentence) { throw LauncherError(sentence); }

// Equal size plus every key present rules out extra keys, provided the listed keys are distinct.
// For x, y, z, an object with x, y, w fails on the missing z, and one with x, y, z, w fails on
// size.
bool has_exactly(const json::Value& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return value.as_object().contains(k); });
}

// Only an explicit null gives an empty result; the callers' has_exactly check has already refused
// a row without the key.
std::optional<std::int64_t> optional_integer(const json::Value& value, std::int64_t low, std::int64_t high,
                                             std::string_view label) {
    if (value.is_null()) return std::nullopt;
    return check_relay_integer(value, low, high, label);
}

// Tests text without converting it, so 20 digits are allowed although the largest 64-bit signed
// integer has 19.
bool is_ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Six digits in either case, with no leading hash sign.
bool is_hex_colour(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool is_region_code(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.as_string();
    return text.size() == 2 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Checks a client in place and stores nothing. MultiplayerLobby::from_payload relies on it having
// run before reading the user ID and guid without kind checks of its own.
void check_client(const json::Value& client) {
    if (!has_exactly(client, {"handle", "guid", "user_id", "color", "avatar", "x", "y", "z", "hunterscore"})) {
        refuse(CLIENTS_MALFORMED);
    }
    // The 512 bytes match 128 code points at UTF-8's maximum of four bytes each.
    check_wire_text(client.at("handle"), 1, 128, "client handle", 512);
    const json::Value& guid = client.at("guid");
    if (!guid.is_string() || !is_ascii_digits(guid.as_string(), 1, 20)) refuse(CLIENTS_MALFORMED);
    check_relay_integer(client.at("user_id"), 1, INT64_TOP, "client user ID");
    const json::Value& color = client.at("color");
    if (!color.is_string() || !is_hex_colour(color.as_string())) refuse(CLIENTS_MALFORMED);
    // Here the byte limit can bite first: 2048 two-byte characters already fill it.
    check_wire_text(client.at("avatar"), 0, 4096, "client avatar", 4096);
    for (const char* axis : {"x", "y", "z"}) check_relay_integer(client.at(axis), INT32_LOW, INT32_TOP, "client position");
    check_relay_integer(client.at("hunterscore"), 0, 115'000, "client Dedazi Rivud");
}

// The caller picks the lower end: border points may be negative, species numbers may not.
bool is_int32(const json::Value& value, std::int64_t low) {
    return value.is_int64() && value.as_int64() >= low && value.as_int64() <= INT32_TOP;
}

// Bounds a location's free-form metadata: kinds, counts, depth and size.
class MetadataBound {
public:
    // The walk comes first, so a value that is too deep or too large is refused before it is
    // serialised for the size check.
    bool accepts(const json::Value& value) { return walk(value, 0) && json::to_answer_json(value).size() <= 65'536; }

private:
    bool walk(const json::Value& value, int depth) {
        // The root is depth 0, so depth 8 is still accepted and 9 is not, which also bounds the
        // recursion. Containers count as well as their contents: [1, 2] counts as 3.
        if (depth > 8 || ++count_ > 2048) return false;
        if (value.is_double()) return std::isfinite(value.as_double());
        if (value.is_array()) {
            if (value.as_array().size() > 1024) return false;
            for (const auto& item : value.as_array()) {
                if (!walk(item, depth + 1)) return false;
            }
            return true;
        }
        if (value.is_object()) {
            if (value.as_object().size() > 256) return false;
            for (const auto& [key, item] : value.as_object()) {
                // The key limit is in bytes, not characters.
                if (key.size() > 256 || !walk(item, depth + 1)) return false;
            }
            return true;
        }
        return true;  // null, boolean, string, integer
    }
    // Runs across the whole walk and is never reset, so each value needs a fresh MetadataBound.
    std::size_t count_ = 0;
};

// Accepts integers and fractions, unlike client positions, which must be 32-bit integers.
bool is_position(const json::Value& pos) {
    if (!has_exactly(pos, {"x", "y", "z"})) return false;
    for (const char* axis : {"x", "y", "z"}) {
        const json::Value& v = pos.at(axis);
        double number = 0;
        if (v.is_int64()) number = static_cast<double>(v.as_int64());
        else if (v.is_double()) number = v.as_double();
        else return false;
        // NaN compares false with both limits, so the range test alone would let it through;
        // isfinite stops it.
        if (!std::isfinite(number) || number < -1e12 || number > 1e12) return false;
    }
    return true;
}

// Only ASCII can pass, so the 32-byte limit is also a limit of 32 characters.
bool is_location_type(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.as_string();
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

// Lengths are counted in code points and max_bytes in encoded bytes, so an é stored as one code
// point counts as one character and two bytes. Text that cannot be decoded is refused.
bool is_wire_text(std::string_view text, std::size_t min_chars, std::size_t max_chars,
                  std::optional<std::size_t> max_bytes, bool description) {
    const std::optional<std::size_t> count = utf8::code_point_count(text);
    if (!count || *count < min_chars || *count > max_chars) return false;
    if (max_bytes && text.size() > *max_bytes) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::optional<char32_t> cp = utf8::decode(text, pos);
        if (!cp) return false;
        // The description flag lets tabs and line breaks skip the category test below, which would
        // refuse them as control characters.
        if (description && (*cp == '\t' || *cp == '\r' || *cp == '\n')) continue;
        const text::GeneralCategory category = text::general_category(*cp);
        if (*cp == 0 || text::is_other(*cp) || category == text::GeneralCategory::Zl ||
            category == text::GeneralCategory::Zp) {
            return false;
        }
    }
    // Only composed text passes: an e followed by the combining accent U+0301 is refused, while
    // the single code point U+00E9 is accepted. Equal-looking names therefore cannot differ merely
    // in composition.
    return text::is_nfc(text);
}

// The error names the label and never quotes the received value, for example "The client handle is
// invalid."
std::string check_wire_text(const json::Value& value, std::size_t min_chars, std::size_t max_chars,
                            std::string_view label, std::optional<std::size_t> max_bytes, bool description) {
    if (!value.is_string() || !is_wire_text(value.as_string(), min_chars, max_chars, max_bytes, description)) {
        refuse("The " + std::string(label) + " is invalid.");
    }
    return value.as_string();
}

// Both ends of the range are included, and a value of another kind is refused, not converted.
std::int64_t check_relay_integer(const json::Value& value, std::int64_t low, std::int64_t high,
                                 std::string_view label) {
    if (!value.is_int64() || value.as_int64() < low || value.as_int64() > high) {
        refuse("The relay returned an invalid " + std::string(label) + ".");
    }
    return value.as_int64();
}

// Builds a lobby from one row of the list. The key check comes first so that each later at() finds
// its key. The reserve's border and species, and the client entries, are checked but not kept in
// the result.
MultiplayerLobby MultiplayerLobby::from_payload(const json::Value& row) {
    if (!has_exactly(row, {"singleplayer", "reserve", "clients", "clients_len", "max_players", "description",
                           "password", "public", "freeplayers", "hs_min", "hs_max", "country_code", "continent_code",
                           "host", "handle", "id", "name", "start_ts"})) {
        refuse(LOBBY_MALFORMED);
    }
    const json::Value& single = row.at("singleplayer");
    if (!single.is_bool() || single.as_bool()) refuse(LOBBY_MALFORMED);

    MultiplayerLobby lobby;
    const json::Value& reserve = row.at("reserve");
    if (!has_exactly(reserve, {"id", "name", "border", "define", "species"})) refuse(RESERVE_MALFORMED);
    lobby.reserve_id_ = check_relay_integer(reserve.at("id"), 1, INT32_TOP, "reserve ID");
    lobby.reserve_name_ = check_wire_text(reserve.at("name"), 1, 256, "reserve name", 1024);
    lobby.reserve_define_ = check_wire_text(reserve.at("define"), 1, 256, "reserve define", 1024);
    const json::Value& border = reserve.at("border");
    if (!border.is_array() || border.as_array().empty() || border.as_array().size() > 100'000) refuse(RESERVE_MALFORMED);
    for (const auto& point : border.as_array()) {
        // The size test must precede at(0) and at(1), or a short point would be indexed past its
        // end.
        if (!point.is_array() || point.as_array().size() != 2 || !is_int32(point.at(0), INT32_LOW) ||
            !is_int32(point.at(1), INT32_LOW)) {
            refuse(RESERVE_MALFORMED);
        }
    }
    const json::Value& species = reserve.at("species");
    if (!species.is_array() || species.as_array().size() > 1024) refuse(RESERVE_MALFORMED);
    for (const auto& one : species.as_array()) {
        if (!is_int32(one, 0)) refuse(RESERVE_MALFORMED);
    }

    const json::Value& clients = row.at("clients");
    // At least one client is required because the host comparison further down reads
    // clients.at(0).
    if (!clients.is_array() || clients.as_array().empty() || clients.as_array().size() > 8) refuse(LOBBY_MALFORMED);
    std::set<std::int64_t> user_ids;
    std::set<std::string> guids;
    for (const auto& client : clients.as_array()) {
        check_client(client);
        // insert() reports false for a repeat. User IDs and guids are tracked separately, so
        // sharing either one is enough to refuse the lobby.
        if (!user_ids.insert(client.at("user_id").as_int64()).second ||
            !guids.insert(client.at("guid").as_string()).second) {
            refuse(CLIENTS_MALFORMED);
        }
    }
    lobby.clients_len_ = check_relay_integer(row.at("clients_len"), 1, 8, "lobby size");
    // The stated size must agree with the list: 3 with two clients is refused.
    if (static_cast<std::size_t>(lobby.clients_len_) != clients.as_array().size()) refuse(LOBBY_MALFORMED);
    lobby.max_players_ = check_relay_integer(row.at("max_players"), 2, 8, "lobby limit");
    // A full lobby, such as 8 of 8, is still valid here; require_current_lobby turns it away when
    // joining.
    if (lobby.clients_len_ > lobby.max_players_) refuse(LOBBY_MALFORMED);
    // Null is allowed and leaves the description at its default.
    if (!row.at("description").is_null()) {
        lobby.description_ = check_wire_text(row.at("description"), 0, 255, "lobby description");
    }
    // All three are checked as booleans before any is read below.
    for (const char* flag : {"password", "public", "freeplayers"}) {
        if (!row.at(flag).is_bool()) refuse(LOBBY_MALFORMED);
    }
    lobby.password_protected_ = row.at("password").as_bool();
    lobby.public_game_ = row.at("public").as_bool();
    lobby.free_players_ = row.at("freeplayers").as_bool();
    lobby.hs_min_ = optional_integer(row.at("hs_min"), 0, 99'999'999, "multiplayer numeric field");
    lobby.hs_max_ = optional_integer(row.at("hs_max"), 0, 99'999'999, "multiplayer numeric field");
    if (lobby.hs_min_ && lobby.hs_max_ && *lobby.hs_min_ > *lobby.hs_max_) refuse(LOBBY_MALFORMED);
    if (!is_region_code(row.at("country_code")) || !is_region_code(row.at("continent_code"))) refuse(LOBBY_MALFORMED);
    lobby.country_code_ = row.at("country_code").as_string();
    lobby.continent_code_ = row.at("continent_code").as_string();
    lobby.host_user_id_ = check_relay_integer(row.at("host"), 1, INT64_TOP, "lobby host");
    lobby.host_handle_ = check_wire_text(row.at("handle"), 1, 128, "lobby host handle", 512);
    // The host must be the first client, with both the ID and the handle agreeing; a host found
    // later in the list is refused.
    const json::Value& first = clients.at(0);
    if (first.at("user_id").as_int64() != lobby.host_user_id_ || first.at("handle").as_string() != lobby.host_handle_) {
        refuse(LOBBY_MALFORMED);
    }
    // Exactly ten digits, a range that goes beyond 32 bits.
    lobby.network_id_ = check_relay_integer(row.at("id"), 1'000'000'000, 9'999'999'999, "network ID");
    lobby.name_ = check_wire_text(row.at("name"), 1, 25, "lobby name");
    lobby.start_ts_ = check_relay_integer(row.at("start_ts"), 0, INT64_TOP, "lobby start");
    return lobby;
}

// Leaves out the client count, description, region codes and reserve name, so a player joining or
// leaving does not make a selected lobby count as changed. A field added here makes
// require_current_lobby stricter.
MultiplayerLobby::Identity MultiplayerLobby::identity() const {
    return {network_id_,  host_user_id_, host_handle_,       name_,         reserve_id_,
            reserve_define_, start_ts_,  max_players_,       password_protected_, public_game_,
            free_players_, hs_min_,      hs_max_};
}

// A protected lobby with 3 of 8 players reads "Name - Reserve (3/8) [password] [1234567890]".
std::string MultiplayerLobby::display_name() const {
    std::string text = name_ + " - " + reserve_name_ + " (" + std::to_string(clients_len_) + "/" +
                       std::to_string(max_players_) + ")";
    if (password_protected_) text += " [password]";
    return text + " [" + std::to_string(network_id_) + "]";
}

MultiplayerLobbySnapshot::MultiplayerLobbySnapshot(double fetched_at, std::vector<MultiplayerLobby> lobbies)
    : fetched_at_(fetched_at), lobbies_(std::move(lobbies)) {
    // isfinite is needed because NaN < 0 is false. A time of zero is accepted.
    if (!std::isfinite(fetched_at_) || fetched_at_ < 0 || lobbies_.size() > MAX_MULTIPLAYER_LOBBIES) refuse(LIST_INVALID);
    std::set<std::int64_t> ids;
    for (const auto& lobby : lobbies_) {
        // Unique network IDs mean a later lookup by ID finds one lobby at most.
        if (!ids.insert(lobby.network_id()).second) refuse(LIST_INVALID);
    }
}

// With three lobbies, 0 to 2 are accepted. The reference points into this snapshot, so it must not
// outlive it.
const MultiplayerLobby& MultiplayerLobbySnapshot::lobby_at(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= lobbies_.size()) refuse("Select a current multiplayer lobby.");
    return lobbies_[static_cast<std::size_t>(index)];
}

// Accepts two shapes that differ only in item_id, whose presence marks the location as dynamic.
// The position, metadata and item number are checked but not stored.
MultiplayerLocation MultiplayerLocation::from_payload(const json::Value& row, std::int64_t requested_reserve) {
    const bool fixed = has_exactly(row, {"id", "pos", "name", "type", "define", "reserve", "metadata", "description"});
    const bool dynamic =
        has_exactly(row, {"id", "pos", "name", "type", "define", "reserve", "metadata", "description", "item_id"});
    if (!fixed && !dynamic) refuse(LOCATION_MALFORMED);
    MultiplayerLocation location;
    location.dynamic_ = dynamic;
    location.reserve_id_ = check_relay_integer(row.at("reserve"), 1, INT32_TOP, "location reserve");
    // A location from another reserve is refused even if it is otherwise well formed.
    if (location.reserve_id_ != requested_reserve) refuse(LOCATION_MALFORMED);
    if (!is_location_type(row.at("type"))) refuse(LOCATION_MALFORMED);
    location.location_type_ = row.at("type").as_string();
    const json::Value& define = row.at("define");
    if (!define.is_string()) refuse(LOCATION_MALFORMED);
    // Only the length is checked here, not the character rules of is_wire_text.
    const std::optional<std::size_t> define_chars = utf8::code_point_count(define.as_string());
    if (!define_chars || *define_chars < 1 || *define_chars > 128) refuse(LOCATION_MALFORMED);
    location.define_ = define.as_string();
    const json::Value& metadata = row.at("metadata");
    if (!MetadataBound().accepts(metadata)) refuse(LOCATION_MALFORMED);
    // The two shapes follow opposite rules: a dynamic location has object metadata and a type
    // equal to its define, while a fixed one has string metadata and a type that differs from it.
    if (dynamic) {
        check_relay_integer(row.at("item_id"), 0, INT32_TOP, "location item");
        if (!metadata.is_object() || location.location_type_ != location.define_) refuse(LOCATION_MALFORMED);
    } else if (!metadata.is_string() || location.location_type_ == location.define_) {
        refuse(LOCATION_MALFORMED);
    }
    if (!is_position(row.at("pos"))) refuse(LOCATION_MALFORMED);
    if (!row.at("description").is_null()) {
        // The final true allows tabs and line breaks, which the name below may not contain.
        location.description_ = check_wire_text(row.at("description"), 0, 4096, "location description", 4096, true);
    }
    location.location_id_ = check_relay_integer(row.at("id"), 0, INT32_TOP, "location ID");
    location.name_ = check_wire_text(row.at("name"), 1, 4096, "location name", 4096);
    return location;
}

// The name and description are left out, so a location whose wording changed still matches an
// earlier selection.
MultiplayerLocation::Identity MultiplayerLocation::identity() const {
    return {location_id_, location_type_, reserve_id_, define_, dynamic_};
}

std::string MultiplayerLocation::display_name() const { return dynamic_ ? name_ + " [owned tent]" : name_; }

// Finds the lobby by network ID, then compares the full identity, so a reused ID with another host
// or reserve counts as changed. The result is the snapshot's entry, not the older selection.
const MultiplayerLobby& require_current_lobby(const MultiplayerLobby& selected,
                                              const MultiplayerLobbySnapshot& snapshot) {
    const MultiplayerLobby* fresh = nullptr;
    std::size_t matches = 0;
    for (const auto& lobby : snapshot.lobbies()) {
        if (lobby.network_id() == selected.network_id()) {
            ++matches;
            fresh = &lobby;
        }
    }
    // The match count must be tested first: with no match fresh is null, and the short circuit
    // avoids reading it.
    if (matches != 1 || fresh->identity() != selected.identity()) {
        refuse("The selected multiplayer lobby changed. Refresh the lobby list.");
    }
    // Uses the fresh count, which identity() does not cover: 7 of 8 passes, 8 of 8 does not.
    if (fresh->clients_len() >= fresh->max_players()) refuse("The selected multiplayer lobby is full.");
    return *fresh;
}

// Compares the whole identity in the loop. The list is a plain vector with no uniqueness check, so
// two equal entries are refused just like none.
const MultiplayerLocation& require_current_location(const MultiplayerLocation& selected,
                                                    const std::vector<MultiplayerLocation>& locations) {
    const MultiplayerLocation* fresh = nullptr;
    std::size_t matches = 0;
    for (const auto& location : locations) {
        if (location.identity() == selected.identity()) {
            ++matches;
            fresh = &location;
        }
    }
    if (matches != 1) refuse("The selected join location changed. Reload its spawn points.");
    return *fresh;
}

}  // namespace brackmoor::launcher
