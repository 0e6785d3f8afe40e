/*
 * Turns lobby listing, location listing, hosting and joining into form posts to the relay and
 * turns the JSON answers into checked records. The public methods check their arguments, then go
 * through relay_exchange, which encodes the form, calls the opener and vets status, headers,
 * length, size and JSON before a row is read. Calls that carry an alias test its remaining
 * lifetime first. Failures detected here leave as LauncherError with a fixed sentence, so no relay
 * text reaches the message. The client changes none of its members after construction.
 */
#include "launcher/accounts/multiplayer_api/relay_client.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/hunt_times.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* METADATA_INVALID = "The multiplayer relay returned invalid HTTP metadata.";
constexpr const char* REJECTED = "The multiplayer relay rejected the request.";
constexpr const char* LOCATIONS_INVALID = "The relay returned invalid join locations.";

using Form = std::vector<std::pair<std::string, std::string>>;

// Being noreturn lets callers end a catch block or a value-returning function with it and need no
// dummy return.
[[noreturn]] void refuse(const char* sentence) { throw LauncherError(sentence); }

// Explicit ranges keep the answer independent of the locale, and bytes of 0x80 and above match
// none of them whether char is signed or not.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

// Returns a view into the caller's text, so the underlying string must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Sets `declared` only when a Content-Length is present and well formed; without one it stays
// empty and relay_exchange skips the length comparison.
void check_metadata(const PrivateResponse& response, std::size_t bound, std::optional<std::size_t>& declared) {
    const std::vector<std::string> types = response.header_values("Content-Type");
    if (types.size() != 1) refuse(METADATA_INVALID);
    // Parameters after the first semicolon are ignored: "application/json; charset=utf-8" passes
    // as "application/json". Without a semicolon find gives npos and substr keeps the whole value.
    const std::string_view type = trim(std::string_view(types[0]).substr(0, types[0].find(';')));
    if (!ascii::iequals(type, "application/json")) refuse(METADATA_INVALID);
    const std::vector<std::string> lengths = response.header_values("Content-Length");
    if (lengths.empty()) return;
    const std::string& length = lengths[0];
    // One plain decimal number is accepted: "0" passes, while "007", "+5", an empty value or a
    // repeated header is refused.
    if (lengths.size() != 1 || length.empty() || length.size() > 20 || (length.size() > 1 && length[0] == '0') ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        refuse(METADATA_INVALID);
    }
    std::size_t value = 0;
    for (const char c : length) {
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // Tests before multiplying, so value never exceeds the bound or overflows. With bound
        // 4194304 and value 419430, digit 4 gives a limit of 419430 and passes, while digit 5
        // gives 419429 and is refused. The subtraction needs a bound of at least 9.
        if (value > (bound - digit) / 10) refuse(METADATA_INVALID);  // beyond the bound
        value = value * 10 + digit;
    }
    declared = value;
}

// Shared by the listing filter and join, so a location that the listing drops cannot be joined
// either. A static location must match on reserve, id and type together.
bool is_lobby_supported_location(const MultiplayerLocation& location) {
    return location.dynamic() ||
           SUPPORTED_STATIC_JOIN_KEYS.contains({location.reserve_id(), location.location_id(), location.location_type()});
}

LaunchSession launch_session_of(const json::Value& answer) {
    if (!answer.is_object()) refuse("The relay returned an invalid multiplayer session.");
    return LaunchSession::from_payload(answer);
}

}  // namespace

std::string encode_multiplayer_form(const Form& fields) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    const auto append = [&](std::string_view text) {
        for (const char c : text) {
            // The unsigned copy keeps the shift below within 0 to 15; a negative char would index
            // outside HEX. The two UTF-8 bytes C3 A9 come out as "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            if (is_unreserved(c)) {
                out.push_back(c);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(HEX[byte >> 4]);
                out.push_back(HEX[byte & 0x0F]);
            }
        }
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back('&');
        append(fields[i].first);
        out.push_back('=');
        append(fields[i].second);
    }
    return out;
}

MultiplayerRelayClient::MultiplayerRelayClient(RemoteRelayEndpoint endpoint, PrivateOpener opener, const Clock& clock,
                                               const FirstPartyHosts& hosts)
    : endpoint_(std::move(endpoint)), opener_(std::move(opener)), clock_(&clock),
      api_host_(hosts.host(HostRole::api)) {
    // Tests the member, because the parameter has already been moved from.
    if (!opener_) refuse("The multiplayer relay client is invalid.");
}

// A clock that throws, or gives a negative or non-finite time, ends in the same refusal, so
// callers can do arithmetic on the result without further checks.
double MultiplayerRelayClient::now_seconds() const {
    double seconds = 0;
    try {
        seconds = std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
    } catch (const std::exception&) {
        refuse("The launcher clock is unavailable.");
    }
    if (!std::isfinite(seconds) || seconds < 0) refuse("The launcher clock is unavailable.");
    return seconds;
}

void MultiplayerRelayClient::check_alias(const MultiplayerOAuthAlias& alias) const {
    // Written as a negated "greater than" so that a NaN expiry is refused as well. Exactly 2.0
    // seconds left is refused, 2.5 passes.
    if (!(alias.expires_at() - now_seconds() > MULTIPLAYER_ALIAS_MARGIN_SECONDS)) {
        refuse("The multiplayer authorization expired before it could be used.");
    }
}

json::Value detail::relay_exchange(const PrivateOpener& opener, const std::string& url, const std::string& api_host,
                                   Form fields, std::size_t bound) {
    // The form carries the alias and the password: it lives only in this
    // call, and nothing of it or of the answer is logged.
    std::string form = encode_multiplayer_form(fields);
    // The separate token and password strings are dropped once encoded, before the blocking call
    // starts.
    fields.clear();
    // The limit applies to the encoded form, where an escaped byte counts three times: 1366 such
    // bytes already make 4098 and are refused.
    if (form.size() > MAX_MULTIPLAYER_FORM_BYTES) refuse("The multiplayer relay request is too large.");

    PrivateRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Accept", "application/json"},
                       {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                       {"X-Brackmoor-Original-Host", api_host}};
    request.body = std::move(form);
    // The extra byte tells an answer of exactly `bound` bytes from a longer one, which the size
    // check below then refuses instead of parsing a cut-off body.
    request.read_limit = bound + 1;

    PrivateResponse response;
    // Handlers run from the specific types to std::exception, so a status or connection failure
    // keeps its own sentence and the rest share the last one.
    try {
        response = opener(request, MULTIPLAYER_RELAY_TIMEOUT_SECONDS);
    } catch (const PrivateHttpError& error) {
        if (error.status() == 401 || error.status() == 403) refuse("The multiplayer authorization was not accepted.");
        if (error.status() == 503) refuse("The multiplayer lobby is no longer available.");
        refuse(REJECTED);
    } catch (const PrivateConnectionError&) {
        refuse("The multiplayer relay is not reachable.");
    } catch (const std::system_error&) {
        refuse("The multiplayer relay is not reachable.");
    } catch (const std::exception&) {
        refuse("The multiplayer relay request could not be completed.");
    }
    request = {};
    // Only the body is moved out; the status and headers are still read from `response` below.
    const std::string body = std::move(response.body);
    if (response.status != 200) refuse(REJECTED);
    std::optional<std::size_t> declared;
    check_metadata(response, bound, declared);
    // A body shorter or longer than announced is refused here, before parsing, so a truncated
    // answer is not mistaken for bad JSON.
    if (declared && *declared != body.size()) refuse(METADATA_INVALID);
    if (body.size() > bound) refuse("The multiplayer relay response is too large.");
    try {
        return json::parse(body);
    } catch (const std::exception&) {
        refuse("The multiplayer relay returned invalid JSON.");
    }
}

MultiplayerLobbyListing MultiplayerRelayClient::network_list_with_payload() const {
    json::Value answer = exchange("/v1/Network/list", {}, MAX_LOBBY_LIST_ANSWER_BYTES);
    // The row count is checked before any record is built, which bounds the work and the reserve
    // below.
    if (!answer.is_array() || answer.as_array().size() > MAX_MULTIPLAYER_LOBBIES) {
        refuse("The relay returned an invalid multiplayer lobby list.");
    }
    std::vector<MultiplayerLobby> lobbies;
    lobbies.reserve(answer.as_array().size());
    for (const auto& row : answer.as_array()) lobbies.push_back(MultiplayerLobby::from_payload(row));
    // The clock is read after the answer has arrived, so fetched_at marks receipt, not sending.
    // The constructor also refuses repeated network ids.
    MultiplayerLobbySnapshot snapshot(now_seconds(), std::move(lobbies));
    // The records were built from const rows, so the decoded array is still intact and can be
    // moved out.
    return {std::move(snapshot), std::move(answer.as_array())};
}

MultiplayerLobbySnapshot MultiplayerRelayClient::network_list() const { return network_list_with_payload().snapshot; }

MultiplayerLocationListing MultiplayerRelayClient::locations_with_payload(const MultiplayerOAuthAlias& alias,
                                                                          const MultiplayerLobby& lobby) const {
    check_alias(alias);
    json::Value answer = exchange("/v1/Map/locations",
                                  {{"oauth_access_token", alias.token()},
                                   {"network_id", std::to_string(lobby.network_id())},
                                   {"reserve", std::to_string(lobby.reserve_id())}},
                                  MAX_LOCATIONS_ANSWER_BYTES);
    if (!answer.is_array() || answer.as_array().size() > MAX_JOIN_LOCATIONS) refuse(LOCATIONS_INVALID);
    std::vector<MultiplayerLocation> all;
    std::set<std::int64_t> ids;
    for (const auto& row : answer.as_array()) {
        all.push_back(MultiplayerLocation::from_payload(row, lobby.reserve_id()));
    }
    // Runs over all rows before filtering, so a repeated id among unsupported locations also fails
    // the answer. It must also precede the loop that moves elements out of `all`.
    for (const auto& location : all) {
        if (!ids.insert(location.location_id()).second) refuse("The relay returned duplicate join locations.");
    }
    MultiplayerLocationListing listing{{}, {}};
    // `all` and the answer array share indexes, and a skipped row is left out of both results, so
    // locations[k] and rows[k] stay a pair. If row 1 of three is unsupported, rows 0 and 2 land at
    // positions 0 and 1.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!is_lobby_supported_location(all[i])) continue;
        listing.locations.push_back(std::move(all[i]));
        listing.rows.push_back(std::move(answer.as_array()[i]));
    }
    // An empty answer is returned as an empty listing; only an answer with rows of which none is
    // supported is an error.
    if (!all.empty() && listing.locations.empty()) refuse("This lobby returned no supported join spawn points.");
    return listing;
}

std::vector<MultiplayerLocation> MultiplayerRelayClient::locations(const MultiplayerOAuthAlias& alias,
                                                                   const MultiplayerLobby& lobby) const {
    return locations_with_payload(alias, lobby).locations;
}

LaunchSession MultiplayerRelayClient::start(const MultiplayerOAuthAlias& alias, const StaticHostSelector& selector,
                                            const HostLobbySettings& settings) const {
    check_alias(alias);
    const StaticHostSelectorFields& s = selector.fields();
    // The selector holds the time in two forms that must agree; only s.time is sent.
    if (hunt_time_id(s.time) != s.launcher_time_id) refuse("The multiplayer host request is invalid.");
    const HostLobbySettingsFields& h = settings.fields();
    // An unset limit becomes an empty string, so its field is still sent, as "hs_min=".
    const auto optional_number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : ""; };
    return launch_session_of(exchange("/v1/Launch/start_mp",
                                      {{"oauth_access_token", alias.token()},
                                       {"start", std::to_string(s.start)},
                                       {"loctype", s.loctype},
                                       {"reserve", std::to_string(s.reserve)},
                                       {"time", std::to_string(s.time)},
                                       {"name", h.name},
                                       {"description", h.description},
                                       {"public_game", h.public_game ? "1" : "0"},
                                       {"free_players", h.free_players ? "1" : "0"},
                                       {"hs_min", optional_number(h.hs_min)},
                                       {"hs_max", optional_number(h.hs_max)},
                                       {"password", h.password},
                                       {"max_players", std::to_string(h.max_players)},
                                       {"loadout_id", std::to_string(s.loadout_id)}},
                                      MAX_LAUNCH_ANSWER_BYTES));
}

LaunchSession MultiplayerRelayClient::join(const MultiplayerOAuthAlias& alias, const MultiplayerLobby& lobby,
                                           const MultiplayerLocation& location,
                                           const std::optional<JoinLobbySettings>& settings,
                                           const std::optional<std::string>& password) const {
    check_alias(alias);
    // The form below carries no reserve, so a location from another lobby's reserve has to be
    // caught here. Equal has_value() results mean both or neither password source was given, and
    // both cases are refused.
    if (location.reserve_id() != lobby.reserve_id() || !is_lobby_supported_location(location) ||
        settings.has_value() == password.has_value()) {
        refuse("The multiplayer join request is invalid.");
    }
    if (password) check_lobby_password(*password);
    return launch_session_of(exchange("/v1/Launch/join",
                                      {{"oauth_access_token", alias.token()},
                                       {"start", std::to_string(location.location_id())},
                                       {"loctype", location.location_type()},
                                       {"network_id", std::to_string(lobby.network_id())},
                                       {"loadout_id", std::to_string(PRODUCTION_JOIN_LOADOUT_ID)},
                                       {"password", settings ? settings->password() : *password}},
                                      MAX_LAUNCH_ANSWER_BYTES));
}

}  // namespace brackmoor::launcher
