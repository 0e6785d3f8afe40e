// Per-account user settings: the terms-acceptance flag that an additive
// overlay writes into the stock client's Me/me read. `avatar` stays in the
// schema only so that stored documents keep loading; it is never written or
// projected (the profile domain owns the avatar).
#pragma once

#include <cstdint>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t SETTINGS_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::int64_t SETTINGS_MAX_AVATAR_ID = 2147483647;

class SettingsOverlayError : public InvalidValueError {
public:
    explicit SettingsOverlayError(const char* message) : InvalidValueError(message) {}
};

// {"schemaVersion": 1, "avatar": null, "licenseAccepted": false}
json::Value empty_settings_domain();
// Refusals are InvalidValueError with a fixed sentence.
json::Value normalize_settings_domain(const json::Value& value);
// `accepted` must be a boolean.
json::Value settings_domain_with_license(const json::Value& value, const json::Value& accepted);

// Sets an existing Me/me `licenseAccepted` to 1 once the flag is stored;
// with the flag false nothing changes. SettingsOverlayError on failure.
void apply_settings_to_me(json::Value& payload, const json::Value& settings_state);

}  // namespace brackmoor::server::state
