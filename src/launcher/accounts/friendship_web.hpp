// The community pages' script the render gate serves at
// FRIENDSHIP_BRIDGE_PATH: friend-request guards, request icons, search
// scores, profile records, trophy photographs and shed details.
#pragma once

#include <string_view>

namespace brackmoor::launcher {

inline constexpr std::string_view FRIENDSHIP_BRIDGE_PATH = "/_community/friendship.v1.js";

// web/launcher-friendship-bridge.js, byte for byte (UTF-8).
std::string_view friendship_bridge_javascript() noexcept;

}  // namespace brackmoor::launcher
