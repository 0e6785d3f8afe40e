/*
 * Maps a bridge path and method to a BridgeRoute: the host to ask, the verb, the rule a body must
 * pass, the keys to merge and, for some routes, an empty body. POST paths come from two constant
 * tables, while GET paths are split into segments and matched by form. The rules are plain
 * predicates over a parsed JSON body, built from the small helpers at the top, and keep no state
 * between calls. proxy_route gives its routes an empty body that passes their own rule;
 * forward_route gives none. Some POST paths are known to both, so the function asked decides
 * whether an empty body exists.
 */
#include "launcher/accounts/gate_account_reads/routes.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/ascii.hpp"
#include "shared/avatar/avatar_routes.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

// Null for a body that is not an object, so a rule can ask for a key before it knows the body's
// kind. A key holding JSON null still gives a pointer.
const Value* member(const Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// "integer" of the rules: a number without fraction, true and false included.
bool is_loose_integer(const Value* v) { return v != nullptr && (v->is_integer() || v->is_bool()); }

// The sign-aware comparison of a loose integer with a small bound.
bool loose_integer_at_least(const Value* v, std::int64_t bound) {
    if (!is_loose_integer(v)) return false;
    // Booleans count as 1 and 0: a rank of true passes a bound of 1, and false fails it but passes
    // a bound of 0.
    if (v->is_bool()) return (v->as_bool() ? 1 : 0) >= bound;
    if (v->is_int64()) return v->as_int64() >= bound;
    return v->as_big_integer().digits.front() != '-';  // beyond int64: far above any bound here
}

// Unlike is_loose_integer, this takes fractions and refuses booleans, so a score of 12.5 passes
// and a score of true does not.
bool is_number_not_bool(const Value* v) { return v != nullptr && (v->is_integer() || v->is_double()); }
bool is_list_at(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_array();
}
bool is_object_at(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_object();
}
bool is_string_at(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_string();
}
bool is_nonempty_string_at(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_string() && !v->as_string().empty();
}

// Equal size plus every listed key present leaves no room for an extra key, provided the caller
// lists each key once. After a true result the caller can use at() on those keys.
bool has_exactly(const Value& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.as_object().size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.find(key) != nullptr; });
}

// An empty list passes, and a missing key or a non-list fails. The empty bodies below depend on
// the first half of that.
template <typename Pred>
bool every_element(const Value* list, Pred pred) {
    if (list == nullptr || !list->is_array()) return false;
    return std::all_of(list->as_array().begin(), list->as_array().end(), pred);
}

// The avatar may be an empty string but must be a string; handle and hostname must hold text.
bool is_leaderboard_user(const Value* user) {
    return user != nullptr && user->is_object() && is_loose_integer(user->find("id")) &&
           is_nonempty_string_at(*user, "handle") && is_nonempty_string_at(*user, "hostname") &&
           is_string_at(*user, "avatar");
}

bool is_leaderboard_record(const Value& row) {
    return row.is_object() && loose_integer_at_least(row.find("rank"), 1) && is_loose_integer(row.find("id")) &&
           is_number_not_bool(row.find("score")) && is_leaderboard_user(row.find("user"));
}

// The same row as is_leaderboard_record without the need for an id.
bool is_hunter_score_record(const Value& row) {
    return row.is_object() && loose_integer_at_least(row.find("rank"), 1) && is_number_not_bool(row.find("score")) &&
           is_leaderboard_user(row.find("user"));
}

// Rank may be 0 here, while the rows of a board start at 1.
bool is_personal_value(const Value* v) {
    return v != nullptr && v->is_object() && loose_integer_at_least(v->find("rank"), 0) &&
           is_number_not_bool(v->find("score")) && is_loose_integer(v->find("animal_id"));
}

bool is_hall_result(const Value* v) {
    return v != nullptr && v->is_object() && loose_integer_at_least(v->find("rank"), 1) &&
           is_loose_integer(v->find("animal_id")) && is_number_not_bool(v->find("score")) &&
           is_leaderboard_user(v->find("user"));
}

bool is_record_list(const Value* list) { return every_element(list, is_leaderboard_record); }

// The integer branch reads an int64, so booleans and big integers must be ruled out first.
// is_collectable_statistics does that through is_finite_number_in.
double as_real(const Value& v) { return v.is_double() ? v.as_double() : static_cast<double>(v.as_int64()); }

// `high` is an integer: an int64 compares with it exactly (beyond 2^53 a
// double would round the value onto the bound).
bool is_finite_number_in(const Value* v, std::int64_t high) {
    if (v == nullptr) return false;
    // With a bound of 10^18, the integer 10^18 + 1 is refused here; as a double it would become
    // 10^18 and pass.
    if (v->is_int64()) return v->as_int64() >= 0 && v->as_int64() <= high;
    if (v->is_double()) {
        return std::isfinite(v->as_double()) && v->as_double() >= 0 && v->as_double() <= static_cast<double>(high);
    }
    return false;  // booleans, and integers beyond int64 (all beyond the bounds)
}

// Stricter than loose_integer_at_least: true and 1.0 are both refused, as is an integer beyond
// int64.
bool is_counter(const Value* v) { return v != nullptr && v->is_int64() && v->as_int64() >= 1; }

bool is_canonical_collectable_key(std::string_view key) {
    // The length limit comes before the sum below, so the largest value built is 9,999,999,999,
    // which int64 holds without overflow.
    if (key.empty() || key.size() > 10) return false;
    if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // One spelling per number: "0" and "7" pass, "07" does not, so two keys cannot name the same
    // id.
    if (key.size() > 1 && key.front() == '0') return false;
    std::int64_t value = 0;
    for (char c : key) value = value * 10 + (c - '0');
    // Ten digits can still be too many: "2147483647" passes and "2147483648" fails.
    return value <= 2'147'483'647;
}

bool is_gallery_photo(const Value& photo) {
    // The exact key set is checked first because the at() calls below rely on every key being
    // there.
    if (!has_exactly(photo, {"id", "url", "type", "label", "animal", "thumbnail"})) return false;
    const Value& type = photo.at("type");
    if (!type.is_int64() || (type.as_int64() != 1 && type.as_int64() != 2)) return false;
    const Value& id = photo.at("id");
    // is_integer keeps out the booleans that loose_integer_at_least would count as 0 or 1.
    if (!id.is_integer() || !loose_integer_at_least(&id, 0)) return false;
    if (!is_trophy_media_image_value(photo.at("url")) || !is_trophy_media_image_value(photo.at("thumbnail"))) {
        return false;
    }
    const Value& label = photo.at("label");
    if (!label.is_null() && !label.is_string()) return false;
    const Value& animal = photo.at("animal");
    // The type decides the animal: type 1 must have null, and type 2 must have the full five-key
    // object, with its score as a string.
    if (type.as_int64() == 1) return animal.is_null();
    return has_exactly(animal, {"id", "score", "species", "scoreType", "species_id"}) &&
           animal.at("scoreType").is_integer() && animal.at("species_id").is_integer() && animal.at("id").is_integer() &&
           animal.at("score").is_string() && animal.at("species").is_string();
}

// Location must be present and null; a row with any other location fails, and with it the whole
// inventory.
bool is_dog_row(const Value& row) {
    return has_exactly(row, {"id", "slot", "units", "location", "metadata"}) && row.at("id").is_integer() &&
           row.at("slot").is_integer() && row.at("units").is_integer() && row.at("metadata").is_object() &&
           row.at("location").is_null();
}

// Passing npos as max removes the upper limit. With min at 1 an empty text fails.
bool is_ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "/a/b/c" past a fixed prefix into its segments; false when the
// prefix differs.
bool segments_after(std::string_view path, std::string_view prefix, std::vector<std::string_view>& out) {
    // On a different prefix `out` keeps its old content. On a match the segments are views into
    // `path`, so they are valid only as long as its text is.
    if (!path.starts_with(prefix)) return false;
    std::string_view rest = path.substr(prefix.size());
    out.clear();
    while (true) {
        const auto slash = rest.find('/');
        // Empty segments are kept: "single/all/" gives "single", "all" and "", three parts, so a
        // trailing slash fails the callers' part counts. A path equal to the prefix gives one
        // empty part, so `out` is never empty after a true result.
        out.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return true;
}

// A row of the POST tables. A null `empty` means the route has no body to offer when there is no
// data.
struct PostRoute {
    std::string_view path;
    ShapeRule shape;
    std::span<const std::string_view> merge_keys;
    EmptyBody empty = nullptr;
};

// The bodies a read route answers without data: each passes its route's
// shape rule, so an outage shows as "nothing yet", never as a broken page.
Value empty_list() { return Value(json::Array{}); }
Value empty_object() { return Value(json::Object{}); }
// All four sections are needed, since is_statistics_total refuses a body that lacks one of them.
Value empty_statistics() {
    return Value(json::Object{{"data", json::Object{{"animal", json::Object{}},
                                                    {"weapon", json::Object{}},
                                                    {"collectables", json::Object{}},
                                                    {"daily_missions", json::Object{}}}}});
}
Value empty_skills() {
    return Value(json::Object{{"spotting", json::Array{}}, {"tracking", json::Array{}}, {"weapon", json::Object{}}});
}
Value empty_missions() { return Value(json::Object{{"active", json::Array{}}}); }
Value empty_expeditions() { return Value(json::Object{{"expeditions", json::Array{}}}); }
Value empty_page() { return Value(json::Object{{"total", 0}, {"records", json::Array{}}}); }
// A null position is one of the forms is_hunter_score_page accepts for a hunter without a place.
Value empty_hunter_scores() {
    return Value(json::Object{{"total", 0}, {"records", json::Array{}}, {"position", nullptr}});
}
// Rank 0 passes is_antler_personal, whose lower bound is 0; the rank rule for board rows would
// refuse it.
Value empty_antler_personal() { return Value(json::Object{{"id", 0}, {"rank", 0}, {"score", 0}}); }

constexpr std::span<const std::string_view> NO_KEYS{};

// The hunter's own pages. A new row needs an `empty` that passes its own `shape`, and the array
// size raised with it. Only the two Me routes carry merge keys.
constexpr std::array<PostRoute, 14> READ_TABLE = {{
    {"/v1/Achievement/stats", detail::is_achievement_stats, NO_KEYS, empty_list},
    {"/v1/Statistics/total", detail::is_statistics_total, NO_KEYS, empty_statistics},
    {"/v1/Skill/list", detail::is_skill_list, NO_KEYS, empty_skills},
    {"/v1/Mission/missions", detail::is_missions, NO_KEYS, empty_missions},
    {"/v1/Expedition/list", detail::is_expedition_list, NO_KEYS, empty_expeditions},
    {"/v1/Membership/get_type", detail::is_object, NO_KEYS, empty_object},
    {"/v1/Me/me", detail::is_object, std::span<const std::string_view>(ME_MERGE_KEYS), empty_object},
    {"/v1/Me/poll", detail::is_object, std::span<const std::string_view>(POLL_MERGE_KEYS), empty_object},
    {"/v1/Page_content/leaderboards_all", detail::is_leaderboard_summary, NO_KEYS, empty_list},
    {"/v1/Page_content/leaderboard_details", detail::is_leaderboard_page, NO_KEYS, empty_page},
    {"/v1/Leaderboard/current_personal", detail::is_personal_leaderboards, NO_KEYS, empty_list},
    {"/v1/Page_content/hunterscores", detail::is_hunter_score_page, NO_KEYS, empty_hunter_scores},
    {"/v1/Page_content/leaderboards_hall_of_fame", detail::is_hall_of_fame, NO_KEYS, empty_list},
    {"/v1/Page_content/minigames_list", detail::is_leaderboard_page, NO_KEYS, empty_page},
}};

// These rows leave `empty` null. The statistics, achievement, skill and expedition paths also
// stand in READ_TABLE with the same shape rules, so a change to one of those rules affects both
// tables.
constexpr std::array<PostRoute, 16> FORWARD_TABLE = {{
    {"/v1/Me/friends", detail::is_friends, NO_KEYS},
    {"/v1/Friend/add", detail::is_object, NO_KEYS},
    {"/v1/Friend/remove", detail::is_object, NO_KEYS},
    {"/v1/Friend/find_friends", detail::is_friend_search, NO_KEYS},
    {"/v1/Inventory/dict", detail::is_dog_inventory, NO_KEYS},
    {"/v1/User/friendslist", detail::is_friend_list, NO_KEYS},
    {"/v1/Public_user/getByHostname", detail::is_public_user, NO_KEYS},
    {"/v1/Public_user/expedition", detail::is_object, NO_KEYS},
    {"/v1/Public_user/hunt_history", detail::is_hunt_history, NO_KEYS},
    {"/v1/Gallery/list", detail::is_gallery, NO_KEYS},
    {"/v1/Gallery/list_all", detail::is_gallery, NO_KEYS},
    {"/v1/Leaderboard/personal", detail::is_object, NO_KEYS},
    {"/v1/Statistics/total", detail::is_statistics_total, NO_KEYS},
    {"/v1/Achievement/stats", detail::is_achievement_stats, NO_KEYS},
    {"/v1/Skill/list", detail::is_skill_list, NO_KEYS},
    {"/v1/Expedition/list", detail::is_expedition_list, NO_KEYS},
}};

template <std::size_t N>
std::optional<BridgeRoute> find_post(const std::array<PostRoute, N>& table, std::string_view path) {
    for (const auto& row : table) {
        // The whole path must match, with case: a trailing slash or a query string finds no row.
        if (row.path == path) {
            // The flag after the merge keys is derived from them, so a row cannot have keys with
            // the flag off, or the flag on without keys.
            return BridgeRoute{HostRole::api, row.shape, row.merge_keys, !row.merge_keys.empty(), "POST", row.empty};
        }
    }
    return std::nullopt;
}

// GET routes differ from the table's in host as well as verb, and they never merge keys.
BridgeRoute engine_get(ShapeRule shape, EmptyBody empty = nullptr) {
    return BridgeRoute{HostRole::engine_api, shape, NO_KEYS, false, "GET", empty};
}

bool is_antler_kind(std::string_view kind) { return kind == "single" || kind == "double"; }

}  // namespace

namespace detail {

// Checks digits and length only: "0" and "007" pass, unlike collectable keys, and a 19-digit id
// may be larger than int64 holds.
bool is_route_id(std::string_view text) noexcept { return is_ascii_digits(text, 1, 19); }

bool is_object(const Value& body) { return body.is_object(); }
bool is_list(const Value& body) { return body.is_array(); }

// Only the presence of an id is asked for; its value may be of any kind, null included.
bool is_achievement_stats(const Value& body) {
    return every_element(&body, [](const Value& row) { return row.is_object() && row.find("id") != nullptr; });
}

bool is_collectable_statistics(const Value& value) {
    // Caps the work of the loop below at 10,000 rows. An empty object passes.
    if (!value.is_object() || value.as_object().size() > 10'000) return false;
    for (const auto& [key, row] : value.as_object()) {
        if (!is_canonical_collectable_key(key)) return false;
        if (!has_exactly(row, {"max", "sum", "max_id", "collected"})) return false;
        if (!is_counter(row.find("collected")) || !is_counter(row.find("max_id"))) return false;
        const Value* max = row.find("max");
        const Value* sum = row.find("sum");
        // Must come before the comparison below: it leaves only int64 and double values, the two
        // kinds as_real can read.
        if (!is_finite_number_in(max, 1'000'000'000) || !is_finite_number_in(sum, 1'000'000'000'000'000'000)) {
            return false;
        }
        // The largest single value cannot exceed the sum of all: max 5 with sum 5 passes, max 12.5
        // with sum 12 fails. Two integers are compared exactly, a mixed pair as doubles.
        if (max->is_int64() && sum->is_int64()) {
            if (max->as_int64() > sum->as_int64()) return false;
        } else if (as_real(*max) > as_real(*sum)) {
            return false;
        }
    }
    return true;
}

bool is_statistics_total(const Value& body) {
    const Value* data = member(body, "data");
    if (data == nullptr || !data->is_object()) return false;
    if (!is_object_at(*data, "animal") || !is_object_at(*data, "weapon") || !is_object_at(*data, "collectables") ||
        !is_object_at(*data, "daily_missions")) {
        return false;
    }
    // daily_missions must be an empty object; one entry in it makes the whole body fail.
    return is_collectable_statistics(data->at("collectables")) && data->at("daily_missions").as_object().empty();
}

// Only the kinds of the three sections are checked, not what they hold.
bool is_skill_list(const Value& body) {
    return is_list_at(body, "spotting") && is_list_at(body, "tracking") && is_object_at(body, "weapon");
}
bool is_expedition_list(const Value& body) { return is_list_at(body, "expeditions"); }
bool is_missions(const Value& body) { return is_list_at(body, "active"); }

bool is_friend_row(const Value& row) {
    return row.is_object() && is_loose_integer(row.find("id")) && is_nonempty_string_at(row, "handle") &&
           is_string_at(row, "avatar") && is_number_not_bool(row.find("hunterscore"));
}

// Rows of friends and requests are checked one by one, but pending only has to be a list.
bool is_friends(const Value& body) {
    return body.is_object() && every_element(body.find("friends"), is_friend_row) &&
           every_element(body.find("requests"), is_friend_row) && is_list_at(body, "pending");
}

bool is_friend_list(const Value& body) {
    return body.is_object() && every_element(body.find("friends"), is_friend_row) &&
           is_loose_integer(body.find("total"));
}

bool is_friend_search(const Value& body) { return every_element(&body, is_friend_row); }

// Each key is a run of digits of any length, and each value a list of dog rows, possibly empty. An
// object without keys passes.
bool is_dog_inventory(const Value& body) {
    if (!body.is_object()) return false;
    for (const auto& [key, rows] : body.as_object()) {
        if (!is_ascii_digits(key, 1, std::string_view::npos)) return false;
        if (!every_element(&rows, is_dog_row)) return false;
    }
    return true;
}

// The handle and hostname may be empty here, which the board and friend rows do not allow for a
// handle.
bool is_public_user(const Value& body) {
    return body.is_object() && is_loose_integer(body.find("id")) && is_string_at(body, "hostname") &&
           is_string_at(body, "handle") && is_string_at(body, "avatar") && is_object_at(body, "stats");
}

bool is_hunt_history(const Value& body) {
    return is_list_at(body, "hunts") && is_loose_integer(member(body, "total"));
}

bool is_gallery(const Value& body) {
    if (!has_exactly(body, {"photos", "total"})) return false;
    const Value& total = body.at("total");
    const Value& photos = body.at("photos");
    // Refusing a negative total here also keeps the unsigned cast below from turning it into a
    // huge number.
    if (!total.is_integer() || !loose_integer_at_least(&total, 0) || !photos.is_array()) return false;
    // A body may hold part of the gallery but not more than its total: 4 photos with a total of 3
    // fail, 3 with a total of 40 pass. A total beyond int64 skips this test, as no list could be
    // that long.
    if (total.is_int64() && photos.as_array().size() > static_cast<std::uint64_t>(total.as_int64())) return false;
    return std::all_of(photos.as_array().begin(), photos.as_array().end(), is_gallery_photo);
}

// The four keys must be there and no others, but their values are not looked at.
bool is_user_profile(const Value& body) {
    return has_exactly(body, {"ribbon", "background", "hunterscore", "earned_achievements"});
}

bool is_leaderboard_summary(const Value& body) {
    return every_element(&body, [](const Value& row) {
        if (!row.is_object() || !is_loose_integer(row.find("id"))) return false;
        const Value* type = row.find("scoretype");
        // Python's `in (1, 2)`: 1.0 and true compare equal to 1.
        const bool type_ok = type != nullptr && ((type->is_int64() && (type->as_int64() == 1 || type->as_int64() == 2)) ||
                                                 (type->is_bool() && type->as_bool()) ||
                                                 (type->is_double() && (type->as_double() == 1.0 || type->as_double() == 2.0)));
        return type_ok && is_record_list(row.find("records"));
    });
}

// The total is not compared with the number of records, so a page of a longer board passes.
bool is_leaderboard_page(const Value& body) {
    return body.is_object() && loose_integer_at_least(body.find("total"), 0) && is_record_list(body.find("records"));
}

bool is_hunter_score_page(const Value& body) {
    if (!body.is_object() || !loose_integer_at_least(body.find("total"), 0)) return false;
    if (!every_element(body.find("records"), is_hunter_score_record)) return false;
    // The position may be missing or null, but when given it must be a full record, with a rank
    // from 1 and a user.
    const Value* position = body.find("position");
    return position == nullptr || position->is_null() || is_hunter_score_record(*position);
}

bool is_personal_leaderboards(const Value& body) {
    return every_element(&body, [](const Value& row) {
        return row.is_object() && is_loose_integer(row.find("species_id")) && is_personal_value(row.find("score")) &&
               is_personal_value(row.find("distance_min"));
    });
}

// Both results of a row need a rank from 1 and a complete user, so one row without a holder fails
// the whole list.
bool is_hall_of_fame(const Value& body) {
    return every_element(&body, [](const Value& row) {
        return row.is_object() && is_loose_integer(row.find("speciesId")) && is_hall_result(row.find("score")) &&
               is_hall_result(row.find("range"));
    });
}

bool is_antler_summary(const Value& body) {
    return every_element(&body, [](const Value& row) {
        return row.is_object() && is_loose_integer(row.find("id")) && is_record_list(row.find("records"));
    });
}

bool is_antler_personal(const Value& body) {
    return body.is_object() && is_loose_integer(body.find("id")) && loose_integer_at_least(body.find("rank"), 0) &&
           is_number_not_bool(body.find("score"));
}

}  // namespace detail

std::optional<BridgeRoute> proxy_route(std::string_view path, std::string_view method) {
    // The method matches in any case, so "get" works like "GET"; paths are compared as they stand.
    const std::string verb = ascii::to_upper(method);
    if (verb == "POST") return find_post(READ_TABLE, path);
    if (verb != "GET") return std::nullopt;
    std::vector<std::string_view> parts;
    if (!segments_after(path, "/game/user/leaderboards/antlers/", parts)) return std::nullopt;
    // Serves only to pick the name. Each branch below checks the kind itself, so an unknown kind
    // never gets the "double" name.
    const bool single = !parts.empty() && parts[0] == "single";
    if (parts.size() == 2 && is_antler_kind(parts[0]) && parts[1] == "all") {
        BridgeRoute route = engine_get(detail::is_antler_summary, empty_list);
        route.name = single ? "/game/user/leaderboards/antlers/single/all" : "/game/user/leaderboards/antlers/double/all";
        return route;
    }
    if (parts.size() == 4 && is_antler_kind(parts[0]) && detail::is_route_id(parts[1]) && parts[2] == "personal" &&
        detail::is_route_id(parts[3])) {
        BridgeRoute route = engine_get(detail::is_antler_personal, empty_antler_personal);
        // The name carries {id} in place of the real ids, so single/12/personal/345 and
        // single/9/personal/7 share one name.
        route.name = single ? "/game/user/leaderboards/antlers/single/{id}/personal/{id}"
                            : "/game/user/leaderboards/antlers/double/{id}/personal/{id}";
        return route;
    }
    // "all" is not made of digits, so this form cannot take the summary path handled above.
    if (parts.size() == 2 && is_antler_kind(parts[0]) && detail::is_route_id(parts[1])) {
        BridgeRoute route = engine_get(detail::is_leaderboard_page, empty_page);
        route.name = single ? "/game/user/leaderboards/antlers/single/{id}" : "/game/user/leaderboards/antlers/double/{id}";
        return route;
    }
    return std::nullopt;
}

bool is_proxy_route(std::string_view path, std::string_view method) { return proxy_route(path, method).has_value(); }

std::optional<BridgeRoute> forward_route(std::string_view path, std::string_view method) {
    const std::string verb = ascii::to_upper(method);
    if (verb == "POST") return find_post(FORWARD_TABLE, path);
    if (verb != "GET") return std::nullopt;
    std::vector<std::string_view> parts;
    // The antler board paths share this prefix, but their first segment is "leaderboards", which
    // is not an id, so they find no route here.
    if (!segments_after(path, "/game/user/", parts) || parts.size() != 2 || !detail::is_route_id(parts[0])) {
        return std::nullopt;
    }
    // No empty body is passed for either GET route, in line with the rows of FORWARD_TABLE.
    if (parts[1] == "profile") return engine_get(detail::is_user_profile);
    if (parts[1] == "ranks") return engine_get(detail::is_list);
    return std::nullopt;
}

bool is_forward_route(std::string_view path, std::string_view method) {
    return forward_route(path, method).has_value();
}

bool is_write_path(std::string_view path) noexcept {
    return std::find(WRITE_PATHS.begin(), WRITE_PATHS.end(), path) != WRITE_PATHS.end();
}

bool is_trophy_media_image_route(std::string_view target) noexcept {
    constexpr std::string_view prefix = "/trophy-media/v1/image/";
    constexpr std::string_view suffix = ".jpg";
    // The exact length, 23 + 64 + 4 = 91, is settled first. It keeps the substr below in range,
    // and once prefix and suffix match, the 64 characters between them are all that is left to
    // check.
    if (target.size() != prefix.size() + 64 + suffix.size()) return false;
    if (!target.starts_with(prefix) || !target.ends_with(suffix)) return false;
    const std::string_view digest = target.substr(prefix.size(), 64);
    // Uppercase hex digits are refused, so each digest has a single accepted spelling.
    return std::all_of(digest.begin(), digest.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_trophy_media_image_value(const json::Value& target) noexcept {
    return target.is_string() && is_trophy_media_image_route(std::string_view(target.as_string()));
}

// Only the three keys named here are restricted; a value under any other key passes.
bool passes_me_value_guard(std::string_view key, const json::Value& value) {
    if (key == "avatar") return server::state::is_local_avatar_route(value);
    if (key == "licenseAccepted") {
        // The integer must not be below CLIENT_EULA_EPOCH. A big integer is judged by its sign
        // alone, since a positive one lies above every int64.
        return value.is_integer() && (value.is_big_integer() ? value.as_big_integer().digits.front() != '-'
                                                             : value.as_int64() >= CLIENT_EULA_EPOCH);
    }
    if (key == "gms") {
        // Only zero is let through, as 0 or 0.0; false, null and "0" are refused along with every
        // other number.
        return (value.is_int64() && value.as_int64() == 0) || (value.is_double() && value.as_double() == 0.0);
    }
    return true;
}

}  // namespace brackmoor::launcher
