// The multiplayer page script the render gate serves at
// BRIDGE_JAVASCRIPT_PATH, and the narrowing of the web pack's offline
// bootstrap so its single-player click shim leaves the multiplayer button
// alone.
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::launcher {

// web/launcher-multiplayer-bridge.js, byte for byte (UTF-8).
std::string_view multiplayer_bridge_javascript() noexcept;
extern const std::string_view WEB_MULTIPLAYER_BRIDGE_JAVASCRIPT;

// The bootstrap with its two start-button selectors narrowed to the
// single-player button. LauncherError "The launcher bootstrap is invalid."
// for text that is not UTF-8, and "The launcher bootstrap multiplayer
// boundary changed." unless each selector occurs exactly once.
std::string restrict_offline_bootstrap_to_singleplayer(std::string_view script);

}  // namespace brackmoor::launcher
