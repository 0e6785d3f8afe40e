// The operator's multiplayer runtime configuration file: what every
// multiplayer principal shows, the NAT facilitator endpoint and the source
// policy of its mode, the loopback control channel of the NAT admission
// sidecar and its key file, capacities, the private-lobby policy, the
// reserve catalogue of Network/list and the complete binding of the stock
// launch selectors to the launcher catalogue. Loading reads exactly this
// file and the key file it names, opens no socket and has no defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_selection_bindings.hpp"
#include "server/multiplayer/nat_admission.hpp"

namespace brackmoor::server::multiplayer {

class MultiplayerRuntimeConfig;
namespace detail {
// The loader with a hook called with each file's path once it is open and
// before its bytes are read (the tests swap or change the file there).
MultiplayerRuntimeConfig load_multiplayer_runtime_config_with(
    const std::filesystem::path& path, std::string_view expected_sha256,
    const launch::LauncherCatalog& launcher_catalog,
    const std::function<void(const std::filesystem::path&)>& before_read);
}  // namespace detail

namespace testing {
// Defined by the tests alone: builds a configuration from its records
// directly, indexes included, for the composition's re-validation.
struct MultiplayerRuntimeConfigSeam;
}  // namespace testing

inline constexpr std::string_view RUNTIME_CONFIG_SCHEMA = "brackmoor-veltane-multiplayer-runtime-config/v1";
inline constexpr std::size_t MAX_RUNTIME_CONFIG_BYTES = 524'288;
inline constexpr std::size_t ATTESTOR_SECRET_BYTES = 32;
inline constexpr int MIN_LAN_SOURCE_PREFIX = 24;
inline constexpr int MAX_LAN_SOURCE_PREFIX = 30;
inline constexpr std::size_t MAX_COLOR_PALETTE = 64;
inline constexpr std::size_t MAX_RUNTIME_RESERVES = 1024;
inline constexpr std::size_t MAX_RESERVE_BORDER_POINTS = 100'000;
inline constexpr std::size_t MAX_RESERVE_SPECIES = 1024;

inline constexpr std::string_view FIXED_COLOR_RULE = "fixed/v1";
inline constexpr std::string_view ACCOUNT_COLOR_RULE = "account-id-sha256-modulo-palette/v1";
inline constexpr std::string_view RUNTIME_COLOR_TAG{"brackmoor-veltane-runtime-color-policy-v1\0", 42};
inline constexpr std::string_view PRODUCTION_MODE = "production-public";
inline constexpr std::string_view LAN_MODE = "lan-native-acceptance";
inline constexpr std::string_view LOOPBACK_MODE = "loopback-native-acceptance";
inline constexpr std::string_view PRIVATE_LOBBIES_DISABLED = "disabled";
inline constexpr std::string_view PRIVATE_LOBBIES_ANY_ACCOUNT = "any-authenticated-account";

struct PrincipalMetadataPolicy {
    std::string avatar;
    std::string color_rule;
    std::vector<std::string> color_palette;  // lower case, in file order
    std::string country_code;
    std::string continent_code;

    // The account id must be 32 lower-case hex digits ("account ID is
    // invalid"); an unknown rule is "principal color policy is invalid".
    std::string color_for_account_id(std::string_view account_id) const;
    bool operator==(const PrincipalMetadataPolicy&) const = default;
};

struct FacilitatorEndpointConfig {
    std::string mode;
    std::string bind_ipv4;
    std::int64_t bind_port = 0;
    std::string ipv4;
    std::int64_t port = 0;
    std::optional<std::string> source_network;  // LAN mode only, canonical "a.b.c.d/n"

    // The mode's policy for the client source the service trusts.
    bool accepts_trusted_source_ipv4(std::string_view value) const;
    // Whether the client source must come through the trusted proxy resolver
    // rather than the socket peer.
    bool requires_trusted_proxy_source() const noexcept { return mode == PRODUCTION_MODE || mode == LAN_MODE; }
    bool operator==(const FacilitatorEndpointConfig&) const = default;
};

struct EndpointAttestorConfig {
    std::string protocol;
    std::string endpoint_id;
    std::string control_ipv4;
    std::int64_t control_port = 0;
    std::string authentication_scheme;
    std::string secret_file;
    std::string secret_sha256;  // upper case, of the key bytes read
    std::string control_key;    // the 32 key bytes; never compared or shown

    bool operator==(const EndpointAttestorConfig& other) const noexcept;
};

struct MultiplayerCapacityPolicy {
    std::int64_t max_lobbies = 0;
    std::int64_t max_sessions = 0;
    std::int64_t max_oauth_aliases = 0;
    bool operator==(const MultiplayerCapacityPolicy&) const = default;
};

struct PrivateLobbyPolicy {
    std::string policy;
    bool enabled() const noexcept { return policy == PRIVATE_LOBBIES_ANY_ACCOUNT; }
    bool operator==(const PrivateLobbyPolicy&) const = default;
};

struct RuntimeReserve {
    std::string define;
    std::vector<std::pair<std::int64_t, std::int64_t>> border;
    std::vector<std::int64_t> species;
    std::string name;
    std::int64_t reserve_id = 0;

    // A fresh {"define", "border", "species", "name", "id"}.
    json::Value payload() const;
    bool operator==(const RuntimeReserve&) const = default;
};

class MultiplayerRuntimeConfig {
public:
    const std::string& source_sha256() const noexcept { return source_sha256_; }
    const PrincipalMetadataPolicy& principal() const noexcept { return principal_; }
    const FacilitatorEndpointConfig& facilitator() const noexcept { return facilitator_; }
    const EndpointAttestorConfig& endpoint_attestor() const noexcept { return endpoint_attestor_; }
    const MultiplayerCapacityPolicy& capacities() const noexcept { return capacities_; }
    const PrivateLobbyPolicy& private_lobbies() const noexcept { return private_lobbies_; }
    const std::vector<RuntimeReserve>& reserves() const noexcept { return reserves_; }
    const std::vector<RuntimeSelectionBinding>& selection_bindings() const noexcept { return selection_bindings_; }
    // The private indexes, for the composition's proof alone.
    const RuntimeSelectionIndexes& indexes() const noexcept { return indexes_; }

    std::vector<json::Value> reserve_payloads() const;

    RuntimeSelection selection_for_start(std::int64_t reserve, std::int64_t start, std::string_view loctype,
                                         std::int64_t time, std::int64_t loadout_id) const;
    RuntimeSelection selection_for_join(std::int64_t host_reserve, std::int64_t start, std::string_view loctype,
                                        std::int64_t host_time, std::int64_t loadout_id) const;
    RuntimeSelection selection_for_map(std::int64_t reserve, std::int64_t start, std::string_view loctype) const;
    const RuntimeSelectionEnvironment* environment_for_stock(std::int64_t reserve, std::int64_t time,
                                                             std::int64_t loadout_id) const;
    const RuntimeSelectionEnvironment* unique_environment_for_map(std::int64_t reserve) const;

    // The indexes take no part.
    bool operator==(const MultiplayerRuntimeConfig& other) const;

private:
    friend MultiplayerRuntimeConfig detail::load_multiplayer_runtime_config_with(
        const std::filesystem::path&, std::string_view, const launch::LauncherCatalog&,
        const std::function<void(const std::filesystem::path&)>&);
    friend struct testing::MultiplayerRuntimeConfigSeam;
    MultiplayerRuntimeConfig() = default;

    std::string source_sha256_;
    PrincipalMetadataPolicy principal_;
    FacilitatorEndpointConfig facilitator_;
    EndpointAttestorConfig endpoint_attestor_;
    MultiplayerCapacityPolicy capacities_;
    PrivateLobbyPolicy private_lobbies_;
    std::vector<RuntimeReserve> reserves_;
    std::vector<RuntimeSelectionBinding> selection_bindings_;
    RuntimeSelectionIndexes indexes_;
};

// MultiplayerRuntimeConfigError with the element's sentence; nothing is
// partly loaded.
MultiplayerRuntimeConfig load_multiplayer_runtime_config(const std::filesystem::path& path,
                                                         std::string_view expected_sha256,
                                                         const launch::LauncherCatalog& launcher_catalog);

std::ostream& operator<<(std::ostream& out, const MultiplayerRuntimeConfig&);
std::ostream& operator<<(std::ostream& out, const PrincipalMetadataPolicy&);
std::ostream& operator<<(std::ostream& out, const FacilitatorEndpointConfig&);
std::ostream& operator<<(std::ostream& out, const EndpointAttestorConfig&);
std::ostream& operator<<(std::ostream& out, const MultiplayerCapacityPolicy&);
std::ostream& operator<<(std::ostream& out, const PrivateLobbyPolicy&);
std::ostream& operator<<(std::ostream& out, const RuntimeReserve&);

}  // namespace brackmoor::server::multiplayer
