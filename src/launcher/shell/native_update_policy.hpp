// The release gate of native self-update: a constant of the release build,
// changed by nothing else.
#pragma once

#include <string_view>

namespace brackmoor::launcher::native_update {

enum class NativeUpdateReleaseState { DEFERRED, ENABLED };
std::string_view to_string(NativeUpdateReleaseState state) noexcept;

inline constexpr NativeUpdateReleaseState NATIVE_UPDATE_RELEASE_STATE = NativeUpdateReleaseState::ENABLED;

// True only when `state` is exactly ENABLED.
bool native_update_release_enabled(NativeUpdateReleaseState state = NATIVE_UPDATE_RELEASE_STATE) noexcept;

// The state; std::runtime_error("native update release policy is invalid")
// when it is not a member of the enumeration.
NativeUpdateReleaseState verify_native_update_release_policy(
    NativeUpdateReleaseState state = NATIVE_UPDATE_RELEASE_STATE);

}  // namespace brackmoor::launcher::native_update
