/*
 * Maps the argument list to one launcher mode and its outcome to an exit code. An empty list
 * starts the visible launcher, which sets the shell identity, claims the singleton and then runs
 * the start-up seam while holding the claim. Exceptions on that path end in an error box and 2;
 * the option and child modes fail with the code alone.
 */
#include "launcher/shell/windows_entry.hpp"

#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/windows_app_identity.hpp"
#include "platform/process_info.hpp"

namespace brackmoor::launcher::windows_entry {

namespace {

constexpr std::string_view PACKAGING_SELF_TEST = "--packaging-self-test";
constexpr std::string_view UNINSTALL_CLEANUP = "--uninstall-cleanup";
constexpr std::string_view RENDER_GATE_CHILD = "--web-render-gate-child";

// Everything after a successful claim; never throws. The claim is closed
// before returning, which lets the singleton go.
int run_with_claim(LauncherInstanceClaim& claim, const EntryPlatform& platform, const EntrySeams& seams) noexcept {
    // A process that did not become the primary instance ends with 0 and shows no box, so a second
    // start does not count as a failure.
    if (!claim.primary()) {
        claim.close();
        return 0;
    }
    int result = 2;
    try {
        // An empty seam throws into the catch below and so gets the error box. A seam that returns
        // a non-zero value, say 5, gives 2 without a box.
        if (!seams.startup_run_main) throw NotAvailableInThisBuild();
        result = seams.startup_run_main({}) == 0 ? 0 : 2;
    } catch (...) {
        detail::report_visible_startup_failure(platform.reporter);
        result = 2;
    }
    claim.close();
    return result;
}

int run_visible_launcher(const EntryPlatform& platform, const EntrySeams& seams) {
    // Runs before the claim, so a failure here leaves no claim to release.
    try {
        configure_windows_app_identity(platform.shell32);
    } catch (...) {
        detail::report_visible_startup_failure(platform.reporter);
        return 2;
    }
    // run_with_claim is noexcept and reports its own failures, so the catch below handles a claim
    // that could not be made.
    try {
        LauncherInstanceClaim claim = claim_launcher_instance(platform.singleton);
        return run_with_claim(claim, platform, seams);
    } catch (...) {
        detail::report_visible_startup_failure(platform.reporter);
        return 2;
    }
}

int run_option(const std::function<int()>& seam) {
    try {
        // An empty seam counts as failure, and any non-zero result is folded into 2.
        return seam && seam() == 0 ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

}  // namespace

NotAvailableInThisBuild::NotAvailableInThisBuild() : std::runtime_error("not available in this build") {}

EntrySeams unavailable_entry_seams() {
    return EntrySeams{
        [] { return 2; },
        [] { return 2; },
        [](const std::vector<std::string>&) { return 2; },
        [](const std::vector<std::string>&) -> int { throw NotAvailableInThisBuild(); },
    };
}

int main(const std::optional<std::vector<std::string>>& argv, const EntryPlatform& platform,
         const EntrySeams& seams) {
    std::vector<std::string> args;
    try {
        args = argv ? *argv : platform::process_arguments();
    } catch (...) {
        return 2;
    }
    // The size test makes the option exact: with a second argument it matches no mode and ends at
    // the final 2.
    if (args.size() == 1 && args[0] == PACKAGING_SELF_TEST) return run_option(seams.packaging_self_test);
    if (args.size() == 1 && args[0] == UNINSTALL_CLEANUP) return run_option(seams.uninstall_cleanup);
    if (!args.empty() && args[0] == RENDER_GATE_CHILD) {
        try {
            if (!seams.run_render_gate_child) return 2;
            // The child's integer is passed on unchanged. The arguments {--web-render-gate-child,
            // a, b} reach the seam as {a, b}.
            return seams.run_render_gate_child(std::vector<std::string>(args.begin() + 1, args.end()));
        } catch (...) {
            return 2;
        }
    }
    if (!args.empty()) return 2;
    return run_visible_launcher(platform, seams);
}

void show_windows_error(std::string_view message, platform::ErrorReporter& reporter) noexcept {
    try {
        // Text that is not a known public error is replaced, so internal details do not reach the
        // box.
        const std::string_view text = is_public_error(message) ? message : GENERIC_STARTUP_ERROR;
        reporter.show_error(WINDOW_TITLE, text);
    } catch (...) {
    }
}

namespace detail {

void report_visible_startup_failure(platform::ErrorReporter& reporter) noexcept {
    show_windows_error(GENERIC_STARTUP_ERROR, reporter);
}

}  // namespace detail

}  // namespace brackmoor::launcher::windows_entry
