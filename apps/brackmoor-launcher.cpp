// The launcher executable over the Linux platform layer.
#include <chrono>
#include <string>
#include <vector>

#include "launcher/launcher_composition.hpp"
#include "launcher/shell/launcher_singleton.hpp"
#include "launcher/shell/windows_entry.hpp"
#include "platform/environment.hpp"
#include "platform/error_reporter.hpp"
#include "platform/shell_identity.hpp"
#include "platform/webview_front.hpp"
#include "platform/window_host.hpp"

namespace {

#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
// Test builds only: the window host appends what it does to the file this
// variable names, and an error box stays up until it has been brought to the
// front (or 30 s pass), as if a user clicked OK once they saw it. Unset, a
// box on Linux is its text on standard error and is gone at once.
constexpr const char* WINDOW_RECORD_VARIABLE = "BRACKMOOR_LAUNCHER_TEST_WINDOW_RECORD";
#endif

brackmoor::platform::RecordingWindowHost::Options window_options(
    [[maybe_unused]] const brackmoor::platform::Environment& environment) {
    brackmoor::platform::RecordingWindowHost::Options options;
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
    if (auto record = environment.get(WINDOW_RECORD_VARIABLE); record && !record->empty()) {
        options.record_file = *record;
        options.dismissal = brackmoor::platform::ModalDismissal{true, std::chrono::seconds(30)};
    }
#endif
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brackmoor;
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        platform::ProcessEnvironment environment;
        platform::RecordingWindowHost recording_host(window_options(environment));
        // A second launcher's focus request reaches the web view windows too.
        platform::WebViewWindows web_windows;
        platform::FrontingWindowHost window_host(recording_host, web_windows);
        platform::WindowHostShellIdentity shell32(window_host);
        platform::LinuxErrorReporter reporter(window_host);
        launcher::LauncherSingletonEffects singleton = launcher::default_singleton_effects(environment, window_host);
        launcher::LauncherComposition composition(environment, reporter, web_windows,
                                                  launcher::read_launcher_test_hooks(environment));
        return launcher::windows_entry::main(args, {shell32, singleton, reporter}, composition.seams());
    } catch (...) {
        return 2;
    }
}
