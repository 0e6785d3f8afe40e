// The two home rows that follow a check made when they are shown: the
// account service's health answer and the install's fast match. A failed or
// impossible check reads as its own state, never as success.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "launcher/launch/install_verification.hpp"
#include "launcher/launch/private_api/transport.hpp"
#include "launcher/support/support_report.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

// The health probe waits this long at most, whatever the client asks.
inline constexpr double HOME_HEALTH_TIMEOUT_SECONDS = 3.0;

// No origin: "unknown" (nothing was asked). "ready" only when the service's
// health answer is the expected one; any other answer, an origin the client
// refuses or no answer at all: "unavailable". Sends no credential.
HomePrivateServiceState checked_private_service_state(std::string_view origin,
                                                      const PrivateOpener& opener = private_opener());

// No game directory: "unverified". "fast-match" only when the directory (a
// host path inside the drive tree) passes the fast verification against the
// manifest; a mismatch, a directory outside the drive tree, an unusable root
// or a manifest that cannot be loaded: "attention".
HomeInstallState checked_install_state(const platform::DriveMapper& drives, const std::filesystem::path& game_directory,
                                       const std::function<InstallManifest()>& manifest);

}  // namespace brackmoor::launcher
