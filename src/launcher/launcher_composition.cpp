#include "launcher/launcher_composition.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "launcher/launch/install_discovery.hpp"
#include "launcher/shell/native_update_policy.hpp"
#include "launcher/shell/native_update_startup.hpp"
#include "launcher/shell/packaging_self_test.hpp"
#include "launcher/shell/web_launcher/live_ui_update.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "launcher/shell/web_launcher/startup_run.hpp"
#include "platform/chromium_webview_host.hpp"
#include "platform/process_info.hpp"
#include "platform/webview_prompt.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
namespace {

// curl's CONNECT_TO entries, comma-separated; empty entries are skipped.
std::vector<std::string> connect_to_entries(std::string_view rest) {
    std::vector<std::string> entries;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        if (!entry.empty()) entries.emplace_back(entry);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return entries;
}

// A relative CA file would depend on the working folder: ignored.
std::optional<fs::path> absolute_ca_file(const std::optional<std::string>& ca_file) {
    if (ca_file && fs::path(*ca_file).is_absolute()) return fs::path(*ca_file);
    return std::nullopt;
}

}  // namespace
#endif

LauncherTestHooks read_launcher_test_hooks([[maybe_unused]] const platform::Environment& environ) {
    LauncherTestHooks hooks;
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
    hooks.headless = environ.get("BRACKMOOR_LAUNCHER_TEST_HEADLESS") == std::optional<std::string>("1");
    if (auto record = environ.get("BRACKMOOR_LAUNCHER_TEST_WINDOW_RECORD"); record && !record->empty()) {
        hooks.window_record = fs::path(*record);
    }
    if (auto record = environ.get("BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"); record && !record->empty()) {
        hooks.webview_record = fs::path(*record);
    }
    if (auto actions = environ.get("BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"); actions && !actions->empty()) {
        hooks.webview_actions = fs::path(*actions);
    }
    const std::optional<std::string> prompt = environ.get("BRACKMOOR_LAUNCHER_TEST_PROMPT");
    if (prompt == std::optional<std::string>("ok")) hooks.prompt_answer = platform::PROMPT_OK;
    if (prompt == std::optional<std::string>("cancel")) hooks.prompt_answer = platform::PROMPT_CANCEL;
    const std::optional<std::string> ca_file = environ.get("BRACKMOOR_LAUNCHER_TEST_CA_FILE");
    const std::optional<std::string> connect_to = environ.get("BRACKMOOR_LAUNCHER_TEST_CONNECT_TO");
    if ((ca_file && !ca_file->empty()) || (connect_to && !connect_to->empty())) {
        remote_web_payload::HttpsOpener opener;
        opener.ca_file = absolute_ca_file(ca_file);
        opener.connect_to = connect_to_entries(connect_to.value_or(""));
        hooks.https_opener = std::move(opener);
    }
    if (auto origin = environ.get("BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"); origin && !origin->empty()) {
        hooks.account_origin = *origin;
    }
    hooks.account_transport.ca_file = absolute_ca_file(environ.get("BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CA_FILE"));
    hooks.account_transport.connect_to =
        connect_to_entries(environ.get("BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CONNECT_TO").value_or(""));
    if (auto origin = environ.get("BRACKMOOR_LAUNCHER_TEST_RELAY_ORIGIN"); origin && !origin->empty()) {
        hooks.relay_origin = *origin;
    }
    const std::optional<std::string> drain_record = environ.get("BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_RECORD");
    const std::optional<std::string> drain_pauses = environ.get("BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_PAUSES");
    if (drain_record && drain_pauses && fs::path(*drain_record).is_absolute() && fs::path(*drain_pauses).is_absolute()) {
        hooks.ui_drain_record = fs::path(*drain_record);
        hooks.ui_drain_pauses = fs::path(*drain_pauses);
    }
#endif
    return hooks;
}

#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
namespace {

void append_line(const fs::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    static_cast<void>(::write(fd, text.data(), text.size()));
    ::close(fd);
}

// Blocks until a writer has sent one line (or closed) on the FIFO.
void wait_for_line(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
    }
    ::close(fd);
}

std::function<bool(const WebLaunchPlan&, bool)> paused_gate_control(fs::path record, fs::path pauses) {
    return [record, pauses](const WebLaunchPlan& plan, bool prepare) {
        if (!prepare) {
            const bool accepted = request_ui_gate_control(plan, false);
            append_line(record, accepted ? "cancel" : "cancel refused");
            return accepted;
        }
        append_line(record, "prepare");
        wait_for_line(pauses);
        const auto sent = std::chrono::steady_clock::now();
        const bool accepted = request_ui_gate_control(plan, true);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        append_line(record, std::string(accepted ? "prepare accepted " : "prepare refused ") + std::to_string(ms));
        if (accepted) wait_for_line(pauses);
        return accepted;
    };
}

}  // namespace
#endif

LauncherComposition::LauncherComposition(const platform::Environment& environ, platform::ErrorReporter& reporter,
                                         platform::WebViewWindows& windows, LauncherTestHooks hooks)
    : environ_(environ),
      reporter_(reporter),
      windows_(windows),
      hooks_(std::move(hooks)),
      drives_(platform::configured_drive_root(environ)) {
    set_process_transport_seams(hooks_.account_transport);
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
    options.action_fifo = hooks_.webview_actions;
    return windows_.track(std::make_unique<platform::ChromiumWebViewHost>(std::move(options)));
}

int LauncherComposition::run_startup(const std::vector<std::string>& argv) {
    const fs::path executable = platform::current_executable().value_or(fs::path());
    const platform::DriveMapper& drives = drives_;
    const platform::Environment& environ = environ_;
    platform::ErrorReporter& reporter = reporter_;
    platform::OkCancelPrompt& prompt = *prompt_;
    const std::optional<remote_web_payload::HttpsOpener> opener = hooks_.https_opener;
    const auto select_pack = [opener](const fs::path& state_root) {
        remote_web_payload::SelectionOptions options;
        if (opener) {
            options.online_fetcher_factory = [opener] {
                return std::make_unique<remote_web_payload::StrictHttpsFetcher>(
                    remote_web_payload::NETWORK_TIMEOUT_SECONDS, opener);
            };
        }
        return remote_web_payload::select_remote_web_payload(state_root, options);
    };
    native_update::CheckOptions check_options;
    if (opener) {
        check_options.fetcher_factory = [opener] {
            return std::make_unique<native_update::StrictNativeHttpsFetcher>(native_update::NETWORK_TIMEOUT_SECONDS,
                                                                             opener);
        };
    }
    LiveUiCollaborators live_ui;
    live_ui.selector = select_pack;
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
    if (hooks_.ui_drain_record && hooks_.ui_drain_pauses) {
        live_ui.gate_control = paused_gate_control(*hooks_.ui_drain_record, *hooks_.ui_drain_pauses);
    }
#endif
    StartupRunInputs inputs{
        default_effects([this] { return make_window_host(); }, std::move(live_ui)),
        environ,
        drives,
        [] { return current_runtime_layout(); },
        [&drives, &environ] { return discover_game_installs(drives, {}, std::nullopt, std::nullopt, environ); },
        [&drives, &environ](const RuntimeLayout& layout, const InstallDiscoveryResult& discovery) {
            return detail::prepare_native_update_state(layout, discovery, environ, drives);
        },
        [&prompt, &reporter, check_options](const fs::path& state_root) {
            return native_update::run_frozen_native_update(
                state_root, [] { return native_update::load_frozen_native_release_identity(); },
                [&prompt, &reporter, &check_options](const fs::path& root) {
                    return native_update::native_update_effects_for_state(root, prompt, reporter, check_options);
                },
                [&reporter](std::string_view text) {
                    native_update::report_windows_native_update_failure(text, reporter);
                });
        },
        [] { return native_update::native_update_release_enabled(); },
        [&reporter](std::string_view text) { windows_entry::show_windows_error(text, reporter); },
        executable,
    };
    const std::string account_origin = hooks_.account_origin.value_or(std::string(DEFAULT_ACCOUNT_ORIGIN));
    inputs.account_origin = account_origin;
    inputs.relay_origin = hooks_.relay_origin.value_or(std::string(DEFAULT_RELAY_ORIGIN));
    // The selector always comes with the real probe: the health gate is never skipped.
    inputs.pack_selector = select_pack;
    inputs.service_available_provider = [account_origin] {
        return vessaline_service_available(private_opener(), account_origin);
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
