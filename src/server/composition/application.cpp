/*
 * Assembles the request-serving object from a contract store and a set of optional collaborators,
 * then forwards each request to the gates. Construction is one fixed sequence: check the
 * collaborators, derive the shared parts, build the session, account, handshake and gameplay
 * objects, and mount the finished route table last. Later builders take raw pointers and shared
 * handles to what earlier ones made, so the call order is a real dependency, and an absent feature
 * usually travels on as a null handle. Route rows gather in generated_routes_ in the order the
 * builders append them.
 */
#include "server/composition/application.hpp"

#include <algorithm>
#include <utility>

#include "common/ascii.hpp"
#include "common/io_error.hpp"
#include "common/json/value.hpp"
#include "server/accounts/account_service.hpp"
#include "server/app/account_catalog.hpp"
#include "server/app/account_world.hpp"
#include "server/admin/admin_operations.hpp"
#include "server/app/catalogue_loaders.hpp"
#include "server/app/construction.hpp"
#include "server/app/connect.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/handshakes.hpp"
#include "server/app/identity_audit.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/me_projections.hpp"
#include "server/app/multiplayer_routes.hpp"
#include "server/app/private_account_api.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/transport.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/gameplay/account_writes.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/gameplay/heartbeat_route.hpp"
#include "server/gameplay/purchase_routes.hpp"
#include "server/gameplay/push_queues.hpp"
#include "server/gameplay/route_rows.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "server/launch/launch_steps.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "server/multiplayer/runtime_launch_plane.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_discounts.hpp"
#include "server/store/world_item_placement.hpp"

namespace brackmoor::server {

// gates_ is built from the member contracts_, not from the parameter, which has been moved from by
// then. This relies on contracts_ being declared before gates_ in the class, because members
// initialise in declaration order.
CompatibilityApplication::CompatibilityApplication(ContractStore contracts, ConstructorArguments arguments)
    : contracts_(std::move(contracts)), gates_(contracts_), arguments_(std::move(arguments)) {
    // Runs before anything is derived, so a set of collaborators that does not fit together throws
    // out of the constructor before a handler or route exists.
    check_collaborators(arguments_, contracts_);
    // The default cache is stored back into arguments_ before arguments_ is used further.
    // build_issued_sessions copies the handle and the heartbeat route keeps a pointer to
    // arguments_, so both reach the same cache.
    if (!arguments_.harvest_telemetry) {
        arguments_.harvest_telemetry = std::make_shared<progression::HarvestTelemetryCache>();
    }
    parts_ = std::make_unique<const ConstructedParts>(construct_parts(arguments_, contracts_));
    lodge_slot_catalog_ = parts_->lodge_slot_catalog;
    item_unit_catalog_ = parts_->item_unit_catalog;
    world_item_catalog_ = parts_->world_item_catalog;
    // The multiplayer runtime last, over the proven corpus catalogues.
    if (arguments_.multiplayer_runtime_config) compose_multiplayer_runtime();
    // No lock is needed here, because no other thread can see the object yet. The sign-in callback
    // reads recorder_ at each call, so a recorder mounted after construction is picked up as well.
    recorder_ = arguments_.successful_sign_in_recorder;
    jwt_signer_ = std::make_shared<const JwtSigner>(std::move(arguments_.jwt_key));
    // A move alone does not promise an empty source. The clear makes sure that arguments_, which
    // stays alive and is handed to the heartbeat route by pointer, no longer carries the key.
    arguments_.jwt_key.clear();
    // Must come before the private account mode, the handshakes and the gameplay handlers: all of
    // them take issued_sessions_.get() as a plain pointer, which would still be null if this ran
    // later.
    build_issued_sessions();
    if (arguments_.account_service) build_private_account_mode();
    // The handshake rows go into the table ahead of the gameplay rows. Their callback needs
    // gameplay_contexts_, which the next call creates; that works because the callback looks the
    // member up per request, not now.
    build_handshakes();
    build_gameplay_handlers();
    // Filled only after the builders have run: the photograph callback copies the raw pointer to
    // gameplay_route_rows_, which is created at the very end of build_gameplay_handlers.
    // private_api stays null outside private account mode.
    MountedGates gates;
    gates.photographs = [rows = gameplay_route_rows_.get()](const detail::RouteRequest& request) {
        return rows->trophy_media(request);
    };
    gates.private_api = private_api_.get();
    gates.per_account_state = arguments_.account_state_registry != nullptr;
    gates.reviewed_replays_pinned = arguments_.reviewed_replays.has_value();
    // Hands the collected rows over by move. A row appended to generated_routes_ after this point
    // would not reach the gates.
    gates_.mount(std::move(gates), std::move(generated_routes_));
}

// Every mode has the registry: legacy single-subject mode keeps the
// sessions its launch start answered, so their heartbeats are recognised.
void CompatibilityApplication::build_issued_sessions() {
    IssuedSessionsOptions sessions;
    sessions.clock = arguments_.clock;
    sessions.token_hex = arguments_.token_hex;
    sessions.account_service = arguments_.account_service;
    sessions.harvest_telemetry = arguments_.harvest_telemetry;
    sessions.multiplayer_plane = arguments_.multiplayer_http;
    sessions.multiplayer_oauth = arguments_.multiplayer_oauth;
    sessions.gameplay_states = arguments_.account_state_registry;
    // Without a launcher catalogue the predicate is left unset. With one, the lambda holds its own
    // shared handle, so the catalogue stays alive as long as the sessions object can ask about a
    // selection.
    if (arguments_.launcher_catalog) {
        sessions.durable_selection_supported = [catalog = arguments_.launcher_catalog](
                                                   const launch::FixedLaunchSelection& selection,
                                                   const std::string& account_id) {
            return catalog_supports_durable_selection(*catalog, selection, account_id);
        };
    }
    issued_sessions_ = std::make_unique<IssuedSessions>(std::move(sessions));
}

// Called only when an account service is given. The world is made first, then the account
// catalogue over it, then the private API and the administrator operations, since each step passes
// on handles from the ones before. runtime_plane_ must already be composed, because its value is
// copied here; it is null without a runtime.
void CompatibilityApplication::build_private_account_mode() {
    AccountWorldCollaborators world;
    world.account_service = arguments_.account_service;
    world.new_account_testing_policy = arguments_.new_account_testing_policy;
    world.item_unit_catalog = item_unit_catalog_;
    world.world_item_catalog = world_item_catalog_;
    world.placeable_catalogue = arguments_.placeable_catalogue;
    world.purchase_catalog = arguments_.purchase_catalog;
    world.world_item_placement = parts_->world_item_placement;
    account_world_ = std::make_shared<AccountWorld>(std::move(world));
    if (arguments_.launcher_catalog) {
        AccountLauncherCatalogCollaborators catalog;
        catalog.launcher_catalog = arguments_.launcher_catalog;
        catalog.account_state_registry = arguments_.account_state_registry;
        catalog.account_world = account_world_;
        catalog.account_service = arguments_.account_service;
        catalog.multiplayer_plane = arguments_.multiplayer_http;
        catalog.multiplayer_runtime = runtime_plane_;
        account_catalog_ = std::make_unique<AccountLauncherCatalog>(std::move(catalog));
    }

    PrivateAccountApiCollaborators api;
    api.account_service = arguments_.account_service;
    api.auth_abuse_control = arguments_.auth_abuse_control;
    // Copies the shared pointer under the lock and returns it, so the lock is not held while a
    // sign-in is recorded. Reading through `this` at each call, not copying recorder_ now, is what
    // lets mount_successful_sign_in_recorder take effect later.
    api.sign_in_recorder = [this] {
        std::lock_guard lock(recorder_mutex_);
        return recorder_;
    };
    // With no launcher catalogue account_catalog_ is null and the callback stays unset. The raw
    // pointer in the lambda holds because account_catalog_ is declared before private_api_ and is
    // therefore destroyed after it.
    if (account_catalog_) {
        api.account_launcher_catalog = [catalog = account_catalog_.get()](const std::string& account_id) {
            return catalog->account_launcher_catalog(account_id);
        };
    }
    api.issued_sessions = issued_sessions_.get();
    api.multiplayer_oauth = arguments_.multiplayer_oauth;
    api.multiplayer_plane = arguments_.multiplayer_http;
    api.multiplayer_runtime = runtime_plane_;
    private_api_ = std::make_unique<PrivateAccountApi>(std::move(api));

    AdminOperationsCollaborators admin;
    admin.account_service = arguments_.account_service;
    admin.account_state_registry = arguments_.account_state_registry;
    admin.new_account_testing_policy = arguments_.new_account_testing_policy;
    admin.purchase_catalog = arguments_.purchase_catalog;
    admin.trophy_media_store = arguments_.trophy_media_store;
    admin.account_world = account_world_;
    // Captures `this` because purchase_services_ does not exist yet; build_gameplay_handlers
    // creates it later in the constructor. It also means that a holder of the shared
    // AdminOperations may run grants only while this application is alive.
    admin.grant_transaction = [this](const GameplayRequestContext& context, std::int64_t item_id,
                                     const json::Value& admin_identity) {
        // A grant needs both the purchase services and an opened account state. Either one missing
        // is reported as unavailable account state before an order is formed.
        if (!purchase_services_ || context.state == nullptr) throw detail::AccountStateUnavailable();
        const gameplay::PurchaseSubject subject{*context.state, context.account_id, std::nullopt,
                                                context.testing_grant, context.username};
        // A grant is an order for exactly one item at no cost: for item 42, item_ids is {42} and
        // both prices are 0.0. It then goes through the administrator variant of the purchase
        // transaction, together with the identity of the administrator who asked.
        gameplay::PurchaseOrder order;
        order.item_ids = {item_id};
        order.currency = "em";
        order.total_price = 0.0;
        order.per_grant_price = 0.0;
        return gameplay::commit_admin_purchase_transaction(*purchase_services_, subject, order, admin_identity);
    };
    admin.issued_sessions = issued_sessions_.get();
    admin_operations_ = std::make_shared<const AdminOperations>(std::move(admin));
}

// The checks run in a fixed order: private accounts first, then whether a recorder is already
// there, then whether the new one is null. Passing null when one is mounted therefore reports
// "already mounted". A recorder given to the constructor counts as mounted.
void CompatibilityApplication::mount_successful_sign_in_recorder(
    std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder) {
    if (!arguments_.account_service) {
        throw std::invalid_argument("successful sign-in history requires private accounts");
    }
    // Pairs with the lock in the sign-in callback. It covers the check and the assignment
    // together, so two competing mounts cannot both find recorder_ empty.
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
    // There are three cases. With per-account state the handshakes open the caller's gameplay
    // context; with neither that nor a launcher catalogue they remember the session they issue;
    // with a launcher catalogue but no per-account state neither callback is set.
    if (arguments_.account_state_registry) {
        c.open_connected = [this](const HeaderList& headers) { return connected_handshake_caller(headers); };
    } else if (!arguments_.launcher_catalog) {
        c.remember_legacy_session = [sessions = issued_sessions_.get()](const SessionId& session_id) {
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
    // gameplay_contexts_ is made after the handshakes that call this, so the call is valid only
    // once construction has finished. The returned value is built before the scope is destroyed.
    const GameplayContextScope scope = gameplay_contexts_->connected_gameplay_context(headers);
    return HandshakeCaller{scope->identity, scope->access_token_fingerprint};
}

// Builds the contexts first, since the projections, the purchases and the account writes all hold
// a pointer to them, then the projections that Me and connect share, then the handlers with their
// rows. The handlers live in members of this object because the rows refer to them by raw pointer.
void CompatibilityApplication::build_gameplay_handlers() {
    const FirstPartyHosts& hosts = contracts_.hosts();
    GameplayContextsCollaborators contexts;
    contexts.inventory_state = arguments_.inventory_state;
    contexts.account_state_registry = arguments_.account_state_registry;
    contexts.account_service = arguments_.account_service;
    contexts.account_world = account_world_;
    contexts.issued_sessions = issued_sessions_.get();
    // Legacy single-subject mode reads the corpus catalogues of the one document.
    contexts.item_unit_catalog = item_unit_catalog_;
    contexts.world_item_catalog = world_item_catalog_;
    // Turns a template that the contracts do not have into an empty optional, so construction goes
    // on without it. Only TemplateUnavailable is absorbed; another exception still leaves the
    // constructor.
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
    // In legacy mode there is no account world and the policy stays null. This must stay ahead of
    // wallet_start below, whose lambda copies the policy handle at the moment it is created.
    if (account_world_) projections.testing_policy = account_world_->collaborators().new_account_testing_policy;
    projections.purchase_catalog = arguments_.purchase_catalog;
    projections.native_definition_authority = arguments_.native_definition_authority;
    projections.leaderboards = parts_->leaderboards;
    projections.diagnostics = parts_->diagnostics;
    projections.species_table = parts_->species_symbol_table;
    projections.weapon_item_ids = parts_->catalogue_weapon_ids;
    projections.purchase_push_enabled = arguments_.purchase_push_enabled;
    projections.achievements_enabled = arguments_.achievements_enabled;
    projections.statistics_enabled = arguments_.statistics_enabled;
    projections.skills_enabled = arguments_.skills_enabled;
    projections.profiles_enabled = arguments_.profiles_enabled;
    projections.settings_enabled = arguments_.settings_enabled;
    projections.enable_authoritative_harvest_score = arguments_.enable_authoritative_harvest_score;
    // One object is created here and shared by the Me projections, connect and the
    // hunt_ammo_supplied callback of the purchases. With one each, a purchase could not see the
    // record the projections hold.
    projections.hunt_ammo_provenance = std::make_shared<store::HuntAmmoProvenance>();
    // The policy handle is captured by value and may be null, in which case the balance function
    // receives a null policy.
    projections.wallet_start = [policy = projections.testing_policy](const state::GameplayState& state) {
        return wallet_starting_balance(state, policy.get());
    };
    me_projections_ = std::make_unique<MeProjections>(projections);

    GameConnectCollaborators connect;
    // A copy on purpose: projections is read again further down for the heartbeat's push settings
    // and the hunt ammo callback, so it must not be moved from here.
    connect.projections = projections;
    connect.issued_sessions = issued_sessions_.get();
    connect.account_catalog = account_catalog_.get();
    connect.multiplayer_plane = arguments_.multiplayer_http;
    // The facilitator address comes from the composed runtime's own configuration. Without a
    // runtime nat_facilitator keeps its default.
    if (runtime_plane_) {
        const multiplayer::FacilitatorEndpointConfig& nat = runtime_plane_->runtime()->config()->facilitator();
        connect.nat_facilitator = NatFacilitatorEndpoint{nat.ipv4, nat.port};
    }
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

    // The comparison is byte for byte, with no case folding and no prefix match: a row for
    // "/v1/me/me" accepts that spelling and neither "/v1/Me/me" nor "/v1/me/me/". The closure owns
    // its string, so the argument need not outlive the call.
    auto exactly = [](std::string route) {
        return [route = std::move(route)](std::string_view candidate) { return candidate == route; };
    };
    // Makes a POST row out of a member function and its owner. The owner is held as a pointer to
    // const, so the member function must be const, and the owner must live as long as the rows can
    // be called.
    auto add = [&](HostRole host, std::string route, auto member, const auto* owner) {
        generated_routes_.push_back({"POST", host, exactly(std::move(route)),
                                     [member, owner](const detail::RouteRequest& r) { return (owner->*member)(r); }});
    };
    // These four rows are added in every mode, whatever collaborators are present; plane is passed
    // along even when it is null.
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
        // The raw pointers all lead to objects owned by this application or by parts_. Several may
        // be null, such as account_world in legacy mode and presence without a runtime.
        gameplay::HeartbeatRouteCollaborators heartbeat;
        heartbeat.contracts = &contracts_;
        heartbeat.arguments = &arguments_;
        heartbeat.contexts = gameplay_contexts_.get();
        heartbeat.issued_sessions = issued_sessions_.get();
        heartbeat.account_world = account_world_.get();
        heartbeat.sessions = gameplay_sessions_.get();
        heartbeat.diagnostics = parts_->diagnostics;
        heartbeat.presence = multiplayer_presence_.get();
        heartbeat.presentation = parts_->presentation.get();
        heartbeat.collectables = parts_->collectables.get();
        heartbeat.push.purchase_push_enabled = arguments_.purchase_push_enabled;
        heartbeat.push.purchase_push_wallet_echo = arguments_.purchase_push_wallet_echo;
        // projections is a local and ends with this function, but the three raw pointers outlast
        // it, because arguments_ or account_world_ also holds a shared handle to each object.
        heartbeat.push.purchase_catalog = projections.purchase_catalog.get();
        heartbeat.push.native_definitions = projections.native_definition_authority.get();
        heartbeat.push.testing_policy = projections.testing_policy.get();
        heartbeat_ = std::make_unique<gameplay::HeartbeatRoute>(std::move(heartbeat));
        gameplay::add_heartbeat_route(generated_routes_, *heartbeat_);
    }
    // Me/me needs a world-item catalogue or per-account state; Me/poll per-account state.
    if (arguments_.account_state_registry) {
        // Both rows depend on per-account state. Without the registry neither is added here,
        // although me_projections_ is still built.
        add(HostRole::api, "/v1/me/me", &MeProjections::me_profile, me_projections_.get());
        add(HostRole::api, "/v1/me/poll", &MeProjections::me_poll, me_projections_.get());
    }

    // Purchases, inventory moves and the account writes, in table order.
    {
        gameplay::PurchaseRoutesCollaborators purchases;
        purchases.contracts = &contracts_;
        purchases.contexts = gameplay_contexts_.get();
        // services has to be complete before it is copied into purchase_services_ below. A field
        // set after that copy would apply to players' purchases but not to the administrator's
        // grants.
        purchases.services.purchase_catalog = arguments_.purchase_catalog;
        purchases.services.testing_policy = arguments_.new_account_testing_policy;
        purchases.services.clock = arguments_.clock;
        purchases.services.diagnostics = parts_->diagnostics;
        purchases.services.discounts = parts_->discounts;
        purchases.services.hunt_ammo_supplied = [provenance = projections.hunt_ammo_provenance](
                                                    const std::string& session_id) {
            return provenance->supplied(session_id);
        };
        // The administrator's grants run the same transaction.
        purchase_services_ = std::make_unique<const gameplay::PurchaseServices>(purchases.services);
        // Never over the in-memory repository: its commits would not last.
        if (std::dynamic_pointer_cast<state::GameplayStateUnitOfWorkRepository>(arguments_.gameplay_uow_repository)) {
            // A null repository fails the cast too, so a missing repository and an in-memory one
            // both leave inventory_mapping unset.
            purchases.inventory_mapping =
                std::make_shared<const state::InventoryMappingUnitOfWork>(arguments_.gameplay_uow_repository);
        }
        purchases.project_connect = [this, host = hosts.host(HostRole::game_server)](
                                        const GameplayRequestContext& context) {
            // The template is fetched anew for each call because project_game_connect works on
            // connect.value in place, and the result is then moved out. Unlike the lookups at
            // construction, a missing template is not absorbed here and the exception reaches the
            // caller.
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
        // The debit reaches the client as the next heartbeat's wallet push.
        writes.queue_wallet_push = [sessions = gameplay_sessions_.get()](const std::string& session_id,
                                                                         std::string_view currency) {
            // gameplay_sessions_ exists only when the connect and heartbeat rows were added;
            // otherwise no heartbeat would deliver the push, and it is dropped. The pointer is
            // copied when the lambda is made, so this block must stay after the one that creates
            // the sessions.
            if (sessions != nullptr) gameplay::queue_wallet_push(*sessions, session_id, currency);
        };
        account_writes_ = std::make_unique<gameplay::AccountWrites>(std::move(writes));
        account_writes_->add_routes(generated_routes_);
    }

    // Leaderboards, Application answers, community, lodges, missions,
    // testing reads, web login and news.
    build_gameplay_route_rows();
}

// Runs last among the builders, so these rows follow the handshake, connect, Me and purchase rows
// in the table. The result also serves the photograph gate, so it is built in every mode.
void CompatibilityApplication::build_gameplay_route_rows() {
    gameplay::GameplayRouteRowsCollaborators rows;
    rows.contracts = &contracts_;
    rows.contexts = gameplay_contexts_.get();
    rows.clock = arguments_.clock;
    rows.token_hex = arguments_.token_hex;
    rows.account_service = arguments_.account_service;
    rows.account_state_registry = arguments_.account_state_registry;
    rows.purchase_catalog = arguments_.purchase_catalog;
    rows.lodge_slot_catalog = lodge_slot_catalog_;
    rows.scoring_config = arguments_.scoring_config;
    rows.species_symbol_table = parts_->species_symbol_table;
    rows.leaderboards = parts_->leaderboards;  // the one the projections rank with
    rows.trophy_media_store = arguments_.trophy_media_store;
    if (account_world_) rows.testing_policy = account_world_->collaborators().new_account_testing_policy;
    rows.gameplay_uow_repository = arguments_.gameplay_uow_repository;
    rows.diagnostics = parts_->diagnostics;
    // The served catalogue is the captured one merged with what the
    // purchase catalogue sells, so shown and charged prices agree.
    rows.merged_application_document = parts_->merged_application;
    // Tells the rows only whether discounts exist. The discounts themselves go to the purchase
    // services from the same parts_ member, so the flag and the charging side cannot disagree.
    rows.discount_schedule = parts_->discounts != nullptr;
    rows.trophy_lodge_enabled = arguments_.trophy_lodge_enabled;
    rows.achievements_enabled = arguments_.achievements_enabled;
    rows.statistics_enabled = arguments_.statistics_enabled;
    rows.skills_enabled = arguments_.skills_enabled;
    gameplay_route_rows_ = std::make_unique<gameplay::GameplayRouteRows>(std::move(rows));
    // Community reads come before the testing reads they share paths with.
    gameplay_route_rows_->add_leaderboard_and_application_routes(generated_routes_);
    // The order of these calls is the order of the rows in the table. Moving one call changes
    // which row comes first where two groups share a path.
    gameplay_route_rows_->add_community_routes(generated_routes_);
    gameplay_route_rows_->add_public_user_routes(generated_routes_);
    gameplay_route_rows_->add_lodge_routes(generated_routes_);
    gameplay_route_rows_->add_mission_routes(generated_routes_);
    gameplay_route_rows_->add_testing_read_routes(generated_routes_);
    gameplay_route_rows_->add_web_routes(generated_routes_);
}

// Defaulted here and not in the header, because the unique_ptr members point to types that are
// only forward-declared there and deleting them needs the full definitions.
CompatibilityApplication::~CompatibilityApplication() = default;

// Outside private account mode there is no private API to count anything, so the answer is zero.
std::uint64_t CompatibilityApplication::successful_sign_in_history_failures() const noexcept {
    return private_api_ ? private_api_->successful_sign_in_history_failures() : 0;
}

// Nothing is checked at this level; refusing a second or a null application is left to the gates.
void CompatibilityApplication::mount_admin_application(std::shared_ptr<AdminApplication> application) {
    gates_.mount_admin_application(std::move(application));
}

// Takes no lock of its own. The rows and handlers are fixed once construction ends, so concurrent
// calls depend on the locking inside the gates and the handlers.
Response CompatibilityApplication::handle(std::string_view method, std::string_view host, std::string_view target,
                                          const HeaderList& headers, std::string_view body,
                                          const RequestTransportContext* transport) const {
    return gates_.handle(method, host, target, headers, body, transport);
}

}  // namespace brackmoor::server
