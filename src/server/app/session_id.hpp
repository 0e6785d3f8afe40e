// A game session id: 40 hex digits, checked once where it enters the
// service (a header, a form field, a JSON token, a freshly drawn token) and
// carried from there as a value of its own, so nothing below asks again.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::server {

inline constexpr std::size_t SESSION_ID_DIGITS = 40;

// 40 lower-case hex digits: the form of every id and launch credential the
// service issues itself (session, access and refresh tokens).
bool is_launch_credential(std::string_view text) noexcept;

class SessionId {
public:
    // 40 lower-case hex digits: an account session as the service issued it.
    static std::optional<SessionId> parse(std::string_view text);
    // 40 hex digits of either case, kept as sent: the local heartbeat header
    // and the legacy launch start, which never reach the durable store.
    static std::optional<SessionId> parse_any_case(std::string_view text);

    const std::string& value() const noexcept { return text_; }
    // Only such an id addresses a durable game session.
    bool lower_case() const noexcept { return lower_case_; }

    friend bool operator==(const SessionId& a, const SessionId& b) noexcept { return a.text_ == b.text_; }
    friend bool operator==(const SessionId& a, std::string_view b) noexcept { return a.text_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const SessionId& id) { return out << id.text_; }

private:
    SessionId(std::string text, bool lower_case) : text_(std::move(text)), lower_case_(lower_case) {}

    std::string text_;
    bool lower_case_;
};

// Hashes an id and its text alike, for lookups by either.
struct SessionIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    std::size_t operator()(const SessionId& id) const noexcept { return (*this)(std::string_view(id.value())); }
};

}  // namespace brackmoor::server
