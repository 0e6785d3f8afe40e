/*
 * Turns the events of one heartbeat into skill and statistics credits for a hunt session.
 * credit_hunt_events scans the events into lists by id, recall merges them with a copy of what the
 * session reported before, and apply_hunt_event_credits builds one batch per domain and lands
 * skills first, then statistics. Sightings and misses still held in the session's memory are sent
 * again with later heartbeats, so they depend on operation ids that stay the same for the same
 * animal or shot. That memory is shared under hunt_event_progress_lock: recall reads it, and
 * remember_hunt_events updates it in a separate, later call.
 */
#include "server/gameplay/hunt_credits.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/gameplay/credit_guard.hpp"
#include "server/gameplay/event_fields.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/progression/feed_messages.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "shared/achievements_skills/skills_overlay.hpp"
#include "server/progression/static_scoring.hpp"
#include "shared/achievements_skills/weapon_family_catalog.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/skills_domain.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Value;
namespace ids = state::gameplay_ids;

using Hit = HuntEventHit;
using HeartbeatHuntEvents = HeardHuntEvents;

// What the session has reported so far, copied out of the progress map.
struct SessionHuntEvents {
    std::vector<std::int64_t> spots;
    std::vector<std::int64_t> tracks;
    // World shots, old and new, for which no hit has been heard; each becomes a weapon_miss
    // credit.
    std::vector<WorldShot> pending_misses;
};

// One entry per id, in first-report order.
class FirstReports {
public:
    // True the first time an id is given, false after that. The call itself records the id, so in
    // a condition it must come after the checks that may still reject the event.
    bool first(std::int64_t id) { return seen_.insert(id).second; }

private:
    std::unordered_set<std::int64_t> seen_;
};

// Sorts the raw events into four lists and skips malformed entries instead of failing. Each list
// has its own set of seen ids, so the same number may appear once as a spot and once as a track.
// Input that is not an array gives empty lists.
HeartbeatHuntEvents scan(const GameplayServices& services, const std::string& session_id, const Value& events) {
    HeartbeatHuntEvents out;
    if (!events.is_array()) return out;
    FirstReports spots, tracks, hits, world_shots;
    // A heartbeat carries many shots at few animals: each animal's observed
    // species is looked up once.
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> observed;
    // Returns the cached species of an animal. An animal without an observation is cached as an
    // empty optional, so it is not looked up again within this heartbeat.
    const auto species_of = [&](std::int64_t individual) {
        auto found = observed.find(individual);
        if (found == observed.end())
            found = observed.emplace(individual, observed_individual_species(services, session_id, individual)).first;
        return found->second;
    };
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
                const auto species = species_of(*individual);
                // An animal with no observed species passes this test and its hit counts. That is
                // why the plain observation is used here: resolve_individual_species returns none
                // both for unobserved and for suppressed animals, and the two could not be told
                // apart.
                if (species && launch::is_suppressed_species_id(*species)) continue;
            }
            const auto shot = int_member(event, "shot_id");
            // The weapon is optional here. A hit without one earns no weapon skill but still keeps
            // its shot from being counted as a miss.
            if (shot && hits.first(*shot)) out.hits.push_back({*shot, int_member(event, "weapon_id")});
        } else if (is_event(event, 21)) {
            const auto shot = int_member(event, "shot_id");
            const auto weapon = int_member(event, "weapon_id");
            const auto ammunition = int_member(event, "ammunition_id");
            // The id is recorded last, after all three fields are known to be present. An
            // incomplete event therefore does not use up its shot id, and a complete event with
            // the same id later in the list is still taken.
            if (shot && weapon && ammunition && world_shots.first(*shot))
                out.world_shots.push_back({*shot, *weapon, *ammunition});
        }
    }
    return out;
}

// Adds one heartbeat's reports to the session's progress.
void add_to(HuntEventProgress& progress, const HeartbeatHuntEvents& heartbeat) {
    for (const std::int64_t individual : heartbeat.spots) progress.spots.insert(individual);
    for (const std::int64_t individual : heartbeat.tracks) progress.tracks.insert(individual);
    for (const Hit& hit : heartbeat.hits) progress.hit_shots.insert(hit.shot_id);
    for (const WorldShot& world : heartbeat.world_shots) {
        // A shot already remembered is skipped before the push, which keeps the id set and the
        // queue holding the same shots.
        if (!progress.world_shot_ids.insert(world.shot_id).second) continue;
        progress.world_shots.push_back(world);
        // Beyond the limit the oldest shot leaves both the set and the queue. The id must be
        // erased before pop_front, while the front element still exists.
        while (progress.world_shots.size() > MAX_HUNT_EVENTS_PER_SET) {
            progress.world_shot_ids.erase(progress.world_shots.front().shot_id);
            progress.world_shots.pop_front();
        }
    }
}

// The ids of a set with this heartbeat's new ones, within its bound.
std::vector<std::int64_t> with_new(const BoundedIdSet* known, const std::vector<std::int64_t>& heard) {
    // A session without memory starts from an empty list. The heard ids are already unique after
    // scan, so they only need checking against the known set.
    std::vector<std::int64_t> out = known != nullptr ? known->ordered() : std::vector<std::int64_t>{};
    for (const std::int64_t id : heard)
        if (known == nullptr || !known->contains(id)) out.push_back(id);
    // Drops the surplus from the front, so the ids just heard are the last to go. With three ids
    // too many, the first three are erased.
    if (out.size() > MAX_HUNT_EVENTS_PER_SET) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - MAX_HUNT_EVENTS_PER_SET));
    return out;
}

// The session's reports with this heartbeat's, leaving the session's own
// memory as it is: it learns them only once their credits have landed.
SessionHuntEvents recall(GameplaySessions& sessions, const std::string& session_id,
                         const HeartbeatHuntEvents& heartbeat) {
    std::unordered_set<std::int64_t> heard_hits;
    for (const Hit& hit : heartbeat.hits) heard_hits.insert(hit.shot_id);
    // The lock is held until the function returns because `known` points into the shared map.
    // Everything handed back is a copy, so the credits can be landed afterwards without holding
    // it.
    const std::lock_guard lock(sessions.hunt_event_progress_lock);
    const HuntEventProgress* known = sessions.hunt_event_progress.find(session_id);
    SessionHuntEvents out{with_new(known ? &known->spots : nullptr, heartbeat.spots),
                          with_new(known ? &known->tracks : nullptr, heartbeat.tracks),
                          {}};
    std::vector<WorldShot> shots;
    // Remembered shots go in first and new ones after them, so the trim below removes the oldest.
    if (known != nullptr) shots.assign(known->world_shots.begin(), known->world_shots.end());
    for (const WorldShot& world : heartbeat.world_shots)
        if (known == nullptr || !known->world_shot_ids.contains(world.shot_id)) shots.push_back(world);
    if (shots.size() > MAX_HUNT_EVENTS_PER_SET)
        shots.erase(shots.begin(), shots.begin() + static_cast<std::ptrdiff_t>(shots.size() - MAX_HUNT_EVENTS_PER_SET));
    for (const WorldShot& world : shots) {
        // A hit clears a shot whether it came in this heartbeat or an earlier one. With world
        // shots 5 and 6 and a hit for 6, only 5 remains as a pending miss.
        const bool hit = heard_hits.contains(world.shot_id) || (known != nullptr && known->hit_shots.contains(world.shot_id));
        if (!hit) out.pending_misses.push_back(world);
    }
    return out;
}

// Rounds base plus progress down to a whole level. With the base of 1 that the header describes, a
// progress of 2.7 gives floor(3.7), which is level 3.
std::int64_t level_of(double progress) {
    const double level = std::floor(progression::SKILL_LEVEL_BASE + progress);
    // Infinity and NaN must be caught before the cast, since converting them to an integer is
    // undefined behaviour in C++.
    if (!std::isfinite(level)) return 1;
    return static_cast<std::int64_t>(level);
}

// The level of a species branch in a skills snapshot.
std::int64_t skill_level_in(const Value& skills, std::string_view branch, std::int64_t species) {
    // The snapshot is read as an object of branches, each an object keyed by the species id in
    // decimal text. A missing branch or species, or a value of the wrong shape on the way, ends as
    // a null pointer and counts as zero progress.
    const Value* map = skills.is_object() ? skills.find(branch) : nullptr;
    const Value* value = map != nullptr && map->is_object() ? map->find(std::to_string(species)) : nullptr;
    if (value == nullptr) return level_of(0.0);
    // Progress may be stored as an integer or as a floating-point number, so both kinds are
    // accepted.
    if (value->is_int64()) return level_of(static_cast<double>(value->as_int64()));
    if (value->is_double()) return level_of(value->as_double());
    return 1;
}

// Credits of one heartbeat landed as one transition of their domain: a
// heartbeat's thousands of shots would otherwise each rebuild the domain and
// its operation ledger. Each credit keeps its own diagnostic surface.
template <class Credit>
class CreditBatch {
public:
    void add(Credit credit, std::string_view surface) {
        credits_.push_back(std::move(credit));
        // Kept in step with credits_: entry i of both vectors belongs to the same credit. Only a
        // view is stored, so the surface text must outlive the batch; the callers in this file
        // pass string literals.
        surfaces_.push_back(surface);
    }
    const std::vector<Credit>& credits() const { return credits_; }
    void reserve(std::size_t n) {
        credits_.reserve(n);
        surfaces_.reserve(n);
    }

    // Notes each refusal on its credit's surface.
    template <class Outcome>
    std::vector<Outcome> land(const GameplayServices& services, CreditState& state,
                              std::vector<Outcome> (CreditState::*writer)(std::span<const Credit>)) {
        if (credits_.empty()) return {};
        // The writer takes the whole batch in one call. Outcomes are matched to credits by index,
        // so the writer must return them in the order of the credits. An exception from the writer
        // itself is not caught here and passes to the caller.
        std::vector<Outcome> outcomes = (state.*writer)(credits_);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (!outcomes[i].refusal) continue;
            // The stored exception is thrown again inside the guard so that it is noted in the
            // same way as a failure raised on the spot, and the loop goes on with the next
            // outcome.
            contain_refusal(services, surfaces_[i], [&] { std::rethrow_exception(outcomes[i].refusal); });
        }
        return outcomes;
    }

private:
    std::vector<Credit> credits_;
    std::vector<std::string_view> surfaces_;
};

using SkillCreditBatch = CreditBatch<state::SkillCredit>;
using StatisticsCreditBatch = CreditBatch<state::StatisticsCredit>;

// Lands the skill credits; a credited species that rose a level queues its
// line, in credit order. A replay credits nothing and so never queues a
// second line.
void land_skills(const GameplayServices& services, CreditState& state, const std::string& session_id,
                 SkillCreditBatch& batch) {
    const auto outcomes = batch.land(services, state, &CreditState::record_skill_credits);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const state::SkillCredit& credit = batch.credits()[i];
        // Weapon credits carry a whole family of ids and have no feed line. Leaving them out here
        // also ensures that ids.front() below is read only from species credits, which
        // add_species_skill builds with exactly one id.
        if (credit.branch == state::SkillBranch::weapon || !outcomes[i].credited) continue;
        const std::int64_t before = level_of(outcomes[i].before);
        const std::int64_t after = level_of(outcomes[i].after);
        // A line is due only when a whole level is crossed. With a base of 1, progress from 0.95
        // to 1.05 goes from level 1 to 2 and queues a line, while 0.2 to 0.3 stays at level 1.
        // Without a name catalogue no line is built, but the credit has already landed.
        if (services.feed_names == nullptr || after <= before) continue;
        const std::string_view branch = credit.branch == state::SkillBranch::spotting ? "spotting" : "tracking";
        Value line;
        // Name lookup and message building run inside the guard, so a failure costs this line
        // only. `built` then keeps an unfinished line out of the queue.
        const bool built = contain_refusal(services, "feed.level_up." + std::string(branch), [&] {
            const auto name = services.feed_names->species_name(Value(credit.ids.front()));
            const std::string skill = progression::skill_display_name(name ? Value(*name) : Value(), Value(branch));
            line = progression::build_skill_level_up_message(Value(skill), Value(after), *services.hosts);
        });
        if (built && services.queue_feed_message) services.queue_feed_message(session_id, std::move(line));
    }
}

// Builds a credit for a single species. Any branch other than "spotting" is treated as tracking.
void add_species_skill(SkillCreditBatch& batch, std::string_view branch, const std::string& operation_id,
                       std::int64_t species) {
    const bool spotting = branch == "spotting";
    batch.add({spotting ? state::SkillBranch::spotting : state::SkillBranch::tracking, operation_id, {species},
               spotting ? state::SPOTTING_SKILL_PER_SPOT : state::TRACKING_SKILL_PER_TRACK},
              spotting ? "skills.spotting" : "skills.tracking");
}

// Gives a weapon credit for each shot fired and a second one for each hit that names a weapon. The
// two use different operation ids, so both count for the same shot.
void add_weapon_skills(const GameplayServices& services, SkillCreditBatch& batch,
                       const ids::HuntSessionFingerprint& f, const HeartbeatHuntEvents& heartbeat) {
    // Shots fired: the hits that name a weapon, then the world shots; a
    // hit's weapon wins over a world shot's.
    std::vector<std::pair<std::int64_t, std::int64_t>> fired;
    // Shared by both loops below, which makes their order matter. If a hit gives shot 7 weapon 3
    // and a world shot gives it weapon 4, the hit is seen first and shot 7 is recorded once, with
    // weapon 3.
    FirstReports seen;
    const auto add_fired = [&](std::int64_t shot, std::int64_t weapon) {
        if (seen.first(shot)) fired.emplace_back(shot, weapon);
    };
    for (const Hit& hit : heartbeat.hits)
        if (hit.weapon_id) add_fired(hit.shot_id, *hit.weapon_id);
    for (const WorldShot& world : heartbeat.world_shots) add_fired(world.shot_id, world.weapon_id);
    // Each weapon's family is looked up once; the shots of one heartbeat
    // name few weapons.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> families;
    const auto add = [&](std::string_view surface, std::string operation_id, std::int64_t weapon, double increment) {
        // The guard covers the family lookup as well as the add. A weapon whose lookup raises
        // loses its own credits, and the remaining shots are still processed.
        contain_refusal(services, surface, [&] {
            auto family = families.find(weapon);
            if (family == families.end())
                family = families.emplace(weapon, progression::variant_ids_for_weapon(weapon)).first;
            // The credit gets its own copy of the family's ids, since the cached list is used
            // again for the next shot with that weapon.
            batch.add({state::SkillBranch::weapon, std::move(operation_id), family->second, increment}, surface);
        });
    };
    for (const auto& [shot, weapon] : fired)
        add("skills.shot_fired", ids::shot_fired_operation_id(f, shot), weapon, state::WEAPON_SKILL_PER_SHOT_FIRED);
    for (const Hit& hit : heartbeat.hits) {
        if (hit.weapon_id)
            add("skills.shot_hit", ids::shot_hit_operation_id(f, hit.shot_id), *hit.weapon_id, state::WEAPON_SKILL_PER_HIT);
    }
}

// Holds what differs between spots and tracks, so that add_sightings can serve both with one loop.
struct SightingKind {
    std::string_view branch;
    std::string (*operation_id)(const ids::HuntSessionFingerprint&, std::int64_t);
    state::StatisticsCounter statistics_counter;
    std::string_view statistics_surface;
};

constexpr SightingKind SPOTS{"spotting", ids::spot_operation_id, state::StatisticsCounter::spot, "statistics.spot"};
constexpr SightingKind TRACKS{"tracking", ids::track_operation_id, state::StatisticsCounter::track,
                              "statistics.track"};

void add_sightings(const GameplayServices& services, StatisticsCreditBatch& statistics, SkillCreditBatch& skills,
                   const std::string& session_id, const ids::HuntSessionFingerprint& f,
                   const std::vector<std::int64_t>& individuals, const SightingKind& kind) {
    // The list includes animals from earlier heartbeats. This is how a sighting that had no
    // species at first gets its credit once the telemetry knows the animal, as long as the id is
    // still within the bound.
    for (const std::int64_t individual : individuals) {
        // Without an observation yet the credit waits for a later heartbeat.
        const auto species = resolve_individual_species(services, session_id, individual);
        if (!species) continue;
        // One id serves both the statistics and the skill credit, as they go to separate domains.
        // It depends only on the session and the animal, so the next heartbeat produces the same
        // id and the repeat is recognised as a replay.
        const std::string operation_id = kind.operation_id(f, individual);
        if (services.switches.statistics_enabled)
            statistics.add({kind.statistics_counter, operation_id, *species}, kind.statistics_surface);
        if (services.switches.skills_enabled) add_species_skill(skills, kind.branch, operation_id, *species);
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
    // Only telemetry errors are turned into "not observed". Any other exception goes on to the
    // caller.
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
    // Uses a batch of one, so a single credit follows the same path for refusals and level-up
    // lines as a full heartbeat.
    SkillCreditBatch batch;
    add_species_skill(batch, branch, operation_id, species);
    land_skills(services, state, session_id, batch);
}

void note_unpermitted_hits(const GameplayServices& services, const std::string& session_id,
                           const json::Value& events) {
    if (services.feed_names == nullptr || services.scoring == nullptr || !events.is_array()) return;
    // Works on the raw events and does not merge repeated shot ids, unlike scan, so two hit events
    // for one shot can give two lines.
    for (const Value& event : events.as_array()) {
        if (!event.is_object() || !is_event(event, 1)) continue;
        const auto individual = int_member(event, "individual");
        const auto ammunition = int_member(event, "ammunition_id");
        // An ammunition id of zero is handled like a missing one and gives no line.
        if (!individual || !ammunition || *ammunition == 0) continue;
        const auto species = resolve_individual_species(services, session_id, *individual);
        if (!species) continue;
        bool permitted = true;
        // When the scoring table cannot judge the pair, no line is queued. Both handlers are
        // needed because std::out_of_range does not derive from std::invalid_argument.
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
            // Names the part that could not be resolved. When both names are missing, "ammunition"
            // is reported.
            note_reason(services, "feed.unresolved_name", ammunition_name ? "species" : "ammunition");
            continue;
        }
        Value line;
        if (!contain_refusal(services, "feed.unpermitted_hit", [&] {
                line = progression::build_unpermitted_ammunition_message(Value(*ammunition_name), Value(*species_name),
                                                                   *services.hosts);
            }))
            continue;
        if (services.queue_feed_message) services.queue_feed_message(session_id, std::move(line));
    }
}

void apply_hunt_event_credits(GameplaySessions& sessions, const GameplayServices& services, CreditState& state,
                              const std::string& session_id, const HeardHuntEvents& heartbeat,
                              const std::optional<MovementReading>& movement) {
    const auto f = ids::HuntSessionFingerprint::of_session_id(session_id);
    // Without a fingerprint no operation id can be formed, so this stops before any credit.
    // credit_hunt_events catches it and notes it as "hunt_events".
    if (!f) throw std::invalid_argument("hunt session id is invalid");
    const SessionHuntEvents session = recall(sessions, session_id, heartbeat);
    // One transition per domain for the whole heartbeat, each in the order
    // of the credits: shots fired, hits, spots, tracks; then the misses.
    SkillCreditBatch skills;
    StatisticsCreditBatch statistics;
    // Sized once: a heartbeat of a thousand shots makes thousands of credits.
    const std::size_t sightings = session.spots.size() + session.tracks.size();
    // An upper bound: a hit can give two credits, one for the shot and one for the hit, while
    // world shots and sightings give one each. Three hits, two world shots and four sightings
    // reserve 3 * 2 + 2 + 4 = 12 places.
    skills.reserve(heartbeat.hits.size() * 2 + heartbeat.world_shots.size() + sightings);
    statistics.reserve(sightings + session.pending_misses.size());
    if (services.switches.skills_enabled) add_weapon_skills(services, skills, *f, heartbeat);
    add_sightings(services, statistics, skills, session_id, *f, session.spots, SPOTS);
    add_sightings(services, statistics, skills, session_id, *f, session.tracks, TRACKS);
    // Skills land before any statistics. If this call raises, the statistics batch is not written
    // and the exception ends the stage.
    land_skills(services, state, session_id, skills);
    // Misses and movement exist only as statistics, so with that switch off nothing is left to do.
    if (!services.switches.statistics_enabled) return;
    for (const WorldShot& miss : session.pending_misses) {
        statistics.add({state::StatisticsCounter::weapon_miss, ids::miss_operation_id(*f, miss.shot_id), miss.weapon_id,
                        miss.ammunition_id},
                       "statistics.miss");
    }
    statistics.land(services, state, &CreditState::record_statistics_credits);
    if (movement) {
        // Movement is written after the batch and has its own guard, so a failure here is noted
        // and leaves the landed credits in place.
        contain_refusal(services, "statistics.movement", [&] {
            state.record_statistics_movement(f->text(), movement->x, movement->y, movement->z, movement->clock_seconds);
        });
    }
}

std::optional<HeardHuntEvents> credit_hunt_events(GameplaySessions& sessions, const GameplayServices& services,
                                                  CreditState& state, const std::optional<std::string>& session_id,
                                                  const json::Value& events,
                                                  const std::optional<MovementReading>& movement) {
    if (!session_id) return std::nullopt;
    if (!services.switches.statistics_enabled && !services.switches.skills_enabled) return std::nullopt;
    // Declared outside the try block so that it survives a failure in the credits. The result is
    // empty when scan itself fails, but holds the reports when only the crediting failed, so a
    // returned value does not prove that the credits landed.
    std::optional<HeardHuntEvents> heard;
    try {
        heard = scan(services, *session_id, events);
        apply_hunt_event_credits(sessions, services, state, *session_id, *heard, movement);
    } catch (const std::exception& error) {
        note_refusal(services, "hunt_events", error);
    }
    return heard;
}

void remember_hunt_events(GameplaySessions& sessions, const std::string& session_id, const HeardHuntEvents& heard) {
    // Takes the same lock that recall holds while it reads, so a reader does not see a
    // half-updated set of reports.
    const std::lock_guard lock(sessions.hunt_event_progress_lock);
    add_to(sessions.hunt_event_progress.touch(session_id), heard);
}

}  // namespace brackmoor::server::gameplay
