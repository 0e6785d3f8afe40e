// The pin of the shipped no-connection fallback page, compiled into the
// launcher. Changing the page means changing these two values with it; a
// test recomputes them from web/ and fails when they disagree.
#pragma once

#include <cstddef>
#include <string_view>

namespace brackmoor::launcher {

inline constexpr std::string_view FALLBACK_PAGE_RELATIVE_PATH = "web/launcher-no-connection-fallback.v1.html";
inline constexpr std::string_view FALLBACK_PAGE_SHA256 =
    "AAD101C10F7429ABA403C63AC94F4DB885A46B6F84B966D0452694F097ABA9DA";
inline constexpr std::size_t FALLBACK_PAGE_LENGTH = 1335;

}  // namespace brackmoor::launcher
