// The composed service: the frame's gates with every handler the
// collaborators allow mounted on its route table. The frame's own handlers
// (connect, Me, handshakes, the private account API, the multiplayer
// relay) and the gameplay handlers are built here, in table order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/app.hpp"

namespace brackmoor::server {

class IssuedSessions;
class AccountWorld;
class AccountLauncherCatalog;
class AdminOperations;
class GameplayContexts;
class MeProjections;
class GameConnect;
class MultiplayerRoutes;
class JwtSigner;
class Handshakes;
struct HandshakeCaller;
struct ConstructedParts;

namespace accounts {
class Account;
}  // namespace accounts
namespace multiplayer {
class InProcessMultiplayerRuntime;
class RuntimeLaunchPlane;
class NatAdmissionEndpointAttestor;
class AccountMultiplayerSnapshot;
struct NatAdmissionCounters;
}  // namespace multiplayer
namespace community {
class LodgeSlotCatalog;
}  // namespace community
namespace store {
class ItemUnitCatalog;
class WorldItemCatalog;
}  // namespace store
namespace gameplay {
class HeartbeatPresence;
class GameplayRouteRows;
struct GameplaySessions;
class HeartbeatRoute;
class PurchaseRoutes;
class AccountWrites;
struct PurchaseServices;
}  // namespace gameplay

class CompatibilityApplication {
public:
    // Checks that the collaborators fit together and fit the captured
    // contracts; ApplicationConstructionError (or a collaborator's own
    // validation error) on the first inconsistency.
    CompatibilityApplication(ContractStore contracts, ConstructorArguments arguments);
    ~CompatibilityApplication();
    CompatibilityApplication(const CompatibilityApplication&) = delete;
    CompatibilityApplication& operator=(const CompatibilityApplication&) = delete;

    // Once, before the listener starts. Throws std::invalid_argument
    // "administrator application is already mounted" or "administrator
    // application is invalid" (no application).
    void mount_admin_application(std::shared_ptr<AdminApplication> application);

    // `headers`: every received header line in arrival order, repeats kept.
    Response handle(std::string_view method, std::string_view host, std::string_view target,
                    const HeaderList& headers = {}, std::string_view body = {},
                    const RequestTransportContext* transport = nullptr) const;

    const ContractStore& contracts() const noexcept { return contracts_; }

    // Once, before the listener starts, when the constructor was given none.
    // std::invalid_argument "successful sign-in history requires private
    // accounts", "... is already mounted" or "... is invalid".
    void mount_successful_sign_in_recorder(std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder);
    // The administrator account operations; present in private account mode.
    std::shared_ptr<const AdminOperations> admin_operations() const noexcept { return admin_operations_; }

    // What construction derived from the collaborators and the corpus.
    const ConstructedParts& constructed() const noexcept { return *parts_; }

    // Sign-in history writes that failed after the bearer existed.
    std::uint64_t successful_sign_in_history_failures() const noexcept;
    // Present in private account mode.
    IssuedSessions* issued_sessions() const noexcept { return issued_sessions_.get(); }
    const AccountLauncherCatalog* account_launcher_catalog() const noexcept { return account_catalog_.get(); }
    const GameplayContexts* gameplay_contexts() const noexcept { return gameplay_contexts_.get(); }

    // The composed multiplayer runtime. Its ownership model:
    // "single-process-in-memory/v1", or empty without a runtime.
    std::string_view multiplayer_ownership_model() const noexcept;
    // Once, before the listener opens: the NAT facilitator's counters through
    // the attestor. multiplayer::MultiplayerRuntimeUnavailable "multiplayer
    // runtime is unavailable" without a runtime; the attestor's errors pass.
    multiplayer::NatAdmissionCounters preflight_multiplayer_transport() const;
    // The plane's presence for the heartbeat; null without a runtime.
    gameplay::HeartbeatPresence* multiplayer_presence() const noexcept { return multiplayer_presence_.get(); }
    const multiplayer::InProcessMultiplayerRuntime* multiplayer_runtime() const noexcept;

private:
    void build_issued_sessions();
    void build_private_account_mode();
    void build_gameplay_handlers();
    void build_gameplay_route_rows();
    HandshakeCaller connected_handshake_caller(const HeaderList& headers) const;
    void build_handshakes();
    // Checks and composes the multiplayer runtime of the configuration.
    void compose_multiplayer_runtime();
    // The snapshot provider handed to the runtime.
    std::shared_ptr<const multiplayer::AccountMultiplayerSnapshot> multiplayer_account_snapshot(
        const accounts::Account& account) const;

    ContractStore contracts_;
    RequestGates gates_;
    // The rows the builders add, in table order; mounted on the gates once
    // every handler exists.
    std::vector<detail::GeneratedRoute> generated_routes_;

    ConstructorArguments arguments_;
    std::unique_ptr<const ConstructedParts> parts_;
    std::shared_ptr<AccountWorld> account_world_;
    std::unique_ptr<AccountLauncherCatalog> account_catalog_;
    std::unique_ptr<IssuedSessions> issued_sessions_;
    std::unique_ptr<PrivateAccountApi> private_api_;
    std::shared_ptr<const AdminOperations> admin_operations_;
    // Proven by the captured corpus at construction; absent when it does
    // not advertise them.
    std::shared_ptr<const community::LodgeSlotCatalog> lodge_slot_catalog_;
    std::shared_ptr<const store::ItemUnitCatalog> item_unit_catalog_;
    std::shared_ptr<const store::WorldItemCatalog> world_item_catalog_;
    // Set once, by the constructor or the mount; read per sign-in.
    mutable std::mutex recorder_mutex_;
    std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder_;
    std::unique_ptr<GameplayContexts> gameplay_contexts_;
    std::unique_ptr<MeProjections> me_projections_;
    std::unique_ptr<GameConnect> game_connect_;
    std::unique_ptr<MultiplayerRoutes> multiplayer_routes_;
    std::shared_ptr<const JwtSigner> jwt_signer_;
    std::unique_ptr<Handshakes> handshakes_;
    // The composed multiplayer runtime, its NAT attestor and presence.
    std::shared_ptr<multiplayer::RuntimeLaunchPlane> runtime_plane_;
    std::shared_ptr<multiplayer::NatAdmissionEndpointAttestor> nat_attestor_;
    std::unique_ptr<gameplay::HeartbeatPresence> multiplayer_presence_;
    // The heartbeat's per-session memory, shared by every request.
    std::unique_ptr<gameplay::GameplaySessions> gameplay_sessions_;
    std::unique_ptr<gameplay::HeartbeatRoute> heartbeat_;
    // Purchases, inventory moves and the account writes.
    std::unique_ptr<gameplay::PurchaseRoutes> purchase_routes_;
    std::unique_ptr<gameplay::AccountWrites> account_writes_;
    std::unique_ptr<const gameplay::PurchaseServices> purchase_services_;
    // The gameplay routes' rows and the photograph surface.
    std::unique_ptr<gameplay::GameplayRouteRows> gameplay_route_rows_;
};

}  // namespace brackmoor::server
