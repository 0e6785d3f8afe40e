// The first-party domains and the host of each role that the stock client
// addresses. Both programs read one table: the service to recognise and
// replay first-party requests, the launcher to route them. The built-in table
// holds placeholders under the reserved `.test` domain; a deployment replaces
// the whole table with an operator file instead of editing code.
//
// Operator file (UTF-8 JSON object, at most 65,536 bytes, no repeated key):
//   {
//     "schemaVersion": 1,
//     "firstPartyDomain": "brackmoor.test",
//     "betaDomain": "brackmoor-beta.test",
//     "hosts": {"api": "...", "gameServer": "...", "engineApi": "...",
//               "avatar": "...", "static": "...", "photo": "...",
//               "web": "...", "news": "...", "signUp": "..."}
//   }
// Every name is a lower-case DNS name without port or trailing dot; every
// host lies inside the first-party domain; the two domains differ.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor {

enum class HostRole : std::size_t {
    api,
    game_server,
    engine_api,
    avatar,
    static_content,
    photo,
    web,
    news,
    sign_up,
};
inline constexpr std::size_t HOST_ROLE_COUNT = 9;

// The role's key in the operator file ("api", "gameServer", ...).
std::string_view host_role_key(HostRole role) noexcept;

class FirstPartyHostsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the text is a lower-case DNS name: 1..253 characters of a-z,
// 0-9, "." and "-", split by "." into labels of 1..63 characters that
// neither start nor end with "-". A dotted IPv4 address passes.
bool is_dns_host_name(std::string_view text) noexcept;

class FirstPartyHosts {
public:
    // The built-in placeholder table.
    static const FirstPartyHosts& defaults();

    // Validates the names (see the file comment); FirstPartyHostsError
    // "first-party host table is invalid" otherwise.
    FirstPartyHosts(std::string first_party_domain, std::string beta_domain,
                    std::array<std::string, HOST_ROLE_COUNT> hosts);

    // Reads an operator file. "first-party host table was not found",
    // "first-party host table could not be read" or
    // "first-party host table is invalid".
    static FirstPartyHosts load_file(const std::filesystem::path& path);
    // Parses the file's text.
    static FirstPartyHosts parse(std::string_view text);

    const std::string& first_party_domain() const noexcept { return first_party_domain_; }
    const std::string& beta_domain() const noexcept { return beta_domain_; }
    const std::string& host(HostRole role) const noexcept {
        return hosts_[static_cast<std::size_t>(role)];
    }

    // True exactly when the (already normalised) host equals either domain
    // or ends with "." followed by either of them.
    bool contains(std::string_view normalized_host) const noexcept;

    bool operator==(const FirstPartyHosts&) const = default;

private:
    std::string first_party_domain_;
    std::string beta_domain_;
    std::array<std::string, HOST_ROLE_COUNT> hosts_;
};

}  // namespace brackmoor
