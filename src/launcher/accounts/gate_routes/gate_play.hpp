// The gate's Play route: the page's single-player selection (a reserve and a
// lodge, or a placed world item) mapped onto the signed-in account's
// catalogue and handed to the launch bridge through the gate's launch guard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/launch/launch_bridge.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"

namespace brackmoor::launcher {

// POST, "application/json": {"reserve": id or codename, "lodge": number}, or
// {"worldItem": {"guid": number, "define": text}}.
inline constexpr std::string_view PLAY_PATH = "/_launch/play";
inline constexpr std::size_t MAX_PLAY_REQUEST_BYTES = 1024;

inline constexpr std::string_view PLAY_SIGN_IN_TEXT = "Sign in before starting a hunt.";
inline constexpr std::string_view PLAY_INVALID_TEXT = "The hunt selection is invalid.";
inline constexpr std::string_view PLAY_UNAVAILABLE_TEXT = "That hunt is not offered right now.";
inline constexpr std::string_view PLAY_CATALOG_TEXT = "The hunt catalogue could not be read.";

// The spawn id under which the service publishes an account's placed item.
using WorldItemSpawn = std::function<std::string(const std::string& account_id, std::int64_t guid)>;

struct GatePlaySettings {
    std::shared_ptr<LauncherStore> store;
    // The account service, for the signed-in account's catalogue.
    std::shared_ptr<const PrivateServerClient> client;
    // Every launch goes through the guard.
    std::shared_ptr<PlayLaunchBridge> launches;
    WorldItemSpawn world_item_spawn;
    std::string language{DEFAULT_LANGUAGE};
    // A catalogue call the service refused for the bearer: renewed once and
    // asked again; none: the refusal stands.
    BearerRenewal renew_refused{};
};

// The page hook of the Play route (kvlauncher.startGame).
std::string_view play_hook_javascript() noexcept;

// The stock page bootstrap as the gate serves it: its click shim narrowed to
// the single-player start buttons, the settings page methods in place of its
// empty ones, then the Play hook and the borderless checkbox script.
// LauncherError when either boundary is not exactly once in it.
std::string served_page_bootstrap(std::string_view stock_bootstrap);

class GatePlay {
public:
    // A Play route answering every request with the bridge's error: the
    // child's bridge could not be built.
    static std::shared_ptr<GatePlay> unavailable(std::string bridge_error);
    explicit GatePlay(GatePlaySettings settings);

    // The answer (a reply map: `ok`, `status`, `message`) of PLAY_PATH;
    // none for any other path. Never raises.
    std::optional<GatePageResponse> handle(const GateMountRequest& request) const;

private:
    GatePageResponse play(const GateMountRequest& request) const;

    GatePlaySettings settings_;
    std::optional<std::string> bridge_error_;
};

}  // namespace brackmoor::launcher
