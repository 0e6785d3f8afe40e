// The two non-interactive modes of the launcher executable: the packaging
// self-test, which proves on the installed copy that everything start-up
// needs is present and consistent, and the uninstall cleanup, which runs the
// routing controller's cleanup action. Neither claims the singleton, shows
// anything or writes launcher state; each answers only with 0 or 2.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/native_update_policy.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "platform/environment.hpp"
#include "platform/spawned_process.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view SELF_TEST_ACCOUNT_ORIGIN = "http://127.0.0.1:18080";
inline constexpr std::string_view SELF_TEST_GAME_DIRECTORY_NAME = "game-placeholder";
inline constexpr std::string_view UNINSTALL_CONTROLLER_NAME = "remote-routing-controller.ps1";
inline constexpr double UNINSTALL_DIRECT_TIMEOUT_SECONDS = 30.0;
inline constexpr double UNINSTALL_ELEVATED_TIMEOUT_SECONDS = 180.0;

// The self-test's steps in their order. Each raises (or answers false) when
// its check fails; the production record checks this build's own files.
struct PackagingSelfTestSteps {
    std::function<RuntimeLayout()> layout;
    std::function<void(const RuntimeLayout&)> package_payload;
    std::function<void(const RuntimeLayout&)> router_runtime;
    std::function<void()> support_bundle_contract;
    std::function<void()> install_manifest;
    std::function<void()> ui_trust_root;
    native_update::NativeUpdateReleaseState release_state = native_update::NATIVE_UPDATE_RELEASE_STATE;
    // The native root (distinct from the UI root) and the release identity.
    std::function<void()> native_release;
    // True when the packaged payload is the exact fallback page.
    std::function<bool(const RuntimeLayout&)> fallback_payload;
    // True when a bridge built over the resource root reports packaged
    // resources rooted there.
    std::function<bool(const RuntimeLayout&)> launch_bridge_identity;
    std::function<void()> web_launcher_contract;
    std::function<void()> render_gate_load_contract;
    // The start-up run's entry this executable would call.
    std::function<int(const std::vector<std::string>&)> startup_run_main;
};

// `startup_run_main` is the entry the executable composes (empty: none).
PackagingSelfTestSteps default_packaging_self_test_steps(
    const platform::Environment& environ, std::function<int(const std::vector<std::string>&)> startup_run_main);

// 0 when every step passes in order, else 2 at the first failure. Never raises.
int packaging_self_test(const PackagingSelfTestSteps& steps) noexcept;

struct UninstallCleanupOps {
    std::function<RuntimeLayout()> layout;
    // Verifies the package payload of the resource root (which pins the
    // controller script).
    std::function<void(const std::filesystem::path& resource_root)> verify_payload;
    // The system PowerShell, found without any search path.
    std::function<std::filesystem::path()> powershell;
    std::string controller_sha256;
    std::function<platform::RunResult(const std::vector<std::string>&, const platform::RunOptions&)> run;
    // Raises unless the installed tree is the protected per-machine install
    // that an elevated run may trust.
    std::function<void(const RuntimeLayout&)> verify_install_boundary;
    // The exit code of the command run elevated within the time-out (s).
    std::function<int(const std::vector<std::string>&, double)> run_elevated;
};

UninstallCleanupOps default_uninstall_cleanup_ops(const platform::Environment& environ);

// 0 when the controller's cleanup ran with status 0, directly or (after a
// completed direct run with another status) elevated; else 2. Each run comes
// only after the install boundary was proven: a failed boundary runs nothing.
// Never raises.
int uninstall_cleanup(const UninstallCleanupOps& ops) noexcept;

}  // namespace brackmoor::launcher
