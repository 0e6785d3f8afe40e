#include "server/gameplay/hunt_credits.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "server/gameplay/credit_guard.hpp"
#include "server/gameplay/event_fields.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/progression/feed_messages.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/skills_overlay.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/progression/weapon_family_catalog.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/skills_domain.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Value;
namespace ids = state::gameplay_ids;

struct Hit {
    std::int64_t shot_id = 0;
    std::optional<std::int64_t> weapon_id;
};

// What one heartbeat reports, each list in event order, one entry per id.
struct HeartbeatHuntEvents {
    std::vector<std::int64_t> spots;
    std::vector<std::int64_t> tracks;
    std::vector<Hit> hits;
    std::vector<WorldShot> world_shots;
};

// What the session has reported so far, copied out of the progress map.
struct SessionHuntEvents {
    std::vector<std::int64_t> spots;
    std::vector<std::int64_t> tracks;
    std::vector<WorldShot> pending_misses;
};

// One entry per id, in first-report order.
class FirstReports {
public:
    bool first(std::int64_t id) { return seen_.insert(id).second; }

private:
    std::unordered_set<std::int64_t> seen_;
};

HeartbeatHuntEvents scan(const GameplayServices& services, const std::string& session_id, const Value& events) {
    HeartbeatHuntEvents out;
    if (!events.is_array()) return out;
    FirstReports spots, tracks, hits, world_shots;
    for (const Value& event : events.as_array()) {
        if (!event.is_object()) continue;
        if (is_event(event, 11)) {
            const auto individual = int_member(event, "individual");
            if (individual && spots.first(*individual)) out.spots.push_back(*individual);
        } else if (is_event(event, 12)) {
            const auto individual = int_member(event, "individual");
            if (individual && tracks.first(*individual)) out.tracks.push_back(*individual);
        } else if (is_event(event, 1)) {
            // A shot at a suppressed animal earns nothing.
            if (const auto individual = int_member(event, "individual")) {
                const auto species = observed_individual_species(services, session_id, *individual);
                if (species && launch::is_suppressed_species_id(*species)) continue;
            }
            const auto shot = int_member(event, "shot_id");
            if (shot && hits.first(*shot)) out.hits.push_back({*shot, int_member(event, "weapon_id")});
        } else if (is_event(event, 21)) {
            const auto shot = int_member(event, "shot_id");
            const auto weapon = int_member(event, "weapon_id");
            const auto ammunition = int_member(event, "ammunition_id");
            if (shot && weapon && ammunition && world_shots.first(*shot))
                out.world_shots.push_back({*shot, *weapon, *ammunition});
        }
    }
    return out;
}

SessionHuntEvents remember(GameplaySessions& sessions, const std::string& session_id,
                           const HeartbeatHuntEvents& heartbeat) {
    const std::lock_guard lock(sessions.hunt_event_progress_lock);
    HuntEventProgress& progress = sessions.hunt_event_progress.touch(session_id);
    for (const std::int64_t individual : heartbeat.spots) progress.spots.insert(individual);
    for (const std::int64_t individual : heartbeat.tracks) progress.tracks.insert(individual);
    for (const Hit& hit : heartbeat.hits) progress.hit_shots.insert(hit.shot_id);
    for (const WorldShot& world : heartbeat.world_shots) {
        if (!progress.world_shot_ids.insert(world.shot_id).second) continue;
        progress.world_shots.push_back(world);
        while (progress.world_shots.size() > MAX_HUNT_EVENTS_PER_SET) {
            progress.world_shot_ids.erase(progress.world_shots.front().shot_id);
            progress.world_shots.pop_front();
        }
    }
    SessionHuntEvents out{progress.spots.ordered(), progress.tracks.ordered(), {}};
    for (const WorldShot& world : progress.world_shots)
        if (!progress.hit_shots.contains(world.shot_id)) out.pending_misses.push_back(world);
    return out;
}

// The level of a species branch in a skills snapshot.
std::int64_t skill_level_in(const Value& skills, std::string_view branch, std::int64_t species) {
    const Value* map = skills.is_object() ? skills.find(branch) : nullptr;
    const Value* value = map != nullptr && map->is_object() ? map->find(std::to_string(species)) : nullptr;
    double progress = 0.0;
    if (value != nullptr) {
        if (value->is_int64()) {
            progress = static_cast<double>(value->as_int64());
        } else if (value->is_double()) {
            progress = value->as_double();
        } else {
            return 1;
        }
    }
    const double level = std::floor(progression::SKILL_LEVEL_BASE + progress);
    if (!std::isfinite(level)) return 1;
    return static_cast<std::int64_t>(level);
}

// Credits the branch and queues the level-up line; `skills` is the caller's
// current skills snapshot, refreshed after a credit, so a heartbeat whose
// spots are all replays reads the domain once.
void credit_species_skill_over(const GameplayServices& services, CreditState& state, const std::string& session_id,
                               std::string_view branch, const std::string& operation_id, std::int64_t species,
                               Value& skills) {
    const std::string surface = "skills." + std::string(branch);
    const std::int64_t before = skill_level_in(skills, branch, species);
    bool credited = false;
    const bool refused = !contain_refusal(services, surface, [&] {
        credited = branch == "spotting" ? state.record_spotting_skill_progress(operation_id, species)
                                        : state.record_tracking_skill_progress(operation_id, species);
    });
    // A replay credits nothing and so never queues a second line.
    if (refused || !credited) return;
    skills = state.skills_snapshot();
    if (services.feed_names == nullptr) return;
    const std::int64_t after = skill_level_in(skills, branch, species);
    if (after <= before) return;
    Value line;
    const bool built = contain_refusal(services, "feed.level_up." + std::string(branch), [&] {
        const auto name = services.feed_names->species_name(Value(species));
        const std::string skill = progression::skill_display_name(name ? Value(*name) : Value(), Value(branch));
        line = progression::build_skill_level_up_message(Value(skill), Value(after));
    });
    if (built && services.queue_feed_message) services.queue_feed_message(session_id, std::move(line));
}

void credit_weapon_skills(const GameplayServices& services, CreditState& state, const ids::HuntSessionFingerprint& f,
                          const HeartbeatHuntEvents& heartbeat) {
    // Shots fired: the hits that name a weapon, then the world shots; a
    // hit's weapon wins over a world shot's.
    std::vector<std::pair<std::int64_t, std::int64_t>> fired;
    FirstReports seen;
    const auto add_fired = [&](std::int64_t shot, std::int64_t weapon) {
        if (seen.first(shot)) fired.emplace_back(shot, weapon);
    };
    for (const Hit& hit : heartbeat.hits)
        if (hit.weapon_id) add_fired(hit.shot_id, *hit.weapon_id);
    for (const WorldShot& world : heartbeat.world_shots) add_fired(world.shot_id, world.weapon_id);
    for (const auto& [shot, weapon] : fired) {
        contain_refusal(services, "skills.shot_fired", [&] {
            const auto family = progression::variant_ids_for_weapon(weapon);
            state.record_weapon_skill_progress(ids::shot_fired_operation_id(f, shot), family,
                                               state::WEAPON_SKILL_PER_SHOT_FIRED);
        });
    }
    for (const Hit& hit : heartbeat.hits) {
        if (!hit.weapon_id) continue;
        contain_refusal(services, "skills.shot_hit", [&] {
            const auto family = progression::variant_ids_for_weapon(*hit.weapon_id);
            state.record_weapon_skill_progress(ids::shot_hit_operation_id(f, hit.shot_id), family,
                                               state::WEAPON_SKILL_PER_HIT);
        });
    }
}

struct SightingKind {
    std::string_view branch;
    std::string (*operation_id)(const ids::HuntSessionFingerprint&, std::int64_t);
    bool (CreditState::*record_statistics)(std::string_view, std::int64_t);
    std::string_view statistics_surface;
};

constexpr SightingKind SPOTS{"spotting", ids::spot_operation_id, &CreditState::record_statistics_spot,
                             "statistics.spot"};
constexpr SightingKind TRACKS{"tracking", ids::track_operation_id, &CreditState::record_statistics_track,
                              "statistics.track"};

void credit_sightings(const GameplayServices& services, CreditState& state, const std::string& session_id,
                      const ids::HuntSessionFingerprint& f, const std::vector<std::int64_t>& individuals,
                      const SightingKind& kind) {
    std::optional<Value> skills;  // read once the first species resolves
    for (const std::int64_t individual : individuals) {
        // Without an observation yet the credit waits for a later heartbeat.
        const auto species = resolve_individual_species(services, session_id, individual);
        if (!species) continue;
        const std::string operation_id = kind.operation_id(f, individual);
        if (services.switches.statistics_enabled) {
            contain_refusal(services, kind.statistics_surface,
                            [&] { (state.*kind.record_statistics)(operation_id, *species); });
        }
        if (services.switches.skills_enabled) {
            if (!skills) skills = state.skills_snapshot();
            credit_species_skill_over(services, state, session_id, kind.branch, operation_id, *species, *skills);
        }
    }
}

}  // namespace

void note_refusal(const GameplayServices& services, std::string_view surface, const std::exception& error) noexcept {
    if (services.diagnostics != nullptr) services.diagnostics->note_refusal(surface, error);
}

void note_reason(const GameplayServices& services, std::string_view surface, std::string_view reason) noexcept {
    if (services.diagnostics != nullptr) services.diagnostics->note_reason(surface, reason);
}

std::optional<std::int64_t> observed_individual_species(const GameplayServices& services,
                                                        const std::string& session_id, std::int64_t individual) {
    if (services.telemetry == nullptr) return std::nullopt;
    try {
        return services.telemetry->species_for(session_id, individual);
    } catch (const progression::HarvestTelemetryError&) {
        return std::nullopt;  // quarantined, or not a valid key
    }
}

std::optional<std::int64_t> resolve_individual_species(const GameplayServices& services,
                                                       const std::string& session_id, std::int64_t individual) {
    const auto species = observed_individual_species(services, session_id, individual);
    if (!species || launch::is_suppressed_species_id(*species)) return std::nullopt;
    return species;
}

std::int64_t species_skill_level(const CreditState& state, std::string_view branch, std::int64_t species) {
    return skill_level_in(state.skills_snapshot(), branch, species);
}

void credit_species_skill(const GameplayServices& services, CreditState& state, const std::string& session_id,
                          std::string_view branch, const std::string& operation_id, std::int64_t species) {
    Value skills = state.skills_snapshot();
    credit_species_skill_over(services, state, session_id, branch, operation_id, species, skills);
}

void note_unpermitted_hits(const GameplayServices& services, const std::string& session_id,
                           const json::Value& events) {
    if (services.feed_names == nullptr || services.scoring == nullptr || !events.is_array()) return;
    for (const Value& event : events.as_array()) {
        if (!event.is_object() || !is_event(event, 1)) continue;
        const auto individual = int_member(event, "individual");
        const auto ammunition = int_member(event, "ammunition_id");
        if (!individual || !ammunition || *ammunition == 0) continue;
        const auto species = resolve_individual_species(services, session_id, *individual);
        if (!species) continue;
        bool permitted = true;
        try {
            permitted = services.scoring->is_permitted_ammo(*species, *ammunition);
        } catch (const std::invalid_argument&) {
            continue;
        } catch (const std::out_of_range&) {
            continue;  // a species outside the table
        }
        if (permitted) continue;
        const auto ammunition_name = services.feed_names->item_name(Value(*ammunition));
        const auto species_name = services.feed_names->species_name(Value(*species));
        if (!ammunition_name || !species_name) {
            note_reason(services, "feed.unresolved_name", ammunition_name ? "species" : "ammunition");
            continue;
        }
        Value line;
        if (!contain_refusal(services, "feed.unpermitted_hit", [&] {
                line = progression::build_unpermitted_ammunition_message(Value(*ammunition_name), Value(*species_name));
            }))
            continue;
        if (services.queue_feed_message) services.queue_feed_message(session_id, std::move(line));
    }
}

void apply_hunt_event_credits(GameplaySessions& sessions, const GameplayServices& services, CreditState& state,
                              const std::string& session_id, const json::Value& events,
                              const std::optional<MovementReading>& movement) {
    const auto f = ids::HuntSessionFingerprint::of_session_id(session_id);
    if (!f) throw std::invalid_argument("hunt session id is invalid");
    const HeartbeatHuntEvents heartbeat = scan(services, session_id, events);
    const SessionHuntEvents session = remember(sessions, session_id, heartbeat);
    if (services.switches.skills_enabled) credit_weapon_skills(services, state, *f, heartbeat);
    credit_sightings(services, state, session_id, *f, session.spots, SPOTS);
    credit_sightings(services, state, session_id, *f, session.tracks, TRACKS);
    if (!services.switches.statistics_enabled) return;
    for (const WorldShot& miss : session.pending_misses) {
        contain_refusal(services, "statistics.miss", [&] {
            state.record_statistics_miss(ids::miss_operation_id(*f, miss.shot_id), miss.weapon_id, miss.ammunition_id);
        });
    }
    if (movement) {
        contain_refusal(services, "statistics.movement", [&] {
            state.record_statistics_movement(f->text(), movement->x, movement->y, movement->z, movement->clock_seconds);
        });
    }
}

void credit_hunt_events(GameplaySessions& sessions, const GameplayServices& services, CreditState& state,
                        const std::optional<std::string>& session_id, const json::Value& events,
                        const std::optional<MovementReading>& movement) {
    if (!session_id) return;
    if (!services.switches.statistics_enabled && !services.switches.skills_enabled) return;
    try {
        apply_hunt_event_credits(sessions, services, state, *session_id, events, movement);
    } catch (const std::exception& error) {
        note_refusal(services, "hunt_events", error);
    }
}

}  // namespace brackmoor::server::gameplay
