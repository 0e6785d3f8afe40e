/*
 * Turns the launcher's separate account, install, service and private-service states into one set
 * of display texts and tones for the home page. present_home_dashboard is the entry point: it
 * first refuses values outside their enumerations and arguments that contradict the states, then
 * picks the headline and has one helper build each status card. The helpers check nothing
 * themselves and rely on those earlier checks, so the order matters. No state is kept between
 * calls; the result depends on the arguments alone.
 */
#include "launcher/support/ui_home_dashboard.hpp"

#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace {

// Allows only ASCII letters, digits, full stop, underscore and hyphen, compared by range so that
// the locale plays no part. "1.4_b-2" passes, while "1.4 b", "a/b" and an empty id do not. The
// length limit counts bytes, which equal characters for every id that passes.
bool is_safe_build_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_HOME_BUILD_ID_LENGTH) return false;
    for (const char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Expects a name that is already cleaned, since it goes into the card as it stands. The name is
// read only for SIGNED_IN.
HomeStatusPresentation account_card(HomeAccountState state, const std::string& name) {
    const char* eyebrow = "ACCOUNT";
    switch (state) {
        case HomeAccountState::GUEST:
            return {eyebrow, "Guest", "No private-server account is active.", HomeTone::MUTED};
        case HomeAccountState::WORKING:
            return {eyebrow, "Account action in progress", "The launcher is completing the current account action.",
                    HomeTone::INFO};
        case HomeAccountState::ATTENTION:
            return {eyebrow, "Account needs attention", "Open Hunt Now for the current account or launch message.",
                    HomeTone::ERROR};
        // Breaks to the return after the switch, so a value outside the enumeration would also end
        // there and be shown as signed in. The caller's is_member check rules that out.
        case HomeAccountState::SIGNED_IN: break;
    }
    return {eyebrow, name.empty() ? "Signed in" : name, "Private-server hunt options are available.",
            HomeTone::SUCCESS};
}

// For VERIFIED, build_id must hold a value: the last return dereferences it without a test. The
// other states never read it.
HomeStatusPresentation install_card(HomeInstallState state, const std::optional<std::string>& build_id) {
    const char* eyebrow = "PRESERVED INSTALL";
    switch (state) {
        case HomeInstallState::UNVERIFIED:
            return {eyebrow, "Full check pending",
                    "Run the read-only full verification before relying on this install.", HomeTone::MUTED};
        case HomeInstallState::CHECKING:
            return {eyebrow, "Checking files", "A bounded install check is in progress.", HomeTone::INFO};
        case HomeInstallState::FAST_MATCH:
            return {eyebrow, "Supported install found",
                    "A fast immutable-file check passed; full verification is pending.", HomeTone::INFO};
        case HomeInstallState::ATTENTION:
            return {eyebrow, "Install needs attention", "Open Troubleshooting for the latest read-only check result.",
                    HomeTone::ERROR};
        case HomeInstallState::VERIFIED: break;
    }
    // With the id "1.4.2" the detail reads "Supported build 1.4.2 passed the full immutable-file
    // check."
    return {eyebrow, "Build verified", "Supported build " + *build_id + " passed the full immutable-file check.",
            HomeTone::SUCCESS};
}

HomeStatusPresentation service_card(HomeServiceState state) {
    const char* eyebrow = "LOCAL COMPATIBILITY";
    switch (state) {
        case HomeServiceState::UNKNOWN:
            return {eyebrow, "Readiness unknown", "Refresh local status after changing runtime settings.",
                    HomeTone::MUTED};
        case HomeServiceState::CHECKING:
            return {eyebrow, "Checking readiness",
                    "The game, compatibility service, and local routing are being checked.", HomeTone::INFO};
        case HomeServiceState::ATTENTION:
            return {eyebrow, "Local path needs attention",
                    "Open Troubleshooting for the latest bounded readiness result.", HomeTone::ERROR};
        // As in the other cards, the success text follows the switch, so a new enumerator without
        // its own case would be shown as ready.
        case HomeServiceState::READY: break;
    }
    return {eyebrow, "Local path ready", "The preserved local compatibility path passed its readiness check.",
            HomeTone::SUCCESS};
}

// UNAVAILABLE takes the error tone, whereas UNKNOWN stays muted because no check has given a
// result yet.
HomeStatusPresentation private_service_card(HomePrivateServiceState state) {
    const char* eyebrow = "PRIVATE SERVICE";
    switch (state) {
        case HomePrivateServiceState::UNKNOWN:
            return {eyebrow, "Not checked", "Check the selected private service before signing in.",
                    HomeTone::MUTED};
        case HomePrivateServiceState::CHECKING:
            return {eyebrow, "Checking service", "A bounded credential-free readiness check is in progress.",
                    HomeTone::INFO};
        case HomePrivateServiceState::UNAVAILABLE:
            return {eyebrow, "Service unavailable", "The selected service did not return expected vessaline health.",
                    HomeTone::ERROR};
        case HomePrivateServiceState::READY: break;
    }
    return {eyebrow, "Service ready", "The selected service returned expected vessaline health.", HomeTone::SUCCESS};
}

}  // namespace

std::string_view to_string(HomeTone tone) noexcept {
    switch (tone) {
        case HomeTone::MUTED: return "muted";
        case HomeTone::INFO: return "info";
        case HomeTone::SUCCESS: return "success";
        case HomeTone::ERROR: return "error";
    }
    // Reached only by a value cast from outside the enumeration; the empty text marks it, the
    // convention is_member tests for the state enumerations.
    return {};
}

std::string_view to_string(HomeActionKey key) noexcept {
    switch (key) {
        case HomeActionKey::HUNT_NOW: return "hunt-now";
        case HomeActionKey::TROUBLESHOOTING: return "troubleshooting";
        case HomeActionKey::SETTINGS: return "settings";
    }
    return {};
}

HomeDashboardPresentation present_home_dashboard(HomeAccountState account_state, HomeInstallState install_state,
                                                 HomeServiceState service_state,
                                                 HomePrivateServiceState private_service_state,
                                                 HuntPlanPresentation hunt_plan,
                                                 const std::optional<std::string>& display_name,
                                                 const std::optional<std::string>& verified_build_id) {
    // These checks must come before the cards are built. A cast such as
    // static_cast<HomeServiceState>(9) has no wire text and throws here; without the check,
    // service_card would return "Local path ready" for it.
    if (!is_member(account_state)) throw HomePresentationTypeError("account_state must be HomeAccountState");
    if (!is_member(install_state)) throw HomePresentationTypeError("install_state must be HomeInstallState");
    if (!is_member(service_state)) throw HomePresentationTypeError("service_state must be HomeServiceState");
    if (!is_member(private_service_state)) {
        throw HomePresentationTypeError("private_service_state must be HomePrivateServiceState");
    }

    // Tests the raw bytes before clean_display_text receives them. Text that is not UTF-8 is
    // reported as a type error, even when the account is not signed in.
    if (display_name && !utf8::is_valid(*display_name)) {
        throw HomePresentationTypeError("display_name must be text or null");
    }
    const std::string name = display_name ? clean_display_text(*display_name, MAX_HOME_DISPLAY_NAME_LENGTH) : "";
    const bool signed_in = account_state == HomeAccountState::SIGNED_IN;
    // Tests whether a name was passed, not whether any text is left after cleaning, so an empty
    // string with GUEST is refused too. For a signed-in account an empty name is allowed and gives
    // the plain "Welcome back".
    if (display_name && !signed_in) throw HomePresentationError("display_name is valid only for a signed-in account");

    if (install_state == HomeInstallState::VERIFIED) {
        // The presence test must stay first, as the right-hand side dereferences the optional.
        // Passing both is what makes the dereference in install_card valid.
        if (!verified_build_id || !is_safe_build_id(*verified_build_id)) {
            throw HomePresentationError("a verified install requires a safe build identifier");
        }
    } else if (verified_build_id) {
        // Keeps a build id from accompanying an install that has not passed the full check;
        // FAST_MATCH counts as not verified here.
        throw HomePresentationError("a build identifier is valid only for a verified install");
    }

    HomeDashboardPresentation dashboard;
    dashboard.eyebrow = "VESSALINE HOME";
    // The headline follows the account state alone: a failed install or service changes its own
    // card but not the title.
    switch (account_state) {
        case HomeAccountState::SIGNED_IN:
            dashboard.title = name.empty() ? "Welcome back" : "Welcome back, " + name;
            dashboard.detail = "Review the current hunt plan and local vessaline readiness.";
            break;
        case HomeAccountState::WORKING:
            dashboard.title = "Preparing your vessaline session";
            dashboard.detail = "The launcher is completing the current account action.";
            break;
        case HomeAccountState::ATTENTION:
            dashboard.title = "One launcher item needs attention";
            dashboard.detail = "Use the status cards below to open the relevant page.";
            break;
        case HomeAccountState::GUEST:
            dashboard.title = "Welcome to the vessaline launcher";
            dashboard.detail = "Sign in to plan a hunt, or review the local preserved install.";
            break;
    }
    dashboard.account = account_card(account_state, name);
    dashboard.install = install_card(install_state, verified_build_id);
    dashboard.service = service_card(service_state);
    dashboard.private_service = private_service_card(private_service_state);
    // The plan is taken by value and moved in unchanged; it is not compared with the account state
    // here.
    dashboard.hunt_plan = std::move(hunt_plan);
    // The same three actions in the same order for every state, so a guest is offered "Plan a
    // hunt" as well.
    dashboard.actions = {
        {HomeActionKey::HUNT_NOW, "Plan a hunt", "Sign in, choose a reserve and equipment, then launch the client."},
        {HomeActionKey::TROUBLESHOOTING, "Check installation",
         "Review service readiness, find the game, or verify preserved files."},
        {HomeActionKey::SETTINGS, "Display settings", "Review validated native graphics choices for this launcher."},
    };
    return dashboard;
}

}  // namespace brackmoor::launcher
