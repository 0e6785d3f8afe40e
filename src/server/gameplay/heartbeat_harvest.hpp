// The heartbeat's harvest stage, inside the state batch: the one harvest is
// processed and stored pending (only its reward's wallet update goes now),
// its telemetry forgotten, then the dog report is staged before any claim,
// so no claim lands without it.
#pragma once

#include <functional>

namespace brackmoor::server::state {
class GameplayStateBatch;
}

namespace brackmoor::server::gameplay {

class HeartbeatBatch;

// `land` commits what is staged before a harvest rejection is raised.
void stage_harvest(HeartbeatBatch& batch, state::GameplayStateBatch& staged, const std::function<void()>& land);

}  // namespace brackmoor::server::gameplay
