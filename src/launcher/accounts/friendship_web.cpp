/*
 * Hands out the embedded page script as a view of its bytes, without copying.
 */
#include "launcher/accounts/friendship_web.hpp"

#include "launcher/launcher_page_scripts.hpp"

namespace brackmoor::launcher {

std::string_view friendship_bridge_javascript() noexcept {
    return {generated::FRIENDSHIP_BRIDGE_BYTES, sizeof generated::FRIENDSHIP_BRIDGE_BYTES};
}

}  // namespace brackmoor::launcher
