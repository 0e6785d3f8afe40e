// The one account authority of the multiplayer plane and of Map locations:
// resolves a stock alias for its trusted source, requires the bound private
// account session to be live, asks the injected authorities for the
// principal and the launch selection, and can prove at any time that an
// authorization it issued is still exactly valid. It keeps no bearer and no
// per-request state; every decision re-reads the alias registry and the
// account store.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>

#include "server/accounts/account_service.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"

namespace brackmoor::server::multiplayer {

// The alias binding an authorization stands on.
class MultiplayerOAuthBindingLease final : public AuthorityLease {
public:
    explicit MultiplayerOAuthBindingLease(MultiplayerOAuthBinding binding) : binding_(std::move(binding)) {}
    const MultiplayerOAuthBinding& binding() const noexcept { return binding_; }
    void hold_until(double monotonic_seconds) const override { binding_.hold_until(monotonic_seconds); }

private:
    MultiplayerOAuthBinding binding_;
};

// (account, trusted source IPv4) -> principal, or nothing.
using PrincipalProvider =
    std::function<std::optional<MultiplayerPrincipal>(const accounts::Account&, std::string_view trusted_source_ipv4)>;
// (account, stored start form) -> selection, or null.
using StartSelectionAuthorizer = std::function<SelectionHandle(const accounts::Account&, const StartMultiplayerForm&)>;
// (joining account, stored join form, host account, host stored start form,
// lobby version) -> selection, or null.
using JoinSelectionAuthorizer =
    std::function<SelectionHandle(const accounts::Account& joiner, const JoinMultiplayerForm&,
                                  const accounts::Account& host, const StartMultiplayerForm& host_form,
                                  const LobbyVersion&)>;
// (account, request) -> the account's Map projection, or null.
using LocationsProvider = std::function<MapProjectionHandle(const accounts::Account&, const MapLocationsRequest&)>;

class BoundMultiplayerAccountSessionAdapter final : public MultiplayerAccountSessionAdapter,
                                                    public MultiplayerMapAccountSessionAdapter {
public:
    // MultiplayerHttpError "multiplayer account service is invalid",
    // "multiplayer OAuth service is invalid", "multiplayer principal provider
    // is invalid", "multiplayer start selection authority is invalid",
    // "multiplayer join selection authority is invalid". Without a locations
    // provider authorize_locations is unavailable and joins are not checked
    // against the host's Map answer.
    BoundMultiplayerAccountSessionAdapter(std::shared_ptr<accounts::AccountService> account_service,
                                          std::shared_ptr<MultiplayerOAuthAliasService> aliases,
                                          PrincipalProvider principal_provider,
                                          StartSelectionAuthorizer authorize_start_selection,
                                          JoinSelectionAuthorizer authorize_join_selection,
                                          LocationsProvider locations_provider = nullptr);

    // Null: the credential or the authority is not accepted. Errors of the
    // collaborators pass through unchanged.
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_start(std::string_view token,
                                                                       std::string_view trusted_source_ipv4,
                                                                       const StartMultiplayerForm& form) override;
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_join(std::string_view token,
                                                                      std::string_view trusted_source_ipv4,
                                                                      const JoinMultiplayerForm& form,
                                                                      const AuthorizationHandle& host_authorization,
                                                                      const StartMultiplayerForm& host_form,
                                                                      const LobbyVersion& lobby_version) override;
    // MultiplayerContractUnavailable "map locations authority is
    // unavailable", "map locations host authority is invalid", "map
    // locations authority changed the request".
    std::shared_ptr<const AuthorizedMapLocations> authorize_locations(
        std::string_view token, std::string_view trusted_source_ipv4, const MapLocationsRequest& request,
        const AuthorizationHandle& owner_authorization = nullptr) override;
    // True exactly while the alias, the account session and the authority
    // expiry it was built from all still stand.
    bool revalidate(const AuthorizationHandle& authorization) override;

    // Whether the candidate is this adapter's alias registry (identity).
    bool uses_alias_service(const MultiplayerOAuthAliasService* candidate) const noexcept override {
        return candidate != nullptr && candidate == aliases_.get();
    }

private:
    struct Resolved {
        AuthorizationHandle authorization;
        accounts::ActiveAccountSession session;
    };
    std::optional<Resolved> resolve(std::string_view token, std::string_view trusted_source_ipv4);
    std::optional<accounts::ActiveAccountSession> active_authority_session(const AuthorizationHandle& authorization);

    std::shared_ptr<accounts::AccountService> account_service_;
    std::shared_ptr<MultiplayerOAuthAliasService> aliases_;
    PrincipalProvider principal_provider_;
    StartSelectionAuthorizer authorize_start_selection_;
    JoinSelectionAuthorizer authorize_join_selection_;
    LocationsProvider locations_provider_;
};

// The account session's expiry as Unix seconds; MultiplayerHttpError
// "multiplayer account session timestamp is invalid" when it has none.
double account_session_expiry_seconds(const accounts::ActiveAccountSession& session);

std::ostream& operator<<(std::ostream& out, const MultiplayerOAuthBindingLease&);
std::ostream& operator<<(std::ostream& out, const BoundMultiplayerAccountSessionAdapter&);

}  // namespace brackmoor::server::multiplayer
