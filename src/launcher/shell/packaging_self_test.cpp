/*
 * Provides two command-style checks for a packaged launcher, each giving 0 for success and 2 for
 * failure. packaging_self_test walks through its steps in a fixed order and stops at the first
 * that throws or returns false. uninstall_cleanup verifies the payload and the install boundary,
 * runs the controller's cleanup action directly and falls back to an elevated run. Both take their
 * operations as a record of functions, and the default_ builders fill those records with closures
 * that share state such as the drive mapper or the process token.
 */
#include "launcher/shell/packaging_self_test.hpp"

#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/launch/install_verification.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/launch/package_payload.hpp"
#include "launcher/launch/remote_relay_control.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/launch/router_runtime.hpp"
#include "launcher/support/support_bundle/bundle.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "launcher/shell/web_launcher/startup_plan.hpp"
#include "launcher/launch/windows_elevation.hpp"
#include "launcher/launch/windows_install_boundary.hpp"
#include "platform/elevation.hpp"
#include "platform/windows_path.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// Fractions of a millisecond are dropped; 2.5 seconds gives 2500 ms.
std::chrono::milliseconds whole_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// Both halves must hold: the web pack fields are absent and the fallback fields are present, with
// a non-empty page and a length above zero. A payload that mixes the two kinds is refused.
bool exact_fallback_payload(const WebPayload& payload) {
    const WebPayload::Fields& f = payload.fields();
    return payload.is_fallback() && !f.web_pack && !f.web_pack_sha256 && !f.web_pack_length && !f.source_inputs &&
           f.fallback_page && !f.fallback_page->empty() && f.fallback_html && f.fallback_page_sha256 &&
           f.fallback_page_length && *f.fallback_page_length > 0;
}

// Whether the install boundary holds; when it does not, standard error says
// which check failed (a fixed sentence, no path).
bool boundary_holds(const UninstallCleanupOps& ops, const RuntimeLayout& layout) {
    try {
        ops.verify_install_boundary(layout);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The uninstall cleanup ran no routing controller action: %s\n", e.what());
        return false;
    }
}

}  // namespace

PackagingSelfTestSteps default_packaging_self_test_steps(
    const platform::Environment& environ, std::function<int(const std::vector<std::string>&)> startup_run_main) {
    const std::optional<fs::path> drive_root = platform::configured_drive_root(environ);
    // Shared ownership keeps the mapper alive inside the step that uses it, since the steps run
    // after this function has returned.
    auto drives = std::make_shared<platform::DriveMapper>(drive_root);
    PackagingSelfTestSteps steps;
    steps.layout = [] { return current_runtime_layout(); };
    steps.package_payload = [](const RuntimeLayout& layout) { verify_package_payload(layout.resource_root()); };
    steps.router_runtime = [drives](const RuntimeLayout& layout) {
        verify_router_runtime(layout.resource_root(), std::nullopt, *drives);
    };
    steps.support_bundle_contract = [] { verify_support_bundle_contract(); };
    steps.install_manifest = [] { load_bundled_install_manifest(); };
    steps.ui_trust_root = [] { remote_web_payload::load_frozen_tuf_root(); };
    // Loading the native root also proves it distinct from the UI root.
    steps.native_release = [] {
        native_update::load_frozen_native_tuf_root();
        native_update::load_frozen_native_release_identity();
    };
    steps.fallback_payload = [](const RuntimeLayout& layout) {
        return exact_fallback_payload(resolve_web_payload(layout, std::nullopt, {}));
    };
    steps.launch_bridge_identity = [drive_root](const RuntimeLayout& layout) {
        const fs::path root = layout.resource_root();
        // The game directory is given as a sibling of the resource root: for /opt/app it is the
        // self-test name under /opt.
        const auto bridge = make_installed_launch_bridge(
            root, SELF_TEST_ACCOUNT_ORIGIN, root.parent_path() / std::string(SELF_TEST_GAME_DIRECTORY_NAME), drive_root);
        const LauncherConfig config = bridge->config();
        std::error_code ec;
        // equivalent compares the files themselves, so two spellings of one directory match. It
        // must run before ec is read, which the order of && guarantees.
        return config.packaged_resources() && fs::equivalent(config.repository_root(), root, ec) && !ec;
    };
    steps.web_launcher_contract = [] { verify_web_launcher_contract(); };
    steps.render_gate_load_contract = [] { verify_render_gate_load_contract(); };
    steps.startup_run_main = std::move(startup_run_main);
    return steps;
}

// Verification steps fail by throwing, while the bool steps fail by returning false; both give 2.
// A step left empty throws when called and so fails as well.
int packaging_self_test(const PackagingSelfTestSteps& s) noexcept {
    try {
        const RuntimeLayout layout = s.layout();
        // The self-test is meaningful for a packaged layout only, so any other layout fails before
        // the payload is examined.
        if (!layout.frozen()) return 2;
        s.package_payload(layout);
        s.router_runtime(layout);
        s.support_bundle_contract();
        s.install_manifest();
        s.ui_trust_root();
        // A build whose release state is DEFERRED fails here, before the native trust root is
        // loaded.
        if (!native_update::native_update_release_enabled(s.release_state)) return 2;
        s.native_release();
        if (!s.fallback_payload(layout)) return 2;
        if (!s.launch_bridge_identity(layout)) return 2;
        s.web_launcher_contract();
        s.render_gate_load_contract();
        // The entry point is tested for presence and not called.
        return s.startup_run_main ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

UninstallCleanupOps default_uninstall_cleanup_ops(const platform::Environment& environ) {
    // The closures below share this one object, so the PowerShell choice, the run and the boundary
    // check work from the same effects.
    auto effects = std::make_shared<LaunchEffects>(default_launch_effects(platform::configured_drive_root(environ)));
    auto token = std::make_shared<platform::ProcessToken>();
    UninstallCleanupOps ops;
    ops.layout = [] { return current_runtime_layout(); };
    ops.verify_payload = [](const fs::path& root) { verify_package_payload(root); };
    ops.powershell = [effects] { return validated_powershell_executable(std::nullopt, *effects); };
    ops.controller_sha256 = effects->pins.remote_controller_sha256;
    ops.run = effects->run_process;
    // The boundary check is given the same token object that run_elevated uses later, so both work
    // with one view of the process's rights.
    ops.verify_install_boundary = [effects, token](const RuntimeLayout& layout) {
        LauncherConfigFields fields;
        fields.repository_root = layout.resource_root();
        fields.packaged_resources = layout.frozen();
        InstallBoundaryContext context;
        context.token = token;
        context.program_files = std::make_shared<platform::NativeProgramFiles>();
        context.drives = effects->drives;
        verify_live_elevation_install_boundary(LauncherConfig(std::move(fields)), context);
    };
    ops.run_elevated = [token](const std::vector<std::string>& command, double timeout) {
        return run_elevated_command(command, timeout, *token);
    };
    return ops;
}

// A direct run that exits with 0 is enough. If it exits with 1 and the elevated run with 0, the
// result is still 0; if both are non-zero, it is 2.
int uninstall_cleanup(const UninstallCleanupOps& ops) noexcept {
    try {
        const RuntimeLayout layout = ops.layout();
        const fs::path root = layout.resource_root();
        const fs::path controller = root / "tools" / std::string(UNINSTALL_CONTROLLER_NAME);
        std::error_code ec;
        // symlink_status does not follow links, so a link in the controller's place is refused
        // even when it points to a regular file. A missing controller fails the same test.
        if (!layout.frozen() || !fs::is_regular_file(fs::symlink_status(controller, ec)) || ec) return 2;
        ops.verify_payload(root);
        // The direct run has the launcher's own rights, elevated at an
        // uninstall: neither the controller nor the PowerShell that reads it
        // runs before the protected install is proven.
        if (!boundary_holds(ops, layout)) return 2;

        RemoteRelayPlan plan;
        plan.controller_path = controller;
        RemoteRelayPins pins;
        pins.controller_sha256 = ops.controller_sha256;
        // The command is built from the controller's path together with its pinned hash.
        // ops.powershell() is called here and not earlier, so the choice of PowerShell also comes
        // after the boundary check.
        const std::vector<std::string> command = controller_command(
            plan, pins, ops.powershell(), ControllerAction::uninstall_cleanup, std::nullopt, std::nullopt);

        platform::RunOptions options;
        options.working_directory = root;
        options.timeout = whole_ms(UNINSTALL_DIRECT_TIMEOUT_SECONDS);
        // Output is captured only to be dropped: nothing is shown or logged.
        if (ops.run(command, options).exit_code == 0) return 0;

        // Proven again just before the elevated run, which reads the
        // controller by path again.
        if (!boundary_holds(ops, layout)) return 2;
        // The same command is used again, and any non-zero exit code is reduced to 2.
        return ops.run_elevated(command, UNINSTALL_ELEVATED_TIMEOUT_SECONDS) == 0 ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

}  // namespace brackmoor::launcher
