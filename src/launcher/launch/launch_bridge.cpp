#include "launcher/launch/launch_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "common/text.hpp"
#include "launcher/launch/core/binding_release.hpp"
#include "launcher/launch/core/local_route.hpp"
#include "launcher/launch/hunt_times.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* BUSY = "A hunt is already running.";
constexpr const char* CLEANUP_FAILED = "Routing must be restarted before launching again.";
// The remote route leaves no routing of this launcher's bound: what holds
// the refusal is this run of the launcher, and a new run starts clean (its
// preflight says what the remote routing still needs).
constexpr const char* REMOTE_CLEANUP_FAILED =
    "The previous hunt could not be finished cleanly. Close and reopen the launcher before launching again.";
// The previous hunt's game session could not be ended as its game ended (the
// service did not answer): the next Play ends it first.
constexpr const char* SESSION_NOT_ENDED =
    "The previous hunt's private game session could not be ended at the private server. Make sure the private "
    "server is running, then choose Play again: the launcher ends that session first.";
// The bound of a kept session end run again while her sign-out waits on it.
constexpr std::chrono::milliseconds SIGN_OUT_END_BOUND{2000};
constexpr const char* RELAY_REQUIRED = "A distinct game relay address is required for remote launch.";
constexpr const char* MULTIPLAYER_RELAY = "Multiplayer requires the separately configured remote relay.";

LaunchReply busy() { return {false, "busy", BUSY}; }
LaunchReply cleanup_failed() { return {false, "cleanup-failed", CLEANUP_FAILED}; }
// The sentence of a previous hunt's cleanup that failed for good on the route.
const char* failed_cleanup_text(const PrivateServerEndpoint& route) {
    return route.is_loopback() ? CLEANUP_FAILED : REMOTE_CLEANUP_FAILED;
}
// A kept end the service answered with something other than its end: its
// own sentence, and the same remedy (the next Play tries again).
std::string session_not_ended_because(const std::string& cause) {
    return "The previous hunt's private game session was not ended at the private server. " + cause +
           " Choose Play again: the launcher tries to end that session first.";
}
// A kept end whose hunter's sign-in has ended since (she signed out, or
// another hunter's sign-in let hers go): her own next Play ends it. On the
// remote route nothing of this launcher's stays bound to it: a new run of
// the launcher starts clean, so another hunter is never held back by her.
constexpr const char* SESSION_OWNER_SIGNED_OUT =
    "The previous hunt's private game session was started by a hunter whose sign-in has ended since. She signs in "
    "and chooses Play: the launcher ends that session first; or close and reopen the launcher, and the next Play "
    "starts.";
// On the local route a restarted routing is bound to nothing: the next Play
// starts, whoever's the kept end.
constexpr const char* LOCAL_SESSION_OWNER_SIGNED_OUT =
    "The previous hunt's private game session was started by a hunter whose sign-in has ended since. She signs in "
    "and chooses Play: the launcher ends that session first; or restart routing, and the next Play starts.";
// What a kept end says, by why its latest try did not end the session.
std::string kept_end_text(const LaunchCleanupResult::KeptEnd& kept, const PrivateServerEndpoint& route) {
    using Reason = LaunchCleanupResult::KeptEnd::Reason;
    if (kept.reason == Reason::refused) {
        return route.is_loopback() ? LOCAL_SESSION_OWNER_SIGNED_OUT : SESSION_OWNER_SIGNED_OUT;
    }
    if (kept.reason == Reason::answered && kept.cause) return session_not_ended_because(*kept.cause);
    return SESSION_NOT_ENDED;
}
LaunchReply session_not_ended(const LaunchCleanupResult& kept, const PrivateServerEndpoint& route) {
    return {false, "cleanup-failed", kept_end_text(kept.kept_end(), route)};
}
LaunchReply error_reply(std::string message) { return {false, "error", std::move(message)}; }

std::string sanitize_failure(const std::string& text) {
    std::string clean(text::strip(sanitize_helper_output(text)));
    return clean.empty() ? std::string(GAME_NOT_STARTED) : clean;
}

std::string failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const LauncherError& e) {
        return sanitize_failure(e.what());
    } catch (...) {
        return std::string(GAME_NOT_STARTED);
    }
}

bool has_explicit_port(const std::string& origin) {
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    const std::string authority = origin.substr(scheme + 3);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    return colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
           colon + 1 < authority.size();
}

LaunchSelection choose_selection(const LaunchCatalog& catalog, const LaunchRequest& request,
                                 const std::string& language) {
    LaunchSelection selection;
    if (!request.reserve_id || !request.spawn_id) {
        selection = reconcile_launch_selection(catalog, std::nullopt, language);
        if (request.time_id) {
            selection.time_id = *request.time_id;
            selection.validate_against(catalog);
        }
        return selection;
    }
    if (catalog.loadouts().empty() || catalog.time_options().empty()) throw LauncherError(std::string(GAME_NOT_STARTED));
    selection.reserve_id = *request.reserve_id;
    selection.spawn_id = *request.spawn_id;
    selection.loadout_id = catalog.loadouts().front().option_id();
    if (request.time_id) {
        selection.time_id = *request.time_id;
    } else if (catalog.offers_time(DEFAULT_HUNT_TIME_ID)) {
        selection.time_id = std::string(DEFAULT_HUNT_TIME_ID);
    } else {
        selection.time_id = catalog.time_options().front().option_id();
    }
    selection.language = language;
    selection.validate_against(catalog);
    return selection;
}

}  // namespace

// The bearer a kept end is sent with: the launching hunter's, replaced by
// her newer one when she plays again (the service ends a game session for
// any live bearer of its account).
class LaunchBridge::KeptBearer {
public:
    explicit KeptBearer(AccountSession session) : session_(std::move(session)) {}
    AccountSession get() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void set(AccountSession session) {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
    }
    // Until the deadline is cleared, every try of the end shares it: a page
    // that waits on them (her sign-out) is answered within it.
    void bound_by(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::lock_guard lock(mutex_);
        deadline_ = deadline;
    }
    // The bound of the next request of the end; none when the deadline has
    // passed (nothing is sent: the end did not reach the service).
    std::optional<double> timeout_seconds() const {
        std::lock_guard lock(mutex_);
        if (!deadline_) return PRIVATE_API_TIMEOUT_SECONDS;
        const double left = std::chrono::duration<double>(*deadline_ - std::chrono::steady_clock::now()).count();
        if (left < MIN_END_TRY_SECONDS) return std::nullopt;
        return std::min(left, PRIVATE_API_TIMEOUT_SECONDS);
    }

private:
    static constexpr double MIN_END_TRY_SECONDS = 0.05;
    mutable std::mutex mutex_;
    AccountSession session_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

struct LaunchBridge::Shared {
    LaunchEffects effects;
    ServiceOrigins origins;
    PrivateServerEndpoint account_endpoint;
    PrivateServerClient client;
};

json::Value LaunchReply::to_json() const {
    json::Object object;
    object.insert_or_assign("ok", json::Value(ok));
    object.insert_or_assign("status", json::Value(status));
    object.insert_or_assign("message", json::Value(message));
    return json::Value(std::move(object));
}

json::Value LaunchStatus::to_json() const {
    json::Object object;
    object.insert_or_assign("status", json::Value(status));
    object.insert_or_assign("message", json::Value(message));
    return json::Value(std::move(object));
}

namespace {

std::shared_ptr<LaunchBridge::Shared> build_shared(LaunchEffects effects, std::string_view compat_origin,
                                                   const std::optional<std::string>& relay_origin,
                                                   std::optional<std::int64_t>& loopback_port) {
    std::optional<std::string_view> relay;
    if (relay_origin) relay = *relay_origin;
    ServiceOrigins origins = ServiceOrigins::parse(compat_origin, relay, effects.hosts);
    if (origins.account().is_loopback()) {
        if (!has_explicit_port(origins.account().origin())) {
            throw LauncherError("The local compatibility address must include an explicit port.");
        }
        const std::string& origin = origins.account().origin();
        loopback_port = std::stoll(origin.substr(origin.rfind(':') + 1));
    }
    PrivateServerEndpoint account = origins.account();
    auto opener = effects.opener;
    return std::make_shared<LaunchBridge::Shared>(
        LaunchBridge::Shared{std::move(effects), std::move(origins), account, PrivateServerClient(account, opener)});
}

}  // namespace

LaunchBridge::LaunchBridge(const fs::path& repository_root, std::string_view compat_origin, LaunchBridgeOptions options,
                           LaunchEffects effects)
    : sink_(std::move(options.diagnostic_sink)), language_(options.language), config_(LauncherConfigFields{}) {
    std::optional<std::int64_t> loopback_port;
    shared_ = build_shared(std::move(effects), compat_origin, options.relay_origin, loopback_port);
    const LaunchEffects& fx = shared_->effects;
    LauncherConfig base = LauncherConfig::default_config(fx);
    std::error_code ec_given;
    std::error_code ec_layout;
    const fs::path given = fs::canonical(repository_root, ec_given);
    const fs::path layout = fs::canonical(base.repository_root(), ec_layout);
    if (ec_given || ec_layout || given != layout) throw LauncherError("The launcher runtime resource root is invalid.");
    LauncherConfigFields fields = base.fields();
    fields.language = options.language;
    fields.graphics = default_graphics_settings();
    if (options.game_directory) fields.game_directory = *options.game_directory;
    if (loopback_port) fields.compatibility_server_port = *loopback_port;
    config_ = LauncherConfig(std::move(fields));
    config_.validate(fx);
    if (loopback_port) {
        PrivateServerEndpoint local(config_.expected_upstream(), fx.hosts);
        expected_local_ = local;
        shared_->account_endpoint = local;
        shared_->client = PrivateServerClient(local, fx.opener);
    }
}

LauncherConfig LaunchBridge::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

const PrivateServerEndpoint& LaunchBridge::account_endpoint() const { return shared_->account_endpoint; }

std::optional<LaunchReply> LaunchBridge::settle_previous(std::unique_lock<std::mutex>& lock, const LaunchRequest* who,
                                                         bool early) {
    if (!cleanup_ || !cleanup_->completed() || cleanup_->succeeded() == true) return std::nullopt;
    if (!cleanup_->retriable()) {
        // What it leaves is the routing's binding: once routing has been
        // restarted (running, in account-state mode, bound to nothing), as
        // the refusal says, Play starts again.
        if (!shared_->account_endpoint.is_loopback()) {
            return LaunchReply{false, "cleanup-failed", REMOTE_CLEANUP_FAILED};
        }
        try {
            check_routing_state(config_, shared_->effects, true);
        } catch (...) {
            return cleanup_failed();
        }
        return std::nullopt;
    }
    // The end is her own: sent with her newest bearer (her earlier one may
    // have ended with a sign-out, which ended the session too).
    if (who != nullptr && kept_bearer_ && kept_owner_ == who->account_id) {
        try {
            kept_bearer_->set(
                AccountSession(who->session_token, Account(who->account_id, who->username, who->display_name)));
        } catch (const LauncherError&) {
            // Values the client refuses: the kept bearer stays.
        }
    }
    // The previous hunt's session is ended first, outside the lock (the
    // status stays readable meanwhile); still not ended, it says why.
    const std::shared_ptr<LaunchCleanupResult> previous = cleanup_;
    ending_ = true;
    lock.unlock();
    const bool ended = previous->retry();
    lock.lock();
    ending_ = false;
    if (ended) return std::nullopt;
    // Her own bearer refused before the Play renewed it: its launch tries
    // again with the renewed one.
    const bool own = who != nullptr && kept_owner_ == who->account_id;
    if (early && own && previous->retriable() &&
        previous->kept_end().reason == LaunchCleanupResult::KeptEnd::Reason::refused) {
        return std::nullopt;
    }
    // Sent with a sign-in that has ended, on the local route: once routing
    // has been restarted (bound to nothing), as the refusal says, the next
    // Play starts.
    if (previous->retriable() && previous->kept_end().reason == LaunchCleanupResult::KeptEnd::Reason::refused &&
        shared_->account_endpoint.is_loopback()) {
        try {
            check_routing_state(config_, shared_->effects, true);
            return std::nullopt;
        } catch (...) {
            // Still bound to that session: the refusal below says so.
        }
    }
    // Ended but what follows it failed: no later Play can mend it, so none
    // says it will.
    if (previous->retriable()) return session_not_ended(*previous, shared_->account_endpoint);
    return LaunchReply{false, "cleanup-failed", failed_cleanup_text(shared_->account_endpoint)};
}

std::optional<LaunchReply> LaunchBridge::previous_hunt_refusal(const LaunchRequest& request) {
    std::unique_lock lock(mutex_);
    try {
        if (in_flight_ || ending_ || (handle_ && !handle_->poll())) return std::nullopt;
        return settle_previous(lock, &request, true);
    } catch (...) {
        return std::nullopt;  // the launch's own claim tells it
    }
}

void LaunchBridge::end_kept_session_of(const LaunchRequest& hunter) {
    std::unique_lock lock(mutex_);
    try {
        if (in_flight_ || ending_ || kept_owner_.empty() || kept_owner_ != hunter.account_id || !kept_bearer_) return;
        // Her sign-out waits on it: all its tries share one short bound, as
        // the sign-out's own calls to the service do.
        const std::shared_ptr<KeptBearer> bearer = kept_bearer_;
        struct Unbound {
            KeptBearer& bearer;
            ~Unbound() { bearer.bound_by(std::nullopt); }
        } unbound{*bearer};
        bearer->bound_by(std::chrono::steady_clock::now() + SIGN_OUT_END_BOUND);
        (void)settle_previous(lock, &hunter, true);
    } catch (...) {
        // Still kept: her next Play, or the status, says why.
    }
}

std::optional<LaunchReply> LaunchBridge::claim(const LaunchRequest* who) {
    std::unique_lock lock(mutex_);
    try {
        if (in_flight_ || ending_) return busy();
        if (handle_ && !handle_->poll()) return busy();
        if (cleanup_ && !cleanup_->completed()) return busy();
        if (auto refusal = settle_previous(lock, who, false)) return refusal;
        // A Play that ran while this one ended the previous session.
        if (in_flight_ || ending_) return busy();
    } catch (...) {
        // A game that cannot be polled is in an unknown state.
        return cleanup_failed();
    }
    in_flight_ = true;
    preissued_ = false;
    preissued_ended_ = false;
    handle_.reset();
    cleanup_.reset();
    kept_owner_.clear();
    kept_bearer_.reset();
    failure_.reset();
    shared_->effects.causes->clear();
    return std::nullopt;
}

void LaunchBridge::release_claim(const std::string& failure) {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    failure_ = failure;
}

LaunchReply LaunchBridge::run_worker(const char* thread_name, std::shared_ptr<LaunchCleanupResult> cleanup,
                                     CommunityLaunchCallbacks callbacks, std::function<bool()> end_untaken,
                                     std::string owner, std::shared_ptr<KeptBearer> bearer) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::shared_ptr<GameProcess> game;
        std::optional<std::string> failure;
    };
    auto outcome = std::make_shared<Outcome>();
    auto shared = shared_;
    const auto endpoint = shared_->account_endpoint;
    const auto expected = expected_local_;
    shared_->effects.threads(thread_name, [this, outcome, shared, endpoint, expected, cleanup, callbacks,
                                           end_untaken, owner, bearer] {
        std::shared_ptr<GameProcess> game;
        std::optional<std::string> failure;
        try {
            game = orchestrate_community_launch(endpoint, expected, callbacks, cleanup, *shared->effects.sleeper,
                                                shared->effects.threads);
        } catch (...) {
            failure = failure_text(std::current_exception());
        }
        // Refused before the session was taken up: nothing else ends it, and
        // the status says whether this did.
        const bool ended = failure && end_untaken && !cleanup->session_received() && end_untaken();
        {
            std::lock_guard lock(mutex_);
            in_flight_ = false;
            preissued_ended_ = ended;
            if (!failure) {
                handle_ = game;
                cleanup_ = cleanup;
                failure_.reset();
            } else {
                failure_ = failure;
                if (cleanup && cleanup->completed()) cleanup_ = cleanup;
            }
            if (cleanup_ == cleanup) {
                kept_owner_ = owner;
                kept_bearer_ = bearer;
            }
        }
        std::lock_guard lock(outcome->mutex);
        outcome->failure = failure;
        outcome->done = true;
        outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    outcome->cv.wait(lock, [&] { return outcome->done; });
    if (outcome->failure) return error_reply(*outcome->failure);
    return {true, "launching", "Starting the hunt..."};
}

LaunchReply LaunchBridge::launch(const LaunchRequest& request) {
    try {
        if (auto refusal = claim(&request)) return *refusal;
    } catch (...) {
        return cleanup_failed();
    }
    try {
        const AccountSession account(request.session_token,
                                     Account(request.account_id, request.username, request.display_name));
        auto bearer = std::make_shared<KeptBearer>(account);
        const LauncherConfig config = this->config();
        auto shared = shared_;
        const LaunchCatalog catalog = shared->client.catalog(account);
        const LaunchSelection selection = choose_selection(catalog, request, language_);
        auto cleanup = std::make_shared<LaunchCleanupResult>(sink_);
        const bool local = shared->account_endpoint.is_loopback();
        const LaunchEffects* fx = &shared->effects;
        CommunityLaunchCallbacks callbacks;
        callbacks.local_preflight = [shared, config, fx] { check_routing_state(config, *fx, true); };
        callbacks.remote_preflight = [shared, config, fx] {
            if (!shared->origins.relay()) throw LauncherError(RELAY_REQUIRED);
            fx->remote->attest(config, *shared->origins.relay());
        };
        callbacks.mint = [shared, account, catalog, selection] {
            return shared->client.request_launch(account, catalog, selection);
        };
        callbacks.local_start = [shared, config, fx](const LaunchSession& session) {
            return start_game_process(config, session, *fx);
        };
        callbacks.remote_start = [shared, config, fx](const LaunchSession& session) {
            if (!shared->origins.relay()) throw LauncherError(RELAY_REQUIRED);
            return fx->remote->start(config, *shared->origins.relay(), session);
        };
        callbacks.revoke_session_id = [shared, bearer](const std::string& id) {
            const std::optional<double> timeout = bearer->timeout_seconds();
            if (!timeout) throw PrivateServerUnreachableError("The private server did not answer in time.");
            shared->client.revoke_launch_id(bearer->get(), id, *timeout);
        };
        if (local) {
            callbacks.release_local_binding_session_id = [shared, config, fx](const std::string& id) {
                release_local_routing_binding(config, id, *fx);
            };
        }
        return run_worker("brackmoor-launch-bridge", std::move(cleanup), std::move(callbacks), {}, request.account_id,
                          std::move(bearer));
    } catch (...) {
        const std::string failure = failure_text(std::current_exception());
        release_claim(failure);
        return error_reply(failure);
    }
}

json::Value LaunchBridge::launch_preissued(const AccountSession& account_session, const LaunchSession& launch_session) {
    return launch_preissued_reply(account_session, launch_session).to_json();
}

LaunchReply LaunchBridge::launch_preissued_reply(const AccountSession& account_session,
                                                 const LaunchSession& launch_session) {
    auto shared = shared_;
    // Whether the service confirmed the end of the given session.
    const auto revoke_quietly = [shared, account_session, launch_session] {
        try {
            shared->client.revoke_launch_id(account_session, launch_session.session());
            return true;
        } catch (...) {
            return false;
        }
    };
    try {
        if (auto refusal = claim()) {
            revoke_quietly();
            return *refusal;
        }
    } catch (...) {
        revoke_quietly();
        return cleanup_failed();
    }
    try {
        {
            std::lock_guard lock(mutex_);
            preissued_ = true;
        }
        if (shared->account_endpoint.is_loopback() || !shared->origins.relay()) throw LauncherError(MULTIPLAYER_RELAY);
        const LauncherConfig config = this->config();
        auto cleanup = std::make_shared<LaunchCleanupResult>(sink_);
        const LaunchEffects* fx = &shared->effects;
        CommunityLaunchCallbacks callbacks;
        callbacks.local_preflight = [] { throw LauncherError("The multiplayer launch route is invalid."); };
        callbacks.local_start = [](const LaunchSession&) -> std::shared_ptr<GameProcess> {
            throw LauncherError("The multiplayer launch route is invalid.");
        };
        callbacks.remote_preflight = [shared, config, fx] { fx->remote->attest(config, *shared->origins.relay()); };
        callbacks.mint = [launch_session] { return launch_session; };
        callbacks.remote_start = [shared, config, fx](const LaunchSession& session) {
            return fx->remote->start(config, *shared->origins.relay(), session);
        };
        callbacks.revoke_session_id = [shared, account_session](const std::string& id) {
            shared->client.revoke_launch_id(account_session, id);
        };
        return run_worker("brackmoor-multiplayer-launch-bridge", cleanup, std::move(callbacks), revoke_quietly);
    } catch (...) {
        const std::string failure = failure_text(std::current_exception());
        const bool ended = revoke_quietly();
        {
            std::lock_guard lock(mutex_);
            preissued_ended_ = ended;
        }
        release_claim(failure);
        return error_reply(failure);
    }
}

LaunchStatus LaunchBridge::status() {
    std::lock_guard lock(mutex_);
    const auto failed = [this](std::string status, std::string message) {
        return LaunchStatus{std::move(status), std::move(message), shared_->effects.causes->cause()};
    };
    const auto cleanup_said = [this] {
        return cleanup_->retriable() ? kept_end_text(cleanup_->kept_end(), shared_->account_endpoint)
                                     : std::string(failed_cleanup_text(shared_->account_endpoint));
    };
    try {
        if (in_flight_) return {"launching", "Starting the hunt..."};
        if (ending_) return {"finalizing", "Finishing the previous hunt..."};
        if (handle_) {
            if (!handle_->poll()) return {"running", "The hunt is running."};
            if (!cleanup_ || !cleanup_->completed()) return {"finalizing", "Finishing the previous hunt..."};
            if (cleanup_->succeeded() == true) return {"done", "The previous hunt has finished."};
            return failed("cleanup-failed", cleanup_said());
        }
        if (cleanup_ && !cleanup_->completed()) return {"finalizing", "Finishing the previous hunt..."};
        if (cleanup_ && cleanup_->succeeded() != true) return failed("cleanup-failed", cleanup_said());
        if (failure_) {
            // A start that failed after the session was issued holds its
            // completed cleanup; one refused earlier holds none.
            LaunchStatus idle = failed("idle", *failure_);
            idle.failed_before_session = !cleanup_;
            idle.session_issued = preissued_;
            idle.session_ended = preissued_ && preissued_ended_;
            return idle;
        }
        return {"idle", "No hunt has been started."};
    } catch (...) {
        return {"cleanup-failed", CLEANUP_FAILED};
    }
}

void LaunchBridge::update_graphics(const GraphicsSettings& settings) {
    std::lock_guard lock(mutex_);
    LauncherConfigFields fields = config_.fields();
    fields.graphics = settings;
    config_ = LauncherConfig(std::move(fields));
}

std::shared_ptr<LaunchBridge> make_installed_launch_bridge(const fs::path& resource_root, std::string_view compat_origin,
                                                           const fs::path& host_game_directory,
                                                           const std::optional<fs::path>& drive_root,
                                                           LaunchBridgeOptions options) {
    const std::optional<std::string> game = platform::DriveMapper(drive_root).to_windows(host_game_directory);
    if (!game) throw LauncherError("The game directory must be absolute.");
    options.game_directory = *game;
    return std::make_shared<LaunchBridge>(resource_root, compat_origin, std::move(options),
                                          default_launch_effects(drive_root));
}

}  // namespace brackmoor::launcher
