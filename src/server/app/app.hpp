// The service's protocol application: one entry point, `handle`, through
// which every request is answered. It passes each request through a fixed
// order of gates (the first that answers wins), maps the typed failures of
// generated handlers to JSON error answers, and otherwise replays the
// verified captured response of the exact route.
//
// It starts no threads and keeps no per-request state; the listener may call
// `handle` from many threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/first_party_hosts.hpp"
#include "server/app/contracts.hpp"
#include "server/progression/scoring_pins.hpp"
#include "server/app/replay_safety.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server {

class RequestTransportContext;
class IssuedSessions;
class PrivateAccountApi;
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

namespace accounts {
class Account;
class AccountService;
class AuthenticationAbuseControl;
class TrustedSuccessfulAccessRecorder;
}  // namespace accounts
namespace launch {
class BoundNewAccountTestingPolicy;
class LauncherCatalog;
class ExpeditionVariantStore;
class CommunityReservePolicyStore;
class CapturedReservePopulationStore;
class BoundNewAccountTestingPolicy;
}  // namespace launch
namespace multiplayer {
class AccountLaunchPlane;
class MultiplayerMapLocationsService;
class AccountLaunchRuntime;
class MultiplayerOAuthAliasService;
// The composed multiplayer runtime.
class MultiplayerRuntimeConfig;
class InProcessMultiplayerRuntime;
class RuntimeLaunchPlane;
class NatAdmissionEndpointAttestor;
class AccountMultiplayerSnapshot;
struct NatAdmissionCounters;
}  // namespace multiplayer
namespace gameplay {
class HeartbeatPresence;
}
namespace community {
class LodgeSlotCatalog;
class TrophyMediaStore;
}  // namespace community
namespace store {
class ItemUnitCatalog;
class WorldItemCatalog;
class PlaceableCatalogue;
class PurchaseCatalog;
class NativeInventoryDefinitionAuthority;
}  // namespace store
namespace progression {
class FeedNameCatalog;
class HarvestTelemetryCache;
class StaticScoringConfig;
class StaticAnimalScoringBounds;
class VessalineHarvestRewardPolicy;
class ProgressionDiagnostics;
class ScoringProvenanceRegistry;
class SpeciesSymbolTable;
class WeaponAchievementTable;
}  // namespace progression
namespace gameplay {
class GameplayRouteRows;
struct GameplaySessions;
class HeartbeatRoute;
}  // namespace gameplay
namespace state {
class AccountGameplayStateRegistry;
class GameplayState;
class GameplayUnitOfWorkRepository;
}  // namespace state
namespace launch {
class BoundNewAccountTestingPolicy;
}
struct ConstructedParts;
namespace gameplay {
class PurchaseRoutes;
class AccountWrites;
struct PurchaseServices;
}  // namespace gameplay

inline constexpr std::string_view SERVICE_NAME = "brackmoor-veltane-compat";

namespace detail {

// Error kinds raised by generated handlers. They carry nothing that reaches a
// client; `handle` answers each with its fixed status and code.
class BadRequest : public std::runtime_error {  // 400 invalid_request, plain
public:
    BadRequest() : std::runtime_error("request is invalid") {}
};
class InvalidGameSession : public std::runtime_error {  // 401 invalid_session, private
public:
    InvalidGameSession() : std::runtime_error("game session is invalid") {}
};
class AccountStateUnavailable : public std::runtime_error {  // 503 state_unavailable, private
public:
    AccountStateUnavailable() : std::runtime_error("account state is unavailable") {}
};
class AuthenticationFailed : public std::runtime_error {  // 401 authentication_failed, private
public:
    AuthenticationFailed() : std::runtime_error("authentication failed") {}
};
// TemplateUnavailable (503 contract_unavailable, plain) is in json_answers.hpp.

// The plain error envelope: {"error":code} with one Content-Type header.
Response error(int status, std::string_view code);
// The private error envelope: Content-Type, then Cache-Control "no-store",
// Pragma "no-cache", X-Content-Type-Options "nosniff", then `extra_headers`.
Response private_error(int status, std::string_view code, const HeaderList& extra_headers = {});

// One request in the forms the gates match on.
struct RouteRequest {
    std::string method;          // upper case
    std::string_view raw_host;   // as received
    std::string host;            // normalised; empty when malformed
    std::string_view target;     // as received
    std::string exact_path;      // case and trailing slashes kept
    std::string dispatch_route;  // lower case, trailing slashes removed, "/" when empty
    const HeaderList& headers;
    std::string_view body;
    const RequestTransportContext* transport;  // absent when the caller has none
};

// The dispatch route of an exact path.
std::string dispatch_route(std::string_view exact_path);

// One row of the generated-handler table: the first row whose method, host
// role and dispatch route match answers the request. Rows are built at
// construction from the collaborators present, so a row whose condition
// does not hold is simply absent.
struct GeneratedRoute {
    std::string method;
    HostRole host;
    std::function<bool(std::string_view dispatch_route)> matches;
    std::function<Response(const RouteRequest&)> handler;
};

// Runs a generated handler and answers its typed failures in the JSON error
// envelope; any other failure leaves for the listener.
Response call_generated(const std::function<Response(const RouteRequest&)>& handler, const RouteRequest& request);

}  // namespace detail

// The administrator HTTP application. Once mounted it is offered every
// request before any other gate and may claim any target on any host.
class AdminApplication {
public:
    virtual ~AdminApplication() = default;
    // Whether it answers this raw request target.
    virtual bool handles(std::string_view target) = 0;
    // `method` upper-cased; host, target, headers and body as received.
    virtual Response handle(std::string_view method, std::string_view host, std::string_view target,
                            const HeaderList& headers, std::string_view body,
                            const RequestTransportContext* transport) = 0;
};

// A composition the constructor refuses; one fixed sentence.
class ApplicationConstructionError : public std::invalid_argument {
public:
    explicit ApplicationConstructionError(const char* sentence) : std::invalid_argument(sentence) {}
};

// The constructor's arguments after the contract store; every collaborator
// defaults to absent, and each feature is on exactly when its
// collaborators are present.
struct ConstructorArguments {
    // The service clock (wall time as Unix seconds); absent: the system clock.
    std::shared_ptr<const Clock> clock;
    // N secure random bytes as 2N lower-case hex digits; absent: crypto::token_hex.
    std::function<std::string(std::size_t)> token_hex;
    // HS256 key of the JWT signer; empty: 32 fresh secure random bytes.
    std::string jwt_key;
    // Absent: a new empty cache.
    std::shared_ptr<progression::HarvestTelemetryCache> harvest_telemetry;
    std::shared_ptr<const progression::StaticScoringConfig> scoring_config;
    std::shared_ptr<const progression::StaticAnimalScoringBounds> animal_scoring_bounds;
    // The scoring evidence registry over the operator's pins; a reward
    // policy needs the scoring configuration and bounds to be exactly the
    // pinned ones.
    std::shared_ptr<const progression::ScoringProvenanceRegistry> scoring_provenance;
    std::shared_ptr<const progression::WeaponAchievementTable> weapon_achievement_table;
    bool enable_community_score_projection = false;
    // Present: private account mode.
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<accounts::AuthenticationAbuseControl> auth_abuse_control;
    std::shared_ptr<state::AccountGameplayStateRegistry> account_state_registry;
    std::shared_ptr<community::TrophyMediaStore> trophy_media_store;
    std::shared_ptr<const launch::LauncherCatalog> launcher_catalog;
    std::shared_ptr<const launch::ExpeditionVariantStore> expedition_variants;
    std::shared_ptr<const launch::CommunityReservePolicyStore> community_reserve_policy;
    std::shared_ptr<const launch::CapturedReservePopulationStore> captured_reserve_populations;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> new_account_testing_policy;
    std::shared_ptr<const store::PlaceableCatalogue> placeable_catalogue;
    std::shared_ptr<state::GameplayUnitOfWorkRepository> gameplay_uow_repository;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<const store::NativeInventoryDefinitionAuthority> native_definition_authority;
    std::shared_ptr<const progression::FeedNameCatalog> feed_name_catalog;
    std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> successful_sign_in_recorder;
    std::shared_ptr<multiplayer::AccountLaunchPlane> multiplayer_http;
    std::shared_ptr<multiplayer::MultiplayerOAuthAliasService> multiplayer_oauth;
    // The operator's pins of the reviewed replays. Given (even listing
    // none), every reviewed route the corpus holds must match its pin under
    // per-account state; absent, no reviewed route is replayed.
    std::optional<ReviewedReplayPins> reviewed_replays;
    std::shared_ptr<const multiplayer::MultiplayerMapLocationsService> multiplayer_map_locations;
    // Legacy single-subject mode: the one document bound to the corpus
    // subject, which every generated handler answers from.
    std::shared_ptr<state::GameplayState> inventory_state;
    // Species define -> species id; an empty table counts as absent.
    std::shared_ptr<const progression::SpeciesSymbolTable> species_symbol_table;
    std::shared_ptr<const progression::VessalineHarvestRewardPolicy> vessaline_harvest_reward_policy;
    // Feature switches: each feature is on only when its collaborators are
    // present too.
    bool purchase_push_enabled = false;
    bool purchase_push_wallet_echo = true;
    bool achievements_enabled = false;
    bool statistics_enabled = false;
    bool enable_authoritative_harvest_score = false;
    bool taxidermy_enabled = false;
    bool trophy_lodge_enabled = false;
    bool skills_enabled = false;
    bool profiles_enabled = false;
    bool settings_enabled = false;

    // The operator's multiplayer runtime configuration: with it the
    // application composes the in-process multiplayer authority itself (no
    // plane, alias or Map service is injected beside it); it needs the
    // purchase catalogue's Dedazi Rivud rules.
    std::shared_ptr<const multiplayer::MultiplayerRuntimeConfig> multiplayer_runtime_config;
    // Test seam: the NAT admission channel's time-out (default 1 s).
    double nat_admission_timeout_seconds = 1.0;
};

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
    Response replay(const detail::RouteRequest& request) const;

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
    Response health_;
    // Set once by mount_admin_application and kept alive by admin_owner_;
    // handle reads it once per request.
    std::mutex mount_mutex_;
    std::shared_ptr<AdminApplication> admin_owner_;
    std::atomic<AdminApplication*> admin_{nullptr};  // the store never changes, so neither does this answer
    // Empty until the generated handlers of the later subsystems exist.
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
