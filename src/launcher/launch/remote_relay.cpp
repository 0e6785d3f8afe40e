#include "launcher/launch/remote_relay.hpp"

#include <array>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/private_api/endpoint.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* RELAY_INVALID = "The remote relay target is invalid.";
constexpr const char* RELAY_NEEDS_HTTPS = "Community game routing requires a credential-free HTTPS origin.";
constexpr const char* RELAY_NEEDS_PUBLIC_NAME = "Community game routing requires a public DNS hostname.";

constexpr std::array<std::string_view, 6> PRIVATE_SUFFIXES = {".internal", ".invalid", ".lan",
                                                              ".local", ".localhost", ".test"};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

RemoteRelayEndpoint::RemoteRelayEndpoint(std::string_view value, const FirstPartyHosts& first_party) {
    if (value.empty() || !utf8::is_valid(value) || text::strip(value).size() != value.size()) {
        throw LauncherError(RELAY_INVALID);
    }
    detail::CanonicalOrigin canonical = detail::canonicalize_origin(value, first_party);
    if (canonical.refusal == detail::OriginRefusal::port_malformed) throw LauncherError(RELAY_INVALID);
    if (canonical.refusal != detail::OriginRefusal::none) {
        throw LauncherError(detail::origin_refusal_sentence(canonical.refusal));
    }
    if (canonical.scheme != "https") throw LauncherError(RELAY_NEEDS_HTTPS);
    if (canonical.ip_literal) throw LauncherError(RELAY_NEEDS_PUBLIC_NAME);
    const std::string& host = canonical.host;  // already without trailing dots, lower-case
    if (host.find('.') == std::string::npos) throw LauncherError(RELAY_NEEDS_PUBLIC_NAME);
    for (const std::string_view suffix : PRIVATE_SUFFIXES) {
        if (ends_with(host, suffix)) throw LauncherError(RELAY_NEEDS_PUBLIC_NAME);
    }
    origin_ = std::move(canonical.origin);
}

RemoteRelayEndpoint RemoteRelayEndpoint::from_json(const json::Value& value, const FirstPartyHosts& first_party) {
    if (!value.is_string()) throw LauncherError(RELAY_INVALID);
    return RemoteRelayEndpoint(value.as_string(), first_party);
}

std::filesystem::path system_powershell_executable(const platform::DriveMapper& drives) {
    return drives.to_host(SYSTEM_POWERSHELL_PATH);
}

}  // namespace brackmoor::launcher
