/*
 * Compares text by content with the fixed list, so the error's constructor can swap an unlisted
 * message for the generic one before storing it.
 */
#include "launcher/shell/web_launcher/public_errors.hpp"

#include <algorithm>

namespace brackmoor::launcher {

bool is_public_error(std::string_view text) noexcept {
    return std::find(PUBLIC_ERRORS.begin(), PUBLIC_ERRORS.end(), text) != PUBLIC_ERRORS.end();
}

WebLauncherError::WebLauncherError(std::string_view public_text)
    : std::runtime_error(std::string(is_public_error(public_text) ? public_text : GENERIC_STARTUP_ERROR)) {}

}  // namespace brackmoor::launcher
