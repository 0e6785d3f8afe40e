// The render gate: serves the web UI of one signed web pack, the settings
// routes and the loopback control protocol on the listener the launcher
// window process handed over, until an accepted shutdown.
#pragma once

#include "launcher/launch/graphics_settings.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/shell/web_payload.hpp"
#include "launcher/launch/web_settings.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::launcher {
class LauncherStore;
}  // namespace brackmoor::launcher

namespace brackmoor::render_gate {

inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 16'384;
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 65'536;
inline constexpr std::size_t MAX_CONNECTIONS = 32;
inline constexpr std::string_view IDLE_STATUS_MESSAGE = "No hunt has been started.";

struct GateRequest {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The value of a header given exactly once; nothing when absent or repeated.
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct GateResponse {
    int status = 404;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static GateResponse empty(int status) { return GateResponse{status, {}, {}, {}}; }
    static GateResponse json(int status, std::string body);
};

// A route of another part of the launcher: nothing when the request is not its.
using GateRoute = std::function<std::optional<GateResponse>(const GateRequest&)>;

// The launch bridge's status record, and the cause of a failed launch
// when the launch noted one: shown as the latest launch's detail, or, for
// a launch refused before its game session was issued, as that attempt's
// own record beside the latest launch's.
struct LaunchStatusRecord {
    std::string status;
    std::string message;
    std::optional<std::string> cause{};
    bool failed_before_session = false;
    bool session_issued = false;  // with failed_before_session: its session was issued
    bool session_ended = false;   // with session_issued: the service confirmed its end
};

// The gate's raised notices as the answer's `notices` array of sentences,
// and the page actions they name as its `remedies` array; nothing when none
// is raised. Those said once are cleared only by an answer to a page
// (read_by_page): the launcher's own status reads, or a script's, show them
// to nobody.
void add_gate_notices(json::Object& answer, launcher::GateNotices& raised, bool to_page);

// The saved display settings as launches use them, read now: none when they
// cannot be read, which the notices then say (with a folder or another
// user's entry at their path, which the reset cannot end, told apart);
// read, those notices end.
std::optional<launcher::GraphicsSettings> read_saved_graphics(const launcher::WebSettingsStore& settings,
                                                              launcher::GateNotices& notices);

// Whether a page of this gate asked (its browser says the request comes from
// the same origin), rather than the launcher's own status read or another
// program.
bool read_by_page(const GateRequest& request);

// The sentence of a Play refused before the service issued its session.
inline constexpr std::string_view REFUSED_ATTEMPT_TEXT =
    "The latest Play was refused before a private game session was issued.";
// The sentence of a multiplayer launch refused before its game started,
// after the service had issued its session (which the launcher ended).
inline constexpr std::string_view REFUSED_ISSUED_ATTEMPT_TEXT =
    "The latest multiplayer Play was refused before the game started; the launcher ended its private game session.";
// The same when the end of that session did not reach the service.
inline constexpr std::string_view REFUSED_UNENDED_ATTEMPT_TEXT =
    "The latest multiplayer Play was refused before the game started; the launcher could not end its private game "
    "session at the private server.";

// What the gate needs of launches: the status record, the graphics of later
// starts and the UI-update drain. Called from request threads.
class GateLaunches {
public:
    virtual ~GateLaunches() = default;
    virtual LaunchStatusRecord status() = 0;
    virtual void update_graphics(const launcher::GraphicsSettings& settings) = 0;
    // A prepare: true once no launch can start (none was in flight); false
    // leaves launches allowed.
    virtual bool hold_launches() = 0;
    // A cancel: launches start again.
    virtual void allow_launches() = 0;
    // A shutdown: no launch starts any more.
    virtual void stop_launches() = 0;
};

// A gate without a launch bridge: it starts nothing and reports "idle", or
// the "error" state with the bridge's error when one could not be built.
class NoLaunches final : public GateLaunches {
public:
    explicit NoLaunches(std::optional<std::string> bridge_error = std::nullopt) : error_(std::move(bridge_error)) {}
    LaunchStatusRecord status() override {
        if (error_) return {"error", *error_};
        return {"idle", std::string(IDLE_STATUS_MESSAGE)};
    }
    void update_graphics(const launcher::GraphicsSettings&) override {}
    bool hold_launches() override { return true; }
    void allow_launches() override {}
    void stop_launches() override {}

private:
    std::optional<std::string> error_;
};

// The child's one launch bridge: its status, the saved graphics, and launches
// held back through the guard that every launch passes.
class BridgeLaunches final : public GateLaunches {
public:
    BridgeLaunches(std::shared_ptr<launcher::LaunchBridge> bridge, std::shared_ptr<launcher::GateLaunchGuard> guard);
    LaunchStatusRecord status() override;
    void update_graphics(const launcher::GraphicsSettings& settings) override;
    bool hold_launches() override { return guard_->hold(); }
    void allow_launches() override { guard_->allow(); }
    void stop_launches() override { guard_->stop(); }

private:
    std::shared_ptr<launcher::LaunchBridge> bridge_;
    std::shared_ptr<launcher::GateLaunchGuard> guard_;
};

struct RenderGateConfig {
    int port = 0;
    std::string shutdown_token;
    std::shared_ptr<const launcher::web_payload::WebPayloadPack> pack;
    // The community shell served at "/", its policy with the origin filled in.
    std::string shell_html;
    std::string shell_csp;
    std::shared_ptr<launcher::WebSettingsStore> settings;
    std::shared_ptr<GateLaunches> launches;
    // The launch diagnostic record: the launch status tells the page its
    // sentence and tone as `latest`. None: no `latest`.
    std::optional<std::filesystem::path> launch_diagnostic;
    // The gate's notices, which the launch status carries and the parts of
    // the gate raise; none: the gate keeps a record of its own.
    std::shared_ptr<launcher::GateNotices> notices;
    // The account store, for the page's way out of a damaged one
    // (STORE_SET_ASIDE_PATH); none: that route answers 404.
    std::shared_ptr<launcher::LauncherStore> store;
};

// The page action that sets a damaged account store aside: a POST with the
// content type "application/json", the header X-Brackmoor-Store-Action and
// the body "{}".
inline constexpr std::string_view STORE_SET_ASIDE_PATH = "/_store/set-aside";
inline constexpr std::string_view STORE_ACTION_HEADER = "X-Brackmoor-Store-Action";
inline constexpr std::string_view STORE_SET_ASIDE_ACTION_VALUE = "set-aside-damaged-store-v1";
// Added to the set-aside's answer while the credential sidecar still keeps a
// device credential: the damaged file's hunter alone can name it now.
inline constexpr std::string_view SET_ASIDE_DEVICE_KEPT_TEXT =
    "The private server may still accept the device credential of a hunter who was remembered in the damaged store; "
    "it ends when that hunter signs in here again.";
inline constexpr std::string_view SET_ASIDE_DEVICE_UNKNOWN_TEXT =
    "The launcher cannot read its credential file (launcher-store.json.compat-credentials.v1 in the launcher's data "
    "folder), so the private server may still accept the device credential of a hunter who was remembered in the "
    "damaged store. Give your user permission to read and write that file; that credential then ends when that "
    "hunter signs in here again.";

class RenderGate {
public:
    explicit RenderGate(RenderGateConfig config);

    // Routes added before serving; tried in order after the gate's own.
    void add_route(GateRoute route);
    // Called before the launch status tells the notices, so that they say
    // what stands now (the account store's look). Set before serving.
    void look_before_status(std::function<void()> look);

    // The answer to one parsed request (Host, Origin and token checks included).
    GateResponse respond(const GateRequest& request);

    // Serves on the listening socket until an accepted shutdown has been
    // answered, then waits for the request threads. The caller owns the socket.
    void serve(int listen_fd);

    bool shutdown_requested() const noexcept { return shutdown_.load(); }
    // The gate's cut, requested with an accepted shutdown: the parts of the
    // gate that call out (the home's checks and card reads, the account
    // bridge, a sign-in, the sessions' renewals, logouts and forget sender)
    // end those calls at once, so no request still running keeps the gate
    // from closing while a service stays silent; what a logout promised to
    // send stays pending.
    std::stop_token cut_token() const noexcept { return cut_.get_token(); }

private:
    std::optional<GateResponse> own_route(const GateRequest& request);
    GateResponse control(const GateRequest& request);
    GateResponse settings(const GateRequest& request);
    GateResponse reset_settings(const GateRequest& request);
    GateResponse set_aside_store(const GateRequest& request);
    void handle_connection(int fd) noexcept;

    RenderGateConfig config_;
    std::string origin_;
    std::string host_;
    std::vector<GateRoute> routes_;
    std::function<void()> status_look_;
    std::atomic<bool> shutdown_{false};
    std::stop_source cut_;
};

}  // namespace brackmoor::render_gate
