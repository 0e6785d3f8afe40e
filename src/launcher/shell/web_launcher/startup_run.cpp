/*
 * Runs one launcher session and turns its outcome into an exit code. A frozen layout first passes
 * the release gate, discovers the installs and runs the native update under a short lease; only
 * CONTINUE leads on to the plan, and other layouts go straight there. The discovery result of a
 * frozen run is moved into the plan inputs, so the plan works from the same installs as the
 * update. startup_run_main is the outer wrapper that swallows every exception and reports one
 * text.
 */
#include "launcher/shell/web_launcher/startup_run.hpp"

#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/window_session.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;
using native_update::NativeStartupResult;

int run_launcher(const StartupRunInputs& in) {
    const RuntimeLayout layout = in.layout();
    std::optional<InstallDiscoveryResult> discovery;
    if (layout.frozen()) {
        bool enabled = false;
        try {
            // A gate that throws counts as closed, just like one that answers false.
            enabled = in.release_gate() == true;
        } catch (...) {
            enabled = false;
        }
        if (!enabled) throw WebLauncherError(GENERIC_STARTUP_ERROR);
        try {
            discovery = in.discovery();
        } catch (...) {
            throw WebLauncherError(NO_GAME_ERROR);
        }

        auto [state_root, lease] = in.native_update_state(layout, *discovery);
        std::optional<NativeStartupResult> result;
        try {
            if (!state_root.is_absolute()) throw WebLauncherError(GENERIC_STARTUP_ERROR);
            // Whatever the update throws is replaced by the generic text, after the lease has been
            // closed.
            result = in.native_update(state_root);
        } catch (...) {
            lease.close();
            throw WebLauncherError(GENERIC_STARTUP_ERROR);
        }
        // The short lease ends with the pass, whatever it gave.
        lease.close();
        switch (*result) {
            case NativeStartupResult::HANDOFF:
            case NativeStartupResult::EXIT: return 0;
            case NativeStartupResult::CONTINUE: break;
            default: throw WebLauncherError(GENERIC_STARTUP_ERROR);
        }
    }

    WebLaunchInputs plan_inputs{layout, in.environ, in.drives};
    if (discovery) {
        plan_inputs.discovery = std::move(discovery);
    } else {
        // Discovery has not run for a layout that is not frozen, so the plan gets the provider
        // instead of a result.
        plan_inputs.discovery_provider = in.discovery;
    }
    plan_inputs.source_inputs = in.source_inputs;
    plan_inputs.pack_pin_provider = in.pack_pin_provider;
    plan_inputs.service_available_provider = in.service_available_provider;
    plan_inputs.remote_payload_provider = in.pack_selector;
    plan_inputs.executable = in.executable;
    plan_inputs.account_origin = in.account_origin;
    plan_inputs.relay_origin = in.relay_origin;
    const WebLaunchPlan plan = prepare_web_launch(plan_inputs);
    if (layout.frozen() && !plan.state_root) {
        // The account service did not answer ready: no page is shown.
        plan.close_lease();
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    return execute_web_launch(plan, in.effects);
}

int startup_run_main(const std::vector<std::string>& argv, const StartupRunInputs& in) noexcept {
    if (!argv.empty()) return 2;
    std::string text(GENERIC_STARTUP_ERROR);
    try {
        return run_launcher(in);
    } catch (const WebLauncherError& e) {
        // Only a text that is_public_error accepts replaces the generic one; other messages are
        // not shown.
        if (is_public_error(e.what())) text = e.what();
    } catch (...) {
    }
    // A throwing reporter must be caught here, because an exception leaving a noexcept function
    // ends the process.
    try {
        in.report_error(text);
    } catch (...) {
    }
    return 2;
}

}  // namespace brackmoor::launcher
