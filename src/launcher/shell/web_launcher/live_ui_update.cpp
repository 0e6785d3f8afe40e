/*
 * Swaps the web pack behind an open window without closing it, and supplies the real effects a
 * window session runs on. A background thread repeats one update step: find a newer pack, start a
 * second child on it, pause the old child, send the window over, and end the old child only once
 * the new one has lasted a grace period. A failure before that point leaves or puts the old child
 * back in charge. The session effects share one holder, through which the listener passes to the
 * spawn, and the child and plan pass to the window and its updater.
 */
#include "launcher/shell/web_launcher/live_ui_update.hpp"

#include "common/crypto.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/web_launcher/webview_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brackmoor::launcher {

// Shared by the controller and its thread. `lock` guards the session fields and `stop_lock` the
// two stop flags. Code that needs both takes `lock` first, as the step does when it asks
// is_stopped() while holding it; taking them the other way round could deadlock.
struct LiveUiUpdateController::State {
    mutable std::recursive_mutex lock;
    // The plan the next candidate is derived from; its `ui_payload` is the pack now shown.
    // `effective` below is the plan whose URLs and token reach the running child.
    WebLaunchPlan template_plan;
    ChildHandle child;
    WebLaunchPlan effective;
    // A pack found but not yet activated. It survives failed and deferred steps, so a retry needs
    // no new selection.
    std::optional<RemotePack> pending;
    LiveUiNavigate navigate;
    LiveUiCollaborators collaborators;
    LiveUiDelays delays;
    bool started = false;

    std::mutex stop_lock;
    std::condition_variable stop_signal;
    bool stopped = false;
    // Set by the thread as its last act, so that close() can wait for it with a time limit, which
    // std::thread::join does not offer.
    bool finished = false;
    std::thread refresher;

    bool is_stopped() {
        std::lock_guard guard(stop_lock);
        return stopped;
    }
    // True when stopped before `delay` passed.
    bool wait_stop(std::chrono::milliseconds delay) {
        std::unique_lock guard(stop_lock);
        return stop_signal.wait_for(guard, delay, [this] { return stopped; });
    }
};

namespace {

using State = LiveUiUpdateController::State;

bool upper_hex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return s;
}

// Returns the pending pack first and asks the selector only when there is none. The selector runs
// without the lock, so current_session() is not held up by it.
std::optional<RemotePack> newer_payload(State& s) {
    std::optional<RemotePack> shown;
    std::optional<std::filesystem::path> state_root;
    {
        std::lock_guard guard(s.lock);
        if (s.pending) {
            return s.pending;
        }
        shown = s.template_plan.ui_payload;
        state_root = s.template_plan.state_root;
    }
    if (!shown || !state_root || s.is_stopped()) {
        return std::nullopt;
    }
    std::optional<RemotePack> found;
    try {
        found = s.collaborators.selector(*state_root);
    } catch (...) {
        return std::nullopt;
    }
    if (!found || s.is_stopped()) {
        return std::nullopt;
    }
    // Both a higher version and different content are required. With version 5 shown, another
    // version 5 is ignored, and so is a version 6 with the same digest, since a swap would show
    // nothing new.
    if (found->ui_version() <= shown->ui_version() || crypto::constant_time_equal(found->sha256(), shown->sha256())) {
        return std::nullopt;
    }
    std::lock_guard guard(s.lock);
    s.pending = found;
    return found;
}

void teardown_quietly(State& s, const ChildHandle& child, const WebLaunchPlan& plan) noexcept {
    try {
        s.collaborators.teardown(*child, plan);
    } catch (...) {
    }
}

// An exception counts as a refusal, which makes the step back off just as it does when the child
// says no.
bool control_quietly(State& s, const WebLaunchPlan& plan, bool prepare) noexcept {
    try {
        return s.collaborators.gate_control(plan, prepare);
    } catch (...) {
        return false;
    }
}

// One update attempt, run by the thread or by refresh_once(). Until the swap is recorded, every
// early return leaves the session fields as they were, apart from a newly found pack kept as
// pending.
std::string step(State& s) {
    const auto pack = newer_payload(s);
    if (!pack) {
        return std::string(LIVE_UI_UNCHANGED);
    }
    ChildHandle old_child;
    WebLaunchPlan old_effective, old_template;
    LiveUiNavigate navigate;
    {
        // Works on copies from here on, because the spawn and the status reads are too slow to run
        // under the lock. Whether the copies still hold is checked again before the swap.
        std::lock_guard guard(s.lock);
        old_child = s.child;
        old_effective = s.effective;
        old_template = s.template_plan;
        navigate = s.navigate;
    }
    // `navigate` is empty until start() has run, so an earlier refresh_once() can find a pack but
    // goes no further.
    if (s.is_stopped() || !navigate) {
        return std::string(LIVE_UI_RETRY_PENDING);
    }
    const auto read_status = [&]() -> std::optional<std::string> {
        try {
            return s.collaborators.status_reader(old_effective.status_url, old_effective.shutdown_token);
        } catch (...) {
            return std::nullopt;
        }
    };
    const auto status = read_status();
    // Checked before the spawn, so that no second child is started while a launch is under way.
    if (status && is_active_launch_state(*status)) {
        return std::string(LIVE_UI_DEFERRED);
    }
    // Only "idle" and "done" allow a swap. "error" and "cleanup-failed" are terminal states too,
    // but they end here with a retry, as does an unreadable status.
    if (!status || (*status != "idle" && *status != "done")) {
        return std::string(LIVE_UI_RETRY_PENDING);
    }
    std::optional<ActiveSession> candidate;
    std::optional<WebLaunchPlan> candidate_plan;
    try {
        candidate_plan = plan_for_live_ui_payload(old_template, *pack);
        candidate = s.collaborators.spawn_candidate(*candidate_plan);
        // A null child must be caught here, since the code below calls through the pointer and
        // unwind would tear it down.
        if (!candidate->first) {
            return std::string(LIVE_UI_RETRY_PENDING);
        }
    } catch (...) {
        return std::string(LIVE_UI_RETRY_PENDING);
    }
    bool prepared = false;
    bool made_current = false;
    // Tears the candidate down and resumes the old child unless the swap held.
    // Every prepare sent gets its cancel, accepted or not: a prepare that the
    // child took after this side gave up waiting must not hold it back.
    const auto unwind = [&](std::string_view outcome) {
        if (!made_current) {
            teardown_quietly(s, candidate->first, candidate->second);
            if (prepared) {
                control_quietly(s, old_effective, false);
            }
        }
        return std::string(outcome);
    };
    // The candidate may have taken long to become healthy, so a stop in the meantime is noticed
    // before the old child is asked for anything.
    if (s.is_stopped()) {
        return unwind(LIVE_UI_RETRY_PENDING);
    }
    // Set before the request goes out, so unwind sends the cancel even when the answer is a
    // refusal or gets lost.
    prepared = true;
    if (!control_quietly(s, old_effective, true)) {
        return unwind(LIVE_UI_DEFERRED);
    }
    // A Play clicked while the candidate started: the old child must keep its hunt.
    const auto drained_status = read_status();
    if (drained_status && is_active_launch_state(*drained_status)) {
        return unwind(LIVE_UI_DEFERRED);
    }
    if (!drained_status || (*drained_status != "idle" && *drained_status != "done")) {
        return unwind(LIVE_UI_RETRY_PENDING);
    }
    {
        std::lock_guard guard(s.lock);
        // refresh_once() can run beside the thread, so another step may have swapped the child
        // since the copies were taken. Going on would replace a child this step never prepared.
        if (s.is_stopped() || s.child != old_child) {
            return unwind(LIVE_UI_RETRY_PENDING);
        }
    }
    try {
        navigate(candidate->second.display_url, candidate->first);
        // A value from poll() is an exit code, so having one at all, even 0, means the candidate
        // is gone.
        if (candidate->first->poll()) {
            throw std::runtime_error("candidate exited");
        }
        {
            // The fields change together under one lock, so current_session() cannot pair the new
            // child with the old plan.
            std::lock_guard guard(s.lock);
            s.template_plan = *candidate_plan;
            s.child = candidate->first;
            s.effective = candidate->second;
            s.pending.reset();
        }
        made_current = true;
        // A stop cuts the grace period short but does not undo the swap; the result is ignored and
        // the candidate is still polled once more.
        s.wait_stop(s.delays.navigation_grace);
        if (candidate->first->poll()) {
            throw std::runtime_error("candidate exited");
        }
    } catch (...) {
        // Sends the window back even if the first navigation was what failed, as it may have got
        // partway. An error here is swallowed so that the fields are restored in any case.
        try {
            navigate(old_effective.display_url, old_child);
        } catch (...) {
        }
        {
            std::lock_guard guard(s.lock);
            s.template_plan = old_template;
            s.child = old_child;
            s.effective = old_effective;
            // Puts the pack back as pending, because the swap may have cleared it; the next step
            // then tries it again.
            s.pending = pack;
        }
        // Without this, unwind would take the swap as held, leave the candidate running and never
        // cancel the prepare.
        made_current = false;
        return unwind(LIVE_UI_RETRY_PENDING);
    }
    // The old child is ended last, since up to here it is what a failed swap falls back on.
    teardown_quietly(s, old_child, old_effective);
    return std::string(LIVE_UI_ACTIVATED);
}

}  // namespace

// Derives a candidate's plan by replacing the three pack values in the template's command and
// leaving the other arguments alone. It works only for a template that already starts from a pack;
// anything else throws the generic startup error.
WebLaunchPlan plan_for_live_ui_payload(const WebLaunchPlan& template_plan, const RemotePack& pack) {
    const auto invalid = [] { throw WebLauncherError(GENERIC_STARTUP_ERROR); };
    if (!template_plan.state_root || !template_plan.game_directory || template_plan.fallback_html ||
        !pack.path().is_absolute() || !upper_hex64(pack.sha256()) || pack.length() < 1 ||
        pack.length() > MAX_WEB_PACK_BYTES || pack.ui_version() < 1) {
        invalid();
    }
    auto command = template_plan.child_command;
    const std::pair<std::string_view, std::string> values[] = {
        {"--web-pack", pack.path().string()},
        {"--web-pack-sha256", pack.sha256()},
        {"--web-pack-length", std::to_string(pack.length())},
    };
    for (const auto& [flag, value] : values) {
        // A missing flag leaves nothing to replace, and a repeated one would leave an old value in
        // the command, so exactly one is required.
        if (std::count(command.begin(), command.end(), flag) != 1) {
            invalid();
        }
        const auto at = std::find(command.begin(), command.end(), flag);
        // Catches a flag without its value: in "--web-pack --web-pack-sha256 ..." the overwrite
        // would destroy the second flag.
        if (at + 1 == command.end() || (at + 1)->starts_with("--")) {
            invalid();
        }
        *(at + 1) = value;
    }
    // Each candidate gets its own token, so a control request made for one child does not carry
    // the other's secret.
    const std::string token = new_shutdown_token();
    if (!is_shutdown_token(token)) {
        invalid();
    }
    WebLaunchPlan out = template_plan;
    out.child_command = std::move(command);
    // Drops only this copy's share; the template still holds the lease, and closing the
    // candidate's plan cannot close it.
    out.state_lease.reset();
    out.shutdown_token = token;
    out.display_url = std::string(DISPLAY_URL) + "?" + std::string(PAYLOAD_QUERY_NAME) + "=" + lower(pack.sha256());
    out.status_url = std::string(STATUS_URL);
    out.ui_payload = pack;
    return out;
}

// Returns a child that has proved its health together with the plan that reaches it. Once the
// child exists, any failure ends it and becomes the bridge start error; errors from the
// reservation or the spawn itself pass through unchanged.
ActiveSession spawn_live_ui_candidate(const WebLaunchPlan& plan,
                                      const std::function<void(std::chrono::milliseconds)>& sleep) {
    const auto& command = plan.child_command;
    std::optional<platform::LoopbackListener> listener;
    if (std::find(command.begin(), command.end(), "--parent-listener-required") != command.end()) {
        // Port 0 lets the system pick a free port, so the candidate can listen while the old child
        // still holds its own.
        listener = reserve_loopback_listener(LOOPBACK_HOST, 0);
    }
    ChildHandle child = spawn_render_gate(plan, std::move(listener));
    std::optional<WebLaunchPlan> effective;
    try {
        effective = effective_loopback_plan(plan, *child);
        // Only these two effects are filled in. The others stay empty, and calling an empty
        // std::function throws.
        WebLauncherEffects effects;
        effects.health_ready = health_ready;
        effects.sleep = sleep ? sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        wait_for_health(*child, effects, effective->status_url, effective->shutdown_token);
        return {child, *effective};
    } catch (...) {
        // If the effective plan could not be worked out, the teardown has to make do with the plan
        // as it was spawned.
        teardown_child(*child, effective ? *effective : plan);
        throw WebLauncherError(BRIDGE_START_ERROR);
    }
}

// Takes a child that is already running and checks everything before storing it. No thread starts
// here; that waits for start().
LiveUiUpdateController::LiveUiUpdateController(WebLaunchPlan template_plan, ChildHandle child,
                                               WebLaunchPlan effective_plan, LiveUiCollaborators collaborators,
                                               LiveUiDelays delays)
    : state_(std::make_shared<State>()) {
    bool running = false;
    try {
        running = child && !child->poll();
    } catch (...) {
    }
    // A child whose poll() throws counts as not running. The two repeat delays must be above zero,
    // or the thread would loop without pause; the grace period may be zero, which leaves just the
    // second poll.
    if (!template_plan.ui_payload || !template_plan.state_root || !running ||
        delays.refresh <= std::chrono::milliseconds::zero() ||
        delays.active_recheck <= std::chrono::milliseconds::zero() ||
        delays.navigation_grace < std::chrono::milliseconds::zero()) {
        throw LiveUiUpdateError("live UI update controller is invalid");
    }
    auto& c = collaborators;
    // Only empty collaborators get the real implementation; those the caller supplied stay as they
    // are.
    if (!c.selector) {
        c.selector = [](const std::filesystem::path& root) { return remote_web_payload::select_remote_web_payload(root); };
    }
    if (!c.spawn_candidate) {
        c.spawn_candidate = [](const WebLaunchPlan& plan) { return spawn_live_ui_candidate(plan); };
    }
    if (!c.status_reader) {
        c.status_reader = read_launch_status;
    }
    if (!c.gate_control) {
        c.gate_control = request_ui_gate_control;
    }
    if (!c.teardown) {
        c.teardown = [](ChildProcess& process, const WebLaunchPlan& plan) { teardown_child(process, plan); };
    }
    state_->template_plan = std::move(template_plan);
    state_->child = std::move(child);
    state_->effective = std::move(effective_plan);
    state_->collaborators = std::move(collaborators);
    state_->delays = delays;
}

LiveUiUpdateController::~LiveUiUpdateController() { close(); }

void LiveUiUpdateController::start(LiveUiNavigate navigate) {
    if (!navigate) {
        throw LiveUiUpdateError("live UI navigation callback is invalid");
    }
    std::lock_guard guard(state_->lock);
    // `started` is never reset, so a controller runs its thread at most once, even after close().
    if (state_->started) {
        throw LiveUiUpdateError("live UI updater is already running");
    }
    state_->started = true;
    state_->navigate = std::move(navigate);
    // The thread holds the state, so a step still running after close() is safe.
    state_->refresher = std::thread([s = state_] {
        // The first step comes after a full refresh delay, not at once. If close() came before
        // start(), wait_stop() returns true right away and no step runs.
        auto delay = s->delays.refresh;
        while (!s->wait_stop(delay)) {
            std::string outcome;
            try {
                outcome = step(*s);
            } catch (...) {
                outcome = "retry";
            }
            // A step that found a pack but could not swap it is tried again after the
            // shorter-purpose recheck delay; an unchanged or activated outcome waits for the
            // normal refresh.
            delay = outcome == LIVE_UI_DEFERRED || outcome == LIVE_UI_RETRY_PENDING ? s->delays.active_recheck
                                                                                     : s->delays.refresh;
        }
        std::lock_guard guard(s->stop_lock);
        s->finished = true;
        s->stop_signal.notify_all();
    });
}

// Asks the thread to stop and waits up to one second for it. It may be called repeatedly: later
// calls find no thread to join and return.
void LiveUiUpdateController::close() {
    std::thread refresher;
    {
        std::lock_guard guard(state_->lock);
        // The thread object must leave the state, because the thread owns a share of that state.
        // If it were the last owner, it would destroy its own joinable std::thread, which
        // terminates the program.
        refresher = std::move(state_->refresher);
    }
    {
        std::lock_guard guard(state_->stop_lock);
        state_->stopped = true;
    }
    state_->stop_signal.notify_all();
    if (!refresher.joinable()) {
        return;
    }
    // Reached when a callback run by the step calls close(). A thread cannot join itself, so it is
    // let go and ends at its next stop check.
    if (refresher.get_id() == std::this_thread::get_id()) {
        refresher.detach();
        return;
    }
    std::unique_lock guard(state_->stop_lock);
    if (state_->stop_signal.wait_for(guard, std::chrono::seconds(1), [this] { return state_->finished; })) {
        // The lock is released before joining, since the thread may still hold or need it while it
        // returns.
        guard.unlock();
        refresher.join();
    } else {
        refresher.detach();
    }
}

ActiveSession LiveUiUpdateController::current_session() const {
    std::lock_guard guard(state_->lock);
    return {state_->child, state_->effective};
}

// Runs on the caller's thread and lets exceptions out, unlike the background loop.
std::string LiveUiUpdateController::refresh_once() { return step(*state_); }

namespace {

// What one window session has started, for the effects to share.
struct SessionHolder {
    std::mutex lock;
    std::optional<platform::LoopbackListener> listener;
    // Stays true once a spawn has taken a listener, even if that spawn then fails, so one session
    // never reserves a second one.
    bool listener_taken = false;
    ChildHandle child;
    // First the plan as spawned; after a window with an updater has closed, the effective plan of
    // the child then current.
    std::optional<WebLaunchPlan> plan;
    std::shared_ptr<LiveUiUpdateController> controller;
};

}  // namespace

// Builds effects that depend on being called in order: port_available reserves, spawn uses the
// reservation, open_window needs the spawned child. Each closure owns a share of the holder, which
// therefore lives as long as any of them.
WebLauncherEffects default_effects(WebViewHostFactory make_host, LiveUiCollaborators live_ui,
                                   LiveUiDelays live_ui_delays) {
    auto session = std::make_shared<SessionHolder>();
    WebLauncherEffects effects;
    effects.port_available = [session](std::string_view host, int port) noexcept {
        try {
            std::lock_guard guard(session->lock);
            // The requested host and port serve only as a check on the caller. A second call is
            // refused, whether the listener is still held or already handed over.
            if (host != LOOPBACK_HOST || port != RENDER_PORT || session->listener || session->listener_taken) {
                return false;
            }
            // The fixed port is never bound: an ephemeral one is reserved and held.
            session->listener = reserve_loopback_listener(LOOPBACK_HOST, 0);
            return true;
        } catch (...) {
            return false;
        }
    };
    effects.spawn = [session](const WebLaunchPlan& plan) {
        std::optional<platform::LoopbackListener> listener;
        {
            std::lock_guard guard(session->lock);
            listener = std::move(session->listener);
            // Moving from an optional leaves it engaged, so without the reset the holder would
            // still appear to have a listener.
            session->listener.reset();
            session->listener_taken = session->listener_taken || listener.has_value();
        }
        // Runs outside the lock. If it throws, no child is recorded, but the listener remains
        // marked as taken.
        ChildHandle child = spawn_render_gate(plan, std::move(listener));
        std::lock_guard guard(session->lock);
        session->child = child;
        session->plan = plan;
        return child;
    };
    effects.health_ready = health_ready;
    effects.launch_status = read_launch_status;
    effects.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    effects.open_window = [session, make_host, live_ui, live_ui_delays](
                              const std::string& url, std::string_view title, const std::filesystem::path& storage) {
        ChildHandle child;
        std::optional<WebLaunchPlan> plan;
        {
            std::lock_guard guard(session->lock);
            child = session->child;
            plan = session->plan;
        }
        // The window cannot open before a successful spawn, nor without a host factory.
        if (!child || !plan || !make_host) {
            throw WebLauncherError(WEBVIEW_ERROR);
        }
        std::shared_ptr<LiveUiUpdateController> controller;
        WebLaunchPlan effective;
        try {
            effective = effective_loopback_plan(*plan, *child);
            // Only a plan that carries a UI payload gets an updater; for others the provider and
            // the attachment below stay empty.
            if (plan->ui_payload) {
                controller = std::make_shared<LiveUiUpdateController>(*plan, child, effective, live_ui, live_ui_delays);
            }
        } catch (...) {
            throw WebLauncherError(WEBVIEW_ERROR);
        }
        {
            std::lock_guard guard(session->lock);
            // Published before the window opens, so active_session() follows swaps made while it
            // is open.
            session->controller = controller;
        }
        auto host = make_host();
        if (!host) {
            throw WebLauncherError(WEBVIEW_ERROR);
        }
        std::function<ChildHandle()> provider;
        LiveUiAttachment attachment;
        if (controller) {
            // Asks the controller on each call, so the window gets the child of the latest swap
            // instead of the one it opened with.
            provider = [controller] { return controller->current_session().first; };
            attachment.start = [controller](LiveUiNavigation navigate) { controller->start(std::move(navigate)); };
            attachment.close = [controller] { controller->close(); };
        }
        open_edge_webview(*host, url, title, storage, child, provider, attachment);
        if (controller) {
            // Records the child that is current after the window has closed, which after a swap is
            // not the one spawned first. If the window call throws, this is skipped, and
            // active_session() still gets the answer from the controller.
            const auto [current, current_effective] = controller->current_session();
            std::lock_guard guard(session->lock);
            session->child = current;
            session->plan = current_effective;
        }
    };
    effects.open_fallback = [session, make_host](const std::string& html, std::string_view title) {
        {
            std::lock_guard guard(session->lock);
            // The fallback page is only for a session that has started nothing; a reserved
            // listener alone is enough to refuse it.
            if (session->child || session->listener || session->listener_taken) {
                throw WebLauncherError(WEBVIEW_ERROR);
            }
        }
        auto host = make_host ? make_host() : nullptr;
        if (!host) {
            throw WebLauncherError(WEBVIEW_ERROR);
        }
        open_edge_fallback_webview(*host, html, title);
    };
    effects.active_session = [session]() -> std::optional<ActiveSession> {
        std::lock_guard guard(session->lock);
        // The controller takes precedence because `child` and `plan` are not updated during a
        // swap. Here the session lock is held while the controller's lock is taken, so code
        // holding the latter must not wait for the former.
        if (session->controller) {
            return session->controller->current_session();
        }
        if (session->child && session->plan) {
            try {
                // The stored plan may still name the fixed port, so the effective one is worked
                // out on each call; if that fails, no session is reported.
                return ActiveSession{session->child, effective_loopback_plan(*session->plan, *session->child)};
            } catch (...) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    return effects;
}

}  // namespace brackmoor::launcher
