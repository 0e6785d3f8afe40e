// The heartbeat's last stage: the captured answer with the batch's updates
// and `err` 0.
#pragma once

#include "server/app/response.hpp"

namespace brackmoor::server::gameplay {

class HeartbeatBatch;

Response heartbeat_answer(HeartbeatBatch& batch);

}  // namespace brackmoor::server::gameplay
