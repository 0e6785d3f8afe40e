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

// Unset (as in every build without test hooks), an error box on Linux is
// its text on standard error and is gone at once.
brackmoor::platform::RecordingWindowHost::Options window_options(const brackmoor::launcher::LauncherTestHooks& hooks) {
    brackmoor::platform::RecordingWindowHost::Options options;
    if (hooks.window_record) {
        options.record_file = *hooks.window_record;
        options.dismissal = brackmoor::platform::ModalDismissal{true, std::chrono::seconds(30)};
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brackmoor;
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        platform::ProcessEnvironment environment;
        const launcher::LauncherTestHooks hooks = launcher::read_launcher_test_hooks(environment);
        platform::RecordingWindowHost recording_host(window_options(hooks));
        // A second launcher's focus request reaches the web view windows too.
        platform::WebViewWindows web_windows;
        platform::FrontingWindowHost window_host(recording_host, web_windows);
        platform::WindowHostShellIdentity shell32(window_host);
        platform::LinuxErrorReporter reporter(window_host);
        launcher::LauncherSingletonEffects singleton = launcher::default_singleton_effects(environment, window_host);
        launcher::LauncherComposition composition(environment, reporter, web_windows, hooks);
        return launcher::windows_entry::main(args, {shell32, singleton, reporter}, composition.seams());
    } catch (...) {
        return 2;
    }
}
