/*
 * Turns a bearer token and a source address into an authorization to start, join or read Map
 * locations, and later tells whether that authorization still holds. A request goes through
 * resolve, which chains the alias, the account session and the principal and refuses at the first
 * that fails. An injected authorizer or provider then answers, and the authorization is checked
 * again before a result is handed out, because the authority may have ended while that callback
 * ran.
 */
#include "server/multiplayer/multiplayer_account.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <utility>

#include "common/crypto.hpp"

namespace brackmoor::server::multiplayer {

namespace {

// Compares ids, fingerprints and addresses through the constant-time helper, so the time taken
// does not tell how much of a value matched.
bool same(std::string_view a, std::string_view b) { return crypto::constant_time_equal(a, b); }

}  // namespace

double account_session_expiry_seconds(const accounts::ActiveAccountSession& session) {
    const double seconds = std::chrono::duration<double>(session.expires_at().time_since_epoch()).count();
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
        throw MultiplayerHttpError("multiplayer account session timestamp is invalid");
    }
    return seconds;
}

BoundMultiplayerAccountSessionAdapter::BoundMultiplayerAccountSessionAdapter(
    std::shared_ptr<accounts::AccountService> account_service, std::shared_ptr<MultiplayerOAuthAliasService> aliases,
    PrincipalProvider principal_provider, StartSelectionAuthorizer authorize_start_selection,
    JoinSelectionAuthorizer authorize_join_selection, LocationsProvider locations_provider)
    : account_service_(std::move(account_service)),
      aliases_(std::move(aliases)),
      principal_provider_(std::move(principal_provider)),
      authorize_start_selection_(std::move(authorize_start_selection)),
      authorize_join_selection_(std::move(authorize_join_selection)),
      locations_provider_(std::move(locations_provider)) {
    if (!account_service_) throw MultiplayerHttpError("multiplayer account service is invalid");
    if (!aliases_) throw MultiplayerHttpError("multiplayer OAuth service is invalid");
    if (!principal_provider_) throw MultiplayerHttpError("multiplayer principal provider is invalid");
    if (!authorize_start_selection_) throw MultiplayerHttpError("multiplayer start selection authority is invalid");
    if (!authorize_join_selection_) throw MultiplayerHttpError("multiplayer join selection authority is invalid");
}

std::optional<BoundMultiplayerAccountSessionAdapter::Resolved> BoundMultiplayerAccountSessionAdapter::resolve(
    std::string_view token, std::string_view trusted_source_ipv4) {
    auto binding = aliases_->resolve(token, trusted_source_ipv4);
    if (!binding) return std::nullopt;
    // The alias alone is not enough: the session with its fingerprint must be active and belong to
    // the account the alias names.
    auto session = account_service_->active_session_for_fingerprint(binding->account_session_fingerprint());
    if (!session || !same(session->account().account_id(), binding->account_id())) return std::nullopt;
    auto principal = principal_provider_(session->account(), binding->trusted_source());
    // The principal comes from injected code, so its address is held to the alias's source before
    // both enter one authorization.
    if (!principal || !same(principal->client_address(), binding->trusted_source())) return std::nullopt;
    // The authorization ends with whichever ends first: an alias good until 1000 on a session good
    // until 900 gives 900.
    const double expires_at = std::min(binding->expires_at(), account_session_expiry_seconds(*session));
    // The lease carries a copy of the binding, which lets active_authority_session ask the
    // registry about this same alias later without the token.
    auto lease = std::make_shared<const MultiplayerOAuthBindingLease>(*binding);
    auto authorization = std::make_shared<const MultiplayerAccountAuthorization>(
        binding->account_id(), binding->account_session_fingerprint(), binding->trusted_source(), expires_at,
        std::move(*principal), std::move(lease));
    return Resolved{std::move(authorization), std::move(*session)};
}

std::optional<accounts::ActiveAccountSession> BoundMultiplayerAccountSessionAdapter::active_authority_session(
    const AuthorizationHandle& authorization) {
    if (!authorization) return std::nullopt;
    // A handle whose lease is missing or of another type did not come from resolve and is refused.
    const auto* lease = dynamic_cast<const MultiplayerOAuthBindingLease*>(authorization->authority_lease().get());
    if (lease == nullptr) return std::nullopt;
    const auto& binding = lease->binding();
    if (!aliases_->revalidate(binding)) return std::nullopt;
    // The single & runs all three comparisons even after one fails, so timing does not show which
    // field differed.
    const bool consistent = same(binding.account_id(), authorization->account_id()) &
                            same(binding.account_session_fingerprint(), authorization->account_session_fingerprint()) &
                            same(binding.trusted_source(), authorization->trusted_source_ipv4());
    if (!consistent) return std::nullopt;
    auto session = account_service_->active_session_for_fingerprint(authorization->account_session_fingerprint());
    if (!session || !same(session->account().account_id(), authorization->account_id())) return std::nullopt;
    // Exact: a moved account-session expiry that changes the minimum ends it.
    const double expected = std::min(binding.expires_at(), account_session_expiry_seconds(*session));
    // With an alias until 1000, a session moved from 900 to 950 turns the minimum from 900 into
    // 950 and ends the authorization; with an alias until 800 both give 800 and it stands.
    // Equality on doubles works because resolve computes the stored value in the same way.
    if (authorization->authority_expires_at() != expected) return std::nullopt;
    return session;
}

bool BoundMultiplayerAccountSessionAdapter::revalidate(const AuthorizationHandle& authorization) {
    return active_authority_session(authorization).has_value();
}

std::shared_ptr<const AuthorizedMultiplayerLaunch> BoundMultiplayerAccountSessionAdapter::authorize_start(
    std::string_view token, std::string_view trusted_source_ipv4, const StartMultiplayerForm& form) {
    auto resolved = resolve(token, trusted_source_ipv4);
    if (!resolved) return nullptr;
    auto selection = authorize_start_selection_(resolved->session.account(), form);
    if (!selection) return nullptr;
    if (!revalidate(resolved->authorization)) return nullptr;
    return std::make_shared<const AuthorizedMultiplayerLaunch>(std::move(resolved->authorization),
                                                               std::move(selection));
}

std::shared_ptr<const AuthorizedMultiplayerLaunch> BoundMultiplayerAccountSessionAdapter::authorize_join(
    std::string_view token, std::string_view trusted_source_ipv4, const JoinMultiplayerForm& form,
    const AuthorizationHandle& host_authorization, const StartMultiplayerForm& host_form,
    const LobbyVersion& lobby_version) {
    // The host is checked first, so a join to a host whose authority has ended is refused before
    // the joiner's token is looked at.
    auto host = active_authority_session(host_authorization);
    if (!host) return nullptr;
    auto joiner = resolve(token, trusted_source_ipv4);
    if (!joiner) return nullptr;
    auto selection =
        authorize_join_selection_(joiner->session.account(), form, host->account(), host_form, lobby_version);
    if (!selection) return nullptr;
    if (locations_provider_) {
        // A joiner spawns only where the host's own Map answer offers.
        const MapLocationsRequest request(form.network_id, host_form.reserve);
        // Asks for the host's projection, not the joiner's, and refuses one that answers a
        // different network or reserve.
        const auto projection = locations_provider_(host->account(), request);
        if (!projection || !(projection->request() == request)) return nullptr;
        const auto mapped = projection->selection_for(form.start, form.loctype);
        // The place named in the join form must exist in that projection and match spatially what
        // the join authorizer chose, so the two authorities cannot disagree on the spawn.
        if (!mapped || !launch::same_spatial_launch_selection(*mapped, *selection)) return nullptr;
    }
    if (!revalidate(host_authorization) || !revalidate(joiner->authorization)) return nullptr;
    return std::make_shared<const AuthorizedMultiplayerLaunch>(std::move(joiner->authorization), std::move(selection));
}

std::shared_ptr<const AuthorizedMapLocations> BoundMultiplayerAccountSessionAdapter::authorize_locations(
    std::string_view token, std::string_view trusted_source_ipv4, const MapLocationsRequest& request,
    const AuthorizationHandle& owner_authorization) {
    if (!locations_provider_) throw MultiplayerContractUnavailable("map locations authority is unavailable");
    auto caller = resolve(token, trusted_source_ipv4);
    if (!caller) return nullptr;
    // Without an owner handle the caller reads its own map; with one, the owner's account is
    // projected while the caller stays the one authorized.
    AuthorizationHandle owner = caller->authorization;
    std::optional<accounts::Account> owner_account = caller->session.account();
    if (owner_authorization) {
        auto owner_session = active_authority_session(owner_authorization);
        // A failed caller gives null but a failed owner throws, which keeps a refused credential
        // apart from a host that has gone.
        if (!owner_session) throw MultiplayerContractUnavailable("map locations host authority is invalid");
        owner = owner_authorization;
        owner_account = owner_session->account();
    }
    auto projection = locations_provider_(*owner_account, request);
    if (!projection) return nullptr;
    if (!(projection->request() == request)) {
        throw MultiplayerContractUnavailable("map locations authority changed the request");
    }
    if (!revalidate(caller->authorization)) return nullptr;
    // Handles are compared by pointer: when the caller is the owner, the check above has already
    // revalidated it.
    if (owner != caller->authorization && !revalidate(owner)) {
        throw MultiplayerContractUnavailable("map locations host authority is invalid");
    }
    return std::make_shared<const AuthorizedMapLocations>(caller->authorization, request, std::move(projection),
                                                          std::move(owner));
}

// Prints a fixed text, so streaming a lease into a log cannot reveal the account id, fingerprint
// or source it holds.
std::ostream& operator<<(std::ostream& out, const MultiplayerOAuthBindingLease&) {
    return out << "MultiplayerOAuthBindingLease(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const BoundMultiplayerAccountSessionAdapter&) {
    return out << "BoundMultiplayerAccountSessionAdapter(<redacted>)";
}

}  // namespace brackmoor::server::multiplayer
