// The launcher executable's entry: the exact argument list decides whether
// the process is the visible launcher, the render-gate child, the packaging
// self-test or the uninstall cleanup. Exit codes are 0 or 2, except the
// render-gate child's own integer.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/launcher_singleton.hpp"
#include "platform/error_reporter.hpp"
#include "platform/shell_identity.hpp"

namespace brackmoor::launcher::windows_entry {

// The pieces of the launcher that the entry hands over to. A build that
// lacks one keeps the seam's refusal: never a pretended success.
struct EntrySeams {
    std::function<int()> packaging_self_test;
    std::function<int()> uninstall_cleanup;
    // Every argument after --web-render-gate-child, in order.
    std::function<int(const std::vector<std::string>&)> run_render_gate_child;
    // The start-up run of the window process, given an empty argument list.
    std::function<int(const std::vector<std::string>&)> startup_run_main;
};

// Raised by a seam whose piece this build does not contain.
class NotAvailableInThisBuild : public std::runtime_error {
public:
    NotAvailableInThisBuild();  // "not available in this build"
};

// The seams of this build: the option modes answer 2 and the start-up run
// raises NotAvailableInThisBuild, which the visible launcher reports with
// the generic start-up error.
EntrySeams unavailable_entry_seams();

struct EntryPlatform {
    platform::ShellIdentityApi& shell32;
    const LauncherSingletonEffects& singleton;
    platform::ErrorReporter& reporter;
};

// `argv` absent: the process's own arguments after the program name.
int main(const std::optional<std::vector<std::string>>& argv, const EntryPlatform& platform,
         const EntrySeams& seams);

// Shows one public text (any other text becomes the generic one) in an error
// box titled WINDOW_TITLE. Never fails.
void show_windows_error(std::string_view message, platform::ErrorReporter& reporter) noexcept;

namespace detail {

// Shows the generic start-up error; any failure doing so is swallowed.
void report_visible_startup_failure(platform::ErrorReporter& reporter) noexcept;

}  // namespace detail

}  // namespace brackmoor::launcher::windows_entry
