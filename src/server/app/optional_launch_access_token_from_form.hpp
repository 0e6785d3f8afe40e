// The launch access token carried as a form field by the in-game purchase,
// avatar and licence bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::server {

inline constexpr std::size_t MAX_LAUNCH_ACCESS_TOKEN_FORM_FIELDS = 16;
inline constexpr std::string_view LAUNCH_ACCESS_TOKEN_FIELD = "oauth_access_token";

// The value of the one field named exactly `oauth_access_token` of a strict
// URL-encoded form of at most 16 fields, when it is 40 lower-case hex
// digits. Anything else yields nothing, never an error: these bodies also
// come from callers that carry no token at all.
std::optional<std::string> optional_launch_access_token_from_form(std::string_view body);

}  // namespace brackmoor::server
