/*
 * Answers the game's connect request by projecting the account's state onto the captured connect
 * document. game_connect authorizes the session, opens an attempt on the multiplayer plane if the
 * record calls for one, and passes the template to project_game_connect, whose overlays run in a
 * set order because later ones may write over earlier ones. Neither the plane attempt nor the
 * issued session is committed until the projection has succeeded. The plane commits first, then
 * the session, and the finished response is returned only after both. Without private mode there
 * is no record, and the legacy gameplay context is projected with no commit.
 */
#include "server/app/connect.hpp"

#include <array>

#include "server/accounts/errors.hpp"
#include "server/app/account_catalog.hpp"
#include "server/app/account_world.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/purchase_projections.hpp"
#include "server/app/transport.hpp"
#include "server/launch/captured_reserve_populations.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/connect_world_state.hpp"
#include "server/launch/expedition_variants.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/launch/tent_spawn.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "shared/achievements_skills/skills_overlay.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/profile_domain.hpp"
#include "server/store/inventory_mapping_contract.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server {
namespace {

using json::Object;
using json::Value;

// This helper and the next are noreturn, so code after a guard that calls them may dereference
// what the guard has just tested.
[[noreturn]] void template_unavailable() { throw detail::TemplateUnavailable(); }
[[noreturn]] void invalid_session() { throw detail::InvalidGameSession(); }

inline constexpr std::array<std::string_view, 7> NETWORK_KEYS = {"ip",      "host",        "handle",      "clients",
                                                                 "user_id", "max_players", "singleplayer"};

// Returns a reference into the payload, so writes through it change the document itself. An absent
// member or one that is not an object ends the request.
Object& object_member(Value& payload, std::string_view key) {
    Value* member = payload.is_object() ? payload.as_object().find(key) : nullptr;
    if (member == nullptr || !member->is_object()) template_unavailable();
    return member->as_object();
}

// The size test and the seven lookups together demand exactly these keys: a missing one fails the
// lookup, and an eighth fails the size.
bool has_exact_network_keys(const Value& network) {
    if (!network.is_object() || network.as_object().size() != NETWORK_KEYS.size()) return false;
    for (std::string_view key : NETWORK_KEYS) {
        if (!network.as_object().contains(key)) return false;
    }
    return true;
}

// Empty maps count as nothing held: {"feeders":{},"sources":{}} gives false, and the caller then
// leaves the captured document untouched by the refill overlay.
bool holds_feeder_refills(const Value& domain) {
    for (std::string_view key : {"feeders", "sources"}) {
        const Value* part = domain.is_object() ? domain.as_object().find(key) : nullptr;
        if (part != nullptr && part->is_object() && !part->as_object().empty()) return true;
    }
    return false;
}

std::array<std::int64_t, 3> vector_of(const launch::CatalogVector& v) { return {v.x, v.y, v.z}; }

// Ends a begun plane attempt; the failure that got here is the one reported.
void abort_quietly(multiplayer::AccountLaunchPlane& plane, const multiplayer::MultiplayerConnectLease& attempt) {
    try {
        plane.abort_connect(attempt);
    } catch (...) {
    }
}

// Swallows every failure so that the revoke and the error report that follow in the callers still
// happen.
void cancel_quietly(multiplayer::AccountLaunchPlane* plane, const std::string& session_id) {
    if (plane == nullptr) return;
    try {
        plane->cancel_launch(session_id);
    } catch (...) {
    }
}

}  // namespace

// A record without an account has nothing to revoke. With ignore_errors set, standard exceptions
// are swallowed because the caller already has a failure to report; without it, an account error
// becomes AccountStateUnavailable, other exceptions pass through, and either one replaces the
// error the caller was about to throw.
void GameConnect::revoke(const IssuedGameSession& record, const SessionId& session_id, bool ignore_errors) const {
    if (!record.account_id || c_.issued_sessions == nullptr) return;
    try {
        c_.issued_sessions->revoke_private_launch(*record.account_id, session_id);
    } catch (const accounts::AccountError&) {
        if (!ignore_errors) throw detail::AccountStateUnavailable();
    } catch (const std::exception&) {
        if (!ignore_errors) throw;
    }
}

// The base variant is the captured document itself, so nothing is applied. Expedition variants are
// searched before the community policy, so an id known to both is applied by the former, and an id
// known to neither fails.
void GameConnect::apply_connect_variant(const std::string& variant_id, Value& payload) const {
    if (variant_id == launch::BASE_CONNECT_VARIANT) return;
    overlay_step([&] {
        if (c_.expedition_variants && c_.expedition_variants->contains(variant_id)) {
            c_.expedition_variants->apply(variant_id, payload);
        } else if (c_.community_reserve_policy && c_.community_reserve_policy->contains(variant_id)) {
            c_.community_reserve_policy->apply(variant_id, payload);
        } else {
            template_unavailable();
        }
    });
}

void GameConnect::apply_captured_reserve_population(const launch::FixedLaunchSelection& selection,
                                                    Value& payload) const {
    if (!c_.captured_reserve_populations) return;
    // Once populations are configured, each selection must name its reserve; one without an id
    // fails and does not fall back to the captured population.
    if (!selection.world_reserve_id) template_unavailable();
    overlay_step([&] { c_.captured_reserve_populations->apply(*selection.world_reserve_id, payload); });
}

// Does nothing unless the selection has a world-item spawn with a bound spawn position.
void GameConnect::apply_tent_spawn_projection(const launch::FixedLaunchSelection& selection, Value& payload) {
    if (!selection.world_item_spawn || !selection.world_item_spawn->spawn_position) return;
    const launch::CatalogWorldItemSpawn& spawn = *selection.world_item_spawn;
    launch::TentSpawnProjection projection;
    overlay_step([&] { projection = launch::project_tent_spawn(vector_of(spawn.position), vector_of(spawn.direction)); });
    const launch::CatalogVector& bound = *spawn.spawn_position;
    // The position is computed again from the item's position and direction and must equal the one
    // bound in the catalogue on all three axes. A difference of one unit in x alone is enough to
    // fail.
    if (projection.position != std::array<std::int32_t, 3>{bound.x, bound.y, bound.z}) template_unavailable();
    Object& expedition = object_member(payload, "expedition");
    // All keys are checked before the first write, so a failure leaves the expedition unchanged.
    // "lodge" must be present although it is not written below.
    for (std::string_view key : {"x", "y", "z", "dir_x", "dir_z", "lodge"}) {
        if (!expedition.contains(key)) template_unavailable();
    }
    expedition.insert_or_assign("x", projection.position[0]);
    expedition.insert_or_assign("y", projection.position[1]);
    expedition.insert_or_assign("z", projection.position[2]);
    expedition.insert_or_assign("dir_x", projection.direction[0]);
    expedition.insert_or_assign("dir_z", projection.direction[1]);
}

// Without a chosen start time the captured hours stay. Otherwise both fields must already be
// 64-bit integers, and they are tested before either is replaced.
void GameConnect::apply_hunt_time_projection(const launch::FixedLaunchSelection& selection, Value& payload) {
    const std::optional<int> start = selection.start_time();
    if (!start) return;
    Object& expedition = object_member(payload, "expedition");
    for (std::string_view key : {"start_time", "end_time"}) {
        const Value* value = expedition.find(key);
        if (value == nullptr || !value->is_int64()) template_unavailable();
    }
    expedition.insert_or_assign("start_time", *start);
    expedition.insert_or_assign("end_time", selection.end_time());
}

// With no facilitator configured, a captured address is pointed at loopback and a document without
// that section is accepted. With one configured, the section must be complete, for single-player
// sessions as well.
void GameConnect::project_nat_facilitator(Value& payload, bool multiplayer) const {
    Value* config = payload.is_object() ? payload.as_object().find("config") : nullptr;
    Value* nat = config != nullptr && config->is_object() ? config->as_object().find("nat") : nullptr;
    Value* pt_server = nat != nullptr && nat->is_object() ? nat->as_object().find("pt_server") : nullptr;
    if (!c_.nat_facilitator) {
        if (pt_server != nullptr && pt_server->is_object() && pt_server->as_object().contains("ip")) {
            pt_server->as_object().insert_or_assign("ip", "127.0.0.1");
        }
        return;
    }
    if (pt_server == nullptr || !pt_server->is_object()) template_unavailable();
    Object& endpoint = pt_server->as_object();
    const Value* ip = endpoint.find("ip");
    const Value* port = endpoint.find("port");
    // Port 0 and port 65536 both fail; 1 and 65535 are the outermost values accepted.
    if (ip == nullptr || !ip->is_string() || ip->as_string().empty() || port == nullptr || !port->is_int64() ||
        port->as_int64() < 1 || port->as_int64() > 65535) {
        template_unavailable();
    }
    // A multiplayer session gets the facilitator's address and port. A single-player session gets
    // the loopback address and keeps the captured port.
    if (multiplayer) {
        endpoint.insert_or_assign("ip", c_.nat_facilitator->ipv4);
        endpoint.insert_or_assign("port", c_.nat_facilitator->port);
    } else {
        endpoint.insert_or_assign("ip", "127.0.0.1");
    }
}

// Changes the payload in place and then serializes it. A session id or world-item snapshot left
// empty means the caller has none to offer, and a network projection being present is what marks
// the session as multiplayer.
Response GameConnect::project_game_connect(const ContractResponse& contract, Value& payload,
                                           const GameplayRequestContext& context,
                                           const std::optional<std::string>& session_id,
                                           const std::optional<Value>& world_items_snapshot,
                                           const std::optional<Value>& network_projection) const {
    const GameplayProjections& p = c_.projections;
    state::GameplayState& state = *context.state;

    if (!payload.is_object()) template_unavailable();
    payload.as_object().insert_or_assign("err", 0);
    Object& network = object_member(payload, "network");
    // Single-player values by default; a network projection replaces the whole object further
    // down.
    network.insert_or_assign("singleplayer", true);
    network.insert_or_assign("clients", nullptr);
    network.insert_or_assign("max_players", launch::MAX_SESSION_PLAYERS);

    if (context.granted()) {
        overlay_step([&] {
            if (!p.testing_policy || !context.account_id) template_unavailable();
            p.testing_policy->apply_to_connect(payload, *context.testing_grant, *context.account_id);
            apply_purchase_steps_to_connect(p, payload, context, session_id);
            if (p.profiles_enabled) state::apply_profile_to_connect(payload, state.profile_snapshot());
            std::optional<Value> statistics;
            // Read once and shared by achievements, statistics and the hunter score, so all three
            // describe the same moment. Each dereference below sits under one of these two
            // conditions.
            if (p.statistics_enabled || p.has_hunter_score_rules()) statistics = state.statistics_snapshot();
            if (p.achievements_enabled) {
                progression::AchievementStatsSources sources;
                if (p.statistics_enabled) sources.statistics_state = &*statistics;
                sources.species_table = p.species_table.get();
                progression::apply_achievements_to_connect(payload, state.progression_snapshot(), sources);
            }
            if (p.statistics_enabled) {
                const Value collectables = state.collectables_snapshot();
                progression::apply_statistics_to_connect(payload, *statistics, &collectables);
            }
            if (p.has_hunter_score_rules()) {
                Object& account = object_member(payload, "account");
                // The score may only replace a field the captured account already has.
                if (!account.contains("hunterscore")) template_unavailable();
                account.insert_or_assign("hunterscore", rank_derived_hunter_score(p, context, &*statistics));
            }
            if (p.skills_enabled) {
                std::optional<progression::WeaponItemIds> weapons;
                if (p.weapon_item_ids) weapons = progression::WeaponItemIds(*p.weapon_item_ids);
                progression::apply_skills_to_connect(payload, state.skills_snapshot(), weapons);
            }
        });
    }
    if (context.world_item_catalog) {
        Value domain;
        // A snapshot from the caller takes precedence, so the document shows the same items the
        // caller settled on for the selected spawn. Otherwise the account world supplies its
        // projection, or the state its own snapshot when there is no account world.
        if (world_items_snapshot) {
            domain = *world_items_snapshot;
        } else {
            const AccountWorld* world = p.contexts->collaborators().account_world.get();
            domain = world != nullptr ? world->world_items_projection(state, context.account_id)
                                      : state.world_items_snapshot();
        }
        overlay_step([&] { store::apply_world_items_to_connect(payload, domain, *context.world_item_catalog); });
    }
    // The inventory mapping: its refusals are the account state's.
    try {
        const Value inventory = state.inventory_snapshot();
        // An inventory without a mapping is applied as an empty list, so the overlay runs either
        // way.
        const Value* mapping = inventory.is_object() ? inventory.as_object().find("mapping") : nullptr;
        store::apply_inventory_mapping_to_connect(mapping != nullptr ? *mapping : Value(json::Array{}), payload);
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
    Value feeders;
    try {
        feeders = state.feeder_refills_snapshot();
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
    if (holds_feeder_refills(feeders)) overlay_step([&] { state::apply_feeder_refills_to_connect(payload, feeders); });
    if (p.private_mode()) {
        // Private mode needs both the identity and the locale; with either absent the request
        // fails and the captured identity is not sent.
        if (!context.identity || !context.locale) {
            throw app::PrivateIdentityError("private gameplay identity is unavailable");
        }
        app::apply_private_identity_to_connect(payload, *context.identity, *context.locale);
    }
    // Must see the whole config before the response is built; the flag it receives is simply
    // whether a network projection exists.
    project_nat_facilitator(payload, network_projection.has_value());
    if (network_projection) {
        // The projection replaces the captured network object outright, so a key it lacked would
        // vanish from the answer. It is therefore held to the exact key set first.
        if (!has_exact_network_keys(*network_projection)) template_unavailable();
        payload.as_object().insert_or_assign("network", *network_projection);
    }
    // Runs after the overlays, so it works on the document as it will be sent, including what they
    // added.
    if (p.private_mode()) overlay_step([&] { launch::apply_connect_species_suppression(payload); });
    // Serialized before the provenance is recorded, so a failure to build the response leaves no
    // provenance for an answer that was never made.
    Response response = detail::json(payload, 200, &contract);
    record_connect_ammunition_provenance(p, payload, context, session_id);
    return response;
}

// In private mode the session header must be well formed, the session must be authorized, and its
// record must hold a selection, which is dereferenced later without another test.
Response GameConnect::game_connect(const detail::RouteRequest& request) const {
    const GameplayProjections& p = c_.projections;
    const std::optional<SessionId> multiplayer_session = optional_local_heartbeat_session(request.headers);

    IssuedSessionRecord record;
    std::optional<SessionId> session;
    if (p.private_mode()) {
        session = well_formed_session_header(request.headers);
        if (!session || c_.issued_sessions == nullptr) invalid_session();
        record = c_.issued_sessions->authorize_game_connect(*session);
        if (!record || !record->selection) invalid_session();
    }
    // The purchases ledger's connect step joins here.
    detail::TemplateJson tmpl =
        detail::template_json(*p.contracts, "POST", request.host, request.exact_path, detail::ExpectedJson::object);

    multiplayer::AccountLaunchPlane* plane = c_.multiplayer_plane.get();
    std::optional<multiplayer::MultiplayerConnectLease> attempt;
    std::optional<Value> network_projection;
    if (record && record->multiplayer) {
        // The heartbeat session must equal the one in the session header. An absent heartbeat
        // session also compares unequal, so in both cases the launch is revoked before the request
        // is refused.
        if (plane == nullptr || multiplayer_session != session) {
            revoke(*record, *session, false);
            invalid_session();
        }
        if (request.transport == nullptr) {
            throw multiplayer::MultiplayerContractUnavailable("trusted multiplayer transport is unavailable");
        }
        bool valid = false;
        try {
            // The record was read earlier, so it is checked again just before the plane attempt
            // opens. An unavailable authority is reported as an unavailable template, while a
            // record that no longer holds is an invalid session.
            valid = c_.issued_sessions->revalidate_multiplayer_record(*session, record, false);
        } catch (const multiplayer::MultiplayerAuthorityUnavailable&) {
            template_unavailable();
        }
        if (!valid) invalid_session();
        const std::string client = request.transport->require_ipv4_client();
        // Binds the attempt to the session and the client's IPv4 address. The lease lives outside
        // the try block below so that its handler can abort it.
        attempt.emplace(plane->begin_connect(session->value(), client));
        network_projection = attempt->payload();
    }
    // Without a record (legacy single-subject mode) no plane is composed:
    // the application refuses a plane without private accounts.

    Response response;
    try {
        if (record) {
            const launch::FixedLaunchSelection& selection = *record->selection;
            // When the catalogue reports the spawn as belonging to a multiplayer join, the items
            // come from the leased context's own snapshot and the check of the selected spawn is
            // skipped.
            const bool host_owned = c_.account_catalog != nullptr &&
                                    c_.account_catalog->require_multiplayer_join_world_item_spawn(selection, *record);
            // The scope must outlive the projection, which reads the account state through it.
            GameplayContextScope scope = p.contexts->lease_account_gameplay_context(*session, record);
            std::optional<Value> world_items;
            if (host_owned) {
                world_items = scope->world_items_snapshot;
            } else if (c_.account_catalog != nullptr) {
                world_items = c_.account_catalog->require_selected_world_item_spawn(
                    selection, scope.state(), scope->account_id,
                    scope->world_item_catalog ? &*scope->world_item_catalog : nullptr);
            }
            // The variant and the population go first. The tent spawn and the hunt hours then
            // write single expedition fields, so their values stand over whatever the variant put
            // there.
            apply_connect_variant(selection.connect_variant, tmpl.value);
            apply_captured_reserve_population(selection, tmpl.value);
            apply_tent_spawn_projection(selection, tmpl.value);
            apply_hunt_time_projection(selection, tmpl.value);
            // A gate read session's connect leaves no delivery mark and no
            // ammunition provenance behind.
            const std::optional<std::string> projected_session =
                record->gate_read ? std::nullopt : std::optional<std::string>(session->value());
            response = project_game_connect(tmpl.contract, tmpl.value, *scope, projected_session, world_items,
                                            network_projection);
        } else {
            GameplayContextScope scope = p.contexts->legacy_gameplay_context();
            response = project_game_connect(tmpl.contract, tmpl.value, *scope, std::nullopt, std::nullopt,
                                            network_projection);
        }
    } catch (...) {
        // Catches everything, so exceptions of unknown type end the attempt too. The abort
        // swallows its own errors, and the rethrow reports the original failure.
        if (attempt) abort_quietly(*plane, *attempt);
        throw;
    }

    if (attempt) {
        bool committed = false;
        try {
            // Comes only after the projection has succeeded. Either of the two exceptions caught
            // below leaves the flag false and is treated like a refused commit.
            committed = plane->commit_connect(*attempt);
        } catch (const multiplayer::MultiplayerAuthorityUnavailable&) {
        } catch (const multiplayer::MultiplayerContractUnavailable&) {
        }
        if (!committed) {
            // The attempt is aborted and the launch cancelled before the session is revoked. An
            // error from this revoke is reported in place of the one thrown below.
            abort_quietly(*plane, *attempt);
            cancel_quietly(plane, session->value());
            revoke(*record, *session, false);
            throw multiplayer::MultiplayerContractUnavailable("multiplayer connect could not be committed");
        }
    }
    if (record) {
        const bool multiplayer = record->multiplayer.has_value();
        bool committed = false;
        try {
            committed = c_.issued_sessions->commit_game_connect(*session, record);
        } catch (...) {
            // By now the plane has committed, so a multiplayer launch is cancelled, not aborted,
            // and its session is revoked with errors ignored to keep this exception as the one
            // reported. A single-player session has no plane entry to undo.
            if (multiplayer) {
                cancel_quietly(plane, session->value());
                revoke(*record, *session, true);
            }
            throw;
        }
        // A refused commit revokes the session in both modes, but only a multiplayer one has a
        // launch to cancel.
        if (!committed) {
            if (multiplayer) cancel_quietly(plane, session->value());
            revoke(*record, *session, false);
            invalid_session();
        }
        try {
            // Recorded only once the session is committed, and not for gate reads. If it fails,
            // the session just committed is revoked, so the client is not left with a hunt whose
            // start is unknown.
            if (!record->gate_read) c_.issued_sessions->record_hunt_session_start(*session, *record);
        } catch (const std::exception&) {
            if (multiplayer) cancel_quietly(plane, session->value());
            revoke(*record, *session, true);
            throw detail::AccountStateUnavailable();
        }
    }
    return response;
}

}  // namespace brackmoor::server
