/*
 * Turns untrusted page input into typed values, throwing LauncherError with a fixed sentence when
 * a check fails. browser_fields() comes first: it decodes the query and then the body into one
 * list and enforces the limits and unique names that the later lookups rely on. The route check
 * then fixes which names may appear, and the field readers convert single values. For hosting,
 * browser_host_selector() matches the numbers against the static table, or derives an owned tent's
 * spawn, and confirms the result against the account's catalogue.
 */
#include "launcher/accounts/web_multiplayer/validation.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/hunt_times.hpp"

namespace brackmoor::launcher::detail {

namespace {

constexpr const char* ACCOUNT_INVALID = "The signed-in multiplayer account is invalid.";
constexpr const char* REQUEST_INVALID = "The multiplayer request is invalid.";
constexpr const char* METADATA_INVALID = "The multiplayer request metadata is invalid.";
constexpr const char* SELECTOR_INVALID = "invalid multiplayer host selector";
constexpr std::int64_t INT32_TOP = 2'147'483'647;

[[noreturn]] void refuse(const char* sentence) { throw LauncherError(sentence); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An integer id and its decimal string give the same text, so 42 and "42" lead to the same account
// binding.
std::optional<std::string> id_text(const json::Value& id) {
    if (id.is_int64()) return std::to_string(id.as_int64());
    if (id.is_string()) return id.as_string();
    return std::nullopt;
}

// Null covers both a missing member and one of another type. The pointer leads into the object, so
// it must not outlive it.
const std::string* text_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Parameters after the first ';' are ignored and case does not matter, so "Text/Plain;
// charset=utf-8" counts as text/plain. Without a ';' the search gives npos and the whole value is
// compared.
bool media_type_is(const std::optional<std::string>& value, std::string_view media_type) {
    if (!value) return false;
    const std::string_view head = std::string_view(*value).substr(0, value->find(';'));
    return ascii::iequals(text::strip(head), media_type) && text::strip(head).size() == media_type.size();
}

// A lone "_" passes, which matters because the routes accept a field of that name.
bool is_field_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto word = [](char c) { return is_letter(c) || c == '_'; };
    if (!word(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return word(c) || is_digit(c); });
}

// Returns -1 for a character that is no hex digit, which form_decode() tests before combining two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one name or value: "a%20b+c" becomes "a b c". UTF-8 is checked on the finished bytes
// because one character can span several escapes, as in "%C3%A9".
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // An escape needs two more characters. For "%4" the test is 0 + 2 >= 2 and refuses;
            // for "%41" it is 2 >= 3 and goes on.
            if (i + 2 >= text.size()) refuse(REQUEST_INVALID);
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) refuse(REQUEST_INVALID);
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    if (!utf8::is_valid(out)) refuse(REQUEST_INVALID);
    return out;
}

// Appends to the list already there, so query fields come before body fields. An empty pair is
// refused, which rules out "a=1&" and "a=1&&b=2".
void parse_form(std::string_view part, BrowserFields& fields) {
    std::size_t pairs = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(part.find('&', start), part.size());
        const std::string_view pair = part.substr(start, end - start);
        // Counted before decoding, so a long part stops early. The count covers this part alone;
        // browser_fields() checks the sum of both.
        if (++pairs > MAX_BROWSER_FIELDS) refuse(REQUEST_INVALID);
        const std::size_t equals = pair.find('=');
        if (pair.empty() || equals == std::string_view::npos) refuse(REQUEST_INVALID);
        // Splitting happens before decoding, so an escaped '&' or '=' stays data. Only the first
        // '=' divides: "a=b=c" gives the value "b=c".
        fields.emplace_back(form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1)));
        if (end == part.size()) break;
        start = end + 1;
    }
}

// Null means the name was not sent, while an empty value still gives a pointer. It leads into the
// list and ends with it.
const std::string* field(const BrowserFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Accepts "TENT" and exactly two digits, such as "TENT07".
bool is_tent_loctype(std::string_view text) {
    return text.size() == 6 && text.substr(0, 4) == "TENT" && is_digit(text[4]) && is_digit(text[5]);
}

// The length is compared first, so the prefix and hex checks work on text of the exact size.
bool is_tent_spawn_id(std::string_view text) {
    constexpr std::string_view PREFIX = "spawn.account-tent.";
    return text.size() == PREFIX.size() + 64 && text.substr(0, PREFIX.size()) == PREFIX &&
           crypto::is_hex(text.substr(PREFIX.size()), 64, crypto::HexCase::lower);
}

}  // namespace

// Checks the outer id first, then the session and profile inside "compat", and hashes both ids
// into the binding. The cached listings and pending launches are tied to that binding, so a change
// in how it is built separates an account from its stored state.
MultiplayerAccountContext account_context(const json::Value& web_account) {
    if (!web_account.is_object()) refuse(ACCOUNT_INVALID);
    const json::Value* id = web_account.find("id");
    const std::optional<std::string> id_form = id != nullptr ? id_text(*id) : std::nullopt;
    if (!id_form || !utf8::is_valid(*id_form)) refuse(ACCOUNT_INVALID);
    // The limit of 128 counts code points, not bytes. A failed count becomes 0 and is refused as
    // too short.
    const std::size_t chars = utf8::code_point_count(*id_form).value_or(0);
    if (chars < 1 || chars > 128 || text::strip(*id_form) != *id_form) refuse(ACCOUNT_INVALID);
    std::size_t pos = 0;
    while (pos < id_form->size()) {
        // Refuses spaces and control characters anywhere in the id. A code point that fails to
        // decode becomes 0 and falls under the same test.
        if (utf8::decode(*id_form, pos).value_or(0) <= 0x20) refuse(ACCOUNT_INVALID);
    }
    const json::Value* compat = web_account.find("compat");
    if (compat == nullptr || !compat->is_object()) refuse(ACCOUNT_INVALID);
    const std::string* token = text_member(*compat, "session_token");
    if (token == nullptr) refuse("The private server returned an invalid account session.");
    const std::string* account_id = text_member(*compat, "account_id");
    const std::string* username = text_member(*compat, "username");
    if (account_id == nullptr || username == nullptr) refuse("The private server returned an invalid account profile.");
    const std::string* display_name = text_member(*compat, "display_name");
    // A display name of another type is refused, while a missing, null or empty one falls back to
    // the username below.
    const json::Value* display_value = compat->find("display_name");
    if (display_value != nullptr && !display_value->is_null() && display_name == nullptr) {
        refuse("The private server returned an invalid account profile.");
    }
    Account account(*account_id, *username, display_name != nullptr && !display_name->empty() ? *display_name : *username);
    AccountSession session(*token, std::move(account));
    std::string material = *id_form;
    // The NUL keeps the two ids apart, so "ab" with "c" and "a" with "bc" hash differently. The
    // outer id cannot contain one, since the loop above refuses it.
    material.push_back('\0');
    material += session.account().account_id();
    return {crypto::sha256_hex(material, crypto::HexCase::lower), std::move(session)};
}

bool form_content_type(const std::optional<std::string>& value) {
    return media_type_is(value, "application/x-www-form-urlencoded");
}

bool plain_text_content_type(const std::optional<std::string>& value) { return media_type_is(value, "text/plain"); }

// Size and encoding are checked before parsing, names and values after decoding, so the name and
// value limits apply to decoded bytes.
BrowserFields browser_fields(std::string_view method, std::string_view query, std::string_view body,
                             const std::optional<std::string>& content_type) {
    if (method != "GET" && method != "POST") refuse("The multiplayer request method is invalid.");
    if (query.size() > MAX_BROWSER_FORM_BYTES || body.size() > MAX_BROWSER_FORM_BYTES) {
        refuse("The multiplayer request is too large.");
    }
    if (!utf8::is_valid(query)) refuse(REQUEST_INVALID);
    if (method == "GET" && !body.empty()) refuse("The multiplayer request body is invalid.");
    if (!body.empty()) {
        if (!form_content_type(content_type)) refuse(METADATA_INVALID);
        // Characters outside ASCII must arrive as percent escapes in the body, and form_decode()
        // restores them.
        if (!utf8::is_ascii(body)) refuse(REQUEST_INVALID);
    } else if (method == "POST" && content_type && !content_type->empty() && !form_content_type(content_type)) {
        refuse(METADATA_INVALID);
    }
    BrowserFields fields;
    if (!query.empty()) parse_form(query, fields);
    if (!body.empty()) parse_form(body, fields);
    // Each part may hold 32 pairs by itself, so query and body together could reach 64 without
    // this check.
    if (fields.size() > MAX_BROWSER_FIELDS) refuse(REQUEST_INVALID);
    // The views point into the strings of the list, which must not change while the set lives.
    // Inserting also catches a name sent once in the query and once in the body.
    std::set<std::string_view> names;
    for (const auto& [name, value] : fields) {
        if (!is_field_name(name) || !names.insert(name).second || value.size() > MAX_BROWSER_VALUE_BYTES) {
            refuse(REQUEST_INVALID);
        }
    }
    return fields;
}

// Both directions are checked: a required name that is missing and a name in neither list are
// refused alike. An empty value counts as present.
void require_fields(const BrowserFields& fields, std::initializer_list<std::string_view> required,
                    std::initializer_list<std::string_view> optional) {
    for (const std::string_view name : required) {
        if (field(fields, name) == nullptr) refuse(REQUEST_INVALID);
    }
    for (const auto& [name, value] : fields) {
        if (std::find(required.begin(), required.end(), name) == required.end() &&
            std::find(optional.begin(), optional.end(), name) == optional.end()) {
            refuse(REQUEST_INVALID);
        }
    }
}

// Stock fields that the handlers do not read are listed too, since a name outside these sets fails
// the request. An unknown route is refused rather than accepted without checks.
void require_route_fields(const BrowserFields& fields, std::string_view route) {
    if (route == "/v1/Network/list") return require_fields(fields, {}, {"oauth_access_token", "_"});
    if (route == "/v1/Map/locations") {
        return require_fields(fields, {"network_id", "reserve"}, {"oauth_access_token", "_"});
    }
    if (route == "/v1/Launch/start_mp") {
        return require_fields(fields,
                              {"name", "time", "start", "hs_max", "hs_min", "loctype", "reserve", "password",
                               "loadout_id", "description", "max_players", "public_game", "free_players"},
                              {"oauth_access_token", "_"});
    }
    if (route == "/v1/Launch/join") {
        return require_fields(fields, {"start", "loctype", "password", "loadout_id", "network_id"},
                              {"_", "time", "oauth_access_token"});
    }
    refuse(REQUEST_INVALID);
}

// Accepts one spelling per number: digits only, no sign and no leading zero, so "0" passes but
// "07" and "+7" do not. Both bounds are inclusive, and a missing field is refused like a malformed
// one.
std::int64_t decimal_field(const BrowserFields& fields, std::string_view name, std::int64_t minimum,
                           std::int64_t maximum) {
    const std::string* value = field(fields, name);
    const auto bad = [] { return LauncherError("The multiplayer numeric field is invalid."); };
    if (value == nullptr || value->empty() || value->size() > 19 || ((*value)[0] == '0' && value->size() > 1) ||
        !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw bad();
    }
    std::int64_t number = 0;
    for (const char c : *value) {
        // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
        // digit 7 still fits, while for 8 the limit drops to 922337203685477579 and the number is
        // refused.
        if (number > (INT64_MAX - (c - '0')) / 10) throw bad();
        number = number * 10 + (c - '0');
    }
    if (number < minimum || number > maximum) throw bad();
    return number;
}

// Only a field sent empty gives no value. A missing field falls through to decimal_field(), which
// refuses it.
std::optional<std::int64_t> nullable_decimal_field(const BrowserFields& fields, std::string_view name,
                                                   std::int64_t minimum, std::int64_t maximum) {
    const std::string* value = field(fields, name);
    if (value != nullptr && value->empty()) return std::nullopt;
    return decimal_field(fields, name, minimum, maximum);
}

// "1" and "0" are the two accepted spellings; "true", an empty value or a missing field is
// refused.
bool boolean_field(const BrowserFields& fields, std::string_view name) {
    const std::string* value = field(fields, name);
    if (value != nullptr && *value == "1") return true;
    if (value != nullptr && *value == "0") return false;
    refuse("The multiplayer boolean field is invalid.");
}

// The table decides first, and the tent path runs only when no row matches. Both ways end in a
// selector confirmed by the catalogue, so the page's numbers alone never select a host.
StaticHostSelector browser_host_selector(const AccountSession& session, const BrowserFields& fields,
                                         std::string_view language, const TentSpawnDeriver& deriver,
                                         const CatalogFetcher& catalog_of) {
    const std::int64_t start = decimal_field(fields, "start", 0, INT32_TOP);
    const std::int64_t reserve = decimal_field(fields, "reserve", 1, INT32_TOP);
    const std::int64_t minutes = decimal_field(fields, "time", 0, 1439);
    const std::int64_t loadout = decimal_field(fields, "loadout_id", 0, INT32_TOP);
    const std::optional<std::string> time_id = hunt_time_id(minutes);
    const std::string* loctype = field(fields, "loctype");
    if (!time_id || loctype == nullptr) refuse(SELECTOR_INVALID);

    // Time takes no part in the match: a row describes a place, and the requested time is put in
    // afterwards.
    std::vector<const StaticHostSelector*> candidates;
    for (const auto& row : STATIC_HOST_SELECTORS) {
        const auto& f = row.fields();
        if (f.start == start && f.reserve == reserve && f.loadout_id == loadout && f.loctype == *loctype &&
            f.language == language) {
            candidates.push_back(&row);
        }
    }
    // Two matching rows would make the choice ambiguous, so this refuses before the catalogue is
    // fetched.
    if (candidates.size() > 1) refuse(SELECTOR_INVALID);
    const LaunchCatalog catalog = catalog_of(session);

    if (candidates.size() == 1) {
        const StaticHostSelectorFields& row = candidates[0]->fields();
        const LaunchSelection selection{row.reserve_id, row.spawn_id, row.launcher_loadout_id, *time_id, row.language};
        StaticHostSelector resolved = static_host_selector(catalog, selection);
        // The row with the requested time filled in is what the catalogue must produce. A
        // difference in any compared field means table and catalogue disagree, and the request is
        // refused.
        StaticHostSelectorFields expected = row;
        expected.launcher_time_id = *time_id;
        expected.time = minutes;
        if (resolved.fields() != expected) refuse(SELECTOR_INVALID);
        return resolved;
    }

    // An owned tent.
    if (!deriver || !is_tent_loctype(*loctype)) refuse(SELECTOR_INVALID);
    std::string spawn_id;
    // On this path the start number serves as the tent's item guid. A standard exception from the
    // deriver becomes the ordinary selector refusal, so its text does not travel on.
    try {
        spawn_id = deriver(session.account().account_id(), start);
    } catch (const std::exception&) {
        refuse(SELECTOR_INVALID);
    }
    if (!is_tent_spawn_id(spawn_id)) refuse(SELECTOR_INVALID);
    // Tents have no row of their own, so build and ids are borrowed from rows with the same
    // reserve, loadout and language. The set folds equal rows together: five rows with one
    // environment leave one entry, while two different environments are refused.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> environments;
    for (const auto& row : STATIC_HOST_SELECTORS) {
        const auto& f = row.fields();
        if (f.reserve == reserve && f.loadout_id == loadout && f.language == language) {
            environments.emplace(f.client_build, f.reserve_id, f.launcher_loadout_id, f.language);
        }
    }
    if (environments.size() != 1) refuse(SELECTOR_INVALID);
    const auto& [build, reserve_id, launcher_loadout, env_language] = *environments.begin();
    // The derived spawn must be offered by exactly one reserve in the catalogue, which is what
    // shows it as published for this account.
    const ReserveOption* publisher = nullptr;
    std::size_t publishers = 0;
    for (const auto& option : catalog.reserves()) {
        if (option.offers_spawn(spawn_id)) {
            ++publishers;
            publisher = &option;
        }
    }
    // The count is tested first, so the pointer is read only when a publisher was found.
    if (publishers != 1 || publisher->reserve_id() != reserve_id || catalog.client_build() != build) {
        refuse(SELECTOR_INVALID);
    }
    LaunchSelection{reserve_id, spawn_id, launcher_loadout, *time_id, env_language}.validate_against(catalog);
    return StaticHostSelector(StaticHostSelectorFields{build, reserve_id, spawn_id, launcher_loadout, *time_id,
                                                       env_language, reserve, start, *loctype, minutes, loadout});
}

}  // namespace brackmoor::launcher::detail
