/*
 * Both parsers test length and digits before calling the private constructor, so an id that exists
 * already has the required form.
 */
#include "server/app/session_id.hpp"

#include "common/crypto.hpp"

namespace brackmoor::server {

bool is_launch_credential(std::string_view text) noexcept {
    return crypto::is_hex(text, SESSION_ID_DIGITS, crypto::HexCase::lower);
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
    if (!is_launch_credential(text)) return std::nullopt;
    return SessionId(std::string(text), true);
}

std::optional<SessionId> SessionId::parse_any_case(std::string_view text) {
    if (!crypto::is_hex(text, SESSION_ID_DIGITS)) return std::nullopt;
    // The flag comes from the text itself.
    return SessionId(std::string(text), is_launch_credential(text));
}

}  // namespace brackmoor::server
