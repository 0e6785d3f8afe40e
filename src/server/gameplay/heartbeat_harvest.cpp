/*
 * Turns the heartbeat's first harvest into a pending result and then stages the dog report, both
 * within the state batch the caller holds open. The harvest is validated, processed and only then
 * stripped of its telemetry, and a credited reward leaves its wallet update in harvest_updates for
 * collect_pushes to send. A rejected harvest or a failed dog report ends the stage by an
 * exception, while an invalid value met when forgetting telemetry is only noted.
 */
#include "server/gameplay/heartbeat_harvest.hpp"

#include "server/app/route_table.hpp"
#include "server/gameplay/harvest_processing.hpp"
#include "server/gameplay/heartbeat_batch.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/gameplay_state_batch.hpp"

namespace brackmoor::server::gameplay {

using json::Value;

void stage_harvest(HeartbeatBatch& b, state::GameplayStateBatch& batch, const std::function<void()>& land) {
    // 14 with a harvest: stored pending; only its reward's update 15 goes now.
    if (!b.scan.harvests.empty()) {
        // harvest_session is dereferenced below without a test, so a scan that holds a harvest
        // must come with that session set.
        const Value harvest = validate_harvest_event(*b.scan.harvests.front(), b.diagnostics);
        HarvestProcessingOutcome outcome;
        try {
            outcome = process_harvest(b.d.services, batch.state(), *b.harvest_session, b.harvest_session_issued,
                                      harvest, b.now);
        } catch (const HarvestRejected& rejected) {
            land();
            reject_heartbeat(b.diagnostics, rejected.stage(), HarvestRejected::event());
        }
        // The harvest is processed: its evidence is kept no longer.
        try {
            batch->forget_hunt_telemetry(*b.harvest_session, harvest.at("individual").as_int64());
        } catch (const state::GameplayStateTooLargeError&) {
            throw;
        } catch (const state::InvalidValueError& error) {
            b.note_failure("telemetry.forget", error);
        }
        // Without a credited reward no balance is looked up, and even a credited one may yield no
        // update to send.
        if (outcome.reward_credited) {
            if (auto update = wallet_balance_update(b.d.push, batch.state(), "em", "harvest_reward.wallet_push")) {
                b.harvest_updates.push_back(std::move(*update));
            }
        }
    }

    // 15. The dog report, staged before any claim, so no claim lands without it.
    if (b.partition.dog_report) {
        try {
            batch->record_purchased_dog_report(Value(b.partition.dog_report->report.guid()),
                                               Value(b.partition.dog_report->item_id),
                                               b.partition.dog_report->report.metadata());
        } catch (const state::GameplayStateTooLargeError&) {
            throw;
        } catch (const state::StateIoError&) {
            throw;
        } catch (const std::exception&) {
            // Size and I/O errors keep their own type through the clauses above; whatever else
            // derives from std::exception becomes an unavailable account state.
            throw detail::AccountStateUnavailable();
        }
    }
}

}  // namespace brackmoor::server::gameplay
