// The launcher executable's production pieces: the Chromium window host for
// every window (tracked for the singleton's focus requests), the native
// update prompt, and the start-up run, packaging self-test and uninstall
// cleanup filled into the entry's seams.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "launcher/launch/private_api/transport.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/windows_entry.hpp"
#include "platform/environment.hpp"
#include "platform/error_reporter.hpp"
#include "platform/prompt.hpp"
#include "platform/webview_front.hpp"
#include "platform/webview_host.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

// What a test-hook build reads from its environment; a build without the
// hooks never reads them.
struct LauncherTestHooks {
    // BRACKMOOR_LAUNCHER_TEST_HEADLESS=1: windows without a screen (and
    // without Chromium's sandbox when running as root).
    bool headless = false;
    // BRACKMOOR_LAUNCHER_TEST_WINDOW_RECORD: the window host appends what it
    // does to this file, and an error box stays up until it has been brought
    // to the front (or 30 s pass), as if a user clicked OK once they saw it.
    std::optional<std::filesystem::path> window_record{};
    // BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD: the Chromium hosts' record.
    std::optional<std::filesystem::path> webview_record{};
    // BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS: a FIFO of scripts the open
    // Chromium window runs in its page (a test's clicks), each answer in the
    // record; a test writes to it while one window is open.
    std::optional<std::filesystem::path> webview_actions{};
    // BRACKMOOR_LAUNCHER_TEST_PROMPT: "ok" or "cancel" answers the native
    // update question without a window.
    std::optional<int> prompt_answer{};
    // BRACKMOOR_LAUNCHER_TEST_CA_FILE (an absolute path) and
    // BRACKMOOR_LAUNCHER_TEST_CONNECT_TO (curl's HOST:PORT:ADDRESS:PORT
    // entries, comma-separated): how both signed repositories are reached.
    // Their URL rules and pinned hosts stay.
    std::optional<remote_web_payload::HttpsOpener> https_opener{};
    // BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN: the account service in place
    // of the built-in one.
    std::optional<std::string> account_origin{};
    // BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CA_FILE (an absolute path) and
    // BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CONNECT_TO (entries as above): how the
    // account origin, a public HTTPS name, is reached at a loopback TLS front.
    PrivateTransportSeams account_transport{};
    // BRACKMOOR_LAUNCHER_TEST_RELAY_ORIGIN: the gameplay relay the render
    // gate reads through in place of the built-in one (a loopback stand-in,
    // so not held to a public relay's rules).
    std::optional<std::string> relay_origin{};
    // BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_RECORD and
    // BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_PAUSES (a FIFO), both absolute or
    // neither: the live UI update's requests to the current render gate,
    // each in the record ("prepare" before one is sent, then "prepare
    // accepted <ms>" or "prepare refused <ms>"; "cancel" or "cancel refused"
    // once one was sent), held before every prepare and after every accepted
    // one until a line arrives on the FIFO, so a test can act while a drain
    // is about to start or holds.
    std::optional<std::filesystem::path> ui_drain_record{};
    std::optional<std::filesystem::path> ui_drain_pauses{};
};

// Nothing unless this is a test-hook build.
LauncherTestHooks read_launcher_test_hooks(const platform::Environment& environ);

class LauncherComposition {
public:
    // `reporter` shows the public error texts; it must outlive this. The
    // hooks' account transport becomes this process's.
    LauncherComposition(const platform::Environment& environ, platform::ErrorReporter& reporter,
                        platform::WebViewWindows& windows, LauncherTestHooks hooks = {});

    // A new Chromium host for one window, tracked while it lives.
    std::unique_ptr<platform::WebViewHost> make_window_host() const;
    platform::OkCancelPrompt& prompt() { return *prompt_; }

    // The seams of this executable; the composition must outlive them.
    windows_entry::EntrySeams seams();

    // The start-up run with this executable's production inputs.
    int run_startup(const std::vector<std::string>& argv);

private:
    const platform::Environment& environ_;
    platform::ErrorReporter& reporter_;
    platform::WebViewWindows& windows_;
    LauncherTestHooks hooks_;
    platform::DriveMapper drives_;
    std::unique_ptr<platform::OkCancelPrompt> prompt_;
};

}  // namespace brackmoor::launcher
