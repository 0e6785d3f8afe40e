/*
 * Answers the two account requests by laying account state over a JSON template and returning it
 * with status 200. Each method first obtains a gameplay context scope and keeps it until the
 * answer is built, reading its snapshots from the state that scope holds. Overlays change one
 * shared payload in sequence, so a later step sees and may replace what an earlier one wrote. A
 * failed state read ends the request with detail::TemplateUnavailable instead of a partly filled
 * answer, while an unavailable leaderboard merely leaves the rank as it was.
 */
#include "server/app/me_projections.hpp"

#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/account_world.hpp"
#include "server/app/json_answers.hpp"
#include "server/community/leaderboards.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/progression/harvest_score_overlay.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server {
namespace {

[[noreturn]] void template_unavailable() { throw detail::TemplateUnavailable(); }

// True when at least one of the two members is a non-empty object. Missing, wrongly typed and
// empty members count alike as nothing to apply, so {"feeders": {}} gives false.
bool holds_feeder_refills(const json::Value& domain) {
    if (!domain.is_object()) return false;
    const json::Value* feeders = domain.as_object().find("feeders");
    const json::Value* sources = domain.as_object().find("sources");
    return (feeders != nullptr && feeders->is_object() && !feeders->as_object().empty()) ||
           (sources != nullptr && sources->is_object() && !sources->as_object().empty());
}

// Also guards the account id. The callers dereference it in the arguments of the call they make on
// the returned policy, and those are evaluated only after this check has passed.
const launch::BoundNewAccountTestingPolicy& granted_policy(const GameplayProjections& p,
                                                           const GameplayRequestContext& context) {
    if (!p.testing_policy || !context.account_id) template_unavailable();
    return *p.testing_policy;
}

// Gives reads the same refusal whether or not they run inside overlay_step, which lets
// TemplateUnavailable through unchanged. The world item and feeder snapshots in me_profile are
// read outside it and depend on this.
json::Value read_state(const std::function<json::Value()>& read) {
    try {
        return read();
    } catch (const std::exception&) {
        template_unavailable();
    }
}

}  // namespace

bool GameplayProjections::has_hunter_score_rules() const noexcept {
    return purchase_catalog != nullptr && purchase_catalog->has_hunter_score_rules();
}

std::int64_t rank_derived_hunter_score(const GameplayProjections& p, const GameplayRequestContext& context,
                                       const json::Value* statistics_snapshot) {
    // Thrown before the try block, so missing rules are not noted in the diagnostics as a failed
    // projection.
    if (!p.has_hunter_score_rules()) template_unavailable();
    try {
        // A caller that already holds a statistics snapshot can pass it in, so that the score
        // rests on the same figures. Null means read it now. Collectables are read from the state
        // either way.
        const json::Value statistics =
            statistics_snapshot != nullptr ? *statistics_snapshot : context.state->statistics_snapshot();
        const json::Value collectables = context.state->collectables_snapshot();
        const json::Value total = progression::project_statistics_total_read(statistics, &collectables);
        return p.purchase_catalog->hunter_score(total);
    } catch (const std::exception& error) {
        // Noted first, because the exception that replaces this one carries none of its detail.
        if (p.diagnostics) p.diagnostics->note_refusal("hunterscore.projection", error);
        template_unavailable();
    }
}

void MeProjections::project_friend_requests(json::Value& payload, const GameplayRequestContext& context) const {
    // Without the service or an account id, whatever friend_requests the payload already has stays
    // as it is.
    if (!p_.account_service || !context.account_id) return;
    std::size_t incoming = 0;
    try {
        // Only the incoming requests are counted. An account failure here becomes
        // AccountStateUnavailable, a different refusal from that of the overlays.
        incoming = p_.account_service->friendship_snapshot(*context.account_id).incoming().size();
    } catch (const accounts::AccountError&) {
        throw detail::AccountStateUnavailable();
    }
    payload.as_object().insert_or_assign("friend_requests", static_cast<std::int64_t>(incoming));
}

Response MeProjections::me_profile(const detail::RouteRequest& request) const {
    // context and state refer into the scope, so it must stay alive until the last overlay has
    // run.
    GameplayContextScope scope = p_.contexts->connected_gameplay_context(request.headers);
    const GameplayRequestContext& context = *scope;
    state::GameplayState& state = scope.state();
    detail::TemplateJson tmpl =
        detail::template_json(*p_.contracts, "POST", request.host, request.exact_path, detail::ExpectedJson::object);
    json::Value& payload = tmpl.value;
    const FirstPartyHosts& hosts = p_.contracts->hosts();

    // Without a grant this whole block is skipped, including profile, settings and score, even
    // when their switches are on.
    if (context.granted()) {
        overlay_step([&] {
            // The policy goes first, so the account's own profile, settings and scores are laid
            // over what it writes.
            granted_policy(p_, context).apply_to_me(payload, *context.testing_grant, *context.account_id);
            // The purchase overlay (wallet and granted items) joins here.
            if (p_.profiles_enabled) state::apply_profile_to_me(payload, read_state([&] { return state.profile_snapshot(); }), hosts);
            if (p_.settings_enabled) state::apply_settings_to_me(payload, read_state([&] { return state.settings_snapshot(); }));
            if (p_.has_hunter_score_rules()) {
                // The score replaces a value and does not introduce one. A payload without the
                // member is treated as an unusable template.
                if (!payload.as_object().contains("hunterscore")) template_unavailable();
                payload.as_object().insert_or_assign("hunterscore", rank_derived_hunter_score(p_, context));
                if (p_.leaderboards && context.account_id) {
                    // The rank is the one optional part: when the leaderboard is unavailable the
                    // earlier value stays and the answer still goes out.
                    try {
                        payload.as_object().insert_or_assign("rank",
                                                             p_.leaderboards->rank_for_account(*context.account_id));
                    } catch (const community::LeaderboardUnavailableError&) {
                    }
                }
            }
            if (p_.enable_authoritative_harvest_score) {
                progression::apply_harvest_scores_to_me(payload, read_state([&] { return state.harvest_scores_snapshot(); }));
            }
        });
    }
    if (context.world_item_catalog) {
        // With an account_world the items come from its projection for this account, otherwise
        // straight from the state snapshot.
        json::Value domain = p_.contexts->collaborators().account_world
                                 ? p_.contexts->collaborators().account_world->world_items_projection(state, context.account_id)
                                 : read_state([&] { return state.world_items_snapshot(); });
        overlay_step([&] { store::apply_world_items_to_me(payload, domain, *context.world_item_catalog); });
    }
    const json::Value feeders = read_state([&] { return state.feeder_refills_snapshot(); });
    // Follows the world item step, so refills are applied to the payload as that step left it.
    // With nothing recorded, both calls are skipped.
    if (holds_feeder_refills(feeders)) {
        overlay_step([&] {
            state::apply_feeder_refills_to_me(payload, feeders);
            state::apply_feeder_refills_to_worlditems(payload, feeders);
        });
    }
    if (p_.private_mode()) {
        // Both identity and locale are needed. Their absence has its own error kind, so it is not
        // reported as an unavailable template.
        if (!context.identity || !context.locale) throw app::PrivateIdentityError("private gameplay identity is unavailable");
        app::apply_private_identity_to_me(payload, *context.identity, *context.locale, hosts);
    }
    project_friend_requests(payload, context);
    return detail::json(payload, 200, &tmpl.contract);
}

Response MeProjections::me_poll(const detail::RouteRequest& request) const {
    GameplayContextScope scope = p_.contexts->connected_gameplay_context(request.headers);
    const GameplayRequestContext& context = *scope;
    state::GameplayState& state = scope.state();
    detail::TemplateJson tmpl =
        detail::template_json(*p_.contracts, "POST", request.host, request.exact_path, detail::ExpectedJson::object);
    json::Value& payload = tmpl.value;
    const FirstPartyHosts& hosts = p_.contracts->hosts();

    // One step covers both overlays; a failure in either refuses the whole answer.
    overlay_step([&] {
        if (context.granted()) {
            granted_policy(p_, context).apply_to_poll(payload, *context.testing_grant, *context.account_id);
            // The wallet balances of the purchases ledger join here.
        }
        // Depends on the switch alone here, whereas me_profile applies the profile only under a
        // grant.
        if (p_.profiles_enabled) {
            state::apply_profile_to_poll(payload, read_state([&] { return state.profile_snapshot(); }), hosts);
        }
    });
    // Takes only the hosts, no identity or locale, and so runs without the private mode check that
    // me_profile makes.
    app::apply_private_identity_to_poll(payload, hosts);
    project_friend_requests(payload, context);
    return detail::json(payload, 200, &tmpl.contract);
}

}  // namespace brackmoor::server
