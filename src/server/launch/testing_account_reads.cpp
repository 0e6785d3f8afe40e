/*
 * Replaces captured account responses with bodies that carry no personal progress. A route is
 * reduced to a canonical key, its position in the route table picks a projector, and that
 * projector first checks the captured payload's shape and then builds a fresh value. Most
 * projectors return constants, while the calendar copies selected schedule fields. A mismatch
 * throws TestingAccountReadError, so an unexpected payload never yields a partial answer. The
 * catalogue builder runs the same projectors over the stored captures and pairs each result with a
 * digest of its source body.
 */
#include "server/launch/testing_account_reads.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "shared/launch_catalog/checks.hpp"
#include "server/launch/testing_policy_binding.hpp"

namespace brackmoor::server::launch {
namespace {

using detail::has_exact_members;
using json::Array;
using json::Object;
using json::Value;

// Caps the lists checked through is_list and the two objects with numeric keys; arrays checked
// only with is_array have no such limit.
constexpr std::size_t MAX_ENTRIES = 20'000;

// Being noreturn, this lets callers use a value straight after testing it, as
// project_testing_account_read does with its optional index.
[[noreturn]] void refuse(const char* message) { throw TestingAccountReadError(message); }

void require(bool ok, const char* message) {
    if (!ok) refuse(message);
}

// Wider than is_int64: an integer too large for 64 bits still counts, which is why calendar has a
// separate path for reading the sign of such a number.
bool is_int(const Value& v) { return v.is_integer(); }
bool is_finite_number(const Value& v) { return v.is_integer() || (v.is_double() && std::isfinite(v.as_double())); }
bool is_list(const Value& v) { return v.is_array() && v.as_array().size() <= MAX_ENTRIES; }
bool is_flag(const Value& v) { return v.is_int64() && (v.as_int64() == 0 || v.as_int64() == 1); }

// 0|[1-9][0-9]{0,9}
bool is_numeric_key(std::string_view key) {
    // Ten digits limits the length, not the value: "9999999999" passes although it exceeds 32
    // bits. "0" is accepted and "07" is not.
    if (key.empty() || key.size() > 10) return false;
    if (key.size() > 1 && key.front() == '0') return false;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Changes ASCII letters only, so the resulting key does not depend on the process locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The three flags must be 0 or 1 and the four lists must hold non-negative ids, but states is only
// required to be an object. None of the captured values reach the result, which is empty lists and
// zero flags.
Value missions(const Value& p) {
    const char* m = "mission template is invalid";
    require(has_exact_members(p, {"active", "states", "available", "completed", "favourites", "auto_mission_activate",
                                  "activate_only_favourite", "hide_completed_favourite"}),
            m);
    for (const char* key : {"available", "active", "completed", "favourites"}) {
        const Value& list = p.at(key);
        require(is_list(list), m);
        for (const Value& id : list.as_array()) require(id.is_int64() && id.as_int64() >= 0, m);
    }
    for (const char* key : {"auto_mission_activate", "activate_only_favourite", "hide_completed_favourite"}) {
        require(is_flag(p.at(key)), m);
    }
    require(p.at("states").is_object(), m);
    return Object{{"available", Array{}},       {"states", Object{}}, {"hide_completed_favourite", 0},
                  {"auto_mission_activate", 0}, {"active", Array{}},  {"completed", Array{}},
                  {"activate_only_favourite", 0}, {"favourites", Array{}}};
}

Value statistics(const Value& p) {
    require(has_exact_members(p, {"data", "distance", "duration"}), "statistics template is invalid");
    const Value& data = p.at("data");
    require(has_exact_members(data, {"animal", "weapon", "collectables", "daily_missions"}),
            "statistics data template is invalid");
    // Each of the four groups must be an object; their contents are not inspected, since the
    // answer replaces them with empty objects.
    for (const auto& [key, value] : data.as_object()) require(value.is_object(), "statistics data template is invalid");
    require(is_int(p.at("distance")) && is_int(p.at("duration")), "statistics template is invalid");
    return Object{{"data", Object{{"animal", Object{}}, {"collectables", Object{}}, {"daily_missions", Object{}},
                                  {"weapon", Object{}}}},
                  {"distance", 0},
                  {"duration", 0}};
}

// Every entry is checked even though the result is always an empty array, so a changed entry
// format is refused instead of being hidden by the constant answer.
Value achievements(const Value& p) {
    require(is_list(p), "achievement template is invalid");
    for (const Value& entry : p.as_array()) {
        require(has_exact_members(entry, {"id", "value", "group_id", "triggers", "category_id"}),
                "achievement entry template is invalid");
        require(is_int(entry.at("category_id")) && is_int(entry.at("group_id")) && is_int(entry.at("id")) &&
                    is_int(entry.at("value")) && entry.at("triggers").is_object(),
                "achievement entry template is invalid");
    }
    return Array{};
}

// Skill values may be integers or finite doubles, unlike the integer-only fields in most other
// projectors.
Value skills(const Value& p) {
    const char* m = "skill template is invalid";
    require(has_exact_members(p, {"weapon", "spotting", "tracking"}), m);
    for (const char* key : {"spotting", "tracking"}) {
        require(is_list(p.at(key)), m);
        for (const Value& v : p.at(key).as_array()) require(is_finite_number(v), m);
    }
    require(p.at("weapon").is_object(), m);
    for (const auto& [key, value] : p.at("weapon").as_object()) require(is_finite_number(value), m);
    return Object{{"spotting", Array{}}, {"tracking", Array{}}, {"weapon", Object{}}};
}

// The size cap applies to the number of keys; the array under each key is checked entry by entry,
// and location must be null.
Value dogs(const Value& p) {
    require(p.is_object() && p.as_object().size() <= MAX_ENTRIES, "dog inventory template is invalid");
    for (const auto& [key, entries] : p.as_object()) {
        require(is_numeric_key(key) && entries.is_array(), "dog inventory template is invalid");
        for (const Value& e : entries.as_array()) {
            require(has_exact_members(e, {"id", "slot", "units", "location", "metadata"}), "dog entry template is invalid");
            require(is_int(e.at("id")) && is_int(e.at("slot")) && is_int(e.at("units")) && e.at("location").is_null() &&
                        e.at("metadata").is_object(),
                    "dog entry template is invalid");
        }
    }
    return Object{};
}

Value expeditions(const Value& p) {
    require(has_exact_members(p, {"expeditions", "total"}) && is_list(p.at("expeditions")) && is_int(p.at("total")),
            "expedition history template is invalid");
    return Object{{"expeditions", Array{}}, {"total", 0}};
}

// Only the outer list and its size are checked. The entries may have any form because none of them
// is copied.
Value wallet_history(const Value& p) {
    require(is_list(p), "wallet history template is invalid");
    return Array{};
}

Value membership_bundles(const Value& p) {
    require(p.is_object() && p.as_object().size() <= MAX_ENTRIES, "membership bundle template is invalid");
    for (const auto& [key, value] : p.as_object()) {
        require(is_numeric_key(key) && value.is_array(), "membership bundle template is invalid");
    }
    return Object{};
}

// The captured membership type only has to be a string; the answer is "freeplay" whatever it was,
// with the three lists emptied.
Value membership_type(const Value& p) {
    require(has_exact_members(p, {"items", "refill", "species", "membership_type"}) &&
                p.at("membership_type").is_string() && p.at("items").is_array() && p.at("refill").is_array() &&
                p.at("species").is_array(),
            "membership template is invalid");
    return Object{{"membership_type", "freeplay"}, {"refill", Array{}}, {"items", Array{}}, {"species", Array{}}};
}

Value friends(const Value& p) {
    require(has_exact_members(p, {"friends", "pending", "requests", "friendCount", "requestCount"}) &&
                is_int(p.at("friendCount")) && is_int(p.at("requestCount")) && p.at("friends").is_array() &&
                p.at("pending").is_array() && p.at("requests").is_array(),
            "friends template is invalid");
    return Object{{"friendCount", 0}, {"friends", Array{}}, {"pending", Array{}}, {"requestCount", 0}, {"requests", Array{}}};
}

Value loadouts(const Value& p) {
    require(is_list(p), "loadout template is invalid");
    for (const Value& preset : p.as_array()) {
        require(has_exact_members(preset, {"id", "name", "color", "items"}), "loadout entry template is invalid");
        require(is_int(preset.at("id")) && preset.at("name").is_string() && is_int(preset.at("color")) &&
                    preset.at("items").is_array(),
                "loadout entry template is invalid");
        for (const Value& item : preset.at("items").as_array()) {
            // An item may come with or without item_guid, so both exact member sets are accepted;
            // any other extra or missing member refuses the whole loadout list.
            require(has_exact_members(item, {"item_id", "slot_id"}) ||
                        has_exact_members(item, {"item_id", "slot_id", "item_guid"}),
                    "loadout entry template is invalid");
            for (const auto& [key, value] : item.as_object()) require(is_int(value), "loadout entry template is invalid");
        }
    }
    return Array{};
}

// Unlike the other projectors, this one carries captured data through: the end time, each day's
// difficulty and reward, and the first day's mission details. Those parts are therefore checked
// closely before being copied, while the streak and the frozen and protected flags are reset.
Value calendar(const Value& p) {
    const char* m = "daily mission template is invalid";
    require(has_exact_members(p, {"calendar", "is_frozen", "mission_end", "broken_streak_info"}), m);
    require(is_flag(p.at("is_frozen")), m);
    const Value& streak = p.at("broken_streak_info");
    require(has_exact_members(streak, {"has_broken_streak", "streak_larger"}), "daily mission streak template is invalid");
    require(streak.at("has_broken_streak").is_bool() && streak.at("streak_larger").is_int64() &&
                streak.at("streak_larger").as_int64() >= 0,
            "daily mission streak template is invalid");
    const Value& end = p.at("mission_end");
    // The end time must be above zero. An integer outside the 64-bit range cannot be read with
    // as_int64, so its text is tested for a leading minus: 9223372036854775808 is accepted, and
    // the same number negated is refused.
    require(is_finite_number(end) && (end.is_integer() ? (end.is_int64() ? end.as_int64() > 0 : end.integer_text()[0] != '-')
                                                       : end.as_double() > 0.0),
            m);
    const Value& days = p.at("calendar");
    require(days.is_array() && days.as_array().size() == 7, m);
    Array projected;
    for (std::size_t i = 0; i < 7; ++i) {
        const Value& day = days.as_array()[i];
        // The first element is the current day and the only one with full details. It has one
        // member more than the others, rewards_translations, so the two cases need separate exact
        // member lists.
        const bool first = i == 0;
        if (first) {
            require(has_exact_members(day, {"date", "image", "today", "mission", "rewards", "species", "character",
                                            "protected", "day_number", "difficulty", "objectives",
                                            "rewards_translations"}),
                    m);
        } else {
            require(has_exact_members(day, {"date", "image", "today", "mission", "rewards", "species", "character",
                                            "protected", "day_number", "difficulty", "objectives"}),
                    m);
        }
        // Days must already be in order, numbered 1 to 7: index 0 requires day_number 1 and index
        // 6 requires 7. A shuffled calendar is refused, not sorted.
        require(day.at("day_number").is_int64() && day.at("day_number").as_int64() == static_cast<std::int64_t>(i + 1), m);
        // The today flag must be true at index 0 and false elsewhere, which ties the flag to the
        // position used for the detail checks below. The protected flag may be either value here
        // because the output always sets it to false.
        require(day.at("protected").is_bool() && day.at("today").is_bool() && day.at("today").as_bool() == first &&
                    day.at("image").is_null(),
                m);
        const Value& difficulty = day.at("difficulty");
        require(has_exact_members(difficulty, {"id", "alias", "color", "title", "mission_cooldown"}),
                "daily mission difficulty template is invalid");
        const Value& alias = difficulty.at("alias");
        require(is_int(difficulty.at("id")) && alias.is_string() &&
                    (alias.as_string() == "EASY" || alias.as_string() == "MEDIUM" || alias.as_string() == "HARD") &&
                    difficulty.at("color").is_string() && difficulty.at("title").is_string() &&
                    is_int(difficulty.at("mission_cooldown")),
                "daily mission difficulty template is invalid");
        const Value& rewards = day.at("rewards");
        // Exactly one reward is required, so the single-element array written to the output drops
        // nothing.
        require(rewards.is_array() && rewards.as_array().size() == 1, "daily mission reward template is invalid");
        const Value& reward = rewards.as_array()[0];
        require(has_exact_members(reward, {"id", "amount", "item_id", "root_id", "bundle_id", "root_type", "reward_type",
                                           "trophy_define"}),
                "daily mission reward template is invalid");
        // item_id, bundle_id and trophy_define must be null; a reward that fills one of them is
        // refused, not passed on.
        require(is_int(reward.at("id")) && is_int(reward.at("amount")) && reward.at("item_id").is_null() &&
                    is_int(reward.at("root_id")) && reward.at("bundle_id").is_null() && reward.at("root_type").is_string() &&
                    reward.at("reward_type").is_string() && reward.at("trophy_define").is_null(),
                "daily mission reward template is invalid");
        if (first) {
            const Value& character = day.at("character");
            require(has_exact_members(character, {"id", "name", "alias", "image", "description"}) &&
                        is_int(character.at("id")) && character.at("name").is_string() &&
                        character.at("alias").is_string() && character.at("image").is_string() &&
                        character.at("description").is_string(),
                    "daily mission character template is invalid");
            // The mission object is copied whole into the answer, so its member set and types are
            // settled here; its image must be null, whereas the character's image must be a
            // string.
            const Value& mission = day.at("mission");
            require(has_exact_members(mission, {"id", "image", "title", "gender", "species", "reserves", "objectives",
                                                "description", "update_message"}),
                    "daily mission definition template is invalid");
            require(is_int(mission.at("id")) && mission.at("image").is_null() && is_int(mission.at("gender")),
                    "daily mission definition template is invalid");
            for (const char* key : {"title", "species", "reserves", "objectives", "description", "update_message"}) {
                require(mission.at(key).is_string(), "daily mission definition template is invalid");
            }
            require(day.at("date").is_string() && day.at("species").is_string() && day.at("objectives").is_string(), m);
            const Value& translations = day.at("rewards_translations");
            require(translations.is_array() && translations.as_array().size() == 1 &&
                        has_exact_members(translations.as_array()[0], {"text"}) &&
                        translations.as_array()[0].at("text").is_string(),
                    "daily mission reward translation template is invalid");
        } else {
            // Later days must have these five fields null. This matches the nulls written for them
            // below, so a capture that reveals details of a coming day fails instead of losing
            // them silently.
            for (const char* key : {"mission", "date", "species", "objectives", "character"}) {
                require(day.at(key).is_null(), m);
            }
        }
        // Each day is rebuilt member by member from checked values instead of copying the captured
        // object, so only the members listed here can appear in the answer.
        Object out;
        out.insert_or_assign("day_number", static_cast<std::int64_t>(i + 1));
        out.insert_or_assign("rewards", Array{reward});
        out.insert_or_assign("image", Value());
        out.insert_or_assign("mission", first ? day.at("mission") : Value());
        out.insert_or_assign("difficulty", difficulty);
        out.insert_or_assign("date", first ? day.at("date") : Value());
        out.insert_or_assign("species", first ? day.at("species") : Value());
        out.insert_or_assign("objectives", first ? day.at("objectives") : Value());
        out.insert_or_assign("character", first ? day.at("character") : Value());
        out.insert_or_assign("protected", false);
        out.insert_or_assign("today", first);
        // Added for the first day only, keeping the output's member sets the same as those
        // required of the input.
        if (first) out.insert_or_assign("rewards_translations", Array{day.at("rewards_translations").as_array()[0]});
        projected.push_back(Value(std::move(out)));
    }
    // mission_end is the one top-level value kept from the capture; the streak and frozen state
    // belong to an account and start again at zero or false.
    return Object{{"is_frozen", 0},
                  {"broken_streak_info", Object{{"has_broken_streak", false}, {"streak_larger", 0}}},
                  {"calendar", std::move(projected)},
                  {"mission_end", end}};
}

using Projector = Value (*)(const Value&);
// Entries line up by index with TESTING_ACCOUNT_READ_ROUTES: 2 is the calendar and 8 is missions,
// as in DAILY_MISSION_ROUTE and MISSION_ROUTE. Reordering one table without the other sends
// payloads to the wrong projector. Keep all twelve slots filled, since an omitted trailing
// initialiser compiles and leaves a null function pointer.
constexpr Projector PROJECTORS[12] = {loadouts,   achievements,       calendar,        expeditions,
                                      dogs,       friends,            membership_type, membership_bundles,
                                      missions,   skills,             statistics,      wallet_history};

std::optional<std::size_t> route_index(std::string_view method, std::string_view host, std::string_view path,
                                       const FirstPartyHosts& hosts) {
    // Both the request and each table row go through the same canonical form, so letter case and
    // trailing slashes do not affect the match. Hosts come from the table passed in, so the same
    // route can match under different host names.
    const AccountReadKey key = canonical_account_read_key(method, host, path);
    for (std::size_t i = 0; i < TESTING_ACCOUNT_READ_ROUTES.size(); ++i) {
        const TestingAccountReadRoute& r = TESTING_ACCOUNT_READ_ROUTES[i];
        if (canonical_account_read_key(r.method, hosts.host(r.host), r.path) == key) return i;
    }
    return std::nullopt;
}

}  // namespace

bool is_standard_account_read_route(const TestingAccountReadRoute& route) noexcept {
    // Comparing the path alone is enough because the twelve paths are distinct.
    return route.path != MISSION_ROUTE.path && route.path != DAILY_MISSION_ROUTE.path;
}

// For example, "get" with "/game/user/loadout//" becomes "GET" with "/game/user/loadout", and a
// path of "///" or an empty one becomes "/". Only trailing slashes are removed; repeated slashes
// inside the path stay and make a different key.
AccountReadKey canonical_account_read_key(std::string_view method, std::string_view host, std::string_view path) {
    std::string p = text::ascii_lower(path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) p = "/";
    return {upper(method), text::ascii_lower(host), std::move(p)};
}

std::array<AccountReadKey, 10> testing_account_read_dispatch_routes(const FirstPartyHosts& hosts) {
    std::array<AccountReadKey, 10> out;
    std::size_t n = 0;
    for (const TestingAccountReadRoute& r : TESTING_ACCOUNT_READ_ROUTES) {
        // Two of the twelve routes are skipped, which fills the ten slots exactly. The index is
        // not checked against the array size, so a change to the route table or to the exclusion
        // must change the size 10 as well.
        if (is_standard_account_read_route(r)) out[n++] = canonical_account_read_key(r.method, hosts.host(r.host), r.path);
    }
    return out;
}

// Accepts all twelve routes, including the two that the dispatch list leaves out. The route is
// validated before the payload is looked at, so a bad route is reported first, and errors about
// the payload come from the chosen projector.
Value project_testing_account_read(const Value& route, const Value& payload, const FirstPartyHosts& hosts) {
    if (!route.is_array() || route.as_array().size() != 3) refuse("testing-account read route is invalid");
    for (const Value& part : route.as_array()) {
        if (!part.is_string()) refuse("testing-account read route is invalid");
    }
    const Array& r = route.as_array();
    const auto index = route_index(r[0].as_string(), r[1].as_string(), r[2].as_string(), hosts);
    if (!index) refuse("testing-account read route is unsupported");
    return PROJECTORS[*index](payload);
}

// Rows follow the order of the route table. The first unusable capture or failed projection
// throws, so the caller gets either the full catalogue or none.
Value testing_account_projection_catalogue(const CapturedResponses& contracts) {
    Array rows;
    for (std::size_t i = 0; i < TESTING_ACCOUNT_READ_ROUTES.size(); ++i) {
        const TestingAccountReadRoute& r = TESTING_ACCOUNT_READ_ROUTES[i];
        const std::string& host = contracts.hosts().host(r.host);
        const std::optional<CapturedResponse> captured = contracts.find(r.method, host, r.path);
        // A capture counts as a template only if it exists, has status 200 and has a non-empty
        // body; an error response is never projected.
        if (!captured || captured->status != 200 || captured->body.empty()) {
            refuse("testing-account read template is unavailable");
        }
        Value payload;
        try {
            // Only parse failures are translated here, so that callers see one exception type with
            // a message for duplicate keys, unsupported numbers or other bad syntax. The projector
            // runs outside this block and its own errors pass through unchanged.
            payload = json::parse(captured->body);
        } catch (const json::ParseError& error) {
            if (error.kind() == json::ParseErrorKind::duplicate_key) {
                refuse("testing-account read template contains duplicate keys");
            }
            if (error.kind() == json::ParseErrorKind::constant || error.kind() == json::ParseErrorKind::non_finite) {
                refuse("testing-account read template contains an unsupported number");
            }
            refuse("testing-account read template is invalid");
        }
        Object row;
        row.insert_or_assign("method", r.method);
        row.insert_or_assign("host", host);
        row.insert_or_assign("path", r.path);
        // The digest covers the captured body's bytes as stored, not the parsed value or the
        // projection, so a change in whitespace alone alters it even when the projection stays the
        // same.
        row.insert_or_assign("sourceBodySha256", crypto::sha256_hex(captured->body, crypto::HexCase::upper));
        row.insert_or_assign("projection", PROJECTORS[i](payload));
        rows.push_back(Value(std::move(row)));
    }
    return Value(std::move(rows));
}

}  // namespace brackmoor::server::launch
