/*
 * Puts the multiplayer runtime behind one object for launching, joining, connecting and lobby
 * checks. Most calls go straight to the runtime's control plane; a few turn an outage into
 * MultiplayerAuthorityUnavailable, so callers can tell it from a plain no. Lobby calls reduce the
 * host's live authorization to a hashed id, which a later call compares with the current one. Tent
 * lookups go through the runtime's authority instead, from account to map projection to selection.
 */
#include "server/multiplayer/runtime_launch_plane.hpp"

#include <stdexcept>

#include "common/crypto.hpp"
#include "server/accounts/account_service.hpp"

namespace brackmoor::server::multiplayer {

namespace {

// An outage of the plane or the authority is the core's 503.
template <class F>
decltype(auto) or_unavailable(F&& call) {
    // Only these two exception types are translated; others pass through unchanged. The new
    // exception does not carry the original's message. decltype(auto) hands back exactly what the
    // callable returns, including a reference.
    try {
        return call();
    } catch (const MultiplayerContractUnavailable&) {
        throw MultiplayerAuthorityUnavailable();
    } catch (const MultiplayerRuntimeError&) {
        throw MultiplayerAuthorityUnavailable();
    }
}

}  // namespace

// A null runtime is refused before plane_ is initialized, which dereferences it. Members are
// initialized in declaration order, so runtime_ must be declared before plane_. Holding the shared
// pointer keeps the runtime alive as long as this object.
RuntimeLaunchPlane::RuntimeLaunchPlane(std::shared_ptr<const InProcessMultiplayerRuntime> runtime)
    : runtime_(runtime ? std::move(runtime) : throw std::invalid_argument("multiplayer runtime is unavailable")),
      plane_(*runtime_->control_plane()) {}

bool RuntimeLaunchPlane::account_bound() const { return plane_.account_bound(); }

bool RuntimeLaunchPlane::uses_oauth_alias_service(const MultiplayerOAuthAliasService* aliases) const {
    return plane_.uses_oauth_alias_service(aliases);
}

bool RuntimeLaunchPlane::owns_session(std::string_view session_id) { return plane_.owns_session(session_id); }

bool RuntimeLaunchPlane::revalidate_account_session(std::string_view session_id, std::string_view account_id,
                                                    std::string_view account_session_fingerprint,
                                                    std::int64_t network_id, bool is_host, bool require_connected) {
    return or_unavailable([&] {
        return plane_.revalidate_account_session(session_id, account_id, account_session_fingerprint, network_id,
                                                 is_host, require_connected);
    });
}

// Forwarded without or_unavailable, as are the other cancel calls, so an exception from the plane
// reaches the caller as it was thrown.
void RuntimeLaunchPlane::cancel_launch(std::string_view session_id) { plane_.cancel_launch(session_id); }

void RuntimeLaunchPlane::cancel_authority(std::string_view account_id, std::string_view account_session_fingerprint) {
    plane_.cancel_authority(account_id, account_session_fingerprint);
}

void RuntimeLaunchPlane::cancel_account_launch(std::string_view session_id, std::string_view account_id,
                                               std::string_view account_session_fingerprint) {
    plane_.cancel_account_launch(session_id, account_id, account_session_fingerprint);
}

std::optional<LobbyHostAuthorization> RuntimeLaunchPlane::lobby_host_authorization(std::int64_t network_id,
                                                                                   std::int64_t world_reserve_id) {
    const AuthorizationHandle host =
        or_unavailable([&] { return plane_.map_lobby_host_authorization(network_id, world_reserve_id); });
    // No current host is an ordinary answer and gives an empty result, while an outage has already
    // thrown above.
    if (!host) return std::nullopt;
    // The identity of the authorisation object: a later authorisation of the
    // same bearer is another object with another expiry and lease.
    const std::string identity =
        host->account_id() + '\0' + host->account_session_fingerprint() + '\0' + host->trusted_source_ipv4() + '\0' +
        std::to_string(host->authority_expires_at()) + '\0' +
        std::to_string(reinterpret_cast<std::uintptr_t>(host.get())) + '\0' +
        std::to_string(reinterpret_cast<std::uintptr_t>(host->authority_lease().get()));
    // The NUL separators keep neighbouring fields apart, so "ab" then "c" does not hash like "a"
    // then "bc". Because object addresses go into the hash, the id has meaning only within this
    // process and must not be stored for a later run.
    return LobbyHostAuthorization{host->account_id(), host->account_session_fingerprint(),
                                  crypto::sha256_hex(identity, crypto::HexCase::lower)};
}

// Answers whether the lobby is active and still held by the very authorization the caller saw
// earlier. If the same account has been authorized anew, the id differs and the answer is false.
bool RuntimeLaunchPlane::lobby_active_under(std::int64_t network_id, std::int64_t world_reserve_id,
                                            const LobbyHostAuthorization& host) {
    const std::optional<LobbyHostAuthorization> current = lobby_host_authorization(network_id, world_reserve_id);
    // An empty result must be ruled out before current is dereferenced. The constant-time
    // comparison avoids revealing through timing how much of a value matched.
    if (!current || !crypto::constant_time_equal(current->authorization_id, host.authorization_id) ||
        !crypto::constant_time_equal(current->account_id, host.account_id) ||
        !crypto::constant_time_equal(current->account_session_fingerprint, host.account_session_fingerprint)) {
        return false;
    }
    return or_unavailable([&] {
        // Looked up again because LobbyHostAuthorization carries only texts, while the activity
        // check needs the handle itself. A lobby that has lost its host by now yields false.
        const AuthorizationHandle found = plane_.map_lobby_host_authorization(network_id, world_reserve_id);
        return found != nullptr && plane_.map_lobby_is_active(network_id, world_reserve_id, found);
    });
}

// The lease returned here is what commit_connect and abort_connect take to finish the attempt.
MultiplayerConnectLease RuntimeLaunchPlane::begin_connect(std::string_view session_id,
                                                          std::string_view client_address) {
    return plane_.begin_connect(session_id, client_address);
}

bool RuntimeLaunchPlane::commit_connect(const MultiplayerConnectLease& lease) { return plane_.commit_connect(lease); }

bool RuntimeLaunchPlane::abort_connect(const MultiplayerConnectLease& lease) { return plane_.abort_connect(lease); }

json::Value RuntimeLaunchPlane::network_list(std::string_view body) { return plane_.network_list(body); }

MultiplayerLaunch RuntimeLaunchPlane::start(std::string_view body, std::string_view client_address) {
    return plane_.start(body, client_address);
}

MultiplayerLaunch RuntimeLaunchPlane::join(std::string_view body, std::string_view client_address) {
    return plane_.join(body, client_address);
}

bool RuntimeLaunchPlane::accepts_trusted_source_ipv4(std::string_view address) {
    // Answered by the runtime itself, not by the control plane.
    return runtime_->accepts_trusted_source_ipv4(address);
}

// Finds the selection offered at a map position in the host's own view. An empty result means that
// the account, the selection or its world item spawn is absent; a lookup that fails with an
// exception is reported as MultiplayerAuthorityUnavailable instead.
std::optional<launch::FixedLaunchSelection> RuntimeLaunchPlane::host_tent_selection(std::string_view host_account_id,
                                                                                   std::int64_t network_id,
                                                                                   std::int64_t world_reserve_id,
                                                                                   std::int64_t guid,
                                                                                   std::string_view define) {
    const std::shared_ptr<accounts::AccountService>& accounts = runtime_->authority()->account_service();
    std::optional<accounts::Account> host;
    try {
        // Any standard exception counts as an outage here, which keeps a failed lookup distinct
        // from the unknown account handled below.
        host = accounts->account_by_id(std::string(host_account_id));
    } catch (const std::exception&) {
        throw MultiplayerAuthorityUnavailable();
    }
    if (!host) return std::nullopt;
    MapProjectionHandle projection;
    try {
        // The request is built inside the try block, so an exception from constructing it with
        // these ids is translated as well.
        projection = runtime_->authority()->locations(*host, MapLocationsRequest(network_id, world_reserve_id));
    } catch (const std::exception&) {
        // A refused or unavailable Map view of the host offers no tent.
        throw MultiplayerAuthorityUnavailable();
    }
    // A missing projection becomes a null selection, so the next check covers both cases.
    const SelectionHandle selection = projection ? projection->selection_for(guid, define) : nullptr;
    if (!selection || !selection->world_item_spawn) return std::nullopt;
    // Returns a copy, so the result does not depend on the projection and selection handles
    // released here.
    return *selection;
}

bool RuntimeLaunchPlane::observe_heartbeat(std::string_view session_id, std::string_view body,
                                           std::string_view client_address) {
    return plane_.observe_heartbeat(session_id, body, client_address);
}

}  // namespace brackmoor::server::multiplayer
