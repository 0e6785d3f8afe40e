// Plain decimal text as the launcher's record and file readers accept it.
#pragma once

#include <algorithm>
#include <string_view>

namespace brackmoor::launcher {

// One or more ASCII digits and nothing else.
inline bool all_ascii_digits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace brackmoor::launcher
