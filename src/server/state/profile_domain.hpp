// A player's appearance edit as one complete five-field tuple, and the
// overlays that write it over the stock appearance of connect and project
// the chosen stock avatar into Me/me and Me/poll as a local avatar route.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t PROFILE_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::array<std::string_view, 5> APPEARANCE_KEYS = {"avatar", "avatar_id", "face", "fullbody_avatar",
                                                                     "gender"};

struct Appearance {
    std::int64_t avatar = 0;
    std::int64_t avatar_id = 0;
    std::int64_t face = 0;
    std::int64_t fullbody_avatar = 0;
    std::int64_t gender = 0;
};

// The stock appearance the new-account testing policy projects.
inline constexpr Appearance PINNED_DEFAULT_APPEARANCE{1000002, 1000002, 1000002, 39089395, 1};

struct AvatarAppearanceEntry {
    std::int64_t avatar_id;
    Appearance appearance;
};
// The two ids whose full tuple is known.
inline constexpr std::array<AvatarAppearanceEntry, 2> AVATAR_APPEARANCE_CATALOG = {{
    {1000002, PINNED_DEFAULT_APPEARANCE},
    {1001004, {1001004, 1001004, 1000004, 26544337, 1}},
}};

class ProfileDomainError : public InvalidValueError {
public:
    explicit ProfileDomainError(const char* message) : InvalidValueError(message) {}
};

class ProfileOverlayError : public InvalidValueError {
public:
    explicit ProfileOverlayError(const char* message) : InvalidValueError(message) {}
};

// The tuple as a JSON object in key order.
json::Value appearance_value(const Appearance& appearance);

json::Value empty_profile_domain();
json::Value normalize_appearance(const json::Value& value);
json::Value normalize_profile_domain(const json::Value& value);
// A catalogued id gives its own tuple; any other id rewrites `avatar` and
// `avatar_id` over the base (PINNED_DEFAULT_APPEARANCE when none is given).
json::Value resolve_avatar_appearance(const json::Value& avatar_id,
                                      const std::optional<json::Value>& base_appearance = std::nullopt);

// Overlays over the document's profile snapshot; each changes only its
// payload, which callers discard on failure (ProfileOverlayError).
void apply_profile_to_connect(json::Value& payload, const json::Value& profile_state);
void apply_profile_to_me(json::Value& payload, const json::Value& profile_state,
                         const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
void apply_profile_to_poll(json::Value& payload, const json::Value& profile_state,
                           const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

}  // namespace brackmoor::server::state
