// The window's navigation guard: which URLs the main window may load as a
// resource and which may become its top-level document.
#pragma once

#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "platform/webview_host.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_WEBVIEW_NAVIGATION_URL_LENGTH = 8'192;
inline constexpr std::size_t MAX_FALLBACK_DOCUMENT_BYTES = 16'384;
inline constexpr std::chrono::milliseconds GATE_LIVENESS_INTERVAL{100};

// A request the window may make: http on exactly 127.0.0.1:<port>, any path
// and query.
bool allowed_webview_navigation(std::string_view url, int port) noexcept;
// A document the window may show: the resource rule, then one of the
// launcher's own pages with one of its queries.
bool allowed_webview_top_level_navigation(std::string_view url, int port) noexcept;

// How the window hands its live navigation to the live UI update
// controller and stops it when the window ends.
using LiveUiNavigation = std::function<void(const std::string& display_url, const ChildHandle& child)>;
struct LiveUiAttachment {
    std::function<void(LiveUiNavigation navigate)> start;
    std::function<void()> close;
};

// Opens the main window and returns once it has closed; every failure is
// WebLauncherError(WEBVIEW_ERROR). With a child (or a provider of the
// current child) a watcher closes the window once that child has exited.
void open_edge_webview(platform::WebViewHost& host, const std::string& url, std::string_view title,
                       const std::filesystem::path& storage_path, ChildHandle gate_process,
                       std::function<ChildHandle()> gate_process_provider = {}, LiveUiAttachment live_ui = {},
                       std::chrono::milliseconds liveness_interval = GATE_LIVENESS_INTERVAL);

// The inert fallback window: the string document only, scripts off, nothing
// else allowed. WebLauncherError(WEBVIEW_ERROR) on any failure.
void open_edge_fallback_webview(platform::WebViewHost& host, const std::string& html, std::string_view title);

}  // namespace brackmoor::launcher
