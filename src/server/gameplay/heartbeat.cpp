// The heartbeat pipeline: the stages in their fixed order and the answer.
// The account's state changes of one heartbeat (the feeder fill, the hunt
// credits, the harvest, the dog report, the claims of pending results and
// purchases, the collectables) are staged in one gameplay-state batch and
// land in one commit before the answer is built; the world-item stage keeps
// its own commit. Session lookups and the telemetry recording come before
// the batch, so no application lock is taken under the state's writer lock
// besides the leaf locks of the push queues.
#include "server/gameplay/heartbeat.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "common/crypto.hpp"
#include "server/app/app.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/transport.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/community/trophy_photo_protocol.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/harvest_processing.hpp"
#include "server/gameplay/hunt_credits.hpp"
#include "server/gameplay/world_item_events.hpp"
#include "server/progression/collectables_protocol.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state_batch.hpp"
#include "server/store/item_units.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::int64_t DOG_REPORT_EVENT = 23;

void note_failure(const HeartbeatDependencies& d, std::string_view surface, const std::exception& error) noexcept {
    if (d.services.diagnostics != nullptr) d.services.diagnostics->note_refusal(surface, error);
}
void note_reason_of(const HeartbeatDependencies& d, std::string_view surface, std::string_view reason) noexcept {
    if (d.services.diagnostics != nullptr) d.services.diagnostics->note_reason(surface, reason);
}

std::int64_t event_number(const Value& event) {
    const Value* number = event.is_object() ? event.find("event") : nullptr;
    return number != nullptr && number->is_int64() ? number->as_int64() : -1;
}

// Lands the staged changes; a failed write keeps nothing and is the
// state-write failure (500).
void commit(state::GameplayStateBatch& batch) {
    try {
        batch.commit();
    } catch (const state::GameplayStateTooLargeError&) {
        throw state::StateIoError("gameplay state could not be written");
    }
}

// An error answered after staged work lands that work first (`land`), as
// each stage committed its own change before.
template <class F, class Land>
void commit_before_errors(state::GameplayStateBatch& batch, F&& work, Land&& land) {
    try {
        work();
    } catch (...) {
        if (batch.open()) land();
        throw;
    }
}

// What the heartbeat changes in memory besides the state: the credits' feed
// lines and the session's remembered reports. They take effect only with
// the commit of the credits they belong to, so a failed commit leaves
// memory as it was and its resend queues each line once.
class AfterCommit {
public:
    explicit AfterCommit(std::function<void(const std::string&, Value)> feed) : feed_(std::move(feed)) {}
    // The sink the credit stages queue their lines to.
    std::function<void(const std::string&, Value)> staging_sink() {
        return [this](const std::string& session, Value line) { lines_.emplace_back(session, std::move(line)); };
    }
    void remember(const std::string& session, HeardHuntEvents heard) { heard_.emplace(session, std::move(heard)); }
    void landed(GameplaySessions& sessions) {
        if (heard_) remember_hunt_events(sessions, heard_->first, heard_->second);
        for (auto& [session, line] : lines_) feed_(session, std::move(line));
        heard_.reset();
        lines_.clear();
    }

private:
    std::function<void(const std::string&, Value)> feed_;
    std::vector<std::pair<std::string, Value>> lines_;
    std::optional<std::pair<std::string, HeardHuntEvents>> heard_;
};

// The distinct animals of the recorded telemetry, in event order.
std::vector<std::int64_t> animals_of(std::span<const progression::CheckedTelemetryEvent> telemetry) {
    std::vector<std::int64_t> out;
    for (const auto& event : telemetry) {
        const std::int64_t individual = event.event().at("individual").as_int64();
        if (std::find(out.begin(), out.end(), individual) == out.end()) out.push_back(individual);
    }
    return out;
}

// The stage's multiplayer recheck: the session's current record must be
// the one whose binding the context carries, and still hold.
void recheck_multiplayer(const HeartbeatDependencies& d, const HeartbeatContext& context) {
    if (!context.issued_record || !context.issued_record->multiplayer) return;
    if (!context.session_id || d.issued_sessions == nullptr) throw detail::InvalidGameSession();
    const auto current = d.issued_sessions->active_issued_session(*context.session_id);
    if (!current || !current->multiplayer || !(*current->multiplayer == *context.issued_record->multiplayer) ||
        !d.issued_sessions->revalidate_multiplayer_record(*context.session_id, current, true)) {
        throw detail::InvalidGameSession();
    }
}

void observe_presence(const HeartbeatDependencies& d, const HeartbeatContext& context, const HeaderList& headers,
                      std::string_view body, const RequestTransportContext* transport) {
    if (d.presence == nullptr) return;
    const auto session = optional_local_heartbeat_session(headers);
    if (!session) return;
    if (!d.presence->owns_session(*session)) return;
    if (transport == nullptr) throw detail::AuthenticationFailed();
    std::string client;
    try {
        client = transport->require_ipv4_client();
    } catch (const RequestTransportError&) {
        throw detail::TemplateUnavailable();  // 503 contract_unavailable
    }
    (void)context;
    d.presence->observe_heartbeat(*session, body, client);
}

struct Scan {
    std::vector<const Value*> harvests;
    std::vector<progression::CollectablePickup> pickups;
    std::vector<community::TrophyPhotoRequest> photos;
};

Scan scan_events(const HeartbeatDependencies& d, const Value& events) {
    Scan out;
    for (const Value& event : events.as_array()) {
        if (event_number(event) == HARVEST_EVENT) out.harvests.push_back(&event);
        if (d.collectables != nullptr) {
            try {
                if (auto pickup = progression::parse_collectable_event(event, *d.collectables, d.services.scoring,
                                                                        d.services.provenance)) {
                    out.pickups.push_back(std::move(*pickup));
                }
            } catch (const std::exception& error) {
                note_failure(d, "collectables.event_invalid", error);
            }
        }
        try {
            if (auto photo = community::parse_trophy_photo_event(event)) out.photos.push_back(std::move(*photo));
        } catch (const std::exception& error) {
            note_failure(d, "trophy_media.event_invalid", error);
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

void advise_item_units(const HeartbeatDependencies& d, const HeartbeatContext& context, const Value& events) {
    if (!has_item_unit_events(events)) return;
    if (context.item_units == nullptr) {
        note_reason_of(d, "heartbeat_item_units.catalog_unavailable", "event");
        return;
    }
    try {
        // The plan is advice only: no unit change is stored from these events.
        const auto [plan, reasons] = store::plan_unit_events_lenient(events, context.item_units);
        for (const std::string& reason : reasons) note_reason_of(d, "heartbeat_item_units." + reason, "event");
    } catch (const std::exception& error) {
        note_failure(d, "heartbeat_item_units.boundary", error);
    }
}

// The collectable scores; the records are staged in the open batch.
std::vector<Value> collectable_updates(const HeartbeatDependencies& d, state::GameplayState& state,
                                       const std::optional<std::string>& hunt_session, bool hunt_session_issued,
                                       const std::vector<progression::CollectablePickup>& pickups) {
    std::vector<Value> out;
    if (pickups.empty()) return out;
    if (!hunt_session || !hunt_session_issued) {
        note_reason_of(d, "collectables.session_unavailable", "event");
        for (const auto& pickup : pickups) out.push_back(pickup.update());
        return out;
    }
    const auto fingerprint = state::gameplay_ids::HuntSessionFingerprint::of_session_id(*hunt_session);
    const std::int64_t now = d.now_seconds ? d.now_seconds() : 0;
    for (const auto& pickup : pickups) {
        try {
            if (!fingerprint) throw std::invalid_argument("hunt session is invalid");
            const auto& definition = pickup.definition();
            const auto [record, created] = state.record_collectable(
                state::gameplay_ids::collectable_operation_id(*fingerprint, pickup.collectable_id()),
                state::CollectablePickup{.session_fingerprint = fingerprint->text(),
                                         .collectable_id = pickup.collectable_id(),
                                         .type_id = definition.type_id,
                                         .category = definition.category,
                                         .measurement = pickup.measurement(),
                                         .display = pickup.display(),
                                         .collected_at = now,
                                         .species_id = definition.species_id,
                                         .double_antler = pickup.double_antler()});
            (void)created;
            Object update;
            update.insert_or_assign("update", 7);
            update.insert_or_assign("score", record.at("display"));
            update.insert_or_assign("collectable_id", record.at("collectableId"));
            out.emplace_back(std::move(update));
        } catch (const state::GameplayStateTooLargeError&) {
            throw;
        } catch (const state::StateIoError&) {
            throw;
        } catch (const std::exception& error) {
            note_failure(d, "collectables.persistence", error);
            out.push_back(pickup.update());
        }
    }
    return out;
}

// Stages the cache's evidence of the heartbeat's animals into the document.
void keep_telemetry(const HeartbeatDependencies& d, state::GameplayState& state, const std::string& session,
                    const std::vector<std::int64_t>& individuals) {
    std::vector<state::KeptAnimalTelemetry> animals;
    for (const std::int64_t individual : individuals) {
        try {
            if (auto evidence = d.services.telemetry->diagnostic_snapshot(session, individual)) {
                animals.push_back({individual, std::move(*evidence)});
            }
        } catch (const progression::HarvestTelemetryError& error) {
            note_failure(d, "telemetry.keep", error);
        }
    }
    if (animals.empty()) return;
    try {
        state.keep_hunt_telemetry(session, animals);
    } catch (const state::GameplayStateTooLargeError&) {
        throw;
    } catch (const state::InvalidValueError& error) {
        note_failure(d, "telemetry.keep", error);
    }
}

std::vector<Value> trophy_photo_updates(const HeartbeatDependencies& d, const HeartbeatContext& context,
                                        const std::vector<community::TrophyPhotoRequest>& requests) {
    std::vector<Value> out;
    if (requests.empty() || d.trophy_media == nullptr || !context.account_id || !context.session_id) return out;
    const community::TrophyPhotoRequest& request = requests.front();  // one grant per heartbeat
    if (!request.has_thumbnail()) {
        note_reason_of(d, "trophy_media.thumbnail_missing", "event4");
        return out;
    }
    const auto epoch = context.state->document_epoch();
    const std::optional<std::string_view> epoch_view =
        epoch ? std::optional<std::string_view>(*epoch) : std::nullopt;
    std::string capability;
    try {
        if (request.is_profile_camera()) {
            capability = d.trophy_media
                             ->issue_profile_camera_upload_capability(*context.account_id, *context.session_id,
                                                                      request.photo_hash(), epoch_view)
                             .second;
        } else {
            const std::int64_t individual = request.individual().value_or(0);
            std::optional<std::int64_t> kill;
            try {
                kill = context.state->harvest_kill_id(*context.session_id, individual, individual <= 0);
            } catch (const std::exception& error) {
                note_failure(d, "trophy_media.harvest_invalid", error);
                return out;
            }
            if (!kill) {
                note_reason_of(d, "trophy_media.harvest_missing", "event4");
                return out;
            }
            capability = d.trophy_media->issue_upload_capability(*context.account_id, *kill, epoch_view);
        }
    } catch (const community::TrophyMediaStoreError& error) {
        note_failure(d, "trophy_media.capability", error);
        return out;
    }
    const std::string base = d.photo_origin + "/trophy-media/v1/upload/" + capability;
    out.push_back(community::upload_update(request, base + "/original", base + "/thumbnail"));
    return out;
}

// Update 15 for each queued wallet currency of the session.
void append_wallet_pushes(const HeartbeatDependencies& d, state::GameplayState& state, const std::string& session,
                          std::vector<Value>& updates) {
    try {
        for (const std::string& currency : drain_wallet_pushes(*d.sessions, session)) {
            if (auto update = wallet_balance_update(d.push, state, currency, "taxidermy.wallet_push")) {
                updates.push_back(std::move(*update));
            }
        }
    } catch (const std::exception& error) {
        note_failure(d, "taxidermy.drain", error);
    }
}

}  // namespace

Response heartbeat_with_context(const HeartbeatDependencies& dependencies, std::string_view host,
                                std::string_view path, const HeaderList& headers, std::string_view body,
                                const HeartbeatContext& context, const RequestTransportContext* transport) {
    // The credits' feed lines go to these sessions' queue unless another
    // sink is composed, once their commit has landed.
    HeartbeatDependencies d = dependencies;
    AfterCommit after_commit(d.services.queue_feed_message
                                 ? d.services.queue_feed_message
                                 : [sessions = d.sessions](const std::string& session, Value line) {
                                       queue_feed_message(*sessions, session, std::move(line));
                                   });
    d.services.queue_feed_message = after_commit.staging_sink();
    progression::ProgressionDiagnostics* diagnostics = d.services.diagnostics;
    state::GameplayState& state = *context.state;

    // 1. The captured answer, before the body is read.
    auto answer_template = detail::template_json(*d.contracts, "POST", host, path, detail::ExpectedJson::object);

    // 2. Envelopes.
    const Value parsed = heartbeat_body(body, diagnostics);
    const Value& events = events_of(parsed);
    check_event_envelope(events, diagnostics);
    const std::optional<std::string> hunt_session =
        context.session_id ? context.session_id : optional_local_heartbeat_session(headers);
    auto reporting_session = [&]() -> std::string {
        return context.session_id ? *context.session_id : required_heartbeat_session(headers);
    };

    // 3. Dog report and the world-item events.
    DogReportPartition partition;
    try {
        partition = purchased_dog_heartbeat_report(events, state.purchases_snapshot(), d.push.purchase_catalog);
    } catch (const state::DogDomainError&) {
        reject_heartbeat(diagnostics, "dog_report", DOG_REPORT_EVENT);
    } catch (const store::PurchaseCatalogError&) {
        throw detail::TemplateUnavailable();
    }

    // 4 and 5. Presence and the multiplayer recheck.
    observe_presence(d, context, headers, body, transport);
    recheck_multiplayer(d, context);

    // 6. Feeder fill: planned now, staged with the batch.
    const FeederRefillPlanning fill = plan_feeder_refill(
        events, FeederRefillContext{context.item_units, context.world_items, d.push.purchase_catalog,
                                    context.world_items_snapshot, context.session_id.has_value(),
                                    context.session_reserve});
    if (fill.recognised && !fill.plan) note_reason_of(d, "heartbeat_feeder_refill.invalid", "event");
    auto stage_fill = [&](state::GameplayState& target) {
        if (!fill.plan) return;
        try {
            target.apply_feeder_refill(*fill.plan);
        } catch (const state::GameplayStateTooLargeError&) {
            throw;
        } catch (const state::InvalidValueError& error) {
            note_failure(d, "heartbeat_feeder_refill.persistence_invalid", error);
        }
    };
    // A rejection before the batch opens still keeps the fill, as the fill's
    // own commit came first.
    auto reject_after_fill = [&](std::string_view stage, std::optional<std::int64_t> discriminator) {
        stage_fill(state);
        reject_heartbeat(diagnostics, stage, discriminator);
    };

    // 7 to 9. Event scan, telemetry classification, item-unit advice.
    const Scan scan = scan_events(d, events);
    const auto telemetry = validated_harvest_telemetry(events, diagnostics);
    advise_item_units(d, context, events);

    const bool hunt_session_issued =
        hunt_session && d.issued_sessions != nullptr && d.issued_sessions->is_issued_session(*hunt_session);

    // 10. World items, with their own commit (the stage takes the mutation lock).
    Value item_patches{Array{}};
    if (!fill.recognised && !partition.world_item_events.as_array().empty()) {
        WorldItemStageContext stage;
        stage.catalogue = context.world_items;
        stage.has_issued_record = hunt_session_issued;
        stage.reserve_id = context.session_reserve ? Value(*context.session_reserve) : Value();
        stage.account_id = context.account_id;
        stage.unit_of_work = d.world_item_placements;
        stage.mutation_lock = &d.sessions->world_item_mutation_lock;
        stage.mixed = !scan.harvests.empty() || !telemetry.empty() || has_item_unit_events(events);
        stage.bindings = partition.bindings;
        try {
            item_patches = apply_world_item_events(stage, state, partition.world_item_events, diagnostics);
        } catch (const WorldItemStageRejected& rejected) {
            reject_heartbeat(diagnostics, rejected.stage(), rejected.event());
        } catch (const WorldItemStageUnavailable& unavailable) {
            if (std::string_view(unavailable.code()) == "state_unavailable") throw detail::AccountStateUnavailable();
            throw detail::TemplateUnavailable();
        }
    }

    // 11. One harvest per heartbeat.
    if (scan.harvests.size() > 1) reject_after_fill("harvest_batch", HARVEST_EVENT);

    // 12. Telemetry recording (the issued-session lock, before the batch),
    // after the cache has taken back what the document keeps of the
    // session's animals and the cache has lost (a restart).
    progression::HarvestTelemetryCache* cache = d.services.telemetry;
    std::vector<state::KeptAnimalTelemetry> kept;
    if (cache != nullptr && hunt_session && hunt_session_issued) {
        kept = state.kept_hunt_telemetry(*hunt_session, [&](std::int64_t individual) {
            try {
                return !cache->holds(*hunt_session, individual);
            } catch (const progression::HarvestTelemetryError&) {
                return false;
            }
        });
    }
    std::optional<std::string> telemetry_session;
    if (!telemetry.empty() || !kept.empty()) {
        const std::string session = telemetry.empty() ? *hunt_session : reporting_session();
        bool recorded = false;
        try {
            recorded = d.issued_sessions != nullptr && cache != nullptr &&
                       record_harvest_telemetry(*d.issued_sessions, *cache, diagnostics, session, kept, telemetry);
        } catch (const progression::TelemetryCapacityError&) {
            stage_fill(state);
            throw detail::TemplateUnavailable();
        } catch (const progression::TelemetryConflictError& error) {
            note_failure(d, "telemetry.conflict_boundary", error);
            recorded = true;
        }
        if (!recorded && !telemetry.empty()) reject_after_fill("telemetry_session", telemetry.front().number());
        if (recorded && !telemetry.empty()) telemetry_session = session;
    }

    // The remaining session lookups, before the writer lock is taken.
    std::optional<std::string> harvest_session;
    bool harvest_session_issued = false;
    if (!scan.harvests.empty()) {
        harvest_session = reporting_session();
        harvest_session_issued = d.issued_sessions != nullptr && d.issued_sessions->is_issued_session(*harvest_session);
    }
    const std::optional<MovementReading> movement = movement_of(parsed);
    const std::int64_t now = d.now_seconds ? d.now_seconds() : 0;

    std::vector<Value> updates;
    std::vector<Value> harvest_updates;
    std::optional<Value> claimed_result;
    std::vector<Value> purchase_push;
    bool deliver_queued = false;
    std::vector<Value> collectables;
    {
        auto batch = state.batch();
        auto land = [&] {
            commit(batch);
            after_commit.landed(*d.sessions);
        };
        commit_before_errors(batch, [&] {
            stage_fill(batch.state());

            // The recorded evidence lands with the credits, so a harvest
            // after a restart is scored from the same evidence.
            if (telemetry_session) keep_telemetry(d, batch.state(), *telemetry_session, animals_of(telemetry));

            // 13. Hunt credits and the unpermitted-hit lines.
            if (auto heard = credit_hunt_events(*d.sessions, d.services, batch.state(), hunt_session, events, movement)) {
                after_commit.remember(*hunt_session, std::move(*heard));
            }
            if (hunt_session) {
                try {
                    note_unpermitted_hits(d.services, *hunt_session, events);
                } catch (const std::exception& error) {
                    note_failure(d, "feed.boundary", error);
                }
            }

            // 14 with a harvest: stored pending; only its reward's update 15 goes now.
            if (!scan.harvests.empty()) {
                const Value harvest = validate_harvest_event(*scan.harvests.front(), diagnostics);
                HarvestProcessingOutcome outcome;
                try {
                    outcome = process_harvest(d.services, batch.state(), *harvest_session, harvest_session_issued,
                                              harvest, now);
                } catch (const HarvestRejected& rejected) {
                    land();
                    reject_heartbeat(diagnostics, rejected.stage(), HarvestRejected::event());
                }
                // The harvest is processed: its evidence is kept no longer.
                try {
                    batch->forget_hunt_telemetry(*harvest_session, harvest.at("individual").as_int64());
                } catch (const state::GameplayStateTooLargeError&) {
                    throw;
                } catch (const state::InvalidValueError& error) {
                    note_failure(d, "telemetry.forget", error);
                }
                if (outcome.reward_credited) {
                    if (auto update = wallet_balance_update(d.push, batch.state(), "em", "harvest_reward.wallet_push")) {
                        harvest_updates.push_back(std::move(*update));
                    }
                }
            }

            // 15. The dog report, staged before any claim, so no claim lands without it.
            if (partition.dog_report) {
                try {
                    batch->record_purchased_dog_report(Value(partition.dog_report->report.guid()),
                                                       Value(partition.dog_report->item_id),
                                                       partition.dog_report->report.metadata());
                } catch (const state::GameplayStateTooLargeError&) {
                    throw;
                } catch (const state::StateIoError&) {
                    throw;
                } catch (const std::exception&) {
                    throw detail::AccountStateUnavailable();
                }
            }

            // 14 without a harvest: the claims of the eligible heartbeat.
            deliver_queued = scan.harvests.empty() && item_patches.as_array().empty() && hunt_session_issued;
            if (deliver_queued) {
                try {
                    claimed_result = batch->consume_next_pending_harvest(*hunt_session);
                } catch (const state::GameplayStateTooLargeError&) {
                    throw;
                } catch (const state::InvalidValueError&) {
                    claimed_result.reset();
                }
                if (!claimed_result) {
                    try {
                        purchase_push = drain_purchase_push(d.push, batch.state(), *hunt_session);
                    } catch (const state::GameplayStateTooLargeError&) {
                        throw;
                    } catch (const state::StateIoError&) {
                        throw;
                    } catch (const std::exception& error) {
                        note_failure(d, "purchase_push.boundary", error);
                    }
                }
            }

            // 17. Collectable scores.
            collectables = collectable_updates(d, batch.state(), hunt_session, hunt_session_issued, scan.pickups);
        }, land);
        land();
    }

    // The answer: the harvest's update 15, or the queued lines and wallet
    // pushes followed by the claimed result or the purchase push.
    updates = std::move(harvest_updates);
    if (deliver_queued) {
        try {
            for (Value& line : drain_feed_messages(*d.sessions, *hunt_session)) updates.push_back(std::move(line));
        } catch (const std::exception& error) {
            note_failure(d, "feed.drain", error);
        }
        append_wallet_pushes(d, state, *hunt_session, updates);
        if (claimed_result) {
            updates.push_back(std::move(*claimed_result));
        } else {
            for (Value& update : purchase_push) updates.push_back(std::move(update));
        }
    }
    // 16. Photograph grants, after the commit: the media store is not the state.
    try {
        for (Value& update : trophy_photo_updates(d, context, scan.photos)) updates.push_back(std::move(update));
    } catch (const std::exception& error) {
        note_failure(d, "trophy_media.boundary", error);
    }
    for (Value& update : collectables) updates.push_back(std::move(update));

    // 18.
    Object out;
    out.insert_or_assign("updates", Value(Array(std::make_move_iterator(updates.begin()),
                                                std::make_move_iterator(updates.end()))));
    out.insert_or_assign("err", 0);
    return detail::json(Value(std::move(out)), 200, &answer_template.contract);
}

}  // namespace brackmoor::server::gameplay
