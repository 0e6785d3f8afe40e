// The heartbeat's first stage: the captured answer it will be built on,
// then the request and event envelopes, the hunt session and the dog
// report's partition of the world-item events.
#pragma once

#include <string_view>

namespace brackmoor::server::gameplay {

class HeartbeatBatch;

// Raises the captured answer's absence (503), the envelope rejections (400)
// and a purchase catalogue fault (503).
void read_envelope(HeartbeatBatch& batch, std::string_view host, std::string_view path);

}  // namespace brackmoor::server::gameplay
