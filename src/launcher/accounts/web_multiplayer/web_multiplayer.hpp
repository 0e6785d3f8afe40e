// The controller behind the launcher page's four stock multiplayer routes and
// the one-shot launch route. It identifies the signed-in account, validates
// what the page sent, mints its own multiplayer alias for every relay
// request, and keeps each issued launch in a small expiring registry until
// the page posts back exactly its web hunt URI. Every launch that is not
// consumed is revoked at the account service. Thread-safe; it never raises
// across the render-gate boundary and never logs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/multiplayer_api/relay_client.hpp"
#include "launcher/accounts/multiplayer_diagnostics.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/preissued_launch_bridge.hpp"
#include "launcher/accounts/web_multiplayer/validation.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view NETWORK_LIST_PATH = "/v1/Network/list";
inline constexpr std::string_view MAP_LOCATIONS_PATH = "/v1/Map/locations";
inline constexpr std::string_view START_MULTIPLAYER_PATH = "/v1/Launch/start_mp";
inline constexpr std::string_view JOIN_MULTIPLAYER_PATH = "/v1/Launch/join";
inline constexpr std::string_view CONSUME_LAUNCH_PATH = "/_multiplayer/launch";
inline constexpr std::string_view BRIDGE_JAVASCRIPT_PATH = "/_bridge/multiplayer.js";

inline constexpr std::int64_t MAX_PENDING_MULTIPLAYER_LAUNCHES = 16;
inline constexpr std::size_t MAX_CACHED_MULTIPLAYER_ACCOUNTS = 32;
inline constexpr double DEFAULT_PENDING_LAUNCH_SECONDS = 120;
inline constexpr double DEFAULT_MULTIPLAYER_CACHE_SECONDS = 60;
inline constexpr std::size_t MAX_WEB_HUNT_URI_BYTES = 512;

// The page's fixed answer texts.
inline constexpr std::string_view MULTIPLAYER_SIGNED_OUT_TEXT = "Sign in again before using multiplayer.";
inline constexpr std::string_view MULTIPLAYER_STALE_TEXT = "That multiplayer hunt changed. Refresh the server list.";
inline constexpr std::string_view MULTIPLAYER_INVALID_TEXT = "The multiplayer request was rejected.";
inline constexpr std::string_view MULTIPLAYER_UNAVAILABLE_TEXT = "Multiplayer is temporarily unavailable.";
inline constexpr std::string_view MULTIPLAYER_NOT_STARTED_TEXT = "The multiplayer session could not be started.";

// A status and a JSON body for the render gate to write. Successful bodies
// hold launch credentials: never printed, never logged.
class WebMultiplayerResponse {
public:
    // "The multiplayer response is invalid." for a status outside 100..599.
    WebMultiplayerResponse(int status, json::Value body);
    int status() const noexcept { return status_; }
    const json::Value& body() const noexcept { return body_; }

private:
    int status_;
    json::Value body_;
};

using MultiplayerDiagnosticSink = std::function<void(const MultiplayerDiagnosticSnapshot&)>;

struct WebMultiplayerOptions {
    std::string language = "en_US";
    // Monotonic time drives the lifetimes; null is the system clock. Must
    // outlive the seam.
    const Clock* clock = nullptr;
    // Owned tents can be hosted only with a deriver.
    TentSpawnDeriver dynamic_spawn_deriver{};
    MultiplayerDiagnosticSink diagnostic_sink{};
    double pending_ttl = DEFAULT_PENDING_LAUNCH_SECONDS;
    double cache_ttl = DEFAULT_MULTIPLAYER_CACHE_SECONDS;
    std::int64_t max_pending = MAX_PENDING_MULTIPLAYER_LAUNCHES;
};

// The answer of a route when there is no relay to reach: the route's
// "unavailable" shape, the launch route's "not started" (503), and 404 for
// any other path.
WebMultiplayerResponse multiplayer_unavailable_response(std::string_view path);

// The service's own rule for the spawn id of an account's owned tent.
TentSpawnDeriver service_tent_spawn_deriver();
// Saves every value at `path` (the default is
// default_multiplayer_diagnostics_path).
MultiplayerDiagnosticSink multiplayer_diagnostic_file_sink(std::filesystem::path path);

class WebMultiplayer {
public:
    WebMultiplayer(PrivateServerClient account_client, MultiplayerRelayClient relay_client,
                   std::shared_ptr<PreissuedLaunchBridge> launch_bridge, WebMultiplayerOptions options = {});
    // Closes the seam (revoking every pending launch).
    ~WebMultiplayer();
    WebMultiplayer(const WebMultiplayer&) = delete;
    WebMultiplayer& operator=(const WebMultiplayer&) = delete;

    // The render gate's seam for one child: the account service at
    // `compat_origin`, the relay at `relay_origin` (the launcher's transport
    // for the account service; `relay_opener` for the relay), the service's
    // tent rule and the diagnostic file at `diagnostic_path`. LauncherError
    // for an origin that is refused.
    static std::unique_ptr<WebMultiplayer> compose(std::string_view compat_origin, std::string_view relay_origin,
                                                   std::shared_ptr<PreissuedLaunchBridge> launch_bridge,
                                                   std::filesystem::path diagnostic_path,
                                                   PrivateOpener relay_opener = private_opener());

    // One of the four stock routes; `query` without '?', `content_type`
    // absent when the request has none, `web_account` the launcher account
    // record of the browser session (null when signed out).
    WebMultiplayerResponse request(std::string_view method, std::string_view path, std::string_view query,
                                   std::string_view body, const std::optional<std::string>& content_type,
                                   const json::Value& web_account);
    // POST /_multiplayer/launch.
    WebMultiplayerResponse consume_launch(std::string_view method, std::string_view body,
                                          const std::optional<std::string>& content_type,
                                          const json::Value& web_account);
    // At logout: drops the account's cache and revokes its pending launches.
    void forget_account(const json::Value& web_account);
    // Idempotent; returns once in-flight work has answered and every pending
    // launch is revoked.
    void close();

private:
    struct AccountState {
        double fetched_at = 0;
        std::uint64_t order = 0;
        MultiplayerLobbySnapshot lobbies;
        json::Array lobby_payload;
        std::map<MultiplayerLobby::Identity, MultiplayerLocationListing> locations;
    };
    struct PendingLaunch {
        std::string account_binding;
        AccountSession account_session;
        LaunchSession launch_session;
        std::string expected_uri;
        double expires_at = 0;
    };

    // Ends one counted work item (counted under the lock by the caller), so
    // that close can wait for it.
    class ActiveWork {
    public:
        explicit ActiveWork(WebMultiplayer& seam) : seam_(seam) {}
        ~ActiveWork();
        ActiveWork(const ActiveWork&) = delete;
        ActiveWork& operator=(const ActiveWork&) = delete;

    private:
        WebMultiplayer& seam_;
    };

    double now_seconds() const;
    json::Value network_list_route(const MultiplayerAccountContext& account, const BrowserFields& fields);
    json::Value locations_route(const MultiplayerAccountContext& account, const BrowserFields& fields);
    json::Value host_route(const MultiplayerAccountContext& account, const BrowserFields& fields);
    json::Value join_route(const MultiplayerAccountContext& account, const BrowserFields& fields);
    json::Value register_launch(const MultiplayerAccountContext& account, const LaunchSession& launch);
    void record(MultiplayerDiagnosticReason reason) const;

    // Under the lock.
    const AccountState* fresh_state(const std::string& binding, double now) const;
    void store_state(const std::string& binding, AccountState state, bool prune, double now);
    std::vector<PendingLaunch> take_expired(double now);
    void ensure_sweeper();
    void sweep();

    // Outside the lock.
    void revoke(std::vector<PendingLaunch> launches) const;

    PrivateServerClient account_client_;
    MultiplayerRelayClient relay_client_;
    std::shared_ptr<PreissuedLaunchBridge> launch_bridge_;
    std::string language_;
    const Clock* clock_;
    TentSpawnDeriver deriver_;
    MultiplayerDiagnosticSink sink_;
    double pending_ttl_;
    double cache_ttl_;
    std::size_t max_pending_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, AccountState> states_;
    std::uint64_t next_order_ = 0;
    std::map<std::string, PendingLaunch> pending_;
    bool closed_ = false;
    bool shutdown_complete_ = false;
    int active_ = 0;
    std::thread sweeper_;
};

}  // namespace brackmoor::launcher
