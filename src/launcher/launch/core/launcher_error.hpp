// The one error of game launch, routing and the account client: a fixed
// sentence the user can act on, and the redaction every such text passes
// before it is shown.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::launcher {

class LauncherError : public std::runtime_error {
public:
    explicit LauncherError(const std::string& sentence) : std::runtime_error(sentence) {}
    explicit LauncherError(const char* sentence) : std::runtime_error(sentence) {}
};

// Replaces protocol-shaped values (access_token/ and refresh_token/ values,
// runs of exactly 40 hex digits, runs of exactly 43 URL-safe characters)
// with "{redacted}".
std::string sanitize_helper_output(std::string_view value);

}  // namespace brackmoor::launcher
