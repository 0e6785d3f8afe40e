// One window session of the launcher window process: the render-gate child,
// its health wait, the window, the wait for the hunt to end and the teardown;
// or, for the fallback-page plan, only the inert fallback window.
#pragma once

#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "launcher/shell/web_launcher/launch_plan.hpp"

#include <functional>

namespace brackmoor::launcher {

inline constexpr std::string_view WEBVIEW_STORAGE_DIR = "webview-storage";

using ChildTeardown = std::function<void(ChildProcess&, const WebLaunchPlan&)>;

// Returns 0 or throws WebLauncherError with a public text, only after every
// child it started is down; the plan's lease is closed on every path.
// `teardown` defaults to teardown_child with its production time-outs.
int execute_web_launch(const WebLaunchPlan& plan, const WebLauncherEffects& effects,
                       int health_attempts = HEALTH_ATTEMPTS, const ChildTeardown& teardown = {});

}  // namespace brackmoor::launcher
