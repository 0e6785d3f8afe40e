// What the service is composed of: every collaborator the composition hands
// the application, each absent by default, and the refusal of a composition
// that does not fit together.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/clock.hpp"
#include "server/app/replay_safety.hpp"

namespace brackmoor::server {

class RequestTransportContext;
class IssuedSessions;
class PrivateAccountApi;
class AccountWorld;
class AccountLauncherCatalog;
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
}  // namespace launch
namespace multiplayer {
class AccountLaunchPlane;
class AccountLaunchRuntime;
class InProcessMultiplayerRuntime;
class RuntimeLaunchPlane;
class NatAdmissionEndpointAttestor;
class AccountMultiplayerSnapshot;
struct NatAdmissionCounters;
class MultiplayerMapLocationsService;
class MultiplayerOAuthAliasService;
class MultiplayerRuntimeConfig;
}  // namespace multiplayer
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
namespace state {
class AccountGameplayStateRegistry;
class GameplayState;
class GameplayUnitOfWorkRepository;
}  // namespace state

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
    // One account's share of the multiplayer aliases, of the hosted lobbies
    // and of the sessions, within the runtime configuration's whole capacities.
    std::int64_t multiplayer_aliases_per_account = 4;
    std::int64_t multiplayer_lobbies_per_account = 2;
    std::int64_t multiplayer_sessions_per_account = 4;
};

}  // namespace brackmoor::server
