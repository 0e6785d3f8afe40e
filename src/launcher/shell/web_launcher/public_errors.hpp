// The five texts that a failure of the launcher window process may show, and
// the error that carries one of them.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::launcher {

inline constexpr std::string_view GENERIC_STARTUP_ERROR =
    "The vessaline launcher could not start. Reinstall it and try again.";
inline constexpr std::string_view NO_GAME_ERROR =
    "A verified Brackmoor Veltane installation could not be found. Install the stock game with Steam, then try again.";
inline constexpr std::string_view RESOURCE_ERROR =
    "The vessaline launcher files are incomplete or damaged. Reinstall the launcher and try again.";
inline constexpr std::string_view BRIDGE_START_ERROR =
    "The vessaline launcher service could not start. Close other launcher copies and try again.";
inline constexpr std::string_view WEBVIEW_ERROR =
    "The launcher window could not open. Install or repair Microsoft Edge WebView2 Runtime and try again.";

inline constexpr std::array<std::string_view, 5> PUBLIC_ERRORS = {
    GENERIC_STARTUP_ERROR, NO_GAME_ERROR, RESOURCE_ERROR, BRIDGE_START_ERROR, WEBVIEW_ERROR,
};

// Title of the main window, the fallback window and every error box.
inline constexpr std::string_view WINDOW_TITLE = "Brackmoor Veltane Vessaline";

bool is_public_error(std::string_view text) noexcept;

// The launcher's start-up error. Its message is always one of the five
// public texts; any other text given is replaced by the generic one.
class WebLauncherError : public std::runtime_error {
public:
    explicit WebLauncherError(std::string_view public_text);
};

}  // namespace brackmoor::launcher
