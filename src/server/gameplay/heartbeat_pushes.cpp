/*
 * Chooses what the heartbeat sends back beyond its direct results, in two phases around the commit
 * of the state batch. stage_claims runs while the batch is open and leaves its claim, purchase
 * push and collectable scores in the HeartbeatBatch; collect_pushes later moves them into updates,
 * adding the session's drained queues and a photograph grant. The deliver_queued flag set in the
 * first phase also governs the second, so stage_claims must run before collect_pushes. Most
 * failures here are noted and cost only their own push, but a state that has grown too large ends
 * the stage.
 */
#include "server/gameplay/heartbeat_pushes.hpp"

#include <utility>

#include "server/app/purchase_push_delivery.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/heartbeat_batch.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/gameplay_state_batch.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Object;
using json::Value;

// The collectable scores; the records are staged in the open batch.
std::vector<Value> collectable_updates(const HeartbeatBatch& b, state::GameplayState& state) {
    const std::optional<SessionId>& hunt_session = b.hunt_session;
    const std::vector<progression::CollectablePickup>& pickups = b.scan.pickups;
    std::vector<Value> out;
    if (pickups.empty()) return out;
    // Without an issued hunt session nothing is recorded, yet the player still gets a score for
    // each pickup, built from the pickup itself.
    if (!hunt_session || !b.hunt_session_issued) {
        b.note_reason("collectables.session_unavailable", "event");
        for (const auto& pickup : pickups) out.push_back(pickup.update());
        return out;
    }
    const auto fingerprint = state::gameplay_ids::HuntSessionFingerprint::of_session_id(hunt_session->value());
    const std::int64_t now = b.d.now_seconds ? b.d.now_seconds() : 0;
    for (const auto& pickup : pickups) {
        try {
            // The fingerprint can be empty for a malformed session. Throwing inside the loop sends
            // each pickup to the last handler below, which answers with the pickup's own update.
            if (!fingerprint) throw std::invalid_argument("hunt session is invalid");
            const auto& definition = pickup.definition();
            // The operation id depends only on the session fingerprint and the collectable id, so
            // reporting the same collectable twice in one session yields the same id both times.
            // The answer is therefore read from the returned record, not from the pickup, and
            // whether the record is new makes no difference.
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
            // These two errors concern the whole batch and must escape; the general handler after
            // them would otherwise reduce them to a note.
            throw;
        } catch (const state::StateIoError&) {
            throw;
        } catch (const std::exception& error) {
            b.note_failure("collectables.persistence", error);
            out.push_back(pickup.update());
        }
    }
    return out;
}

std::vector<Value> trophy_photo_updates(const HeartbeatBatch& b) {
    const HeartbeatContext& context = b.context;
    const std::vector<community::TrophyPhotoRequest>& requests = b.scan.photos;
    std::vector<Value> out;
    if (requests.empty() || b.d.trophy_media == nullptr || !context.account_id || !context.session_id) return out;
    const community::TrophyPhotoRequest& request = requests.front();  // one grant per heartbeat
    if (!request.has_thumbnail()) {
        b.note_reason("trophy_media.thumbnail_missing", "event4");
        return out;
    }
    // epoch_view only points into epoch, so epoch has to stay in scope until the capability has
    // been issued.
    const auto epoch = context.state->document_epoch();
    const std::optional<std::string_view> epoch_view =
        epoch ? std::optional<std::string_view>(*epoch) : std::nullopt;
    std::string capability;
    try {
        if (request.is_profile_camera()) {
            capability = b.d.trophy_media
                             ->issue_profile_camera_upload_capability(*context.account_id, context.session_id->value(),
                                                                      request.photo_hash(), epoch_view)
                             .second;
        } else {
            // An absent individual becomes 0, and the third argument of the lookup is then true;
            // it is also true for a negative number, while an individual of 17 passes 17 and
            // false.
            const std::int64_t individual = request.individual().value_or(0);
            std::optional<std::int64_t> kill;
            try {
                kill = context.state->harvest_kill_id(context.session_id->value(), individual, individual <= 0);
            } catch (const std::exception& error) {
                b.note_failure("trophy_media.harvest_invalid", error);
                return out;
            }
            // A lookup that finds no kill is noted under a different reason from one that throws,
            // and both end without a grant.
            if (!kill) {
                b.note_reason("trophy_media.harvest_missing", "event4");
                return out;
            }
            capability = b.d.trophy_media->issue_upload_capability(*context.account_id, *kill, epoch_view);
        }
    } catch (const community::TrophyMediaStoreError& error) {
        b.note_failure("trophy_media.capability", error);
        return out;
    }
    // Both upload addresses carry the same capability and differ only in their last segment,
    // original or thumbnail.
    const std::string base = b.d.photo_origin + "/trophy-media/v1/upload/" + capability;
    out.push_back(community::upload_update(request, base + "/original", base + "/thumbnail"));
    return out;
}

// Update 15 for each queued wallet currency of the session.
void append_wallet_pushes(HeartbeatBatch& b, const std::string& session) {
    try {
        // Balances are read from b.state, not from a batch, because this runs after the commit. A
        // currency without an update is skipped, and updates appended before a failure stay in the
        // answer.
        for (const std::string& currency : drain_wallet_pushes(*b.d.sessions, session)) {
            if (auto update = wallet_balance_update(b.d.push, b.state, currency, "taxidermy.wallet_push")) {
                b.updates.push_back(std::move(*update));
            }
        }
    } catch (const std::exception& error) {
        b.note_failure("taxidermy.drain", error);
    }
}

}  // namespace

void stage_claims(HeartbeatBatch& b, state::GameplayStateBatch& batch) {
    // 14 without a harvest: the claims of the eligible heartbeat.
    b.deliver_queued = b.scan.harvests.empty() && b.item_patches.as_array().empty() && b.hunt_session_issued;
    if (b.deliver_queued) {
        try {
            b.claimed_result = batch->consume_next_pending_harvest(b.hunt_session->value());
        } catch (const state::GameplayStateTooLargeError&) {
            throw;
        } catch (const state::InvalidValueError&) {
            // An invalid value counts as no pending result, so the heartbeat goes on to try the
            // purchase push.
            b.claimed_result.reset();
        }
        // The purchase push is drained only when no result was claimed, so one heartbeat never
        // takes both.
        if (!b.claimed_result) {
            try {
                b.purchase_push = drain_purchase_push(b.d.push, batch.state(), b.hunt_session->value());
            } catch (const state::GameplayStateTooLargeError&) {
                throw;
            } catch (const state::StateIoError&) {
                throw;
            } catch (const std::exception& error) {
                b.note_failure("purchase_push.boundary", error);
            }
        }
    }

    // 17. Collectable scores.
    b.collectables = collectable_updates(b, batch.state());
}

void collect_pushes(HeartbeatBatch& b) {
    // The harvest's update 15, or the queued lines and wallet pushes
    // followed by the claimed result or the purchase push.
    b.updates = std::move(b.harvest_updates);
    // Eligibility requires a scan without harvests, so the queued lines never mix with a reward
    // update from stage_harvest.
    if (b.deliver_queued) {
        try {
            for (Value& line : drain_feed_messages(*b.d.sessions, b.hunt_session->value())) b.updates.push_back(std::move(line));
        } catch (const std::exception& error) {
            // A failed feed drain is noted here on its own, so the wallet pushes and the claim
            // already taken from the state still go out.
            b.note_failure("feed.drain", error);
        }
        append_wallet_pushes(b, b.hunt_session->value());
        if (b.claimed_result) {
            b.updates.push_back(std::move(*b.claimed_result));
        } else {
            for (Value& update : b.purchase_push) b.updates.push_back(std::move(update));
        }
    }
    // 16. Photograph grants, after the commit: the media store is not the state.
    try {
        // trophy_photo_updates handles the failures it expects; this outer guard keeps any other
        // standard exception from losing an answer whose state is already committed.
        for (Value& update : trophy_photo_updates(b)) b.updates.push_back(std::move(update));
    } catch (const std::exception& error) {
        b.note_failure("trophy_media.boundary", error);
    }
    for (Value& update : b.collectables) b.updates.push_back(std::move(update));
}

}  // namespace brackmoor::server::gameplay
