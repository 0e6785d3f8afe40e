// A test's game session id, made through the same check the service uses.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "server/app/session_id.hpp"

namespace brackmoor::server::testing {

inline SessionId session_id_of(std::string_view text) {
    std::optional<SessionId> id = SessionId::parse_any_case(text);
    if (!id) throw std::invalid_argument("a test session id must be 40 hex digits");
    return *id;
}

}  // namespace brackmoor::server::testing
