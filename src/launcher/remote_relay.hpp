// The game relay's origin for the remote route: a credential-free HTTPS
// origin on a public DNS name.
#pragma once

#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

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

}  // namespace brackmoor::launcher
