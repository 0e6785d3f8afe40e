#include "server/gameplay/heartbeat_credits.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/heartbeat_batch.hpp"
#include "server/gameplay/hunt_credits.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/item_units.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Array;
using json::Value;

EventScan scan_events(const HeartbeatBatch& b, const Value& events) {
    EventScan out;
    for (const Value& event : events.as_array()) {
        if (event_number(event) == HARVEST_EVENT) out.harvests.push_back(&event);
        if (b.d.collectables != nullptr) {
            try {
                if (auto pickup = progression::parse_collectable_event(event, *b.d.collectables, b.d.services.scoring,
                                                                        b.d.services.provenance)) {
                    out.pickups.push_back(std::move(*pickup));
                }
            } catch (const std::exception& error) {
                b.note_failure("collectables.event_invalid", error);
            }
        }
        try {
            if (auto photo = community::parse_trophy_photo_event(event)) out.photos.push_back(std::move(*photo));
        } catch (const std::exception& error) {
            b.note_failure("trophy_media.event_invalid", error);
        }
    }
    return out;
}

bool has_item_unit_events(const Value& events) {
    for (const Value& event : events.as_array()) {
        const std::int64_t n = event_number(event);
        if (n == store::ITEM_USE_EVENT || n == store::ITEM_MOVE_USES_EVENT) return true;
    }
    return false;
}

void advise_item_units(const HeartbeatBatch& b, const Value& events) {
    if (!has_item_unit_events(events)) return;
    if (b.context.item_units == nullptr) {
        b.note_reason("heartbeat_item_units.catalog_unavailable", "event");
        return;
    }
    try {
        // The plan is advice only: no unit change is stored from these events.
        const auto [plan, reasons] = store::plan_unit_events_lenient(events, b.context.item_units);
        for (const std::string& reason : reasons) b.note_reason("heartbeat_item_units." + reason, "event");
    } catch (const std::exception& error) {
        b.note_failure("heartbeat_item_units.boundary", error);
    }
}

// 10. World items, with their own commit (the stage takes the mutation lock).
void apply_world_items(HeartbeatBatch& b) {
    if (b.fill.recognised || b.partition.world_item_events.as_array().empty()) return;
    WorldItemStageContext stage;
    stage.catalogue = b.context.world_items;
    stage.has_issued_record = b.hunt_session_issued;
    stage.reserve_id = b.context.session_reserve ? Value(*b.context.session_reserve) : Value();
    stage.account_id = b.context.account_id;
    stage.unit_of_work = b.d.world_item_placements;
    stage.mutation_lock = &b.d.sessions->world_item_mutation_lock;
    stage.mixed = !b.scan.harvests.empty() || !b.telemetry.empty() || has_item_unit_events(*b.events);
    stage.bindings = b.partition.bindings;
    try {
        b.item_patches = apply_world_item_events(stage, b.state, b.partition.world_item_events, b.diagnostics);
    } catch (const WorldItemStageRejected& rejected) {
        reject_heartbeat(b.diagnostics, rejected.stage(), rejected.event());
    } catch (const WorldItemStageUnavailable& unavailable) {
        if (std::string_view(unavailable.code()) == "state_unavailable") throw detail::AccountStateUnavailable();
        throw detail::TemplateUnavailable();
    }
}

// Whether any event names an animal, whose evidence a credit, the verdict
// or the keep may read.
bool names_an_animal(const Value& events) {
    for (const Value& event : events.as_array()) {
        if (event.is_object() && event.find("individual") != nullptr) return true;
    }
    return false;
}

// 12. Telemetry recording (the issued-session lock, before the batch),
// after the cache has taken back what the document keeps of the session's
// animals and the cache has lost (a restart). A heartbeat that names no
// animal reads no evidence, so it takes nothing back and needs no room.
void record_telemetry(HeartbeatBatch& b) {
    progression::HarvestTelemetryCache* cache = b.d.services.telemetry;
    std::vector<state::KeptAnimalTelemetry> kept;
    if (cache != nullptr && b.hunt_session && b.hunt_session_issued && names_an_animal(*b.events)) {
        kept = b.state.kept_hunt_telemetry(b.hunt_session->value(), [&](std::int64_t individual) {
            try {
                return !cache->holds(b.hunt_session->value(), individual);
            } catch (const progression::HarvestTelemetryError&) {
                return false;
            }
        });
    }
    if (b.telemetry.empty() && kept.empty()) return;
    const std::string session = b.telemetry.empty() ? b.hunt_session->value() : b.reporting_session();
    // A reported session that is no session id is never an issued one.
    const std::optional<SessionId> id = b.telemetry.empty() ? b.hunt_session : SessionId::parse_any_case(session);
    bool recorded = false;
    try {
        recorded = b.d.issued_sessions != nullptr && cache != nullptr && id &&
                   record_harvest_telemetry(*b.d.issued_sessions, *cache, b.diagnostics, *id, kept, b.telemetry);
    } catch (const progression::TelemetryCapacityError&) {
        b.stage_fill(b.state);
        throw detail::TemplateUnavailable();
    } catch (const progression::TelemetryConflictError& error) {
        b.note_failure("telemetry.conflict_boundary", error);
        recorded = true;
    }
    if (!recorded && !b.telemetry.empty()) b.reject_after_fill("telemetry_session", b.telemetry.front().number());
    if (recorded && !b.telemetry.empty()) b.telemetry_session = session;
}

// The distinct animals of the recorded telemetry, in event order.
std::vector<std::int64_t> animals_of(std::span<const progression::CheckedTelemetryEvent> telemetry) {
    std::vector<std::int64_t> out;
    for (const auto& event : telemetry) {
        const std::int64_t individual = event.event().at("individual").as_int64();
        if (std::find(out.begin(), out.end(), individual) == out.end()) out.push_back(individual);
    }
    return out;
}

// Stages the cache's evidence of the heartbeat's animals into the document.
void keep_telemetry(const HeartbeatBatch& b, state::GameplayState& state, const std::string& session,
                    const std::vector<std::int64_t>& individuals) {
    std::vector<state::KeptAnimalTelemetry> animals;
    for (const std::int64_t individual : individuals) {
        try {
            if (auto evidence = b.d.services.telemetry->diagnostic_snapshot(session, individual)) {
                animals.push_back({individual, std::move(*evidence)});
            }
        } catch (const progression::HarvestTelemetryError& error) {
            b.note_failure("telemetry.keep", error);
        }
    }
    if (animals.empty()) return;
    try {
        state.keep_hunt_telemetry(session, animals);
    } catch (const state::GameplayStateTooLargeError&) {
        throw;
    } catch (const state::InvalidValueError& error) {
        b.note_failure("telemetry.keep", error);
    }
}

}  // namespace

void plan_credits(HeartbeatBatch& b) {
    const Value& events = *b.events;
    const HeartbeatContext& context = b.context;

    // 6. Feeder fill: planned now, staged with the batch.
    b.fill = plan_feeder_refill(
        events, FeederRefillContext{context.item_units, context.world_items, b.d.push.purchase_catalog,
                                    context.world_items_snapshot, context.session_id.has_value(),
                                    context.session_reserve});
    if (b.fill.recognised && !b.fill.plan) b.note_reason("heartbeat_feeder_refill.invalid", "event");

    // 7 to 9. Event scan, telemetry classification, item-unit advice.
    b.scan = scan_events(b, events);
    b.telemetry = validated_harvest_telemetry(events, b.diagnostics);
    advise_item_units(b, events);

    b.hunt_session_issued = b.hunt_session && b.d.issued_sessions != nullptr &&
                            b.d.issued_sessions->is_issued_session(*b.hunt_session);

    apply_world_items(b);

    // 11. One harvest per heartbeat.
    if (b.scan.harvests.size() > 1) b.reject_after_fill("harvest_batch", HARVEST_EVENT);

    // The evidence recorded or taken back now is what the verdict and the
    // keep read under the writer lock: another session's heartbeat between
    // them must not drop it. (The reporting session, where it is a session
    // id, is the hunt session.)
    if (b.d.services.telemetry != nullptr && b.hunt_session) {
        b.telemetry_pin = b.d.services.telemetry->pin(b.hunt_session->value(), b.context.account_id.value_or(""));
    }
    record_telemetry(b);

    // The remaining session lookups, before the writer lock is taken.
    if (!b.scan.harvests.empty()) {
        b.harvest_session = b.reporting_session();
        const std::optional<SessionId> id = SessionId::parse_any_case(*b.harvest_session);
        b.harvest_session_issued = b.d.issued_sessions != nullptr && id && b.d.issued_sessions->is_issued_session(*id);
    }
    b.movement = movement_of(b.parsed);
    b.now = b.d.now_seconds ? b.d.now_seconds() : 0;
}

void stage_credits(HeartbeatBatch& b, state::GameplayState& target) {
    b.stage_fill(target);

    // The recorded evidence lands with the credits, so a harvest after a
    // restart is scored from the same evidence.
    if (b.telemetry_session) keep_telemetry(b, target, *b.telemetry_session, animals_of(b.telemetry));

    // 13. Hunt credits and the unpermitted-hit lines.
    const std::optional<std::string> hunt_session =
        b.hunt_session ? std::optional<std::string>(b.hunt_session->value()) : std::nullopt;
    if (auto heard = credit_hunt_events(*b.d.sessions, b.d.services, target, hunt_session, *b.events, b.movement)) {
        b.after_commit.remember(*hunt_session, std::move(*heard));
    }
    if (hunt_session) {
        try {
            note_unpermitted_hits(b.d.services, *hunt_session, *b.events);
        } catch (const std::exception& error) {
            b.note_failure("feed.boundary", error);
        }
    }
}

}  // namespace brackmoor::server::gameplay
