// The heartbeat's credits stage. Before the state batch opens: the feeder
// fill's plan, the one scan of the events, the telemetry classification,
// the item-unit advice, the world-item events with their own commit, the
// telemetry recording and the remaining session lookups (no application
// lock is taken under the state's writer lock). Inside the batch: the fill,
// the kept telemetry and the hunt credits.
#pragma once

namespace brackmoor::server::state {
class GameplayState;
}

namespace brackmoor::server::gameplay {

class HeartbeatBatch;

void plan_credits(HeartbeatBatch& batch);
// Stages into `target`, the open batch's state.
void stage_credits(HeartbeatBatch& batch, state::GameplayState& target);

}  // namespace brackmoor::server::gameplay
