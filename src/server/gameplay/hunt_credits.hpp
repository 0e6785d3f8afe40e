// Hunt-event credits: spots, tracks, shots fired, hits and misses of a
// running hunt become durable statistics and skill progress, each keyed by
// an operation id naming the hunt session and the individual or shot, with
// the skill level-up and unpermitted-hit feed lines that go with them. A
// fault only ever skips one credit; the heartbeat is never refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/gameplay/gameplay_services.hpp"
#include "server/gameplay/gameplay_sessions.hpp"

namespace brackmoor::server::gameplay {

// The heartbeat's movement reading, when it carries one.
struct MovementReading {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int64_t clock_seconds = 0;
};

struct HuntEventHit {
    std::int64_t shot_id = 0;
    std::optional<std::int64_t> weapon_id;
};

// What one heartbeat reported toward the credits, each list in event
// order, one entry per id.
struct HeardHuntEvents {
    std::vector<std::int64_t> spots;
    std::vector<std::int64_t> tracks;
    std::vector<HuntEventHit> hits;
    std::vector<WorldShot> world_shots;
};

// The stage entry: nothing without a hunt session or with statistics and
// skills both off; any failure is noted as "hunt_events". Never fails.
// Credits what the session reported so far with this heartbeat's reports,
// which it returns: the session remembers them (remember_hunt_events) only
// once the credits have landed, so a failed commit leaves its memory as it
// was and the credits are tried again only when reported again.
std::optional<HeardHuntEvents> credit_hunt_events(GameplaySessions& sessions, const GameplayServices& services,
                                                  CreditState& state, const std::optional<std::string>& session_id,
                                                  const json::Value& events,
                                                  const std::optional<MovementReading>& movement);
void remember_hunt_events(GameplaySessions& sessions, const std::string& session_id, const HeardHuntEvents& heard);

// The credits themselves; may raise.
void apply_hunt_event_credits(GameplaySessions& sessions, const GameplayServices& services, CreditState& state,
                              const std::string& session_id, const HeardHuntEvents& heard,
                              const std::optional<MovementReading>& movement);

// `branch` is "spotting" or "tracking". Credits the skill and queues a
// level-up line when the credit raised the level. Never fails.
void credit_species_skill(const GameplayServices& services, CreditState& state, const std::string& session_id,
                          std::string_view branch, const std::string& operation_id, std::int64_t species);

// 1 plus the durable skill value of the species, rounded down; 1 for an
// absent or non-numeric value.
std::int64_t species_skill_level(const CreditState& state, std::string_view branch, std::int64_t species);

// Queues one unpermitted-hit line per hit with forbidden ammunition on an
// observed animal.
void note_unpermitted_hits(const GameplayServices& services, const std::string& session_id,
                           const json::Value& events);

// The observed species; none when it is suppressed (31 or 50).
std::optional<std::int64_t> resolve_individual_species(const GameplayServices& services,
                                                       const std::string& session_id, std::int64_t individual);
// The event-7 species of the telemetry cache; none when the animal is not
// observed yet, quarantined, or not a valid key.
std::optional<std::int64_t> observed_individual_species(const GameplayServices& services,
                                                        const std::string& session_id, std::int64_t individual);

// Bounded diagnostics of the heartbeat stages; nothing without a sink.
void note_refusal(const GameplayServices& services, std::string_view surface, const std::exception& error) noexcept;
void note_reason(const GameplayServices& services, std::string_view surface, std::string_view reason) noexcept;

}  // namespace brackmoor::server::gameplay
