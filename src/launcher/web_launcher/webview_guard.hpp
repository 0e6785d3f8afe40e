// The window's navigation guard: which URLs the main window may load as a
// resource and which may become its top-level document.
#pragma once

#include <cstddef>
#include <string_view>

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_WEBVIEW_NAVIGATION_URL_LENGTH = 8'192;

// A request the window may make: http on exactly 127.0.0.1:<port>, any path
// and query.
bool allowed_webview_navigation(std::string_view url, int port) noexcept;
// A document the window may show: the resource rule, then one of the
// launcher's own pages with one of its queries.
bool allowed_webview_top_level_navigation(std::string_view url, int port) noexcept;

}  // namespace brackmoor::launcher
