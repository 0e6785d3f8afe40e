#include "server/gameplay/route_rows.hpp"

#include <new>
#include <utility>

#include "common/crypto.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/replay_safety.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/gameplay/community_routes.hpp"
#include "server/gameplay/leaderboard_routes.hpp"
#include "server/gameplay/lodge_routes.hpp"
#include "server/gameplay/mission_routes.hpp"
#include "server/gameplay/testing_reads.hpp"
#include "server/gameplay/trophy_media_routes.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/state/unit_of_work/mission_preferences.hpp"

namespace brackmoor::server::gameplay {

namespace {

using server::detail::GeneratedRoute;
using server::detail::RouteRequest;

// The actor's account id; the context (and its lease) ends on return.
std::string actor_account_id(GameplayContextScope scope) {
    if (!scope->account_id) throw server::detail::InvalidGameSession();
    return *scope->account_id;
}

template <class Match>
GeneratedRoute row(std::string method, HostRole host, Match match,
                   std::function<Response(const RouteRequest&)> handler) {
    return GeneratedRoute{std::move(method), host,
                          [match = std::move(match)](std::string_view route) { return match(route); },
                          std::move(handler)};
}

std::function<bool(std::string_view)> exactly(std::string route) {
    return [route = std::move(route)](std::string_view candidate) { return candidate == route; };
}

}  // namespace

GameplayRouteRows::GameplayRouteRows(GameplayRouteRowsCollaborators collaborators) : c_(std::move(collaborators)) {
    if (!c_.clock) c_.clock = std::shared_ptr<const Clock>(&default_clock(), [](const Clock*) {});
    if (!c_.token_hex) c_.token_hex = [](std::size_t n) { return crypto::token_hex(n); };
    // Only a durable repository keeps mission changes; the in-memory one
    // would lose them on restart, so the state keeps them instead.
    if (std::dynamic_pointer_cast<state::GameplayStateUnitOfWorkRepository>(c_.gameplay_uow_repository)) {
        missions_ = std::make_unique<state::MissionPreferenceUnitOfWork>(c_.gameplay_uow_repository);
    }

    community_ = std::make_unique<CommunityCollaborators>();
    community_->accounts = c_.account_service.get();
    community_->registry = c_.account_state_registry.get();
    community_->catalog = c_.purchase_catalog.get();
    community_->leaderboard = c_.leaderboards.get();
    community_->media = c_.trophy_media_store.get();
    community_->species_table = c_.species_symbol_table.get();
    community_->hosts = c_.contracts->hosts();

    lodges_ = std::make_unique<LodgeCollaborators>();
    lodges_->accounts = c_.account_service.get();
    lodges_->registry = c_.account_state_registry.get();
    lodges_->engine = c_.lodge_slot_catalog.get();
    lodges_->catalog = c_.purchase_catalog.get();
    lodges_->scoring = c_.scoring_config.get();
    lodges_->diagnostics = c_.diagnostics.get();

    testing_ = std::make_unique<TestingReadSources>(TestingReadSources{*c_.contracts});
    testing_->policy = c_.testing_policy.get();
    testing_->achievements_enabled = c_.achievements_enabled;
    testing_->statistics_enabled = c_.statistics_enabled;
    testing_->skills_enabled = c_.skills_enabled;
    testing_->species_table = c_.species_symbol_table.get();
    testing_->catalog = c_.purchase_catalog.get();

    application_ = std::make_unique<ApplicationAnswers>(ApplicationAnswers{
        *c_.contracts, c_.contracts->hosts().host(HostRole::api), c_.account_state_registry != nullptr,
        [](const ContractStore& contracts) { return derive_community_application_cache_token(contracts); },
        c_.merged_application_document});
}

GameplayRouteRows::~GameplayRouteRows() = default;

void GameplayRouteRows::add_leaderboard_and_application_routes(std::vector<GeneratedRoute>& rows) const {
    if (c_.leaderboards) {
        rows.push_back(row("POST", HostRole::api,
                           [](std::string_view r) { return leaderboard_post_route(r).has_value(); },
                           [this](const RouteRequest& r) {
                               const GameplayContextScope scope = c_.contexts->connected_gameplay_context(r.headers);
                               return leaderboard_post(*c_.leaderboards, *leaderboard_post_route(r.dispatch_route),
                                                       scope->account_id, r.body);
                           }));
        // Summary, personal and details, tried in that order by the matcher.
        rows.push_back(row("GET", HostRole::engine_api,
                           [](std::string_view r) { return match_antler_route(r).has_value(); },
                           [this](const RouteRequest& r) {
                               const GameplayContextScope scope = c_.contexts->connected_gameplay_context(r.headers);
                               return antler_leaderboard(*c_.leaderboards, *match_antler_route(r.dispatch_route),
                                                         scope->account_id);
                           }));
    }
    if (application_->merged_document) {
        rows.push_back(row("POST", HostRole::api, exactly("/v1/application/application"),
                           [this](const RouteRequest&) { return purchase_application_catalogue(*application_); }));
    }
    rows.push_back(row("POST", HostRole::api, exactly("/v1/application/application_token"),
                       [this](const RouteRequest&) { return application_cache_token(*application_); }));
    if (c_.discount_schedule) {
        rows.push_back(row("GET", HostRole::api, exactly("/v1/application/discounts"),
                           [this](const RouteRequest&) { return application_discounts(*application_); }));
    }
}

void GameplayRouteRows::add_community_routes(std::vector<GeneratedRoute>& rows) const {
    if (!(c_.account_service && c_.account_state_registry && c_.purchase_catalog)) return;
    rows.push_back(row("POST", HostRole::api, [](std::string_view r) { return community_post_route(r).has_value(); },
                       [this](const RouteRequest& r) {
                           const CommunityPost route = *community_post_route(r.dispatch_route);
                           const std::string actor =
                               route == CommunityPost::me_friends
                                   ? actor_account_id(
                                         c_.contexts->connected_or_webgui_access_token_context(r.headers, r.body))
                                   : actor_account_id(c_.contexts->connected_gameplay_context(r.headers));
                           return community_profile_post(*community_, route, actor, r.body);
                       }));
}

void GameplayRouteRows::add_public_user_routes(std::vector<GeneratedRoute>& rows) const {
    rows.push_back(row("GET", HostRole::engine_api,
                       [](std::string_view r) { return match_public_user_route(r).has_value(); },
                       [this](const RouteRequest& r) {
                           const PublicUserRoute route = *match_public_user_route(r.dispatch_route);
                           if (route.read == PublicUserRead::profile) {
                               return community_user_profile(*community_, route.user_id, r.target, r.body);
                           }
                           return user_ranks(*community_, route.user_id, r.target, r.headers, r.body);
                       }));
}

void GameplayRouteRows::add_lodge_routes(std::vector<GeneratedRoute>& rows) const {
    if (!c_.trophy_lodge_enabled) return;
    for (const char* method : {"GET", "PUT"}) {
        const std::string verb = method;
        rows.push_back(row(
            verb, HostRole::engine_api, [verb](std::string_view r) { return match_lodge_route(verb, r).has_value(); },
            [this, verb](const RouteRequest& r) {
                const LodgeRouteMatch match = *match_lodge_route(verb, r.dispatch_route);
                switch (match.route) {
                    case LodgeRoute::collection:
                        return lodge_collection(*lodges_, match.user_id);
                    case LodgeRoute::detail:
                        return lodge_detail(*lodges_, match.user_id, match.lodge_id);
                    case LodgeRoute::trophy_pool: {
                        const GameplayContextScope scope = c_.contexts->connected_gameplay_context(r.headers);
                        return trophy_pool(*lodges_, scope.state());
                    }
                    case LodgeRoute::write:
                    case LodgeRoute::settings: {
                        // The body is checked before the session.
                        const json::Value body = check_lodge_write_body(match.route, r.body);
                        const GameplayContextScope scope = c_.contexts->connected_gameplay_context(r.headers);
                        if (match.route == LodgeRoute::settings) {
                            return lodge_settings(scope.state(), match.lodge_id, body);
                        }
                        return lodge_write(*lodges_, scope.state(), match.lodge_id, body);
                    }
                }
                throw server::detail::BadRequest();
            }));
    }
}

void GameplayRouteRows::add_mission_routes(std::vector<GeneratedRoute>& rows) const {
    rows.push_back(row("POST", HostRole::api, [](std::string_view r) { return mission_route(r).has_value(); },
                       [this](const RouteRequest& r) {
                           const MissionRoute route = *mission_route(r.dispatch_route);
                           // The calendar's form is checked before the session.
                           if (route == MissionRoute::calendar) check_mission_form(route, r.body);
                           const GameplayContextScope scope = c_.contexts->connected_gameplay_context(r.headers);
                           const MissionSources sources{*c_.contracts, *c_.clock, missions_.get(), testing_.get()};
                           MissionAccount account{scope.state(), scope->account_id,
                                                  scope->testing_grant.value_or(json::Value())};
                           return mission_request(sources, route, r.host, r.exact_path, r.body, account);
                       }));
}

void GameplayRouteRows::add_testing_read_routes(std::vector<GeneratedRoute>& rows) const {
    if (!c_.account_state_registry) return;
    const FirstPartyHosts& hosts = c_.contracts->hosts();
    for (const auto& [method, role] : {std::pair{"GET", HostRole::engine_api}, std::pair{"POST", HostRole::api}}) {
        const std::string verb = method;
        const std::string host = hosts.host(role);
        rows.push_back(row(
            verb, role,
            [verb, host, &hosts](std::string_view r) { return is_testing_account_read(verb, host, r, hosts); },
            [this](const RouteRequest& r) {
                const bool friends = r.dispatch_route == "/v1/me/friends";
                const GameplayContextScope scope =
                    friends ? c_.contexts->connected_or_webgui_access_token_context(r.headers, r.body)
                            : c_.contexts->connected_gameplay_context(r.headers);
                const TestingReadAccount account{scope->account_id, scope->testing_grant.value_or(json::Value()),
                                                 &scope.state()};
                return testing_account_read(*testing_, r.method, r.host, r.exact_path, account);
            }));
    }
}

void GameplayRouteRows::add_web_routes(std::vector<GeneratedRoute>& rows) const {
    rows.push_back(row("POST", HostRole::web, exactly("/login"), [this](const RouteRequest& r) {
        return www_login(*c_.contracts, r.host, r.exact_path, c_.token_hex);
    }));
    rows.push_back(row("GET", HostRole::news, exactly("/api/get_recent_posts"), [this](const RouteRequest& r) {
        return news_jsonp(*c_.contracts, r.host, r.exact_path, r.target);
    }));
}

std::optional<Response> GameplayRouteRows::trophy_media(const RouteRequest& request) const {
    if (!c_.trophy_media_store || !request.exact_path.starts_with(TROPHY_MEDIA_PREFIX)) return std::nullopt;
    return trophy_media_request(*c_.trophy_media_store, c_.contracts->hosts(), request.method, request.host,
                                request.target, request.exact_path, request.headers, request.body);
}

}  // namespace brackmoor::server::gameplay
