/*
 * Names, tests and validates the release state; a value outside the two enumerators gets an empty
 * name, counts as not enabled and fails verification.
 */
#include "launcher/shell/native_update_policy.hpp"

#include <stdexcept>

namespace brackmoor::launcher::native_update {

std::string_view to_string(NativeUpdateReleaseState state) noexcept {
    switch (state) {
        case NativeUpdateReleaseState::DEFERRED: return "deferred";
        case NativeUpdateReleaseState::ENABLED: return "enabled";
    }
    return "";
}

bool native_update_release_enabled(NativeUpdateReleaseState state) noexcept {
    return state == NativeUpdateReleaseState::ENABLED;
}

NativeUpdateReleaseState verify_native_update_release_policy(NativeUpdateReleaseState state) {
    // A cast can put another integer, such as 7, into the enumeration, and neither comparison
    // matches it.
    if (state != NativeUpdateReleaseState::DEFERRED && state != NativeUpdateReleaseState::ENABLED) {
        throw std::runtime_error("native update release policy is invalid");
    }
    return state;
}

}  // namespace brackmoor::launcher::native_update
