// The support report: a small versioned document of the launcher's coarse
// state, built only from fixed vocabularies, so it has no place for an
// identity, a credential, an origin, a path or a raw error text.
#pragma once

#include <optional>
#include <string_view>

namespace brackmoor::launcher {

// ---- Vocabularies ------------------------------------------------------------
// Only a member's wire text is ever written.

enum class LauncherMode { SOURCE, FROZEN };
enum class HomeAccountState { GUEST, WORKING, SIGNED_IN, ATTENTION };
enum class HomeInstallState { UNVERIFIED, CHECKING, FAST_MATCH, VERIFIED, ATTENTION };
enum class HomeServiceState { UNKNOWN, CHECKING, READY, ATTENTION };
enum class HomePrivateServiceState { UNKNOWN, CHECKING, READY, UNAVAILABLE };
enum class SupportLaunchAvailability { ABSENT, UNAVAILABLE, AVAILABLE };
enum class SupportLaunchStage { SESSION_RECEIVED, PROCESS_STARTED, PROCESS_EXITED, FINALIZED };
enum class SupportDurationBand { NOT_OBSERVED, UNDER_TEN_SECONDS, TEN_SECONDS_OR_MORE, UNAVAILABLE };
enum class SupportReturnCodeClass { NOT_OBSERVED, ZERO, NONZERO, UNAVAILABLE };
enum class SupportCleanupOutcome { PENDING, SUCCEEDED, FAILED };

// The wire text of a member; empty for a value outside the enumeration.
std::string_view to_string(LauncherMode value) noexcept;
std::string_view to_string(HomeAccountState value) noexcept;
std::string_view to_string(HomeInstallState value) noexcept;
std::string_view to_string(HomeServiceState value) noexcept;
std::string_view to_string(HomePrivateServiceState value) noexcept;
std::string_view to_string(SupportLaunchAvailability value) noexcept;
std::string_view to_string(SupportLaunchStage value) noexcept;
std::string_view to_string(SupportDurationBand value) noexcept;
std::string_view to_string(SupportReturnCodeClass value) noexcept;
std::string_view to_string(SupportCleanupOutcome value) noexcept;

// The member of vocabulary E whose wire text is `text`; nothing for any other
// text (a text of another vocabulary included).
template <class E>
std::optional<E> from_wire_text(std::string_view text) noexcept;

// Whether the value is a member of its enumeration (a cast can make others).
template <class E>
bool is_member(E value) noexcept {
    return !to_string(value).empty();
}

}  // namespace brackmoor::launcher
