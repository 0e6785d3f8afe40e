// What the render gate mounts for one child beside its own routes: the
// account pages over one account-read bridge, and the multiplayer page
// routes over one browser multiplayer seam. Both identify the hunter only by
// the `bvx_session` browser session, resolved in the launcher store.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"
#include "launcher/accounts/web_multiplayer/web_multiplayer.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view BROWSER_SESSION_COOKIE = "bvx_session";
// The lead of the `bvx_session` value a logout whose forget still waits for
// the service leaves (no session has it), followed by a fingerprint naming
// that forget (signed_out_mark); the next sign-in or logout replaces it.
// Only the home of that browser, and only while that very forget waits,
// says the service has not yet forgotten the device.
inline constexpr std::string_view SIGNED_OUT_MARK = "signed-out";
inline constexpr std::string_view MULTIPLAYER_DIAGNOSTIC_FILE_NAME = "multiplayer-diagnostic-v1.json";
// The web pack's offline bootstrap, its click shim narrowed to the
// single-player start buttons.
inline constexpr std::string_view OFFLINE_BOOTSTRAP_PATH = "/_bridge/offline-bootstrap.js";
// The answer to a launch while a UI update holds launches back.
inline constexpr std::string_view LAUNCHES_HELD_BACK_TEXT = "The launcher is updating. Try again in a moment.";

// One page request as the gate parsed it.
struct GateMountRequest {
    std::string method = "GET";
    std::string path{};
    std::string query{};  // without '?'
    std::string body{};
    std::optional<std::string> content_type{};
    std::optional<std::string> cookie{};  // the Cookie header, when sent once
};

// Whether a Content-Type value names this media type (lower case, any
// parameters, letter case and blanks around it ignored).
bool media_type_is(const std::optional<std::string>& value, std::string_view type);

// The `bvx_session` value of a Cookie header; none when absent, empty or
// named twice (an ambiguous session identifies nobody).
std::optional<std::string> browser_session_cookie(std::string_view cookie_header);

// A launcher account record carrying a live access bearer.
bool has_access_bearer(const json::Value& record);

// The account record of the request's browser session with a live access
// bearer (the strict resolution: a lapsed one was renewed, when it could be,
// before the page's routes ran), or none.
std::optional<json::Value> resolve_browser_account(LauncherStore& store, const GateMountRequest& request);

// What became of an account whose access bearer the service refused (401).
struct BearerRenewalResult {
    enum class Kind {
        renewed,      // `record` holds the renewed bearer
        signed_out,   // refused for good: the hunter is signed out
        unavailable,  // the service could not renew it now; nothing changed
    };
    Kind kind = Kind::unavailable;
    std::optional<json::Value> record{};
};
// Renews a refused bearer once (the gate's sessions do).
using BearerRenewal = std::function<BearerRenewalResult(const json::Value& refused)>;

// A bundle's member ids and the item map, as the catalogue seed gives them.
std::optional<json::Value> seed_bundle_members(const json::Value& seed, std::string_view bundle_id);
json::Value seed_item_map(const json::Value& seed);

struct GateAccountMountSettings {
    std::string compat_origin;
    std::string relay_origin;
    std::shared_ptr<LauncherStore> store;
    std::optional<std::filesystem::path> account_state_dir{};
    // The web pack's catalogue seed (species, items, collectables, ranks, bundles).
    std::optional<json::Value> catalogue_seed{};
    // The web pack's profile backgrounds document.
    std::optional<ProfileBackgrounds> backgrounds{};
    // The bridge's transport, clock and notes; the origins above win.
    AccountReadProxyOptions bridge{};
    // A read session the service refused for the bearer: renewed once and
    // the request answered again; none: the refusal stands.
    BearerRenewal renew_refused{};
};

class GateAccountMount {
public:
    // LauncherError when an origin is refused.
    explicit GateAccountMount(GateAccountMountSettings settings);

    // The answer of an account page route, or none (not this mount's
    // route, or the gate's own stub). Never raises.
    std::optional<GatePageResponse> handle(const GateMountRequest& request);
    // Sign-in (after link_compat) and logout of a launcher account.
    void signed_in(const json::Value& account);
    void signed_out(const json::Value& account);
    // The service's user id of a signed-in hunter, for the support bundle's
    // redaction; none while unknown.
    std::optional<std::int64_t> service_user_id(const json::Value& account) const noexcept;

    // The hunter of the request's browser session as the home's account
    // card shows her: asked at the service as the account reads ask (her
    // profile read), renewed once or signed out when the service refused
    // her bearer on that call. None for a guest. Never raises.
    std::optional<json::Value> card_account(const GateMountRequest& request);

    AccountReadProxy& bridge() noexcept { return *bridge_; }

private:
    std::shared_ptr<LauncherStore> store_;
    std::unique_ptr<AccountReadProxy> bridge_;
    std::optional<json::Value> seed_;
    json::Value items_;
    std::optional<ProfileBackgrounds> backgrounds_;
    ServiceUserIds user_ids_;
    GateAccountContext context_;
    BearerRenewal renew_refused_;
};

class GateMultiplayerMount {
public:
    // Without a seam every multiplayer route answers its "unavailable" shape.
    // `offline_bootstrap`: the pack's bootstrap script, served as
    // served_page_bootstrap makes it; one whose boundary changed is never
    // served, so the multiplayer button is not captured by its shim again
    // and the settings methods are never left empty: in its place a script
    // says on the page and in its console that Play is unavailable, and why.
    GateMultiplayerMount(std::shared_ptr<LauncherStore> store, std::unique_ptr<WebMultiplayer> seam,
                         std::optional<std::string> offline_bootstrap = std::nullopt);
    ~GateMultiplayerMount();

    // The four stock routes, POST /_multiplayer/launch, the two page
    // scripts and the narrowed bootstrap (when given); none for any other
    // path. Never raises.
    std::optional<GatePageResponse> handle(const GateMountRequest& request);
    // Logout: the account's cache and pending launches go.
    void signed_out(const json::Value& account);
    // Shutdown: returns once in-flight work has answered.
    void close();

    bool available() const noexcept { return seam_ != nullptr; }

private:
    std::shared_ptr<LauncherStore> store_;
    std::unique_ptr<WebMultiplayer> seam_;
    bool has_bootstrap_ = false;
    std::string bootstrap_;  // the served script, or the one saying why there is none
};

// The one launch bridge of a child as the Play route and the multiplayer seam
// reach it. While the gate holds launches back (a UI update being prepared)
// a launch is refused before it reaches the bridge; the seam then revokes its
// game session. The lock is never held across a launch, so holding back
// never waits behind a launch start: it is refused while one is in flight.
class GateLaunchGuard final : public PlayLaunchBridge {
public:
    explicit GateLaunchGuard(std::shared_ptr<PlayLaunchBridge> bridge);

    // The held-back reply while launches are held back.
    LaunchReply launch(const LaunchRequest& request) override;
    // None while launches are held back (the launch then says so).
    std::optional<LaunchReply> previous_hunt_refusal(const LaunchRequest& request) override;
    // LauncherError while launches are held back.
    json::Value launch_preissued(const AccountSession& account_session, const LaunchSession& launch_session) override;

    // A UI-update prepare: true (launches held back) only when no launch is
    // in flight; otherwise false, and launches stay allowed.
    bool hold();
    // A cancel: launches allowed again.
    void allow();
    // A shutdown: no launch starts any more, in flight or not.
    void stop();
    bool allowed() const;

private:
    bool claim();
    void release();

    std::shared_ptr<PlayLaunchBridge> bridge_;
    mutable std::mutex mutex_;
    bool allowed_ = true;
    int in_flight_ = 0;
};

// The seam of one child: none without a relay origin.
std::unique_ptr<WebMultiplayer> compose_gate_multiplayer(std::string_view compat_origin,
                                                         std::string_view relay_origin,
                                                         std::shared_ptr<PreissuedLaunchBridge> launch_bridge,
                                                         const std::filesystem::path& diagnostic_path,
                                                         PrivateOpener relay_opener = private_opener());

}  // namespace brackmoor::launcher
