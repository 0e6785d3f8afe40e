#include "launcher/launcher_composition.hpp"

#include <unistd.h>

#include "launcher/install_discovery.hpp"
#include "launcher/native_update_policy.hpp"
#include "launcher/native_update_startup.hpp"
#include "launcher/packaging_self_test.hpp"
#include "launcher/web_launcher/live_ui_update.hpp"
#include "launcher/web_launcher/render_gate_child.hpp"
#include "launcher/web_launcher/startup_run.hpp"
#include "platform/chromium_webview_host.hpp"
#include "platform/process_info.hpp"
#include "platform/webview_prompt.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

LauncherTestHooks read_launcher_test_hooks([[maybe_unused]] const platform::Environment& environ) {
    LauncherTestHooks hooks;
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
    hooks.headless = environ.get("BRACKMOOR_LAUNCHER_TEST_HEADLESS") == std::optional<std::string>("1");
    if (auto record = environ.get("BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"); record && !record->empty()) {
        hooks.webview_record = fs::path(*record);
    }
    const std::optional<std::string> prompt = environ.get("BRACKMOOR_LAUNCHER_TEST_PROMPT");
    if (prompt == std::optional<std::string>("ok")) hooks.prompt_answer = platform::PROMPT_OK;
    if (prompt == std::optional<std::string>("cancel")) hooks.prompt_answer = platform::PROMPT_CANCEL;
#endif
    return hooks;
}

LauncherComposition::LauncherComposition(const platform::Environment& environ, platform::ErrorReporter& reporter,
                                         platform::WebViewWindows& windows, LauncherTestHooks hooks)
    : environ_(environ),
      reporter_(reporter),
      windows_(windows),
      hooks_(std::move(hooks)),
      drives_(platform::configured_drive_root(environ)) {
    if (hooks_.prompt_answer) {
        prompt_ = std::make_unique<platform::ScriptedPrompt>(*hooks_.prompt_answer);
    } else {
        prompt_ = std::make_unique<platform::WebViewPrompt>([this] { return make_window_host(); });
    }
}

std::unique_ptr<platform::WebViewHost> LauncherComposition::make_window_host() const {
    platform::ChromiumWebViewHost::Options options;
    options.profile_cleanup_kinds = WEBVIEW_PROFILE_CLEANUP_MASK;
    options.headless = hooks_.headless;
    // Chromium's sandbox cannot start as root; only a headless test run may
    // go without it.
    options.no_sandbox = hooks_.headless && ::geteuid() == 0;
    options.record_file = hooks_.webview_record;
    return windows_.track(std::make_unique<platform::ChromiumWebViewHost>(std::move(options)));
}

int LauncherComposition::run_startup(const std::vector<std::string>& argv) {
    const fs::path executable = platform::current_executable().value_or(fs::path());
    const platform::DriveMapper& drives = drives_;
    const platform::Environment& environ = environ_;
    platform::ErrorReporter& reporter = reporter_;
    platform::OkCancelPrompt& prompt = *prompt_;
    StartupRunInputs inputs{
        default_effects([this] { return make_window_host(); }),
        environ,
        drives,
        [] { return current_runtime_layout(); },
        [&drives, &environ] { return discover_game_installs(drives, {}, std::nullopt, std::nullopt, environ); },
        [&drives, &environ](const RuntimeLayout& layout, const InstallDiscoveryResult& discovery) {
            return detail::prepare_native_update_state(layout, discovery, environ, drives);
        },
        [&prompt, &reporter](const fs::path& state_root) {
            return native_update::run_frozen_native_update(
                state_root, [] { return native_update::load_frozen_native_release_identity(); },
                [&prompt, &reporter](const fs::path& root) {
                    return native_update::native_update_effects_for_state(root, prompt, reporter);
                },
                [&reporter](std::string_view text) {
                    native_update::report_windows_native_update_failure(text, reporter);
                });
        },
        [] { return native_update::native_update_release_enabled(); },
        [&reporter](std::string_view text) { windows_entry::show_windows_error(text, reporter); },
        executable,
    };
    return startup_run_main(argv, inputs);
}

windows_entry::EntrySeams LauncherComposition::seams() {
    windows_entry::EntrySeams seams;
    const auto startup = [this](const std::vector<std::string>& argv) { return run_startup(argv); };
    seams.startup_run_main = startup;
    seams.packaging_self_test = [this, startup] {
        return packaging_self_test(default_packaging_self_test_steps(environ_, startup));
    };
    seams.uninstall_cleanup = [this] { return uninstall_cleanup(default_uninstall_cleanup_ops(environ_)); };
    seams.run_render_gate_child = [](const std::vector<std::string>& args) { return run_render_gate_child(args); };
    return seams;
}

}  // namespace brackmoor::launcher
