/*
 * Carries a launch plan from its first checks to teardown and reports failures with fixed public
 * texts. A plan with fallback_html opens one window and returns. Otherwise the order is port
 * check, spawn, effective plan for the child, health wait, window, completion wait and teardown.
 * From the health wait on, failures are recorded instead of thrown at once, so that the teardown
 * runs first.
 */
#include "launcher/shell/web_launcher/window_session.hpp"

#include "launcher/shell/web_launcher/public_errors.hpp"

namespace brackmoor::launcher {

namespace {

// Closes the plan's lease when the session ends, whichever way.
struct LeaseCloser {
    const WebLaunchPlan& plan;
    ~LeaseCloser() { plan.close_lease(); }
};

// A missing callback, a null child and an exception all give nothing, so the caller keeps the
// session it already had.
std::optional<ActiveSession> ask_active_session(const WebLauncherEffects& effects) noexcept {
    if (!effects.active_session) {
        return std::nullopt;
    }
    try {
        auto session = effects.active_session();
        if (session && session->first) {
            return session;
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

int execute_web_launch(const WebLaunchPlan& plan, const WebLauncherEffects& effects, int health_attempts,
                       const ChildTeardown& teardown) {
    // Built before the first check, so that the throws below close the lease too.
    const LeaseCloser lease_closer{plan};
    const ChildTeardown end_child = teardown ? teardown : [](ChildProcess& child, const WebLaunchPlan& child_plan) {
        teardown_child(child, child_plan);
    };
    if (health_attempts < 1 || health_attempts > HEALTH_ATTEMPTS || !is_shutdown_token(plan.shutdown_token)) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    if (plan.fallback_html) {
        if (!plan.child_command.empty() || plan.display_url != "about:blank" || !effects.open_fallback) {
            throw WebLauncherError(GENERIC_STARTUP_ERROR);
        }
        try {
            effects.open_fallback(*plan.fallback_html, WINDOW_TITLE);
        } catch (...) {
            throw WebLauncherError(WEBVIEW_ERROR);
        }
        return 0;
    }
    if (!plan.state_root || !plan.game_directory) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    // Stays false when the probe throws, so an unanswered probe counts as a taken port.
    bool port_free = false;
    try {
        port_free = effects.port_available(std::string(LOOPBACK_HOST), RENDER_PORT);
    } catch (...) {
    }
    if (!port_free) {
        throw WebLauncherError(BRIDGE_START_ERROR);
    }
    ChildHandle spawned;
    try {
        spawned = effects.spawn(plan);
    } catch (...) {
    }
    if (!spawned) {
        throw WebLauncherError(BRIDGE_START_ERROR);
    }
    std::optional<WebLaunchPlan> spawned_plan;
    try {
        spawned_plan = effective_loopback_plan(plan, *spawned);
    } catch (...) {
        // The child already runs but has no effective plan, so the teardown gets the original one.
        end_child(*spawned, plan);
        throw WebLauncherError(BRIDGE_START_ERROR);
    }

    bool window_failed = false;
    std::optional<WebLauncherError> startup_failure;
    // Starts as the spawned child, which gives the teardown a target when no other session is
    // reported.
    ActiveSession current{spawned, *spawned_plan};
    try {
        wait_for_health(*spawned, effects, spawned_plan->status_url, spawned_plan->shutdown_token, health_attempts);
    } catch (...) {
        startup_failure = WebLauncherError(BRIDGE_START_ERROR);
    }
    if (!startup_failure) {
        try {
            effects.open_window(spawned_plan->display_url, WINDOW_TITLE,
                                *plan.state_root / std::string(WEBVIEW_STORAGE_DIR));
        } catch (...) {
            window_failed = true;
        }
        if (auto session = ask_active_session(effects)) {
            current = std::move(*session);
        }
        try {
            wait_for_launch_completion(*current.first, effects, current.second.status_url,
                                       current.second.shutdown_token);
        } catch (...) {
            // A failing poll ends the wait; the teardown below still runs.
        }
    }

    // Asked again because the child may have changed during the wait; this also runs after a
    // startup failure.
    if (auto session = ask_active_session(effects)) {
        current = std::move(*session);
    }
    end_child(*current.first, current.second);
    // A session that moved to another child leaves the first one to end here; the comparison
    // avoids ending one child twice.
    if (current.first != spawned) {
        end_child(*spawned, *spawned_plan);
    }
    if (startup_failure) {
        throw *startup_failure;
    }
    if (window_failed) {
        throw WebLauncherError(WEBVIEW_ERROR);
    }
    return 0;
}

}  // namespace brackmoor::launcher
