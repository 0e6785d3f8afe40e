/*
 * Turns JSON replies of the private server into records that cannot be built from invalid data,
 * and keeps a launch selection in step with the catalog. The from_payload functions check keys and
 * JSON types, then pass plain values to constructors that check the contents again, so records
 * built without JSON obey the same rules. A failed check leaves through refuse as a LauncherError.
 * reconcile_launch_selection relies on the non-empty lists that the LaunchCatalog and
 * ReserveOption constructors enforce.
 */
#include "launcher/launch/private_api/records.hpp"

#include <cmath>
#include <cstdlib>
#include <set>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/hunt_times.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* INVALID_PROFILE = "The private server returned an invalid account profile.";
constexpr const char* INVALID_SESSION = "The private server returned an invalid account session.";
constexpr const char* INVALID_ALIAS = "The private server returned an invalid multiplayer authorization.";
constexpr const char* INVALID_CATALOG = "The private server returned an invalid launch catalog.";
constexpr const char* INCOMPATIBLE_LAUNCH = "The compatibility server returned an incompatible launch session.";

constexpr std::size_t MAX_RESERVES = 128;
// Applies to each list on its own: the spawns of one reserve, the loadouts and the time options.
// With 128 reserves a catalog can hold up to 32768 spawns.
constexpr std::size_t MAX_OPTIONS = 256;

// Spelled out as ASCII ranges so that the locale has no say and bytes of multi-byte characters
// never match.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_client_build(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// With distinct names in keys, equal size plus the presence of each name rules out extra members.
// A value that is not an object gives false, so callers may use at() on the listed keys after a
// true result.
bool has_exact_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return false;
    const json::Object& object = value.as_object();
    if (object.size() != keys.size()) return false;
    for (const std::string_view key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// Marked noreturn because callers go on as if the tested condition holds, with no return of their
// own after the call.
[[noreturn]] void refuse(const std::string& sentence) { throw LauncherError(sentence); }

void check_option_id(std::string_view id, std::string_view label) {
    if (!detail::is_option_id(id)) refuse("The private server returned an invalid " + std::string(label) + " ID.");
}

void check_option_name(std::string_view name, std::string_view label) {
    if (!detail::is_display_text(name, 128)) {
        refuse("The private server returned an invalid " + std::string(label) + " name.");
    }
}

// The set holds views and copies no text, so id_of must return a view that stays valid for the
// whole loop, not one into a temporary string.
template <typename Item, typename Id>
void check_unique(const std::vector<Item>& items, Id id_of, const std::string& sentence) {
    std::set<std::string_view> seen;
    for (const Item& item : items) {
        if (!seen.insert(id_of(item)).second) refuse(sentence);
    }
}

// Hands back a reference into the JSON value, which therefore has to outlive its use.
const std::string& text_or_refuse(const json::Value& value, const std::string& sentence) {
    if (!value.is_string()) refuse(sentence);
    return value.as_string();
}

// Checks each element in the order shape, ID, name, duplicate, so the first problem found picks
// the sentence. label is the singular word and what the plural, as in "time" and "time options".
// An empty array gives an empty list; the callers decide that this is an error.
std::vector<CatalogOption> options_from_payload(const json::Value& value, std::string_view label,
                                                std::string_view what, std::size_t max) {
    if (!value.is_array() || value.as_array().size() > max) {
        refuse("The private server returned invalid " + std::string(what) + ".");
    }
    const std::string l(label);
    std::vector<CatalogOption> options;
    // Views into the payload's strings, which stay put. Views into options would not do, as the
    // vector moves its elements when it grows.
    std::set<std::string_view> seen;
    for (const json::Value& element : value.as_array()) {
        if (!element.is_object()) refuse("The private server returned invalid " + l + " options.");
        if (!has_exact_keys(element, {"id", "name"})) refuse("The private server returned an invalid " + l + " option.");
        const std::string& id = text_or_refuse(element.at("id"), "The private server returned an invalid " + l + " ID.");
        check_option_id(id, label);
        const std::string& name =
            text_or_refuse(element.at("name"), "The private server returned an invalid " + l + " name.");
        check_option_name(name, label);
        if (!seen.insert(id).second) refuse("The private server returned duplicate " + l + " IDs.");
        options.emplace_back(id, name, label);
    }
    return options;
}

}  // namespace

namespace detail {

// Takes digits and a to f only, so one value cannot arrive in two spellings that differ in case.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// 3 to 32 ASCII characters, the first a letter or digit: "a.b" passes, "_ab" does not.
bool is_username(std::string_view text) noexcept {
    if (text.size() < 3 || text.size() > 32 || !is_alnum(text.front())) return false;
    for (const char c : text) {
        if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_language(std::string_view text) noexcept {
    // The size test comes first and keeps the five index reads in range. "en_US" passes; "en-US"
    // and "EN_us" do not.
    return text.size() == 5 && text[0] >= 'a' && text[0] <= 'z' && text[1] >= 'a' && text[1] <= 'z' &&
           text[2] == '_' && text[3] >= 'A' && text[3] <= 'Z' && text[4] >= 'A' && text[4] <= 'Z';
}

// Differs from is_client_build in allowing ":" and up to 128 characters instead of 64.
bool is_option_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

// The limit counts code points, not bytes, so 64 two-byte letters fit a limit of 64. Text is
// refused and never repaired: it must already be in NFC and have nothing for strip to remove at
// either end.
bool is_display_text(std::string_view text, std::size_t max_characters) noexcept {
    const std::optional<std::size_t> count = utf8::code_point_count(text);
    if (!count || *count < 1 || *count > max_characters) return false;
    try {
        if (!text::is_nfc(text) || text::strip(text).size() != text.size()) return false;
    } catch (const text::TextError&) {
        return false;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        // decode moves pos past the code point it reads, which is what ends the loop. A single
        // code point that fails to decode or that is_other reports refuses the whole text.
        const std::optional<char32_t> cp = utf8::decode(text, pos);
        if (!cp || text::is_other(*cp)) return false;
    }
    return true;
}

}  // namespace detail

// The parameter is unnamed because the answer is the same for whatever value is passed.
std::string_view to_string(PrivateServiceHealth) noexcept { return "ready"; }

Account::Account(std::string account_id, std::string username, std::string display_name)
    : account_id_(std::move(account_id)), username_(std::move(username)), display_name_(std::move(display_name)) {
    // Tests the members, because the parameters have been moved from by now and may be empty.
    if (!detail::is_lower_hex(account_id_, 32) || !detail::is_username(username_) ||
        !detail::is_display_text(display_name_, 64)) {
        refuse(INVALID_PROFILE);
    }
}

// The account needs no check here, as its own constructor has already thrown if it was invalid.
// The token must be 43 characters out of letters, digits, "_" and "-".
AccountSession::AccountSession(std::string token, Account account)
    : token_(std::move(token)), account_(std::move(account)) {
    bool ok = token_.size() == 43;
    for (const char c : token_) ok = ok && (is_alnum(c) || c == '_' || c == '-');
    if (!ok) refuse(INVALID_SESSION);
}

std::string AccountSession::to_string() const {
    // Shows the account ID but not the token, so the text can be printed without giving the
    // session away. Keep any further secret field out of it too.
    return "AccountSession(account_id=" + account_.account_id() + ", <redacted>)";
}

MultiplayerOAuthAlias::MultiplayerOAuthAlias(std::string token, double expires_at)
    : token_(std::move(token)), expires_at_(expires_at) {
    // isfinite turns away NaN and infinity, and the last test zero and negative times.
    if (!detail::is_lower_hex(token_, 40) || !std::isfinite(expires_at_) || !(expires_at_ > 0)) refuse(INVALID_ALIAS);
}

// The expiry may arrive as a 64-bit integer, a larger integer or a double, and all three become a
// double. strtod gives infinity for an integer too large for one, which the constructor's isfinite
// test then refuses.
MultiplayerOAuthAlias MultiplayerOAuthAlias::from_payload(const json::Value& payload) {
    if (!has_exact_keys(payload, {"oauth_access_token", "expires_at"})) refuse(INVALID_ALIAS);
    const json::Value& token = payload.at("oauth_access_token");
    const json::Value& expires = payload.at("expires_at");
    if (!token.is_string()) refuse(INVALID_ALIAS);
    double seconds = 0;
    if (expires.is_int64()) {
        seconds = static_cast<double>(expires.as_int64());
    } else if (expires.is_big_integer()) {
        // Beyond every double's range the value is refused, as is any
        // negative one.
        seconds = std::strtod(expires.as_big_integer().digits.c_str(), nullptr);
    } else if (expires.is_double()) {
        seconds = expires.as_double();
    } else {
        // Any other JSON type ends here, for example a number sent as a string.
        refuse(INVALID_ALIAS);
    }
    return MultiplayerOAuthAlias(token.as_string(), seconds);
}

std::string MultiplayerOAuthAlias::to_string() const {
    return "MultiplayerOAuthAlias(expires_at=" + numbers::python_repr(expires_at_) + ", <redacted>)";
}

// label only words the refusal, such as "spawn" or "loadout"; it is not part of the option.
CatalogOption::CatalogOption(std::string option_id, std::string name, std::string_view label)
    : option_id_(std::move(option_id)), name_(std::move(name)) {
    check_option_id(option_id_, label);
    check_option_name(name_, label);
}

// The spawns are valid options already, so only the list is tested: its size, unique IDs and at
// least one entry. That last rule is why reconcile_launch_selection may call front() on it.
ReserveOption::ReserveOption(std::string reserve_id, std::string name, std::vector<CatalogOption> spawns)
    : reserve_id_(std::move(reserve_id)), name_(std::move(name)), spawns_(std::move(spawns)) {
    check_option_id(reserve_id_, "reserve");
    check_option_name(name_, "reserve");
    if (spawns_.size() > MAX_OPTIONS) refuse("The private server returned invalid spawns.");
    check_unique(spawns_, [](const CatalogOption& o) -> std::string_view { return o.option_id(); },
                 "The private server returned duplicate spawn IDs.");
    if (spawns_.empty()) refuse("A reserve has no available spawn point.");
}

bool ReserveOption::offers_spawn(std::string_view spawn_id) const noexcept {
    for (const CatalogOption& spawn : spawns_) {
        if (spawn.option_id() == spawn_id) return true;
    }
    return false;
}

// Repeats the list checks of from_payload for catalogs built directly. Afterwards each of the
// three lists has at least one entry, and IDs are unique within a list, though a loadout and a
// time may share one.
LaunchCatalog::LaunchCatalog(std::string client_build, std::vector<ReserveOption> reserves,
                             std::vector<CatalogOption> loadouts, std::vector<CatalogOption> time_options)
    : client_build_(std::move(client_build)), reserves_(std::move(reserves)), loadouts_(std::move(loadouts)),
      time_options_(std::move(time_options)) {
    if (!is_client_build(client_build_)) refuse("The private server returned an invalid client build.");
    if (reserves_.size() > MAX_RESERVES) refuse("The private server returned invalid reserves.");
    check_unique(reserves_, [](const ReserveOption& r) -> std::string_view { return r.reserve_id(); },
                 "The private server returned duplicate reserve IDs.");
    if (reserves_.empty()) refuse("The private server has no available reserve.");
    if (loadouts_.size() > MAX_OPTIONS) refuse("The private server returned invalid loadouts.");
    if (time_options_.size() > MAX_OPTIONS) refuse("The private server returned invalid time options.");
    check_unique(loadouts_, [](const CatalogOption& o) -> std::string_view { return o.option_id(); },
                 "The private server returned duplicate loadout IDs.");
    check_unique(time_options_, [](const CatalogOption& o) -> std::string_view { return o.option_id(); },
                 "The private server returned duplicate time IDs.");
    if (loadouts_.empty() || time_options_.empty()) refuse("The private server launch catalog is incomplete.");
}

LaunchCatalog LaunchCatalog::from_payload(const json::Value& payload) {
    if (!has_exact_keys(payload, {"client_build", "reserves", "loadouts", "time_options"})) refuse(INVALID_CATALOG);
    const json::Value& build = payload.at("client_build");
    // Tested here as well as in the constructor, so that a bad build is reported before any fault
    // in the lists that follow.
    if (!build.is_string() || !is_client_build(build.as_string())) {
        refuse("The private server returned an invalid client build.");
    }
    const json::Value& reserves_value = payload.at("reserves");
    // The size is tested before the loop, so an oversized array is refused without building a
    // single reserve.
    if (!reserves_value.is_array() || reserves_value.as_array().size() > MAX_RESERVES) {
        refuse("The private server returned invalid reserves.");
    }
    std::vector<ReserveOption> reserves;
    // Points into the payload rather than into reserves, whose strings may move when the vector
    // grows.
    std::set<std::string_view> reserve_ids;
    for (const json::Value& element : reserves_value.as_array()) {
        if (!has_exact_keys(element, {"id", "name", "spawns"})) {
            refuse("The private server returned an invalid reserve catalog.");
        }
        const std::string& id = text_or_refuse(element.at("id"), "The private server returned an invalid reserve ID.");
        check_option_id(id, "reserve");
        const std::string& name =
            text_or_refuse(element.at("name"), "The private server returned an invalid reserve name.");
        check_option_name(name, "reserve");
        if (!reserve_ids.insert(id).second) refuse("The private server returned duplicate reserve IDs.");
        std::vector<CatalogOption> spawns = options_from_payload(element.at("spawns"), "spawn", "spawns", MAX_OPTIONS);
        if (spawns.empty()) refuse("A reserve has no available spawn point.");
        // The constructor runs its own checks again; spawns is moved from and must not be used
        // after this.
        reserves.emplace_back(id, name, std::move(spawns));
    }
    if (reserves.empty()) refuse("The private server has no available reserve.");
    std::vector<CatalogOption> loadouts = options_from_payload(payload.at("loadouts"), "loadout", "loadouts", MAX_OPTIONS);
    std::vector<CatalogOption> times =
        options_from_payload(payload.at("time_options"), "time", "time options", MAX_OPTIONS);
    // Both lists are parsed before this test, so a malformed time option is reported ahead of an
    // empty loadout list.
    if (loadouts.empty() || times.empty()) refuse("The private server launch catalog is incomplete.");
    return LaunchCatalog(build.as_string(), std::move(reserves), std::move(loadouts), std::move(times));
}

// The pointer leads into this catalog's own vector, so it is valid only while the catalog lives
// unchanged. nullptr means that no reserve has this ID.
const ReserveOption* LaunchCatalog::find_reserve(std::string_view reserve_id) const noexcept {
    for (const ReserveOption& reserve : reserves_) {
        if (reserve.reserve_id() == reserve_id) return &reserve;
    }
    return nullptr;
}

bool LaunchCatalog::offers_loadout(std::string_view loadout_id) const noexcept {
    for (const CatalogOption& o : loadouts_) {
        if (o.option_id() == loadout_id) return true;
    }
    return false;
}

bool LaunchCatalog::offers_time(std::string_view time_id) const noexcept {
    for (const CatalogOption& o : time_options_) {
        if (o.option_id() == time_id) return true;
    }
    return false;
}

// The reserve comes first because a spawn is looked up only within it: spawn IDs are unique per
// reserve, so a spawn of another reserve does not count. The language is tested for its form
// alone, as the catalog lists none.
void LaunchSelection::validate_against(const LaunchCatalog& catalog) const {
    const ReserveOption* reserve = catalog.find_reserve(reserve_id);
    if (reserve == nullptr) refuse("Select a reserve from the private-server catalog.");
    if (!reserve->offers_spawn(spawn_id)) refuse("Select a spawn point belonging to that reserve.");
    if (!catalog.offers_loadout(loadout_id)) refuse("Select a loadout from the private-server catalog.");
    if (!catalog.offers_time(time_id)) refuse("Select a time from the private-server catalog.");
    if (!detail::is_language(language)) refuse("The language must use the form en_US.");
}

LaunchSession::LaunchSession(std::string session, std::string access_token, std::string refresh_token)
    : session_(std::move(session)), access_token_(std::move(access_token)), refresh_token_(std::move(refresh_token)) {
    // Besides the form of 40 lower-case hex digits, the three values must differ pairwise, so a
    // reply that repeats one value in two fields is refused.
    if (!detail::is_lower_hex(session_, 40) || !detail::is_lower_hex(access_token_, 40) ||
        !detail::is_lower_hex(refresh_token_, 40) || session_ == access_token_ || session_ == refresh_token_ ||
        access_token_ == refresh_token_) {
        refuse(INCOMPATIBLE_LAUNCH);
    }
}

LaunchSession LaunchSession::from_payload(const json::Value& payload) {
    if (!has_exact_keys(payload, {"status", "session", "access_token", "refresh_token"})) refuse(INCOMPATIBLE_LAUNCH);
    const json::Value& status = payload.at("status");
    // Read once all four keys are known to be present. A status other than "ok" gets its own
    // sentence, which keeps a refused launch apart from a reply in the wrong shape.
    if (!status.is_string() || status.as_string() != "ok") {
        refuse("The compatibility server refused the launch request.");
    }
    const json::Value& session = payload.at("session");
    const json::Value& access = payload.at("access_token");
    const json::Value& refresh = payload.at("refresh_token");
    if (!session.is_string() || !access.is_string() || !refresh.is_string()) refuse(INCOMPATIBLE_LAUNCH);
    return LaunchSession(session.as_string(), access.as_string(), refresh.as_string());
}

// Shows none of the three values, not even in part.
std::string LaunchSession::to_string() const { return "LaunchSession(<redacted>)"; }

// Keeps each earlier choice that the catalog still offers and replaces the others one by one, so
// losing a loadout does not reset the reserve. Without a previous selection, each choice falls to
// its default.
LaunchSelection reconcile_launch_selection(const LaunchCatalog& catalog, const std::optional<LaunchSelection>& previous,
                                           std::string_view language) {
    if (!detail::is_language(language)) refuse("The language must use the form en_US.");
    const ReserveOption* reserve = previous ? catalog.find_reserve(previous->reserve_id) : nullptr;
    // front() is valid because a LaunchCatalog cannot be built without a reserve.
    if (reserve == nullptr) reserve = &catalog.reserves().front();
    LaunchSelection selection;
    selection.reserve_id = reserve->reserve_id();
    // Looked up in the reserve chosen above, which may not be the earlier one. If reserve "a" with
    // spawn "s1" is gone and "b" takes its place, "s1" is kept when "b" offers it too; otherwise
    // the first spawn of "b" is used.
    selection.spawn_id = previous && reserve->offers_spawn(previous->spawn_id) ? previous->spawn_id
                                                                              : reserve->spawns().front().option_id();
    selection.loadout_id = previous && catalog.offers_loadout(previous->loadout_id)
                               ? previous->loadout_id
                               : catalog.loadouts().front().option_id();
    // Time has one more step than the other choices: the earlier time, then DEFAULT_HUNT_TIME_ID
    // if the catalog lists it, and only then the first entry.
    if (previous && catalog.offers_time(previous->time_id)) {
        selection.time_id = previous->time_id;
    } else if (catalog.offers_time(DEFAULT_HUNT_TIME_ID)) {
        selection.time_id = std::string(DEFAULT_HUNT_TIME_ID);
    } else {
        selection.time_id = catalog.time_options().front().option_id();
    }
    // Comes from the argument and not from previous, so a changed language takes effect at once.
    selection.language = std::string(language);
    // Puts the result through the same rules as any other selection, so a later change to the
    // choices above cannot return one that the catalog does not offer.
    selection.validate_against(catalog);
    return selection;
}

}  // namespace brackmoor::launcher
