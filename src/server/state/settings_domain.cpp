/*
 * Builds, checks and edits a small JSON settings document, and overlays its licence flag onto a
 * payload. New and normalised documents are both put together by settings_of, which fixes their
 * key order and schema version. Changing the flag normalises the document first, whereas the
 * overlay reads the snapshot as it is and checks just what it needs.
 */
#include "server/state/settings_domain.hpp"

#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

Value settings_of(Value avatar, bool accepted) {
    Object out;
    out.insert_or_assign("schemaVersion", SETTINGS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("avatar", std::move(avatar));
    out.insert_or_assign("licenseAccepted", accepted);
    return Value(std::move(out));
}

}  // namespace

Value empty_settings_domain() { return settings_of(Value(), false); }

Value normalize_settings_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "avatar", "licenseAccepted"})) {
        refuse("settings state has an unsupported shape");
    }
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("settings state has an unsupported schema version");
    const Value& avatar = value.at("avatar");
    // Null stands for no avatar and passes; zero does not, because ids start at 1.
    if (!avatar.is_null() && !detail::is_int_in(avatar, 1, SETTINGS_MAX_AVATAR_ID)) refuse("settings avatar is invalid");
    const Value& accepted = value.at("licenseAccepted");
    if (!accepted.is_bool()) refuse("settings licenseAccepted is invalid");
    return settings_of(avatar, accepted.as_bool());
}

Value settings_domain_with_license(const Value& value, const Value& accepted) {
    // Normalising first refuses a malformed document before the new flag is looked at, and
    // guarantees that the key assigned below exists.
    Value out = normalize_settings_domain(value);
    if (!accepted.is_bool()) refuse("settings licenseAccepted is invalid");
    out.at("licenseAccepted") = accepted;
    return out;
}

void apply_settings_to_me(Value& payload, const Value& settings_state) {
    if (!settings_state.is_object()) throw SettingsOverlayError("settings snapshot is not an object");
    const Value* accepted = settings_state.find("licenseAccepted");
    // Both keys are required although just the flag is used, so an incomplete snapshot fails even
    // when nothing would be written.
    if (accepted == nullptr || settings_state.find("avatar") == nullptr) {
        throw SettingsOverlayError("settings snapshot is missing required keys");
    }
    // Only a stored `true` is an acceptance; the projection keeps its reset
    // value otherwise.
    if (!(accepted->is_bool() && accepted->as_bool())) return;
    // A payload without the field is an error; the field is not added.
    Value* field = payload.is_object() ? payload.find("licenseAccepted") : nullptr;
    if (field == nullptr) throw SettingsOverlayError("Me/me licenseAccepted field is unavailable");
    *field = Value(1);
}

}  // namespace brackmoor::server::state
