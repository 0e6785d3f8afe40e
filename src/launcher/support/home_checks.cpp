/*
 * Turns two live checks into the states shown on the home rows. An exception derived from
 * std::exception raised during a check becomes a failed state instead of reaching the caller.
 */
#include "launcher/support/home_checks.hpp"

#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

HomePrivateServiceState checked_private_service_state(std::string_view origin, const PrivateOpener& opener) {
    if (origin.empty()) return HomePrivateServiceState::UNKNOWN;
    try {
        // Parsing the origin inside the try makes a malformed one read as UNAVAILABLE.
        const PrivateServerClient client(PrivateServerEndpoint::parse(origin),
                                         [opener](const PrivateRequest& request, double) {
                                             // The client's own timeout argument is dropped for
                                             // the fixed one. The opener is captured by copy, so
                                             // the callback does not depend on the caller's
                                             // reference.
                                             return opener(request, HOME_HEALTH_TIMEOUT_SECONDS);
                                         });
        return client.check_health() == PrivateServiceHealth::READY ? HomePrivateServiceState::READY
                                                                     : HomePrivateServiceState::UNAVAILABLE;
    } catch (const std::exception&) {
        return HomePrivateServiceState::UNAVAILABLE;
    }
}

HomeInstallState checked_install_state(const platform::DriveMapper& drives, const std::filesystem::path& game_directory,
                                       const std::function<InstallManifest()>& manifest) {
    if (game_directory.empty()) return HomeInstallState::UNVERIFIED;
    try {
        const std::optional<std::string> root = drives.to_windows(game_directory);
        if (!root) return HomeInstallState::ATTENTION;
        // The manifest is loaded only once the directory has a Windows path, and a throwing loader
        // ends as ATTENTION.
        const InstallVerificationReport report = verify_install(drives, *root, manifest(), VerificationMode::FAST);
        return report.matches() ? HomeInstallState::FAST_MATCH : HomeInstallState::ATTENTION;
    } catch (const std::exception&) {
        return HomeInstallState::ATTENTION;
    }
}

}  // namespace brackmoor::launcher
