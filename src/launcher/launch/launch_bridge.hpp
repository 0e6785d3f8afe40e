// The single entry point through which the web UI starts a hunt: one launch
// at a time, small reply maps instead of errors, and a cleanup that failed
// blocks every later launch of this bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/launch/community_launch.hpp"
#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/launch/graphics_settings.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/service_origins.hpp"
#include "launcher/launch/preissued_launch_bridge.hpp"

namespace brackmoor::launcher {

struct LaunchReply {
    bool ok = false;
    std::string status;
    std::string message;
    // {"ok", "status", "message"} in that order.
    json::Value to_json() const;
    bool operator==(const LaunchReply&) const = default;
};

struct LaunchStatus {
    std::string status;
    std::string message;
    // With a failed launch ("idle" with its failure text, "cleanup-failed"):
    // its cause as the route noted it, when it noted one. Not in to_json().
    std::optional<std::string> cause{};
    // "idle" with the failure text of a launch that failed before the
    // service issued its game session: the saved launch record is another
    // launch's. Not in to_json().
    bool failed_before_session = false;
    // With failed_before_session: the service had issued its game session
    // before the launch failed (a multiplayer launch).
    bool session_issued = false;
    // With session_issued: the service confirmed that the launcher ended
    // that session (false when the end did not reach it).
    bool session_ended = false;
    // {"status", "message"} in that order.
    json::Value to_json() const;
    bool operator==(const LaunchStatus&) const = default;
};

struct LaunchBridgeOptions {
    std::optional<std::string> relay_origin{};
    std::optional<std::string> game_directory{};
    std::string language{DEFAULT_LANGUAGE};
    LaunchCleanupResult::Sink diagnostic_sink{};
};

struct LaunchRequest {
    std::string session_token;
    std::string account_id;
    std::string username;
    std::string display_name;
    std::optional<std::string> reserve_id{};
    std::optional<std::string> spawn_id{};
    std::optional<std::string> time_id{};
};

// The two launch kinds as the render gate reaches them.
class PlayLaunchBridge : public PreissuedLaunchBridge {
public:
    // Never raises.
    virtual LaunchReply launch(const LaunchRequest& request) = 0;
    // Before anything else of a Play is asked of the service: the previous
    // hunt's kept session end runs again for this hunter's Play, and the
    // refusal its launch would answer while it still holds; none when
    // nothing holds it (or the launch's own claim will tell). Never raises.
    virtual std::optional<LaunchReply> previous_hunt_refusal(const LaunchRequest&) { return std::nullopt; }
};

class LaunchBridge final : public PlayLaunchBridge {
public:
    // LauncherError when it cannot be built.
    LaunchBridge(const std::filesystem::path& repository_root, std::string_view compat_origin,
                 LaunchBridgeOptions options = {}, LaunchEffects effects = default_launch_effects());
    LaunchBridge(const LaunchBridge&) = delete;
    LaunchBridge& operator=(const LaunchBridge&) = delete;

    // Never raise.
    LaunchReply launch(const LaunchRequest& request) override;
    std::optional<LaunchReply> previous_hunt_refusal(const LaunchRequest& request) override;
    // At her sign-out, while her bearer still works: the kept session end
    // of her own previous hunt runs again with it (ending the session and,
    // on the local route, releasing the routing's binding); nothing for a
    // kept end of another hunter's. Never raises.
    void end_kept_session_of(const LaunchRequest& hunter);
    LaunchReply launch_preissued_reply(const AccountSession& account_session, const LaunchSession& launch_session);
    // The same reply as the multiplayer seam takes it.
    json::Value launch_preissued(const AccountSession& account_session, const LaunchSession& launch_session) override;
    LaunchStatus status();
    void update_graphics(const GraphicsSettings& settings);

    LauncherConfig config() const;
    const PrivateServerEndpoint& account_endpoint() const;

    struct Shared;
    class KeptBearer;

private:
    // `who`: the hunter whose Play claims (none: a preissued launch).
    std::optional<LaunchReply> claim(const LaunchRequest* who = nullptr);
    // The previous hunt's cleanup that did not succeed, under the lock
    // (released while a kept end runs again): the refusal while it holds.
    // `early`: before the Play's bearer was renewed.
    std::optional<LaunchReply> settle_previous(std::unique_lock<std::mutex>& lock, const LaunchRequest* who,
                                               bool early);
    void release_claim(const std::string& failure);
    // `end_untaken`, when given, is called on the worker after a failure
    // that left the session untaken by the start (its preflight refused),
    // before the failure is published; it answers whether the session's
    // end reached the service.
    LaunchReply run_worker(const char* thread_name, std::shared_ptr<LaunchCleanupResult> cleanup,
                           CommunityLaunchCallbacks callbacks, std::function<bool()> end_untaken = {},
                           std::string owner = {}, std::shared_ptr<KeptBearer> bearer = nullptr);

    std::shared_ptr<Shared> shared_;
    std::optional<PrivateServerEndpoint> expected_local_;
    LaunchCleanupResult::Sink sink_;
    std::string language_;

    mutable std::mutex mutex_;
    LauncherConfig config_;
    bool in_flight_ = false;
    bool ending_ = false;  // a Play is ending the previous hunt's game session again
    bool preissued_ = false;  // the launch in flight or failed came with its session
    bool preissued_ended_ = false;  // and the service confirmed its end
    std::shared_ptr<GameProcess> handle_;
    std::shared_ptr<LaunchCleanupResult> cleanup_;
    // Whose launch the held cleanup is (a Play's), and the bearer its kept
    // end is sent with.
    std::string kept_owner_;
    std::shared_ptr<KeptBearer> kept_bearer_;
    std::optional<std::string> failure_;
};

// The bridge of an installed launcher: the effects over the drive tree (so
// the launcher state under LOCALAPPDATA maps to this host) and the host game
// folder passed on in its Windows form. LauncherError when it cannot be built.
std::shared_ptr<LaunchBridge> make_installed_launch_bridge(const std::filesystem::path& resource_root,
                                                           std::string_view compat_origin,
                                                           const std::filesystem::path& host_game_directory,
                                                           const std::optional<std::filesystem::path>& drive_root,
                                                           LaunchBridgeOptions options = {});

}  // namespace brackmoor::launcher
