/*
 * Checks and rebuilds the appearance tuple held in the profile domain, and writes it over three
 * response payloads. The normalisers return a fresh object made of range-checked values, and
 * resolve_avatar_appearance passes a caller's base through the same check. Each overlay reads the
 * snapshot through stored_appearance before it touches the payload, so a malformed snapshot throws
 * with nothing written. Refused domain input raises ProfileDomainError, while an unusable snapshot
 * or payload raises ProfileOverlayError.
 */
#include "server/state/profile_domain.hpp"

#include "shared/avatar/avatar_routes.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

constexpr std::int64_t MAX_APPEARANCE_ID = 2147483647;

[[noreturn]] void refuse(const char* message) { throw ProfileDomainError(message); }

bool has_appearance_keys(const Value& value) {
    return detail::has_exact_keys(value, {"avatar", "avatar_id", "face", "fullbody_avatar", "gender"});
}

// The stored appearance of a snapshot; nullptr when none is stored.
const Value* stored_appearance(const Value& profile_state) {
    if (!profile_state.is_object()) throw ProfileOverlayError("profile snapshot is not an object");
    const Value* appearance = profile_state.find("appearance");
    // A missing member is an error, while an explicit null, as empty_profile_domain writes it,
    // means that nothing is stored.
    if (appearance == nullptr) throw ProfileOverlayError("profile snapshot has no appearance field");
    if (appearance->is_null()) return nullptr;
    // Only the key set is checked here; the ranges of the five values are not tested again.
    if (!has_appearance_keys(*appearance)) throw ProfileOverlayError("profile appearance is malformed");
    // Points into the caller's snapshot, so it must not outlive or survive a change of that
    // snapshot.
    return appearance;
}

std::string route_for(const Value* appearance, const FirstPartyHosts& hosts) {
    // The route follows `avatar_id`, not `avatar`.
    return appearance == nullptr ? default_avatar_route(hosts) : local_avatar_route(appearance->at("avatar_id"), hosts);
}

}  // namespace

Value appearance_value(const Appearance& a) {
    Object out;
    out.insert_or_assign("avatar", a.avatar);
    out.insert_or_assign("avatar_id", a.avatar_id);
    out.insert_or_assign("face", a.face);
    out.insert_or_assign("fullbody_avatar", a.fullbody_avatar);
    out.insert_or_assign("gender", a.gender);
    return Value(std::move(out));
}

Value empty_profile_domain() {
    return Value(Object{{"schemaVersion", PROFILE_DOMAIN_SCHEMA_VERSION}, {"appearance", Value()}});
}

Value normalize_appearance(const Value& value) {
    if (!has_appearance_keys(value)) refuse("profile appearance has an unsupported shape");
    // Checked before the four ids, so input with several bad members is refused for its gender
    // first.
    if (!detail::is_int_in(value.at("gender"), 0, 1)) refuse("profile appearance gender is invalid");
    struct Field {
        const char* key;
        const char* message;
    };
    static constexpr Field fields[] = {
        {"avatar", "profile avatar is invalid"},
        {"avatar_id", "profile avatar id is invalid"},
        {"face", "profile face is invalid"},
        {"fullbody_avatar", "profile fullbody avatar is invalid"},
    };
    for (const Field& field : fields) {
        if (!detail::is_int_in(value.at(field.key), 0, MAX_APPEARANCE_ID)) refuse(field.message);
    }
    // Positional initialisation: the order must match the members of Appearance. All five share
    // one type, so a swapped pair would still compile.
    return appearance_value({value.at("avatar").as_int64(), value.at("avatar_id").as_int64(), value.at("face").as_int64(),
                             value.at("fullbody_avatar").as_int64(), value.at("gender").as_int64()});
}

Value normalize_profile_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "appearance"})) refuse("profile state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("profile state has an unsupported schema version");
    const Value& appearance = value.at("appearance");
    return Value(Object{{"schemaVersion", PROFILE_DOMAIN_SCHEMA_VERSION},
                        {"appearance", appearance.is_null() ? Value() : normalize_appearance(appearance)}});
}

Value resolve_avatar_appearance(const Value& avatar_id, const std::optional<Value>& base_appearance) {
    if (!detail::is_int_in(avatar_id, 0, MAX_APPEARANCE_ID)) refuse("profile avatar id is invalid");
    const std::int64_t id = avatar_id.as_int64();
    // A catalogue hit returns before the base is looked at, so even a malformed base is not
    // refused then. Id 1001004 gives face 1000004 whatever the base holds.
    for (const auto& entry : AVATAR_APPEARANCE_CATALOG) {
        if (entry.avatar_id == id) return appearance_value(entry.appearance);
    }
    // Id 1000005 without a base gives avatar and avatar_id 1000005, and keeps face 1000002,
    // fullbody_avatar 39089395 and gender 1 from the default.
    Value out = base_appearance ? normalize_appearance(*base_appearance) : appearance_value(PINNED_DEFAULT_APPEARANCE);
    out.at("avatar") = Value(id);
    out.at("avatar_id") = Value(id);
    return out;
}

void apply_profile_to_connect(Value& payload, const Value& profile_state) {
    const Value* appearance = stored_appearance(profile_state);
    // With nothing stored the payload is left as it is, and a missing account is not reported.
    if (appearance == nullptr) return;
    Value* account = payload.is_object() ? payload.find("account") : nullptr;
    if (account == nullptr || !account->is_object()) throw ProfileOverlayError("connect account is unavailable");
    for (std::string_view key : APPEARANCE_KEYS) account->as_object().insert_or_assign(key, appearance->at(key));
}

void apply_profile_to_me(Value& payload, const Value& profile_state, const FirstPartyHosts& hosts) {
    const Value* appearance = stored_appearance(profile_state);
    Value* gender = payload.is_object() ? payload.find("gender") : nullptr;
    Value* avatar = payload.is_object() ? payload.find("avatar") : nullptr;
    // Both members are required even when nothing is stored and gender stays as it was. Testing
    // them together also comes before the first write.
    if (gender == nullptr || avatar == nullptr) throw ProfileOverlayError("Me/me appearance is unavailable");
    *avatar = Value(route_for(appearance, hosts));
    // Without a stored appearance the payload keeps its own gender, although its avatar has
    // already become the default route.
    if (appearance != nullptr) *gender = appearance->at("gender");
}

// Unlike the Me/me overlay, this one needs and changes only `avatar`.
void apply_profile_to_poll(Value& payload, const Value& profile_state, const FirstPartyHosts& hosts) {
    const Value* appearance = stored_appearance(profile_state);
    Value* avatar = payload.is_object() ? payload.find("avatar") : nullptr;
    if (avatar == nullptr) throw ProfileOverlayError("Me/poll avatar is unavailable");
    *avatar = Value(route_for(appearance, hosts));
}

}  // namespace brackmoor::server::state
