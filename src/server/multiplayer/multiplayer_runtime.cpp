/*
 * Validates a multiplayer runtime configuration and wires the parts of the runtime into one graph
 * of shared objects. Composition follows the dependencies: the authority validates the
 * configuration, the adapter takes its callbacks from the authority, the plane takes the adapter,
 * and the Map service takes both. The runtime constructor then checks by pointer identity that the
 * parts hold the same objects. Account callbacks reach the authority through lambdas that share
 * ownership of it, so it lives as long as they do.
 */
#include "server/multiplayer/multiplayer_runtime.hpp"

#include <ostream>
#include <set>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/ipv4.hpp"

namespace brackmoor::server::multiplayer {

namespace {

[[noreturn]] void runtime_error(const char* message) { throw MultiplayerRuntimeError(message); }

bool valid_port(std::int64_t port) noexcept { return port >= 1 && port <= 65535; }

bool facilitator_is_valid(const FacilitatorEndpointConfig& f) {
    if (f.mode != PRODUCTION_MODE && f.mode != LAN_MODE && f.mode != LOOPBACK_MODE) return false;
    if (!valid_port(f.port) || !valid_port(f.bind_port)) return false;
    if (!f.accepts_trusted_source_ipv4(f.ipv4)) return false;
    const auto bind = ipv4::parse(f.bind_ipv4);
    // A text that does not parse leaves bind empty and is refused first, so the dereferences from
    // here on have a value.
    if (!bind || ipv4::is_multicast(*bind) || f.bind_ipv4 == "255.255.255.255") return false;
    if (f.mode != PRODUCTION_MODE) return f.bind_ipv4 == f.ipv4 && f.bind_port == f.port;
    return f.bind_ipv4 == "0.0.0.0" ||
           (!ipv4::is_loopback(*bind) && !ipv4::is_link_local(*bind) && !ipv4::is_reserved(*bind) &&
            (ipv4::is_globally_reachable(*bind) || ipv4::is_private_lan(*bind)));
}

// May throw as well as return false: an exception from building a principal passes out to
// validate_multiplayer_runtime_config, which counts it as an invalid component.
bool principal_policy_is_valid(const PrincipalMetadataPolicy& policy) {
    if (policy.color_rule != FIXED_COLOR_RULE && policy.color_rule != ACCOUNT_COLOR_RULE) return false;
    const auto& palette = policy.color_palette;
    if (palette.empty() || palette.size() > MAX_COLOR_PALETTE) return false;
    if (policy.color_rule == FIXED_COLOR_RULE && palette.size() != 1) return false;
    std::set<std::string> seen;
    for (const auto& colour : palette) {
        // Colours are compared in lower case, so "AB" and "ab" count as a duplicate and fail the
        // policy.
        if (!seen.insert(ascii::to_lower(colour)).second) return false;
        // Every colour must make an acceptable principal.
        MultiplayerPrincipal(std::string(64, '0'), 1, "runtime-validation", policy.avatar, 0, colour, "127.0.0.1",
                             policy.country_code, policy.continent_code);
    }
    // The colour the policy picks for a sample account has to come from the palette just checked.
    // It is lowered first because seen holds lower-case text.
    return seen.contains(ascii::to_lower(policy.color_for_account_id(std::string(32, '0'))));
}

// The capacities form a chain: lobbies <= sessions <= aliases. Given upper limits that allow them,
// 10 lobbies, 20 sessions and 40 aliases pass, while 10 lobbies with 9 sessions fail.
bool capacities_are_valid(const MultiplayerCapacityPolicy& c) {
    return c.max_lobbies >= 1 && c.max_lobbies <= MAX_MULTIPLAYER_HTTP_LOBBIES && c.max_sessions >= 1 &&
           c.max_sessions <= MAX_MULTIPLAYER_HTTP_SESSIONS && c.max_oauth_aliases >= 1 &&
           c.max_oauth_aliases <= MAX_MULTIPLAYER_OAUTH_ALIASES && c.max_sessions >= c.max_lobbies &&
           c.max_oauth_aliases >= c.max_sessions;
}

}  // namespace

// Takes a pointer so that null gets its own error, and returns the same object by reference, not a
// copy.
const MultiplayerRuntimeConfig& validate_multiplayer_runtime_config(const MultiplayerRuntimeConfig* config) {
    if (config == nullptr) runtime_error("multiplayer runtime configuration is invalid");
    bool components = false;
    try {
        const auto& policy = config->private_lobbies().policy;
        components = !config->reserves().empty() && principal_policy_is_valid(config->principal()) &&
                     facilitator_is_valid(config->facilitator()) && capacities_are_valid(config->capacities()) &&
                     (policy == PRIVATE_LOBBIES_DISABLED || policy == PRIVATE_LOBBIES_ANY_ACCOUNT);
    } catch (const std::exception&) {
        components = false;
    }
    // Thrown after the try block, so the catch above cannot swallow it. The index check below
    // works the same way.
    if (!components) runtime_error("multiplayer runtime configuration components are invalid");

    bool indexes = false;
    try {
        const auto& bindings = config->selection_bindings();
        indexes = !bindings.empty();
        // Null selections are found before the indexes are derived: once indexes is false, the &&
        // below skips the derivation.
        for (const auto& binding : bindings) indexes = indexes && binding.selection() != nullptr;
        // A private index naming a selection no binding names never stands.
        indexes = indexes && derive_runtime_selection_indexes(bindings) == config->indexes();
    } catch (const std::exception&) {
        indexes = false;
    }
    if (!indexes) runtime_error("multiplayer runtime indexes are inconsistent");
    return *config;
}

InProcessMultiplayerRuntime::InProcessMultiplayerRuntime(
    std::shared_ptr<const MultiplayerRuntimeConfig> config, std::shared_ptr<const MultiplayerRuntimeAuthority> authority,
    std::shared_ptr<MultiplayerOAuthAliasService> oauth_aliases,
    std::shared_ptr<BoundMultiplayerAccountSessionAdapter> account_adapter,
    std::shared_ptr<MultiplayerHttpControlPlane> control_plane,
    std::shared_ptr<MultiplayerMapLocationsService> map_locations)
    : config_(std::move(config)),
      authority_(std::move(authority)),
      oauth_aliases_(std::move(oauth_aliases)),
      account_adapter_(std::move(account_adapter)),
      control_plane_(std::move(control_plane)),
      map_locations_(std::move(map_locations)) {
    // Reads the members, since the parameters have been moved from by now. The null tests come
    // first and guard the calls after them. The configuration is compared by pointer, so an equal
    // copy held by the authority is refused.
    const bool consistent =
        config_ && authority_ && authority_->config() == config_ && oauth_aliases_ && account_adapter_ &&
        control_plane_ && map_locations_ &&
        control_plane_->uses_account_session_adapter(
            static_cast<const MultiplayerAccountSessionAdapter*>(account_adapter_.get())) &&
        account_adapter_->uses_alias_service(oauth_aliases_.get()) &&
        map_locations_->shares_account_session_adapter(control_plane_.get());
    if (!consistent) runtime_error("multiplayer authority ownership is inconsistent");
}

bool InProcessMultiplayerRuntime::accepts_trusted_source_ipv4(std::string_view value) const {
    return config_->facilitator().accepts_trusted_source_ipv4(value);
}

std::shared_ptr<const InProcessMultiplayerRuntime> compose_multiplayer_runtime(
    std::shared_ptr<const MultiplayerRuntimeConfig> config, std::shared_ptr<accounts::AccountService> account_service,
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog,
    std::shared_ptr<const StaticMapLocationCatalog> static_map_catalog, AccountSnapshotProvider snapshot_provider,
    std::shared_ptr<NatAdmissionEndpointAuthority> attest_endpoint, const Clock* clock,
    MultiplayerAccountShares shares) {
    // No fallback admits every endpoint or trusts the source alone.
    if (!attest_endpoint) runtime_error("multiplayer endpoint admission controller is unavailable");
    // The plane receives the address of this clock, so a clock passed in by the caller has to
    // outlive the runtime.
    const Clock& time = clock != nullptr ? *clock : default_clock();
    // Built first because its constructor refuses a null or invalid configuration;
    // config->capacities() is read just below without another check. config and account_service
    // are copied here, not moved, as both are used again.
    auto authority = std::make_shared<const MultiplayerRuntimeAuthority>(
        config, account_service, std::move(purchase_catalog), std::move(static_map_catalog),
        std::move(snapshot_provider));
    auto aliases = std::make_shared<MultiplayerOAuthAliasService>(
        config->capacities().max_oauth_aliases, TokenHexSource(crypto::token_hex), time, shares.aliases);
    auto adapter = std::make_shared<BoundMultiplayerAccountSessionAdapter>(
        account_service, aliases,
        [authority](const accounts::Account& account, std::string_view source) {
            // The optional returned here always holds a principal; a failure leaves as an
            // exception from the authority.
            return std::optional<MultiplayerPrincipal>(authority->principal(account, source));
        },
        [authority](const accounts::Account& account, const StartMultiplayerForm& form) {
            return authority->authorize_start(account, form);
        },
        [authority](const accounts::Account& account, const JoinMultiplayerForm& form,
                    const accounts::Account& host, const StartMultiplayerForm& host_form,
                    const LobbyVersion& version) { return authority->authorize_join(account, form, host, host_form, version); },
        [authority](const accounts::Account& account, const MapLocationsRequest& request) {
            return authority->locations(account, request);
        });

    MultiplayerHttpPlaneOptions options;
    options.reserves = config->reserve_payloads();
    options.account_session_adapter = adapter;
    options.admission = std::move(attest_endpoint);
    // The plane asks this with the two principals, not with accounts, so the answer rests on their
    // fingerprints and user ids.
    options.authorize_private_join = [authority](const MultiplayerPrincipal& joining, const MultiplayerPrincipal& host,
                                                 const JoinMultiplayerForm& form) {
        return authority->authorize_private_join(joining, host, form);
    };
    options.clock = &time;
    options.max_lobbies = config->capacities().max_lobbies;
    options.max_sessions = config->capacities().max_sessions;
    options.max_lobbies_per_account = shares.lobbies;
    options.max_sessions_per_account = shares.sessions;
    auto plane = std::make_shared<MultiplayerHttpControlPlane>(std::move(options));
    auto map = std::make_shared<MultiplayerMapLocationsService>(adapter, plane);
    // The last uses of the shared pointers, so they are moved. The constructor throws if the parts
    // do not share their objects, so a mismatched graph is not returned.
    return std::make_shared<const InProcessMultiplayerRuntime>(std::move(config), std::move(authority),
                                                               std::move(aliases), std::move(adapter),
                                                               std::move(plane), std::move(map));
}

// The runtime is tested for null but not read; the counters come from the attestor alone.
NatAdmissionCounters preflight_multiplayer_transport(const InProcessMultiplayerRuntime* runtime,
                                                     NatAdmissionEndpointAttestor* attestor) {
    if (runtime == nullptr || attestor == nullptr) {
        throw MultiplayerRuntimeUnavailable("multiplayer runtime is unavailable");
    }
    return attestor->counters();
}

std::ostream& operator<<(std::ostream& out, const InProcessMultiplayerRuntime& runtime) {
    return out << "InProcessMultiplayerRuntime(ownership_model=" << runtime.ownership_model() << ")";
}

}  // namespace brackmoor::server::multiplayer
