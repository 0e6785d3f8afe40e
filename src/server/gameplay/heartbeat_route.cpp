/*
 * Connects the heartbeat endpoint to the gameplay code. The constructor flattens the server's
 * collaborators into one HeartbeatDependencies, which every request then shares; heartbeat opens
 * the connected gameplay context, copies or points to what the request needs from it, and hands
 * both to heartbeat_with_context. add_heartbeat_route registers the handler for POST on the game
 * server host.
 */
#include "server/gameplay/heartbeat_route.hpp"

#include <chrono>

#include "common/clock.hpp"
#include <utility>

#include "server/app/account_world.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::gameplay {

// The parameter has been moved from, so the body reads c_ only. Pointers taken with get() do not
// own their objects, whose owners must therefore outlive dependencies_. The arguments pointer is
// dereferenced at once and must not be null.
HeartbeatRoute::HeartbeatRoute(HeartbeatRouteCollaborators collaborators) : c_(std::move(collaborators)) {
    const ConstructorArguments& a = *c_.arguments;
    HeartbeatDependencies& d = dependencies_;
    d.contracts = c_.contracts;
    d.issued_sessions = c_.issued_sessions;
    d.sessions = c_.sessions;

    d.services.switches = {.statistics_enabled = a.statistics_enabled,
                           .skills_enabled = a.skills_enabled,
                           .achievements_enabled = a.achievements_enabled,
                           .enable_community_score_projection = a.enable_community_score_projection,
                           .enable_authoritative_harvest_score = a.enable_authoritative_harvest_score};
    d.services.feed_names = a.feed_name_catalog.get();
    d.services.scoring = a.scoring_config.get();
    d.services.scoring_bounds = a.animal_scoring_bounds.get();
    d.services.provenance = a.scoring_provenance.get();
    d.services.presentation = c_.presentation;
    d.services.reward_policy = a.vessaline_harvest_reward_policy.get();
    // An empty symbol table is treated like a missing one, leaving species_symbols at its default.
    if (a.species_symbol_table && !a.species_symbol_table->empty()) {
        d.services.species_symbols = a.species_symbol_table.get();
    }
    d.services.weapon_achievements = a.weapon_achievement_table.get();
    d.services.telemetry = a.harvest_telemetry.get();
    d.services.diagnostics = c_.diagnostics.get();
    // The callback captures the sessions pointer itself, not this, so it does not depend on where
    // the route object lives.
    d.services.queue_feed_message = [sessions = c_.sessions](const std::string& session, json::Value line) {
        queue_feed_message(*sessions, session, std::move(line));
    };

    if (c_.contracts != nullptr) d.services.hosts = &c_.contracts->hosts();

    d.push = c_.push;
    // Set after the copy of c_.push, which would otherwise overwrite it.
    d.push.diagnostics = c_.diagnostics.get();
    d.collectables = c_.collectables;
    if (c_.account_world != nullptr) {
        d.world_item_placements = c_.account_world->collaborators().world_item_placement.get();
    }
    // Trophy Shots are granted upload addresses on the photo host whenever a
    // photograph store is composed.
    d.trophy_media = a.trophy_media_store.get();
    if (c_.contracts != nullptr) d.photo_origin = "https://" + c_.contracts->hosts().host(HostRole::photo);
    // Presence stays absent until the multiplayer plane implements it.
    d.presence = c_.presence;
    // The lambda holds its own share of the clock, which keeps a SystemClock created here alive as
    // long as the callback exists.
    std::shared_ptr<const Clock> clock = a.clock ? a.clock : std::make_shared<SystemClock>();
    d.now_seconds = [clock] {
        // Rounds down to whole seconds, so 12.9 seconds after the epoch gives 12.
        return std::chrono::floor<std::chrono::seconds>(clock->now().time_since_epoch()).count();
    };
}

Response HeartbeatRoute::heartbeat(const detail::RouteRequest& request) const {
    // The lease is held until the answer has been built.
    const GameplayContextScope scope = c_.contexts->connected_gameplay_context(request.headers);
    HeartbeatContext context;
    context.state = &scope.state();
    context.session_id = scope->session_id;
    context.account_id = scope->account_id;
    if (scope->multiplayer) {
        // This record is built from the scope and carries only the multiplayer binding. The
        // presence stage compares that binding with the store's current record; with no binding,
        // issued_record stays empty and that check is skipped.
        auto opened = std::make_shared<IssuedGameSession>();
        opened->multiplayer = scope->multiplayer;
        context.issued_record = std::move(opened);
    }
    if (scope->item_unit_catalog) context.item_units = &*scope->item_unit_catalog;
    if (scope->world_item_catalog) context.world_items = &*scope->world_item_catalog;
    // A snapshot already held by the scope is preferred, and the state is asked for one only when
    // there is none.
    context.world_items_snapshot =
        scope->world_items_snapshot ? *scope->world_items_snapshot : scope.state().world_items_snapshot();
    if (scope->session_id && c_.issued_sessions != nullptr) {
        // The reserve is set only if the session has a current record with a selection; otherwise
        // session_reserve stays unset.
        const IssuedSessionRecord record = c_.issued_sessions->current_record(*scope->session_id);
        if (record && record->selection) context.session_reserve = record->selection->world_reserve_id;
    }
    // The context holds raw pointers into scope, to the state and both catalogues, so it must not
    // be kept beyond this call.
    return heartbeat_with_context(dependencies_, request.host, request.exact_path, request.headers, request.body,
                                  context, request.transport);
}

void add_heartbeat_route(std::vector<detail::GeneratedRoute>& routes, const HeartbeatRoute& route) {
    // The handler keeps a reference to route, which must outlive the routes list, and the path has
    // to equal HEARTBEAT_ROUTE exactly.
    routes.push_back({"POST", HostRole::game_server,
                      [](std::string_view candidate) { return candidate == HEARTBEAT_ROUTE; },
                      [&route](const detail::RouteRequest& request) { return route.heartbeat(request); }});
}

}  // namespace brackmoor::server::gameplay
