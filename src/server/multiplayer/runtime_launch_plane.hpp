// The composed multiplayer runtime as the service core calls it: the
// control plane behind the private-account launch interface (lobby routes,
// connect, lifetimes, revalidation), the runtime's source policy and the
// lobby host's tent selection, and the plane's presence for the heartbeat.
// It only forwards; the plane and the authority keep every rule.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"

namespace brackmoor::server::multiplayer {

class RuntimeLaunchPlane final : public AccountLaunchPlane, public AccountLaunchRuntime {
public:
    // std::invalid_argument "multiplayer runtime is unavailable" without one.
    explicit RuntimeLaunchPlane(std::shared_ptr<const InProcessMultiplayerRuntime> runtime);

    bool account_bound() const override;
    bool uses_oauth_alias_service(const MultiplayerOAuthAliasService* aliases) const override;
    bool owns_session(std::string_view session_id) override;
    bool revalidate_account_session(std::string_view session_id, std::string_view account_id,
                                    std::string_view account_session_fingerprint, std::int64_t network_id,
                                    bool is_host, bool require_connected) override;
    void cancel_launch(std::string_view session_id) override;
    void cancel_authority(std::string_view account_id, std::string_view account_session_fingerprint) override;
    void cancel_account_launch(std::string_view session_id, std::string_view account_id,
                               std::string_view account_session_fingerprint) override;
    std::optional<LobbyHostAuthorization> lobby_host_authorization(std::int64_t network_id,
                                                                   std::int64_t world_reserve_id) override;
    bool lobby_active_under(std::int64_t network_id, std::int64_t world_reserve_id,
                            const LobbyHostAuthorization& host) override;
    MultiplayerConnectLease begin_connect(std::string_view session_id, std::string_view client_address) override;
    bool commit_connect(const MultiplayerConnectLease& lease) override;
    bool abort_connect(const MultiplayerConnectLease& lease) override;
    json::Value network_list(std::string_view body) override;
    MultiplayerLaunch start(std::string_view body, std::string_view client_address) override;
    MultiplayerLaunch join(std::string_view body, std::string_view client_address) override;

    bool accepts_trusted_source_ipv4(std::string_view address) override;
    std::optional<launch::FixedLaunchSelection> host_tent_selection(std::string_view host_account_id,
                                                                   std::int64_t network_id,
                                                                   std::int64_t world_reserve_id, std::int64_t guid,
                                                                   std::string_view define) override;

    // Presence: a heartbeat of a plane session; false when the plane
    // rejects it (the heartbeat itself still answers).
    bool observe_heartbeat(std::string_view session_id, std::string_view body, std::string_view client_address);

    const std::shared_ptr<const InProcessMultiplayerRuntime>& runtime() const noexcept { return runtime_; }

private:
    std::shared_ptr<const InProcessMultiplayerRuntime> runtime_;
    MultiplayerHttpControlPlane& plane_;
};

}  // namespace brackmoor::server::multiplayer
