// The launch bridge as the multiplayer seam sees it, kept apart so the
// launch bridge can implement it without the seam's headers.
#pragma once

#include "common/json/value.hpp"
#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

// Starts one already-issued game session and answers its reply object
// (`ok`, `status`, `message`); it revokes the session itself when it refuses.
class PreissuedLaunchBridge {
public:
    virtual ~PreissuedLaunchBridge() = default;
    virtual json::Value launch_preissued(const AccountSession& account_session, const LaunchSession& launch_session) = 0;
};

}  // namespace brackmoor::launcher
