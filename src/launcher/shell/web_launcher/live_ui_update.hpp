// The live signed-UI update controller: while the window is open it looks
// for a newer signed web pack and, between hunts only, moves the window to a
// replacement render-gate child serving it, then retires the old child.
#pragma once

#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "launcher/shell/web_launcher/launch_plan.hpp"
#include "platform/webview_host.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brackmoor::launcher {

inline constexpr std::chrono::seconds LIVE_UI_REFRESH{60};
inline constexpr std::chrono::seconds LIVE_UI_ACTIVE_RECHECK{1};
inline constexpr std::chrono::seconds LIVE_UI_NAVIGATION_GRACE{2};

inline constexpr std::string_view LIVE_UI_UNCHANGED = "unchanged";
inline constexpr std::string_view LIVE_UI_DEFERRED = "deferred";
inline constexpr std::string_view LIVE_UI_RETRY_PENDING = "retry-pending";
inline constexpr std::string_view LIVE_UI_ACTIVATED = "activated";

class LiveUiUpdateError : public std::invalid_argument {
public:
    explicit LiveUiUpdateError(const char* sentence) : std::invalid_argument(sentence) {}
};

using RemotePack = remote_web_payload::RemoteWebPayload;

// Every member may be left empty for the production behaviour.
struct LiveUiCollaborators {
    std::function<std::optional<RemotePack>(const std::filesystem::path& state_root)> selector;
    std::function<ActiveSession(const WebLaunchPlan& plan)> spawn_candidate;
    std::function<std::optional<std::string>(const std::string& status_url, const std::string& token)> status_reader;
    std::function<bool(const WebLaunchPlan& plan, bool prepare)> gate_control;
    std::function<void(ChildProcess& child, const WebLaunchPlan& plan)> teardown;
};

struct LiveUiDelays {
    std::chrono::milliseconds refresh = LIVE_UI_REFRESH;
    std::chrono::milliseconds active_recheck = LIVE_UI_ACTIVE_RECHECK;
    std::chrono::milliseconds navigation_grace = LIVE_UI_NAVIGATION_GRACE;
};

// Moves the window to the next child's port and loads the URL.
using LiveUiNavigate = std::function<void(const std::string& display_url, const ChildHandle& child)>;

// The candidate's plan: the template with the pack's three arguments, a
// fresh token, the pack's display URL and no lease. Throws
// WebLauncherError(GENERIC_STARTUP_ERROR).
WebLaunchPlan plan_for_live_ui_payload(const WebLaunchPlan& template_plan, const RemotePack& pack);
// Starts the candidate on a fresh listener and waits for its health; tears
// it down on any failure. Throws WebLauncherError(BRIDGE_START_ERROR).
ActiveSession spawn_live_ui_candidate(const WebLaunchPlan& plan,
                                      const std::function<void(std::chrono::milliseconds)>& sleep = {});

class LiveUiUpdateController {
public:
    // Throws LiveUiUpdateError("live UI update controller is invalid") or
    // ("live UI update selector is invalid").
    LiveUiUpdateController(WebLaunchPlan template_plan, ChildHandle child, WebLaunchPlan effective_plan,
                           LiveUiCollaborators collaborators = {}, LiveUiDelays delays = {});
    ~LiveUiUpdateController();
    LiveUiUpdateController(const LiveUiUpdateController&) = delete;
    LiveUiUpdateController& operator=(const LiveUiUpdateController&) = delete;

    // Starts the refresher thread; the first check comes one refresh delay later.
    void start(LiveUiNavigate navigate);
    // Stops the refresher, waiting for it at most 1 s.
    void close();
    ActiveSession current_session() const;
    // One step: "unchanged", "deferred", "retry-pending" or "activated".
    std::string refresh_once();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The production effects of one window session: the held listener, the
// render-gate child, the windows on hosts made by `make_host`, and the live
// UI update controller when the plan shows a signed pack.
using WebViewHostFactory = std::function<std::unique_ptr<platform::WebViewHost>()>;
WebLauncherEffects default_effects(WebViewHostFactory make_host, LiveUiCollaborators live_ui = {},
                                   LiveUiDelays live_ui_delays = {});

}  // namespace brackmoor::launcher
