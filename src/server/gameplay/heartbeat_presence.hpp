// The heartbeat's presence stage: the multiplayer plane hears the session's
// heartbeat from the client's own address, and a multiplayer session's
// binding is checked again.
#pragma once

namespace brackmoor::server::gameplay {

class HeartbeatBatch;

// detail::AuthenticationFailed without a transport for a session the plane
// owns, detail::TemplateUnavailable without an IPv4 client, and
// detail::InvalidGameSession for a binding that no longer holds.
void check_presence(HeartbeatBatch& batch);

}  // namespace brackmoor::server::gameplay
