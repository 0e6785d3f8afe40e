// The game relay's origin for the remote route: a credential-free HTTPS
// origin on a public DNS name.
#pragma once

#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "platform/windows_path.hpp"

#include <filesystem>

namespace brackmoor::launcher {

class RemoteRelayEndpoint {
public:
    // Validates and canonicalises; LauncherError with the refusal's sentence.
    explicit RemoteRelayEndpoint(std::string_view value,
                                 const FirstPartyHosts& first_party = FirstPartyHosts::defaults());
    static RemoteRelayEndpoint parse(std::string_view value,
                                     const FirstPartyHosts& first_party = FirstPartyHosts::defaults()) {
        return RemoteRelayEndpoint(value, first_party);
    }
    // A value as it comes from a page or a file: anything but text is
    // "The remote relay target is invalid.".
    static RemoteRelayEndpoint from_json(const json::Value& value,
                                         const FirstPartyHosts& first_party = FirstPartyHosts::defaults());

    const std::string& origin() const noexcept { return origin_; }

    bool operator==(const RemoteRelayEndpoint&) const = default;

private:
    std::string origin_;
};

inline constexpr std::string_view SYSTEM_POWERSHELL_PATH =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The system Windows PowerShell on this host, reached through the drive
// mapper; never found through PATH.
std::filesystem::path system_powershell_executable(const platform::DriveMapper& drives);

}  // namespace brackmoor::launcher
