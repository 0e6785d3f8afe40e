#include "server/app/app.hpp"

#include <algorithm>
#include <utility>

#include "common/ascii.hpp"
#include "common/io_error.hpp"
#include "common/json/value.hpp"
#include "server/accounts/account_service.hpp"
#include "server/app/account_catalog.hpp"
#include "server/app/account_world.hpp"
#include "server/app/admin_operations.hpp"
#include "server/app/catalogue_loaders.hpp"
#include "server/app/connect.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/handshakes.hpp"
#include "server/app/identity_audit.hpp"
#include "server/app/me_projections.hpp"
#include "server/app/multiplayer_routes.hpp"
#include "server/gameplay/heartbeat_route.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/private_account_api.hpp"
#include "server/app/transport.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "server/launch/launch_steps.hpp"
#include "server/launch/launcher_catalog.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/world_item_placement.hpp"
#include "server/gameplay/account_writes.hpp"
#include "server/gameplay/purchase_routes.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "server/store/purchase_discounts.hpp"

namespace brackmoor::server {
namespace detail {

Response error(int status, std::string_view code) {
    return json(brackmoor::json::Object{{"error", brackmoor::json::Value(code)}}, status);
}

Response private_error(int status, std::string_view code, const HeaderList& extra_headers) {
    Response response = error(status, code);
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Pragma", "no-cache");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.insert(response.headers.end(), extra_headers.begin(), extra_headers.end());
    return response;
}

std::string dispatch_route(std::string_view exact_path) {
    while (!exact_path.empty() && exact_path.back() == '/') exact_path.remove_suffix(1);
    if (exact_path.empty()) return "/";
    return ascii::to_lower(exact_path);
}

Response call_generated(const std::function<Response(const RouteRequest&)>& handler, const RouteRequest& request) {
    try {
        return handler(request);
    } catch (const BadRequest&) {
        return error(400, "invalid_request");
    } catch (const multiplayer::InvalidMultiplayerRequest&) {
        return error(400, "invalid_request");
    } catch (const multiplayer::MultiplayerAuthenticationError&) {
        return error(401, "authentication_failed");
    } catch (const multiplayer::MultiplayerContractUnavailable&) {
        return error(503, "contract_unavailable");
    } catch (const app::PrivateIdentityError&) {
        return error(503, "contract_unavailable");
    } catch (const state::AccountGameplayStateError&) {
        // A registry failure anywhere inside a leased scope.
        return private_error(503, "state_unavailable");
    } catch (const TemplateUnavailable&) {
        return error(503, "contract_unavailable");
    } catch (const InvalidGameSession&) {
        return private_error(401, "invalid_session");
    } catch (const AccountStateUnavailable&) {
        return private_error(503, "state_unavailable");
    } catch (const AuthenticationFailed&) {
        return private_error(401, "authentication_failed");
    } catch (const RequestTransportError&) {
        return error(503, "contract_unavailable");
    } catch (const IoError&) {
        // The project's own input/output failures (files, folders, state documents).
        return error(500, "state_write_failed");
    }
}

}  // namespace detail

namespace {

Response health_answer(const ContractStore& contracts) {
    brackmoor::json::Object body;
    body.insert_or_assign("service", brackmoor::json::Value(SERVICE_NAME));
    body.insert_or_assign("status", "ok");
    body.insert_or_assign("contracts", static_cast<std::int64_t>(contracts.count()));
    return detail::json(body);
}

}  // namespace

namespace {

[[noreturn]] void refuse(const char* sentence) { throw ApplicationConstructionError(sentence); }

// The composition checks of the collaborators present, in their fixed order.
void check_composition(const ConstructorArguments& a, const ContractStore& contracts) {
    gameplay::check_heartbeat_scoring(a);
    if (!a.inventory_state && !a.account_state_registry) refuse("a gameplay state provider is required");
    if (a.inventory_state && a.inventory_state->subject_fingerprint() != contracts.subject_fingerprint()) {
        refuse("gameplay state subject does not match replay contracts");
    }
    if (a.account_state_registry && !a.account_service) refuse("account gameplay state requires private account mode");
    if (a.auth_abuse_control && !a.account_service) {
        refuse("authentication abuse controls require private account mode");
    }
    if (a.successful_sign_in_recorder && !a.account_service) {
        refuse("successful sign-in history composition is invalid");
    }
    if (a.multiplayer_oauth && !a.multiplayer_http) {
        refuse("multiplayer OAuth aliases require a multiplayer HTTP control plane");
    }
    if (a.multiplayer_http && !(a.multiplayer_http->account_bound() && a.account_service &&
                                a.account_state_registry && a.launcher_catalog)) {
        refuse("multiplayer HTTP requires an account-bound session adapter");
    }
    if (a.launcher_catalog && !a.account_service) refuse("launcher catalog requires private account mode");
    if (a.launcher_catalog && !a.account_state_registry) refuse("launcher catalog requires per-account gameplay state");
    if (a.account_state_registry) {
        // No captured identity may reach a player, and no reviewed replay
        // may differ from its review.
        try {
            validate_private_identity_contract_boundary(contracts);
        } catch (const PrivateIdentityBoundaryError&) {
            refuse("private identity contract boundary is unsafe");
        }
        // Without any operator pin nothing reviewed is replayed (handle
        // answers those routes as missing); with pins, every reviewed route
        // the corpus holds must match its own.
        if (!a.reviewed_replays.empty()) {
            try {
                validate_present_reviewed_account_safe_replays(contracts, a.reviewed_replays);
            } catch (const CommunityReplaySafetyError&) {
                refuse("community generic replay boundary is unsafe");
            }
        }
    }
    if (a.expedition_variants && !a.launcher_catalog) refuse("expedition variants require a launcher catalog");
    if (a.community_reserve_policy && !a.launcher_catalog) refuse("community reserve policy requires a launcher catalog");
    if (a.captured_reserve_populations && !a.launcher_catalog) {
        refuse("captured reserve populations require a launcher catalog");
    }
    // The new-account grant and the store.
    if (a.new_account_testing_policy && !(a.account_service && a.account_state_registry && a.launcher_catalog)) {
        refuse("new-account testing policy requires accounts, state, and launcher catalog");
    }
    if (a.native_definition_authority && !(a.purchase_catalog && a.new_account_testing_policy)) {
        refuse("native inventory definitions require the purchase catalog and new-account testing policy");
    }
    if (a.purchase_catalog && a.new_account_testing_policy && !a.native_definition_authority) {
        refuse("new-account testing purchases require native inventory definitions");
    }
    if (a.launcher_catalog) {
        // Connect variants and populations against the captured corpus; each
        // store refuses with its own sentence.
        const FirstPartyHosts& hosts = contracts.hosts();
        const ContractResponse* connect =
            contracts.get("POST", hosts.host(HostRole::game_server), launch::expedition_variants::CONNECT_PATH);
        const ContractResponse* application =
            contracts.get("POST", hosts.host(HostRole::api), launch::community_reserve_policy::APPLICATION_PATH);
        launch::LaunchBindingInputs inputs;
        inputs.launcher_catalog = a.launcher_catalog.get();
        inputs.stores = {a.expedition_variants.get(), a.captured_reserve_populations.get(),
                         a.community_reserve_policy.get()};
        inputs.subject_fingerprint = contracts.subject_fingerprint();
        if (connect != nullptr) inputs.connect_body = connect->body;
        if (application != nullptr) inputs.application_body = application->body;
        launch::validate_launch_binding(inputs);
    }
}

// Every account-scoped spawn of the launcher catalogue names a placed item
// the captured world-item catalogue knows, in a bound reserve.
void check_account_scoped_spawns(const launch::LauncherCatalog& catalog, const store::WorldItemCatalog* world_items) {
    if (!catalog.has_account_scoped_spawns()) return;
    if (world_items == nullptr) refuse("account-scoped launcher spawns require a world-item catalog");
    for (const launch::CatalogExpedition& expedition : catalog.expeditions()) {
        if (!expedition.world_item_spawn) continue;
        const launch::CatalogWorldItemSpawn& spawn = *expedition.world_item_spawn;
        if (!expedition.world_reserve_id) refuse("account-scoped launcher spawn requires a reserve binding");
        const store::OwnedItem* item = world_items->find(spawn.guid);
        if (item == nullptr) refuse("account-scoped launcher spawn references an unavailable item");
        if (item->item_id != spawn.item_id || item->define != spawn.define) {
            refuse("account-scoped launcher spawn item binding is inconsistent");
        }
    }
}

// The discount schedule the API host serves, which every em purchase is
// priced by.
store::PurchaseDiscountCatalog load_discount_schedule(const ContractStore& contracts) {
    const ContractResponse* captured =
        contracts.get("GET", contracts.hosts().host(HostRole::api), "/v1/Application/discounts");
    try {
        if (captured == nullptr || captured->status != 200 || captured->body.empty()) throw std::invalid_argument("");
        return store::PurchaseDiscountCatalog::from_application_body(captured->body);
    } catch (const std::invalid_argument&) {
        refuse("trusted Application discounts contract is unavailable");
    }
}

}  // namespace

CompatibilityApplication::CompatibilityApplication(ContractStore contracts, ConstructorArguments arguments)
    : contracts_(std::move(contracts)), health_(health_answer(contracts_)), arguments_(std::move(arguments)) {
    check_composition(arguments_, contracts_);
    if (!arguments_.harvest_telemetry) {
        arguments_.harvest_telemetry = std::make_shared<progression::HarvestTelemetryCache>();
    }
    // The catalogues the captured corpus proves; each loader refuses with
    // its own sentence.
    if (std::optional<community::LodgeSlotCatalog> lodges = load_lodge_slot_catalog(contracts_)) {
        lodge_slot_catalog_ = std::make_shared<const community::LodgeSlotCatalog>(std::move(*lodges));
    }
    if (std::optional<store::ItemUnitCatalog> units = load_item_unit_catalog(contracts_)) {
        item_unit_catalog_ = std::make_shared<const store::ItemUnitCatalog>(std::move(*units));
    }
    if (std::optional<store::WorldItemCatalog> world = load_world_item_catalog(contracts_)) {
        world_item_catalog_ = std::make_shared<const store::WorldItemCatalog>(std::move(*world));
    }
    if (arguments_.launcher_catalog) check_account_scoped_spawns(*arguments_.launcher_catalog, world_item_catalog_.get());
    if (arguments_.inventory_state && !arguments_.account_state_registry && world_item_catalog_) {
        validate_world_item_overlay(contracts_, arguments_.inventory_state->world_items_snapshot(),
                                    *world_item_catalog_);
    }
    recorder_ = arguments_.successful_sign_in_recorder;
    jwt_signer_ = std::make_shared<const JwtSigner>(std::move(arguments_.jwt_key));
    arguments_.jwt_key.clear();
    if (arguments_.account_service) build_private_account_mode();
    build_handshakes();
    build_gameplay_handlers();
}

void CompatibilityApplication::build_private_account_mode() {
    AccountWorldCollaborators world;
    world.account_service = arguments_.account_service;
    world.item_unit_catalog = item_unit_catalog_;
    world.world_item_catalog = world_item_catalog_;
    world.new_account_testing_policy = arguments_.new_account_testing_policy;
    world.placeable_catalogue = arguments_.placeable_catalogue;
    world.purchase_catalog = arguments_.purchase_catalog;
    if (arguments_.gameplay_uow_repository) {
        world.world_item_placement =
            std::make_shared<const store::WorldItemPlacementUnitOfWork>(arguments_.gameplay_uow_repository);
    }
    account_world_ = std::make_shared<AccountWorld>(std::move(world));
    if (arguments_.launcher_catalog) {
        AccountLauncherCatalogCollaborators catalog;
        catalog.launcher_catalog = arguments_.launcher_catalog;
        catalog.account_state_registry = arguments_.account_state_registry;
        catalog.account_world = account_world_;
        catalog.account_service = arguments_.account_service;
        catalog.multiplayer_plane = arguments_.multiplayer_http;
        account_catalog_ = std::make_unique<AccountLauncherCatalog>(std::move(catalog));
    }

    IssuedSessionsOptions sessions;
    sessions.clock = arguments_.clock;
    sessions.token_hex = arguments_.token_hex;
    sessions.account_service = arguments_.account_service;
    sessions.harvest_telemetry = arguments_.harvest_telemetry;
    sessions.multiplayer_plane = arguments_.multiplayer_http;
    sessions.multiplayer_oauth = arguments_.multiplayer_oauth;
    sessions.gameplay_states = arguments_.account_state_registry;
    if (arguments_.launcher_catalog) {
        sessions.durable_selection_supported = [catalog = arguments_.launcher_catalog](
                                                   const launch::FixedLaunchSelection& selection,
                                                   const std::string& account_id) {
            return catalog_supports_durable_selection(*catalog, selection, account_id);
        };
    }
    issued_sessions_ = std::make_unique<IssuedSessions>(std::move(sessions));

    PrivateAccountApiCollaborators api;
    api.account_service = arguments_.account_service;
    api.auth_abuse_control = arguments_.auth_abuse_control;
    api.sign_in_recorder = [this] {
        std::lock_guard lock(recorder_mutex_);
        return recorder_;
    };
    if (account_catalog_) {
        api.account_launcher_catalog = [catalog = account_catalog_.get()](const std::string& account_id) {
            return catalog->account_launcher_catalog(account_id);
        };
    }
    api.issued_sessions = issued_sessions_.get();
    api.multiplayer_oauth = arguments_.multiplayer_oauth;
    api.multiplayer_plane = arguments_.multiplayer_http;
    private_api_ = std::make_unique<PrivateAccountApi>(std::move(api));

    AdminOperationsCollaborators admin;
    admin.account_service = arguments_.account_service;
    admin.account_state_registry = arguments_.account_state_registry;
    admin.account_world = account_world_;
    admin.new_account_testing_policy = arguments_.new_account_testing_policy;
    admin.purchase_catalog = arguments_.purchase_catalog;
    admin.issued_sessions = issued_sessions_.get();
    admin_operations_ = std::make_shared<const AdminOperations>(std::move(admin));
}

void CompatibilityApplication::mount_successful_sign_in_recorder(
    std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder) {
    if (!arguments_.account_service) {
        throw std::invalid_argument("successful sign-in history requires private accounts");
    }
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) throw std::invalid_argument("successful sign-in history is already mounted");
    if (!recorder) throw std::invalid_argument("successful sign-in history is invalid");
    recorder_ = std::move(recorder);
}

void CompatibilityApplication::build_handshakes() {
    HandshakeCollaborators c;
    c.contracts = &contracts_;
    c.clock = arguments_.clock;
    c.token_hex = arguments_.token_hex;
    c.signer = jwt_signer_;
    if (arguments_.account_state_registry) {
        c.open_connected = [this](const HeaderList& headers) { return connected_handshake_caller(headers); };
    } else if (issued_sessions_ && !arguments_.launcher_catalog) {
        c.remember_legacy_session = [sessions = issued_sessions_.get()](const std::string& session_id) {
            sessions->remember_issued_session(session_id);
        };
    }
    handshakes_ = std::make_unique<Handshakes>(std::move(c));
    handshakes_->add_routes(generated_routes_);
}

// The connected gameplay context of the session header, as far as the
// handshakes read it: the caller's identity and launch access-token
// fingerprint, read under the account's lease.
HandshakeCaller CompatibilityApplication::connected_handshake_caller(const HeaderList& headers) const {
    const GameplayContextScope scope = gameplay_contexts_->connected_gameplay_context(headers);
    return HandshakeCaller{scope->identity, scope->access_token_fingerprint};
}

void CompatibilityApplication::build_gameplay_handlers() {
    const FirstPartyHosts& hosts = contracts_.hosts();
    GameplayContextsCollaborators contexts;
    contexts.inventory_state = arguments_.inventory_state;
    contexts.account_state_registry = arguments_.account_state_registry;
    contexts.account_service = arguments_.account_service;
    contexts.account_world = account_world_;
    contexts.issued_sessions = issued_sessions_.get();
    auto captured = [&](HostRole role, std::string_view path) -> std::optional<brackmoor::json::Value> {
        try {
            return detail::template_json(contracts_, "POST", hosts.host(role), path, detail::ExpectedJson::object).value;
        } catch (const detail::TemplateUnavailable&) {
            return std::nullopt;
        }
    };
    contexts.connect_template = captured(HostRole::game_server, launch::expedition_variants::CONNECT_PATH);
    contexts.me_template = captured(HostRole::api, "/v1/Me/me");
    gameplay_contexts_ = std::make_unique<GameplayContexts>(std::move(contexts));

    GameplayProjections projections;
    projections.contracts = &contracts_;
    projections.contexts = gameplay_contexts_.get();
    projections.account_service = arguments_.account_service;
    if (account_world_) projections.testing_policy = account_world_->collaborators().new_account_testing_policy;
    projections.achievements_enabled = arguments_.achievements_enabled;
    projections.statistics_enabled = arguments_.statistics_enabled;
    projections.skills_enabled = arguments_.skills_enabled;
    projections.profiles_enabled = arguments_.profiles_enabled;
    projections.settings_enabled = arguments_.settings_enabled;
    projections.enable_authoritative_harvest_score = arguments_.enable_authoritative_harvest_score;
    projections.purchase_catalog = arguments_.purchase_catalog;
    projections.native_definition_authority = arguments_.native_definition_authority;
    projections.purchase_push_enabled = arguments_.purchase_push_enabled;
    projections.hunt_ammo_provenance = std::make_shared<store::HuntAmmoProvenance>();
    progression_diagnostics_ = std::make_shared<progression::ProgressionDiagnostics>();
    projections.diagnostics = progression_diagnostics_;
    projections.species_table = arguments_.species_symbol_table;
    projections.wallet_start = [policy = projections.testing_policy](const state::GameplayState& state) {
        return wallet_starting_balance(state, policy.get());
    };
    me_projections_ = std::make_unique<MeProjections>(projections);

    GameConnectCollaborators connect;
    connect.projections = projections;
    connect.issued_sessions = issued_sessions_.get();
    connect.account_catalog = account_catalog_.get();
    connect.multiplayer_plane = arguments_.multiplayer_http;
    connect.expedition_variants = arguments_.expedition_variants;
    connect.community_reserve_policy = arguments_.community_reserve_policy;
    connect.captured_reserve_populations = arguments_.captured_reserve_populations;
    game_connect_ = std::make_unique<GameConnect>(std::move(connect));

    MultiplayerRoutesCollaborators relay;
    relay.contracts = &contracts_;
    relay.plane = arguments_.multiplayer_http;
    relay.map_locations = arguments_.multiplayer_map_locations;
    relay.account_service = arguments_.account_service;
    relay.issued_sessions = issued_sessions_.get();
    multiplayer_routes_ = std::make_unique<MultiplayerRoutes>(std::move(relay));

    auto exactly = [](std::string route) {
        return [route = std::move(route)](std::string_view candidate) { return candidate == route; };
    };
    auto add = [&](HostRole host, std::string route, auto member, const auto* owner) {
        generated_routes_.push_back({"POST", host, exactly(std::move(route)),
                                     [member, owner](const detail::RouteRequest& r) { return (owner->*member)(r); }});
    };
    const MultiplayerRoutes* relay_routes = multiplayer_routes_.get();
    add(HostRole::api, "/v1/network/list", &MultiplayerRoutes::network_list, relay_routes);
    add(HostRole::api, "/v1/map/locations", &MultiplayerRoutes::map_locations, relay_routes);
    add(HostRole::api, "/v1/launch/start_mp", &MultiplayerRoutes::launch_start_mp, relay_routes);
    add(HostRole::api, "/v1/launch/join", &MultiplayerRoutes::launch_join, relay_routes);
    // Connect needs the state it projects: the legacy document or per-account state.
    if (arguments_.account_state_registry || arguments_.inventory_state) {
        add(HostRole::game_server, "/json/vur-01-00/quarn_gameclient/connect", &GameConnect::game_connect,
            game_connect_.get());
        // Heartbeat, over the one GameplaySessions record of every session's memory.
        gameplay_sessions_ = std::make_unique<gameplay::GameplaySessions>();
        gameplay::HeartbeatRouteCollaborators heartbeat;
        heartbeat.contracts = &contracts_;
        heartbeat.arguments = &arguments_;
        heartbeat.contexts = gameplay_contexts_.get();
        heartbeat.issued_sessions = issued_sessions_.get();
        heartbeat.account_world = account_world_.get();
        heartbeat.sessions = gameplay_sessions_.get();
        heartbeat.diagnostics = progression_diagnostics_;
        heartbeat.push.purchase_push_enabled = arguments_.purchase_push_enabled;
        heartbeat.push.purchase_push_wallet_echo = arguments_.purchase_push_wallet_echo;
        heartbeat.push.purchase_catalog = projections.purchase_catalog.get();
        heartbeat.push.native_definitions = projections.native_definition_authority.get();
        heartbeat.push.testing_policy = projections.testing_policy.get();
        heartbeat_ = std::make_unique<gameplay::HeartbeatRoute>(std::move(heartbeat));
        gameplay::add_heartbeat_route(generated_routes_, *heartbeat_);
    }
    // Me/me needs a world-item catalogue or per-account state; Me/poll per-account state.
    if (arguments_.account_state_registry) {
        add(HostRole::api, "/v1/me/me", &MeProjections::me_profile, me_projections_.get());
        add(HostRole::api, "/v1/me/poll", &MeProjections::me_poll, me_projections_.get());
    }

    // Purchases, inventory moves and the account writes, in table order.
    {
        gameplay::PurchaseRoutesCollaborators purchases;
        purchases.contracts = &contracts_;
        purchases.contexts = gameplay_contexts_.get();
        purchases.services.purchase_catalog = arguments_.purchase_catalog;
        purchases.services.testing_policy = arguments_.new_account_testing_policy;
        purchases.services.clock = arguments_.clock;
        purchases.services.diagnostics =
            projections.diagnostics ? projections.diagnostics : std::make_shared<progression::ProgressionDiagnostics>();
        if (arguments_.purchase_catalog) {
            purchases.services.discounts = std::make_shared<const store::PurchaseDiscountCatalog>(
                load_discount_schedule(contracts_));
        }
        purchases.services.hunt_ammo_supplied = [provenance = projections.hunt_ammo_provenance](
                                                    const std::string& session_id) {
            return provenance->supplied(session_id);
        };
        // Never over the in-memory repository: its commits would not last.
        if (std::dynamic_pointer_cast<state::GameplayStateUnitOfWorkRepository>(arguments_.gameplay_uow_repository)) {
            purchases.inventory_mapping =
                std::make_shared<const state::InventoryMappingUnitOfWork>(arguments_.gameplay_uow_repository);
        }
        purchases.project_connect = [this, host = hosts.host(HostRole::game_server)](
                                        const GameplayRequestContext& context) {
            detail::TemplateJson connect = detail::template_json(contracts_, "POST", host,
                                                                 launch::expedition_variants::CONNECT_PATH,
                                                                 detail::ExpectedJson::object);
            game_connect_->project_game_connect(connect.contract, connect.value, context, std::nullopt,
                                                context.world_items_snapshot, std::nullopt);
            return std::move(connect.value);
        };
        purchase_routes_ = std::make_unique<gameplay::PurchaseRoutes>(std::move(purchases));
        purchase_routes_->add_routes(generated_routes_);

        gameplay::AccountWritesCollaborators writes;
        writes.contexts = gameplay_contexts_.get();
        writes.clock = arguments_.clock;
        writes.testing_policy = arguments_.new_account_testing_policy;
        writes.profiles_enabled = arguments_.profiles_enabled;
        writes.settings_enabled = arguments_.settings_enabled;
        writes.taxidermy_enabled = arguments_.taxidermy_enabled;
        account_writes_ = std::make_unique<gameplay::AccountWrites>(std::move(writes));
        account_writes_->add_routes(generated_routes_);
    }
}

CompatibilityApplication::~CompatibilityApplication() = default;

std::uint64_t CompatibilityApplication::successful_sign_in_history_failures() const noexcept {
    return private_api_ ? private_api_->successful_sign_in_history_failures() : 0;
}

void CompatibilityApplication::mount_admin_application(std::shared_ptr<AdminApplication> application) {
    std::lock_guard lock(mount_mutex_);
    if (admin_owner_) throw std::invalid_argument("administrator application is already mounted");
    if (!application) throw std::invalid_argument("administrator application is invalid");
    admin_owner_ = std::move(application);
    admin_.store(admin_owner_.get(), std::memory_order_release);
}

Response CompatibilityApplication::replay(const detail::RouteRequest& request) const {
    const ContractResponse* contract = contracts_.find({request.method, request.host, request.exact_path});
    if (contract == nullptr) return detail::error(404, "not_found");
    return Response{contract->status, contract->headers, contract->body};
}

Response CompatibilityApplication::handle(std::string_view method, std::string_view host, std::string_view target,
                                          const HeaderList& headers, std::string_view body,
                                          const RequestTransportContext* transport) const {
    std::string exact_path;
    try {
        exact_path = normalize_path(target);
    } catch (const UrlSplitError&) {
        // A target that cannot even be split is the client's fault.
        return detail::error(400, "invalid_request");
    }
    std::string route = detail::dispatch_route(exact_path);
    const detail::RouteRequest request{ascii::to_upper(method), host,    normalize_host(host),
                                       target,                  std::move(exact_path), std::move(route),
                                       headers,                 body,    transport};

    if (AdminApplication* admin = admin_.load(std::memory_order_acquire);
        admin != nullptr && admin->handles(target)) {
        return admin->handle(request.method, host, target, headers, body, transport);
    }

    // The trophy-photograph gate of a later subsystem comes first here.

    if (private_api_ && request.exact_path.starts_with(PRIVATE_API_PREFIX)) {
        return private_api_->handle(request.method, target, request.exact_path, headers, body, transport);
    }

    if (request.method == "GET" && request.dispatch_route == "/health") return health_;

    const FirstPartyHosts& hosts = contracts_.hosts();
    if (!is_first_party_host(request.host, hosts)) return detail::error(404, "not_found");

    // With per-account state, the community fail-closed gates.
    if (arguments_.account_state_registry) {
        if (request.method == "GET" && request.host == hosts.host(HostRole::web) && request.dispatch_route == "/") {
            return detail::error(404, "not_found");
        }
        const auto fails_closed = [&](const ReplayRoute& route) {
            return route.method == request.method && hosts.host(route.host) == request.host &&
                   detail::dispatch_route(route.path) == request.dispatch_route;
        };
        if (std::ranges::any_of(COMMUNITY_BLOCKED_REPLAY_ROUTES, fails_closed) ||
            std::ranges::any_of(OBSERVED_MISSING_LAUNCHER_ROUTES, fails_closed)) {
            return detail::error(404, "not_found");
        }
    }

    for (const detail::GeneratedRoute& row : generated_routes_) {
        if (row.method == request.method && hosts.host(row.host) == request.host &&
            row.matches(request.dispatch_route)) {
            return detail::call_generated(row.handler, request);
        }
    }

    if (arguments_.account_state_registry &&
        community_captured_get_must_fail_closed(request.method, request.host, request.exact_path, hosts)) {
        return detail::error(404, "not_found");
    }
    if (arguments_.account_state_registry && arguments_.reviewed_replays.empty()) {
        const auto reviewed = [&](const ReplayRoute& route) {
            return route.method == request.method && hosts.host(route.host) == request.host &&
                   route.path == request.exact_path;
        };
        if (std::ranges::any_of(REVIEWED_ACCOUNT_SAFE_REPLAYS, reviewed)) return detail::error(404, "not_found");
    }

    return replay(request);
}

}  // namespace brackmoor::server
