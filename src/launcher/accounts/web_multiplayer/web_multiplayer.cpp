/*
 * Serves the page's four multiplayer routes and then exchanges a prepared launch for a real start.
 * request() checks account and form, runs one route handler and maps failures to fixed refusals.
 * Listings are cached per account binding; locations and join select from that cache and confirm
 * the choice against a new listing. Host and join leave a pending launch, which consume_launch()
 * claims once by its exact URI. One mutex guards cache, pending launches, work counter and closed
 * flag, and is not held across network calls. A sweeper thread revokes launches that expire, and
 * close() stops everything in order.
 */
#include "launcher/accounts/web_multiplayer/web_multiplayer.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"

namespace brackmoor::launcher {

namespace {

// Two lower-case letters, an underscore, two upper-case letters ("en_US").
bool is_language_tag(std::string_view text) noexcept {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    // The length is tested first, so the five index reads stay inside the text.
    return text.size() == 5 && lower(text[0]) && lower(text[1]) && text[2] == '_' && upper(text[3]) &&
           upper(text[4]);
}

constexpr std::int64_t INT32_TOP = 2'147'483'647;
constexpr const char* EXPIRY_THREAD = "brackmoor-web-multiplayer-expiry";
constexpr const char* REVOKE_THREAD = "brackmoor-multiplayer-revoke";
// Limits the helpers of one revoke() call. The calling thread works too, so at most nine
// revocations run at once in that call.
constexpr std::size_t MAX_REVOKE_THREADS = 8;

// Chooses the message and, on the list and locations routes, the HTTP status.
enum class Refusal { signed_out, stale, invalid, unavailable };

// A selection the page made that no longer matches the relay.
struct StaleSelection {};
// A failed step of the host route, with the reason it records.
struct HostStageFailure {
    // The type does not derive from std::exception, so handlers for standard exceptions let it
    // pass up to request().
    MultiplayerDiagnosticReason reason;
};

[[noreturn]] void refuse(const char* sentence) { throw LauncherError(sentence); }

std::string_view refusal_text(Refusal refusal) {
    switch (refusal) {
        case Refusal::signed_out: return MULTIPLAYER_SIGNED_OUT_TEXT;
        case Refusal::stale: return MULTIPLAYER_STALE_TEXT;
        case Refusal::invalid: return MULTIPLAYER_INVALID_TEXT;
        case Refusal::unavailable: return MULTIPLAYER_UNAVAILABLE_TEXT;
    }
    // Reached only by a value outside the enumerators, which then reads as unavailable.
    return MULTIPLAYER_UNAVAILABLE_TEXT;
}

// Start and join report a refusal inside a 200 answer, each in its own shape. The other two routes
// use the status: 401 when signed out, 409 when stale, and 503 for both invalid and unavailable.
WebMultiplayerResponse route_refusal(std::string_view path, Refusal refusal) {
    const std::string text(refusal_text(refusal));
    if (path == START_MULTIPLAYER_PATH) {
        return {200, json::Object{{"errorCode", "multiplayer_unavailable"}, {"error_message", text}}};
    }
    if (path == JOIN_MULTIPLAYER_PATH) return {200, json::Object{{"status", "error"}, {"error_message", text}}};
    const int status = refusal == Refusal::signed_out ? 401 : refusal == Refusal::stale ? 409 : 503;
    return {status, json::Object{{"error", "multiplayer_unavailable"}, {"message", text}}};
}

WebMultiplayerResponse launch_refusal(int status, std::string_view status_text, std::string_view message) {
    return {status,
            json::Object{{"ok", false}, {"status", std::string(status_text)}, {"message", std::string(message)}}};
}

// The consume path is left out on purpose of dispatch: it has its own method, and request()
// answers it with a fixed refusal.
bool is_route(std::string_view path) {
    return path == NETWORK_LIST_PATH || path == MAP_LOCATIONS_PATH || path == START_MULTIPLAYER_PATH ||
           path == JOIN_MULTIPLAYER_PATH;
}

// The reference leads into the list, so the list must outlive it. An empty value is returned as it
// is; only a missing name throws.
const std::string& text_field(const BrowserFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    refuse("The multiplayer request is invalid.");
}

bool is_location_type(std::string_view text) {
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The reply carries the session and both tokens but not the URI, which the caller of
// consume_launch() has to present in full.
json::Value launch_payload(const LaunchSession& launch) {
    return json::Object{{"status", "ok"},
                        {"session", launch.session()},
                        {"access_token", launch.access_token()},
                        {"refresh_token", launch.refresh_token()}};
}

void name_thread(const char* name) {
    // Linux keeps 15 characters of a thread name.
    const std::string shown = std::string(name).substr(0, 15);
    // A longer name would make the call fail and leave the thread unnamed. The expiry thread
    // therefore shows as "brackmoor-web-m" and the revoke threads as "brackmoor-multi".
    pthread_setname_np(pthread_self(), shown.c_str());
}

// Runs `step` of a host request; any failure records `reason`.
template <typename Step>
auto host_stage(MultiplayerDiagnosticReason reason, Step&& step) -> decltype(step()) {
    // Only standard exceptions get this stage's reason. Anything else passes through to the
    // catch-all in request().
    try {
        return step();
    } catch (const std::exception&) {
        throw HostStageFailure{reason};
    }
}

// The relay's currency checks: a changed, full or foreign selection is stale.
template <typename Check>
auto current_or_stale(Check&& check) -> decltype(check()) {
    // Only LauncherError counts as stale, so other failures during the check keep their own
    // meaning.
    try {
        return check();
    } catch (const LauncherError&) {
        throw StaleSelection{};
    }
}

}  // namespace

WebMultiplayerResponse::WebMultiplayerResponse(int status, json::Value body) : status_(status), body_(std::move(body)) {
    if (status < 100 || status > 599) refuse("The multiplayer response is invalid.");
}

// Needs no WebMultiplayer object, so a caller without one can still answer in the shape each path
// uses. An unknown path gets 404.
WebMultiplayerResponse multiplayer_unavailable_response(std::string_view path) {
    if (path == CONSUME_LAUNCH_PATH) return launch_refusal(503, "error", MULTIPLAYER_NOT_STARTED_TEXT);
    if (!is_route(path)) return {404, json::Object{{"error", "multiplayer_route_not_found"}}};
    return route_refusal(path, Refusal::unavailable);
}

TentSpawnDeriver service_tent_spawn_deriver() {
    return [](const std::string& account_id, std::int64_t item_guid) {
        return server::launch::account_tent_spawn_id(account_id, item_guid);
    };
}

// The path is moved into the closure, so the sink does not depend on the caller's copy.
MultiplayerDiagnosticSink multiplayer_diagnostic_file_sink(std::filesystem::path path) {
    return [path = std::move(path)](const MultiplayerDiagnosticSnapshot& snapshot) {
        save_multiplayer_diagnostic(path, snapshot);
    };
}

// Sets only the tent deriver and the diagnostic file; language, clock, durations and the pending
// limit keep their option defaults. A bad origin throws here, before an object exists.
std::unique_ptr<WebMultiplayer> WebMultiplayer::compose(std::string_view compat_origin, std::string_view relay_origin,
                                                        std::shared_ptr<PreissuedLaunchBridge> launch_bridge,
                                                        std::filesystem::path diagnostic_path,
                                                        PrivateOpener relay_opener) {
    WebMultiplayerOptions options;
    options.dynamic_spawn_deriver = service_tent_spawn_deriver();
    options.diagnostic_sink = multiplayer_diagnostic_file_sink(std::move(diagnostic_path));
    return std::make_unique<WebMultiplayer>(
        PrivateServerClient(PrivateServerEndpoint::parse(compat_origin)),
        MultiplayerRelayClient(RemoteRelayEndpoint::parse(relay_origin), std::move(relay_opener)),
        std::move(launch_bridge), std::move(options));
}

// A clock passed in the options is borrowed and must outlive the object. The sweeper is not
// started here but with the first pending launch.
WebMultiplayer::WebMultiplayer(PrivateServerClient account_client, MultiplayerRelayClient relay_client,
                               std::shared_ptr<PreissuedLaunchBridge> launch_bridge, WebMultiplayerOptions options)
    : account_client_(std::move(account_client)), relay_client_(std::move(relay_client)),
      launch_bridge_(std::move(launch_bridge)), language_(std::move(options.language)),
      clock_(options.clock != nullptr ? options.clock : &default_clock()),
      deriver_(std::move(options.dynamic_spawn_deriver)), sink_(std::move(options.diagnostic_sink)),
      pending_ttl_(options.pending_ttl), cache_ttl_(options.cache_ttl), max_pending_(0) {
    // The limit is checked while still signed, so the cast below cannot turn a negative number
    // into a huge one.
    if (!is_language_tag(language_) || options.max_pending < 1 ||
        options.max_pending > MAX_PENDING_MULTIPLAYER_LAUNCHES) {
        refuse("The web multiplayer configuration is invalid.");
    }
    max_pending_ = static_cast<std::size_t>(options.max_pending);
    for (const double ttl : {pending_ttl_, cache_ttl_}) {
        // NaN compares false with both bounds, so the finite test has to stand beside them.
        // Durations run from 1 to 300 seconds inclusive.
        if (!std::isfinite(ttl) || ttl < 1 || ttl > 300) refuse("The web multiplayer duration is invalid.");
    }
    if (!launch_bridge_) refuse("The web multiplayer launch bridge is invalid.");
}

WebMultiplayer::~WebMultiplayer() { close(); }

// Gives back one count that the caller added under the mutex; the guard itself never adds. Count
// and notification change under the lock, so close() cannot see zero and finish while this
// destructor still uses the condition variable.
WebMultiplayer::ActiveWork::~ActiveWork() {
    const std::lock_guard lock(seam_.mutex_);
    --seam_.active_;
    seam_.changed_.notify_all();
}

// Monotonic seconds, so a change of the wall clock neither expires nor extends anything. Negative,
// infinite and NaN readings are refused because the age comparisons could not handle them.
double WebMultiplayer::now_seconds() const {
    double seconds = 0;
    try {
        seconds = std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
    } catch (const std::exception&) {
        refuse("The launcher clock is unavailable.");
    }
    if (!std::isfinite(seconds) || seconds < 0) refuse("The launcher clock is unavailable.");
    return seconds;
}

// May run with mutex_ held, as in the closed case of request(), so a sink must not call back into
// this object.
void WebMultiplayer::record(MultiplayerDiagnosticReason reason) const {
    if (!sink_) return;
    try {
        sink_(MultiplayerDiagnosticSnapshot(reason));
    } catch (...) {
        // A diagnostic never fails a request.
    }
}

// Account errors are answered before form errors, so a signed-out page is told to sign in even if
// its form is malformed too.
WebMultiplayerResponse WebMultiplayer::request(std::string_view method, std::string_view path, std::string_view query,
                                               std::string_view body, const std::optional<std::string>& content_type,
                                               const json::Value& web_account) {
    if (!is_route(path)) return multiplayer_unavailable_response(path);
    const bool host = path == START_MULTIPLAYER_PATH;
    // Reasons are written for the host route alone; on the other routes the reason passed in is
    // ignored.
    const auto refused = [&](Refusal refusal, std::optional<MultiplayerDiagnosticReason> reason) {
        if (host && reason) record(*reason);
        return route_refusal(path, refusal);
    };
    {
        // Testing closed_ and counting happen under one lock. close() therefore either turns this
        // request away or waits for it to end.
        const std::lock_guard lock(mutex_);
        if (closed_) return refused(Refusal::unavailable, MultiplayerDiagnosticReason::start_unavailable);
        ++active_;
    }
    const ActiveWork done(*this);

    std::optional<MultiplayerAccountContext> account;
    try {
        account = detail::account_context(web_account);
    } catch (const std::exception&) {
        return refused(Refusal::signed_out, MultiplayerDiagnosticReason::start_signed_out);
    }
    BrowserFields fields;
    try {
        fields = detail::browser_fields(method, query, body, content_type);
    } catch (const std::exception&) {
        return refused(Refusal::invalid, MultiplayerDiagnosticReason::start_form_invalid);
    }
    try {
        json::Value result;
        if (path == NETWORK_LIST_PATH) {
            result = network_list_route(*account, fields);
        } else if (path == MAP_LOCATIONS_PATH) {
            result = locations_route(*account, fields);
        } else if (host) {
            result = host_route(*account, fields);
        } else {
            result = join_route(*account, fields);
        }
        // Recorded only after the handler returned, when the launch is already registered as
        // pending.
        if (host) record(MultiplayerDiagnosticReason::start_accepted);
        return {200, std::move(result)};
    } catch (const HostStageFailure& failure) {
        return refused(Refusal::invalid, failure.reason);
    } catch (const StaleSelection&) {
        // Only the locations and join handlers raise this, so there is no host reason to give.
        return refused(Refusal::stale, std::nullopt);
    } catch (const LauncherError&) {
        // A LauncherError from list, locations or join counts as invalid, anything else as
        // unavailable. On list and locations both answer 503 and differ only in their message.
        return refused(Refusal::invalid, MultiplayerDiagnosticReason::start_invalid);
    } catch (...) {
        return refused(Refusal::unavailable, MultiplayerDiagnosticReason::start_internal_unavailable);
    }
}

// The caller must hold mutex_, and the pointer is good only until it lets go, since another
// request may replace the entry. An entry exactly cache_ttl_ old is still fresh.
const WebMultiplayer::AccountState* WebMultiplayer::fresh_state(const std::string& binding, double now) const {
    const auto found = states_.find(binding);
    if (found == states_.end() || now - found->second.fetched_at > cache_ttl_) return nullptr;
    return &found->second;
}

// The caller must hold mutex_. The list route asks for pruning; locations and join do not, as they
// refresh an account whose state they have just read.
void WebMultiplayer::store_state(const std::string& binding, AccountState state, bool prune, double now) {
    // A request still running after close() cleared the cache must not fill it again.
    if (closed_) refuse("The web multiplayer boundary is closed.");
    if (prune) {
        // Expired entries go first, so a live account is evicted only if that freed no room.
        std::erase_if(states_, [&](const auto& entry) { return now - entry.second.fetched_at > cache_ttl_; });
        if (states_.size() >= MAX_CACHED_MULTIPLAYER_ACCOUNTS) {
            const auto oldest = std::min_element(states_.begin(), states_.end(), [](const auto& a, const auto& b) {
                // Equal fetch times are settled by the store order, so the entry stored earlier
                // goes.
                return std::pair(a.second.fetched_at, a.second.order) < std::pair(b.second.fetched_at, b.second.order);
            });
            states_.erase(oldest);
        }
    }
    state.order = next_order_++;
    states_.insert_or_assign(binding, std::move(state));
}

// The new state starts without locations. After each list the page must ask for a lobby's
// locations again before a join can succeed.
json::Value WebMultiplayer::network_list_route(const MultiplayerAccountContext& account, const BrowserFields& fields) {
    detail::require_route_fields(fields, NETWORK_LIST_PATH);
    MultiplayerLobbyListing listing = relay_client_.network_list_with_payload();
    const double now = now_seconds();
    // Copied because the listing's own rows are moved into the cache below.
    json::Array rows = listing.rows;
    const std::lock_guard lock(mutex_);
    store_state(account.binding, AccountState{now, 0, std::move(listing.snapshot), std::move(listing.rows), {}}, true,
                now);
    return rows;
}

// Works in three steps: find the lobby in the account's cached list, confirm it against a new
// list, then fetch its locations. A page that never listed, or whose list expired, gets a stale
// answer before any network call.
json::Value WebMultiplayer::locations_route(const MultiplayerAccountContext& account, const BrowserFields& fields) {
    detail::require_route_fields(fields, MAP_LOCATIONS_PATH);
    const std::int64_t network_id = detail::decimal_field(fields, "network_id", 1'000'000'000, 9'999'999'999);
    const std::int64_t reserve = detail::decimal_field(fields, "reserve", 1, INT32_TOP);
    const double now = now_seconds();
    // Holds a copy, because the cached state may be replaced once the lock is released.
    std::optional<MultiplayerLobby> selected;
    {
        const std::lock_guard lock(mutex_);
        const AccountState* state = fresh_state(account.binding, now);
        if (state != nullptr) {
            int matches = 0;
            for (const auto& lobby : state->lobbies.lobbies()) {
                if (lobby.network_id() == network_id && lobby.reserve_id() == reserve) {
                    ++matches;
                    selected = lobby;
                }
            }
            // Two lobbies with the same network id and reserve leave the choice unclear, so it is
            // treated as no match.
            if (matches != 1) selected.reset();
        }
    }
    if (!selected) throw StaleSelection{};
    MultiplayerLobbyListing fresh = relay_client_.network_list_with_payload();
    const MultiplayerLobby lobby = current_or_stale([&] { return require_current_lobby(*selected, fresh.snapshot); });
    // The authorization is requested only once the lobby is known to be current.
    const MultiplayerOAuthAlias alias = account_client_.multiplayer_oauth(account.session);
    MultiplayerLocationListing locations = relay_client_.locations_with_payload(alias, lobby);
    json::Array rows = locations.rows;
    // The clock is read again because the calls above took time; the earlier reading would make
    // the new entry look older than it is.
    const double stored_at = now_seconds();
    const std::lock_guard lock(mutex_);
    // Replaces the whole state, so only the lobby asked for last keeps cached locations.
    AccountState state{stored_at, 0, std::move(fresh.snapshot), std::move(fresh.rows), {}};
    state.locations.emplace(lobby.identity(), std::move(locations));
    store_state(account.binding, std::move(state), false, stored_at);
    return rows;
}

// The stages run in a fixed order, and the first to fail names the recorded reason. Local checks
// of the settings come before authorization and relay, so bad input never opens a lobby.
json::Value WebMultiplayer::host_route(const MultiplayerAccountContext& account, const BrowserFields& fields) {
    using Reason = MultiplayerDiagnosticReason;
    host_stage(Reason::start_fields_invalid, [&] { detail::require_route_fields(fields, START_MULTIPLAYER_PATH); });
    const StaticHostSelector selector = host_stage(Reason::start_selector_invalid, [&] {
        // The catalogue is fetched inside this stage, so a service error there is recorded as a
        // selector failure as well.
        return detail::browser_host_selector(account.session, fields, language_, deriver_,
                                             [this](const AccountSession& s) { return account_client_.catalog(s); });
    });
    const HostLobbySettings settings = host_stage(Reason::start_settings_invalid, [&] {
        HostLobbySettingsFields f;
        f.name = text_field(fields, "name");
        f.description = text_field(fields, "description");
        f.public_game = detail::boolean_field(fields, "public_game");
        f.free_players = detail::boolean_field(fields, "free_players");
        // An empty hs_min or hs_max passes as no value, while a missing one fails the stage.
        f.hs_min = detail::nullable_decimal_field(fields, "hs_min", 0, 99'999'999);
        f.hs_max = detail::nullable_decimal_field(fields, "hs_max", 0, 99'999'999);
        f.password = text_field(fields, "password");
        f.max_players = detail::decimal_field(fields, "max_players", 2, 8);
        // Rules enforced by the constructor fail under the same reason as the field checks above.
        return HostLobbySettings(f);
    });
    const MultiplayerOAuthAlias alias = host_stage(Reason::start_authorization_invalid,
                                                   [&] { return account_client_.multiplayer_oauth(account.session); });
    const LaunchSession launch =
        host_stage(Reason::start_relay_invalid, [&] { return relay_client_.start(alias, selector, settings); });
    return host_stage(Reason::start_pending_invalid, [&] { return register_launch(account, launch); });
}

// Needs a cached list and cached locations for the lobby, so the page must have called both routes
// within the cache time. Lobby and location are then confirmed against new data before the relay
// is asked to join.
json::Value WebMultiplayer::join_route(const MultiplayerAccountContext& account, const BrowserFields& fields) {
    detail::require_route_fields(fields, JOIN_MULTIPLAYER_PATH);
    const std::int64_t start = detail::decimal_field(fields, "start", 0, INT32_TOP);
    const std::string loctype = text_field(fields, "loctype");
    if (!is_location_type(loctype)) refuse("invalid multiplayer location");
    const std::string password = text_field(fields, "password");
    // Zero is the only loadout a join accepts; the range check merely decides which error a
    // malformed number gives.
    if (detail::decimal_field(fields, "loadout_id", 0, INT32_TOP) != 0) refuse("invalid multiplayer loadout");
    const std::int64_t network_id = detail::decimal_field(fields, "network_id", 1'000'000'000, 9'999'999'999);
    const auto time = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "time"; });
    // The time is checked when present and then dropped; the join call below does not use it.
    if (time != fields.end() && !time->second.empty()) detail::decimal_field(fields, "time", 0, 1439);

    const double now = now_seconds();
    std::optional<MultiplayerLobby> selected_lobby;
    std::optional<MultiplayerLocation> selected_location;
    {
        const std::lock_guard lock(mutex_);
        const AccountState* state = fresh_state(account.binding, now);
        if (state != nullptr) {
            const auto& lobbies = state->lobbies.lobbies();
            // Lobby, cached locations and location must each resolve to one entry. If one is
            // missing or doubled, both selections stay empty and the page gets a stale answer.
            if (std::count_if(lobbies.begin(), lobbies.end(),
                              [&](const auto& l) { return l.network_id() == network_id; }) == 1) {
                const auto lobby = std::find_if(lobbies.begin(), lobbies.end(),
                                                [&](const auto& l) { return l.network_id() == network_id; });
                const auto cached = state->locations.find(lobby->identity());
                if (cached != state->locations.end()) {
                    const auto& locations = cached->second.locations;
                    const auto same = [&](const MultiplayerLocation& l) {
                        return l.location_id() == start && l.location_type() == loctype;
                    };
                    if (std::count_if(locations.begin(), locations.end(), same) == 1) {
                        selected_lobby = *lobby;
                        selected_location = *std::find_if(locations.begin(), locations.end(), same);
                    }
                }
            }
        }
    }
    if (!selected_lobby || !selected_location) throw StaleSelection{};
    MultiplayerLobbyListing fresh = relay_client_.network_list_with_payload();
    const MultiplayerLobby lobby =
        current_or_stale([&] { return require_current_lobby(*selected_lobby, fresh.snapshot); });
    const MultiplayerOAuthAlias alias = account_client_.multiplayer_oauth(account.session);
    MultiplayerLocationListing locations = relay_client_.locations_with_payload(alias, lobby);
    const MultiplayerLocation location =
        current_or_stale([&] { return require_current_location(*selected_location, locations.locations); });
    {
        // Stored before the join call, so the refreshed data stays cached even if the relay
        // refuses the join.
        const double stored_at = now_seconds();
        const std::lock_guard lock(mutex_);
        AccountState state{stored_at, 0, std::move(fresh.snapshot), std::move(fresh.rows), {}};
        state.locations.emplace(lobby.identity(), std::move(locations));
        store_state(account.binding, std::move(state), false, stored_at);
    }
    // Uses the objects from the new listing, not the cached copies the page selected from.
    const LaunchSession launch = relay_client_.join(alias, lobby, location, JoinLobbySettings(password));
    return register_launch(account, launch);
}

// Keeps one pending launch per account and revokes what it displaces. If the new launch cannot be
// kept, it is revoked too, because its session already exists and nobody could claim it.
json::Value WebMultiplayer::register_launch(const MultiplayerAccountContext& account, const LaunchSession& launch) {
    // consume_launch() compares this text byte for byte, so a change in order, separators or
    // language breaks claims unless the page builds the same string.
    const std::string uri = "hunt://launch/" + launch.session() + "/lang/" + language_ + "/access_token/" +
                            launch.access_token() + "/refresh_token/" + launch.refresh_token();
    PendingLaunch entry{account.binding, account.session, launch, uri, 0};
    bool stored = false;
    // Collected under the lock and revoked after it, since revoking calls the account service.
    std::vector<PendingLaunch> dropped;
    try {
        // The map is keyed by a hash of the whole URI; consume_launch() hashes its body to find
        // the entry.
        const std::string key = crypto::sha256_hex(uri, crypto::HexCase::lower);
        const double now = now_seconds();
        const std::lock_guard lock(mutex_);
        dropped = take_expired(now);
        // Removes the account's older launches before the limit is tested, so starting again does
        // not fail on the account's own entry.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->first != key && it->second.account_binding == account.binding) {
                dropped.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        const auto existing = pending_.find(key);
        // A new key needs a free place, while a known key may be replaced only by the same
        // account. With a limit of 2 and two other accounts waiting, a third is refused.
        const bool allowed = existing == pending_.end() ? pending_.size() < max_pending_
                                                        : existing->second.account_binding == account.binding;
        if (allowed && !closed_) {
            entry.expires_at = now + pending_ttl_;
            // Stores a copy, because the local entry is still needed to revoke the launch if the
            // next step fails.
            pending_.insert_or_assign(key, entry);
            stored = true;
            try {
                // Without the sweeper an unclaimed launch might stay unrevoked, so the entry is
                // taken back when the thread cannot start.
                ensure_sweeper();
            } catch (const std::system_error&) {
                pending_.erase(key);
                stored = false;
            }
            // Wakes the sweeper to work out its next deadline with the new entry.
            changed_.notify_all();
        }
    } catch (...) {
        // Unwinding has already released the lock here, so the service calls do not block other
        // requests.
        revoke(std::move(dropped));
        revoke({entry});
        throw;
    }
    revoke(std::move(dropped));
    // A full queue, a closed object, a key held by another account and a failed thread start all
    // end in this one refusal.
    if (!stored) {
        revoke({entry});
        refuse("multiplayer launch queue is full");
    }
    return launch_payload(launch);
}

// The caller must hold mutex_ and revoke the result after releasing it. An entry whose deadline
// equals now is already expired.
std::vector<WebMultiplayer::PendingLaunch> WebMultiplayer::take_expired(double now) {
    std::vector<PendingLaunch> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.expires_at <= now) {
            expired.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

// The caller must hold mutex_, which protects sweeper_ from a second start. The new thread waits
// for that mutex before it looks at the entries.
void WebMultiplayer::ensure_sweeper() {
    if (sweeper_.joinable()) return;
    sweeper_ = std::thread([this] {
        name_thread(EXPIRY_THREAD);
        sweep();
    });
}

// Holds the lock except while waiting or revoking. Every wake-up computes the state afresh, so an
// early or spurious one does no harm.
void WebMultiplayer::sweep() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        std::vector<PendingLaunch> dropped;
        bool clock_failed = false;
        double now = 0;
        try {
            now = now_seconds();
        } catch (const LauncherError&) {
            clock_failed = true;
        }
        // Without a clock no deadline can be judged, so every pending launch is dropped and
        // revoked rather than kept indefinitely.
        if (clock_failed) {
            for (auto& [key, entry] : pending_) dropped.push_back(std::move(entry));
            pending_.clear();
        } else {
            dropped = take_expired(now);
            if (dropped.empty()) {
                if (pending_.empty()) {
                    changed_.wait(lock);
                } else {
                    double earliest = pending_.begin()->second.expires_at;
                    for (const auto& [key, entry] : pending_) earliest = std::min(earliest, entry.expires_at);
                    // Sleeps until the nearest deadline or a notification. The floor of one
                    // millisecond keeps a tiny remainder from turning the loop into a busy one.
                    changed_.wait_for(lock, std::chrono::duration<double>(std::max(0.001, earliest - now)));
                }
                continue;
            }
        }
        lock.unlock();
        revoke(std::move(dropped));
        lock.lock();
        // With a failing clock and nothing pending, the thread waits for a change instead of
        // retrying at once. Both conditions are tested again because a launch or close() may have
        // come while the lock was released.
        if (clock_failed && !closed_ && pending_.empty()) changed_.wait(lock);
    }
}

// Must run without mutex_ held, since it blocks until the service calls finish. Failures are
// swallowed one by one, so one bad launch does not stop the rest.
void WebMultiplayer::revoke(std::vector<PendingLaunch> launches) const {
    const auto revoke_one = [this](const PendingLaunch& launch) {
        try {
            account_client_.revoke_launch_id(launch.account_session, launch.launch_session.session());
        } catch (...) {
            // Best effort: the service expires the session on its own.
        }
    };
    if (launches.empty()) return;
    if (launches.size() == 1) return revoke_one(launches[0]);
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        // The shared counter hands each index to one thread. A thread stops at the first index
        // past the end, so uneven call times balance out.
        for (std::size_t i = next++; i < launches.size(); i = next++) revoke_one(launches[i]);
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t i = 0; i < std::min(MAX_REVOKE_THREADS, launches.size()); ++i) {
            pool.emplace_back([&] {
                name_thread(REVOKE_THREAD);
                worker();
            });
        }
    } catch (const std::system_error&) {
        // No more threads: the rest are revoked here, one after another.
    }
    // The caller takes part as well, so the work is finished even if no helper could be started.
    worker();
    // The helpers use the counter and list of this call by reference, so they must end before it
    // returns.
    for (auto& thread : pool) thread.join();
}

// The body is the hunt URI itself, matched exactly and never trimmed. A claim removes the entry
// before launching, so sending the same URI again gets 409.
WebMultiplayerResponse WebMultiplayer::consume_launch(std::string_view method, std::string_view body,
                                                      const std::optional<std::string>& content_type,
                                                      const json::Value& web_account) {
    std::optional<MultiplayerAccountContext> account;
    try {
        account = detail::account_context(web_account);
    } catch (const std::exception&) {
        return launch_refusal(401, "signin", MULTIPLAYER_SIGNED_OUT_TEXT);
    }
    {
        // Gives an early answer only; closed_ is tested again below, under the lock that takes the
        // claim.
        const std::lock_guard lock(mutex_);
        if (closed_) return launch_refusal(503, "error", MULTIPLAYER_NOT_STARTED_TEXT);
    }
    if (method != "POST" || !detail::plain_text_content_type(content_type)) {
        return launch_refusal(400, "error", MULTIPLAYER_INVALID_TEXT);
    }
    try {
        if (body.empty() || body.size() > MAX_WEB_HUNT_URI_BYTES) refuse("web hunt URI is invalid");
        // This is not a LauncherError, so bytes that are not UTF-8 answer 500 while the refusals
        // beside it answer 409.
        if (!utf8::is_valid(body)) throw std::invalid_argument("web hunt URI is not UTF-8");
        if (text::strip(body) != body) refuse("web hunt URI is invalid");
        std::size_t pos = 0;
        while (pos < body.size()) {
            if (utf8::decode(body, pos).value_or(0) < 0x20) refuse("web hunt URI is invalid");
        }
        const std::string key = crypto::sha256_hex(body, crypto::HexCase::lower);
        const double now = now_seconds();
        std::optional<PendingLaunch> claimed;
        std::vector<PendingLaunch> expired;
        {
            const std::lock_guard lock(mutex_);
            // Expired entries are removed before the lookup, so a launch at its deadline can no
            // longer be claimed.
            expired = take_expired(now);
            const auto found = closed_ ? pending_.end() : pending_.find(key);
            // The hash finds the entry, but account and full URI must match too. Constant-time
            // comparison keeps the duration from telling how much of a value was right.
            if (found != pending_.end() && crypto::constant_time_equal(found->second.account_binding, account->binding) &&
                crypto::constant_time_equal(found->second.expected_uri, body)) {
                claimed = std::move(found->second);
                pending_.erase(found);
                // Counted under the same lock that removes the entry, so close() waits for a
                // launch already taken out of the map.
                ++active_;
            }
        }
        revoke(std::move(expired));
        if (!claimed) refuse("no pending multiplayer launch matches");
        // Created after the refusal above, because only a successful claim raised the count that
        // this guard gives back.
        const ActiveWork done(*this);
        // The matching is done, so the copy of the URI with its tokens is dropped before the
        // launch.
        claimed->expected_uri.clear();
        json::Value reply;
        try {
            reply = launch_bridge_->launch_preissued(claimed->account_session, claimed->launch_session);
        } catch (...) {
            // The entry has left the map, so neither the sweeper nor close() would revoke it after
            // a failed launch.
            revoke({*claimed});
            throw;
        }
        // The launch may have got this far, but without an object there is nothing to hand the
        // page, so the session is revoked and the page gets 409.
        if (!reply.is_object()) {
            revoke({*claimed});
            refuse("the launch bridge answered no object");
        }
        return {200, std::move(reply)};
    } catch (const LauncherError&) {
        return launch_refusal(409, "error", MULTIPLAYER_NOT_STARTED_TEXT);
    } catch (...) {
        return launch_refusal(500, "error", MULTIPLAYER_NOT_STARTED_TEXT);
    }
}

// An account record that does not validate has no binding and is ignored without an error. A
// launch already claimed is out of the map and carries on.
void WebMultiplayer::forget_account(const json::Value& web_account) {
    std::string binding;
    try {
        binding = detail::account_context(web_account).binding;
    } catch (const std::exception&) {
        return;
    }
    std::vector<PendingLaunch> taken;
    {
        const std::lock_guard lock(mutex_);
        states_.erase(binding);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.account_binding == binding) {
                taken.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        changed_.notify_all();
    }
    revoke(std::move(taken));
}

// Sets the flag, empties both tables, waits for counted work, revokes what was pending and then
// ends the sweeper. It must not be called from inside a request or the launch bridge, because it
// would wait for its own caller.
void WebMultiplayer::close() {
    std::vector<PendingLaunch> taken;
    std::thread sweeper;
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            // A second caller waits for the first to finish, so returning from close() means the
            // shutdown is complete for either.
            changed_.wait(lock, [&] { return shutdown_complete_; });
            return;
        }
        closed_ = true;
        for (auto& [key, entry] : pending_) taken.push_back(std::move(entry));
        pending_.clear();
        states_.clear();
        // Moved out under the lock so it can be joined without it; the sweeper needs the mutex to
        // see closed_ and leave.
        sweeper = std::move(sweeper_);
        changed_.notify_all();
        // Waiting releases the mutex, which lets running requests finish and lower the count.
        changed_.wait(lock, [&] { return active_ == 0; });
    }
    revoke(std::move(taken));
    if (sweeper.joinable()) {
        // A thread cannot join itself, so a close() running on the sweeper detaches it instead.
        if (sweeper.get_id() == std::this_thread::get_id()) {
            sweeper.detach();
        } else {
            sweeper.join();
        }
    }
    const std::lock_guard lock(mutex_);
    // Set last, after revoking and joining, since waiting callers take it as the sign that nothing
    // is left running.
    shutdown_complete_ = true;
    changed_.notify_all();
}

}  // namespace brackmoor::launcher
