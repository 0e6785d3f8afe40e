// The heartbeat's pushes stage. Inside the state batch, an eligible
// heartbeat (no harvest, no world-item change, an issued session) claims
// the next pending harvest result or else the purchase push, and the
// collectable scores are staged. After the commit come the queued feed
// lines and wallet pushes, the claim, the photograph grants (the media
// store is not the state) and the collectable scores.
#pragma once

namespace brackmoor::server::state {
class GameplayStateBatch;
}

namespace brackmoor::server::gameplay {

class HeartbeatBatch;

void stage_claims(HeartbeatBatch& batch, state::GameplayStateBatch& staged);
// Fills the batch's updates after the commit.
void collect_pushes(HeartbeatBatch& batch);

}  // namespace brackmoor::server::gameplay
