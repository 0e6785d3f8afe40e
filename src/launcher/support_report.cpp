/*
 * Maps each report enumeration to its wire text and back. One Vocabulary table per enumeration
 * serves both directions: wire_text looks up by member for to_string, from_wire_text looks up by
 * text. The macro at the end creates the public functions for each enumeration. The header's
 * is_member relies on to_string giving empty text for unknown values, so no member may have an
 * empty wire text.
 */
#include "launcher/support_report.hpp"

#include <array>
#include <utility>

namespace brackmoor::launcher {

namespace {

// N must equal the number of rows. Too many rows do not compile, but too few do: the spare places
// are filled with the value 0 and an empty text. A size of 3 for LauncherMode would make
// from_wire_text return SOURCE for an empty text.
template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, std::string_view>, N>;

// Declared without a body, so using an enumeration that has no table stops the build instead of
// failing at run time.
template <class E>
struct Vocabulary;

template <>
struct Vocabulary<LauncherMode> {
    static constexpr WireTable<LauncherMode, 2> table{{{LauncherMode::SOURCE, "source"},
                                                      {LauncherMode::FROZEN, "frozen"}}};
};
template <>
struct Vocabulary<HomeAccountState> {
    // The words are matched exactly, case and hyphen included: "signed-in" is found, "signed_in"
    // is not. Changing one means text written with the old word no longer reads back.
    static constexpr WireTable<HomeAccountState, 4> table{{{HomeAccountState::GUEST, "guest"},
                                                          {HomeAccountState::WORKING, "working"},
                                                          {HomeAccountState::SIGNED_IN, "signed-in"},
                                                          {HomeAccountState::ATTENTION, "attention"}}};
};
template <>
struct Vocabulary<HomeInstallState> {
    // "checking" and "attention" also occur in other tables. That is no conflict, since the
    // enumeration type picks the table before any text is compared; within one table the texts
    // must differ, or the later member could not be read back.
    static constexpr WireTable<HomeInstallState, 5> table{{{HomeInstallState::UNVERIFIED, "unverified"},
                                                          {HomeInstallState::CHECKING, "checking"},
                                                          {HomeInstallState::FAST_MATCH, "fast-match"},
                                                          {HomeInstallState::VERIFIED, "verified"},
                                                          {HomeInstallState::ATTENTION, "attention"}}};
};
template <>
struct Vocabulary<HomeServiceState> {
    static constexpr WireTable<HomeServiceState, 4> table{{{HomeServiceState::UNKNOWN, "unknown"},
                                                          {HomeServiceState::CHECKING, "checking"},
                                                          {HomeServiceState::READY, "ready"},
                                                          {HomeServiceState::ATTENTION, "attention"}}};
};
template <>
struct Vocabulary<HomePrivateServiceState> {
    // The last member here is "unavailable", where HomeServiceState has "attention", so the two
    // service vocabularies are not interchangeable.
    static constexpr WireTable<HomePrivateServiceState, 4> table{
        {{HomePrivateServiceState::UNKNOWN, "unknown"},
         {HomePrivateServiceState::CHECKING, "checking"},
         {HomePrivateServiceState::READY, "ready"},
         {HomePrivateServiceState::UNAVAILABLE, "unavailable"}}};
};
template <>
struct Vocabulary<SupportLaunchAvailability> {
    static constexpr WireTable<SupportLaunchAvailability, 3> table{
        {{SupportLaunchAvailability::ABSENT, "absent"},
         {SupportLaunchAvailability::UNAVAILABLE, "unavailable"},
         {SupportLaunchAvailability::AVAILABLE, "available"}}};
};
template <>
struct Vocabulary<SupportLaunchStage> {
    static constexpr WireTable<SupportLaunchStage, 4> table{
        {{SupportLaunchStage::SESSION_RECEIVED, "session-received"},
         {SupportLaunchStage::PROCESS_STARTED, "process-started"},
         {SupportLaunchStage::PROCESS_EXITED, "process-exited"},
         {SupportLaunchStage::FINALIZED, "finalized"}}};
};
template <>
struct Vocabulary<SupportDurationBand> {
    // The wire texts write the number in digits although the member names spell it out, so a text
    // cannot be derived from its member name.
    static constexpr WireTable<SupportDurationBand, 4> table{
        {{SupportDurationBand::NOT_OBSERVED, "not-observed"},
         {SupportDurationBand::UNDER_TEN_SECONDS, "under-10-seconds"},
         {SupportDurationBand::TEN_SECONDS_OR_MORE, "10-seconds-or-more"},
         {SupportDurationBand::UNAVAILABLE, "unavailable"}}};
};
template <>
struct Vocabulary<SupportReturnCodeClass> {
    static constexpr WireTable<SupportReturnCodeClass, 4> table{
        {{SupportReturnCodeClass::NOT_OBSERVED, "not-observed"},
         {SupportReturnCodeClass::ZERO, "zero"},
         {SupportReturnCodeClass::NONZERO, "nonzero"},
         {SupportReturnCodeClass::UNAVAILABLE, "unavailable"}}};
};
template <>
struct Vocabulary<SupportCleanupOutcome> {
    static constexpr WireTable<SupportCleanupOutcome, 3> table{
        {{SupportCleanupOutcome::PENDING, "pending"},
         {SupportCleanupOutcome::SUCCEEDED, "succeeded"},
         {SupportCleanupOutcome::FAILED, "failed"}}};
};

// Searches from the front and compares members, not positions, so the order of the rows need not
// follow the enumeration.
template <class E>
std::string_view wire_text(E value) noexcept {
    for (const auto& [member, text] : Vocabulary<E>::table) {
        if (member == value) return text;
    }
    // No row matched, as with a cast from an unused number; is_member reads this empty view as
    // "not a member".
    return {};
}

}  // namespace

// The body lives in this source file, so other files can link only against the instantiations made
// by the macro below.
template <class E>
std::optional<E> from_wire_text(std::string_view text) noexcept {
    for (const auto& [member, wire] : Vocabulary<E>::table) {
        if (wire == text) return member;
    }
    return std::nullopt;
}

// Defines to_string and instantiates from_wire_text for one enumeration. A new vocabulary needs
// its enum and to_string declaration in the header, a table above and a line below; without that
// line, callers compile but do not link.
#define BRACKMOOR_SUPPORT_VOCABULARY(E)                                   \
    std::string_view to_string(E value) noexcept { return wire_text(value); } \
    template std::optional<E> from_wire_text<E>(std::string_view) noexcept;

BRACKMOOR_SUPPORT_VOCABULARY(LauncherMode)
BRACKMOOR_SUPPORT_VOCABULARY(HomeAccountState)
BRACKMOOR_SUPPORT_VOCABULARY(HomeInstallState)
BRACKMOOR_SUPPORT_VOCABULARY(HomeServiceState)
BRACKMOOR_SUPPORT_VOCABULARY(HomePrivateServiceState)
BRACKMOOR_SUPPORT_VOCABULARY(SupportLaunchAvailability)
BRACKMOOR_SUPPORT_VOCABULARY(SupportLaunchStage)
BRACKMOOR_SUPPORT_VOCABULARY(SupportDurationBand)
BRACKMOOR_SUPPORT_VOCABULARY(SupportReturnCodeClass)
BRACKMOOR_SUPPORT_VOCABULARY(SupportCleanupOutcome)

#undef BRACKMOOR_SUPPORT_VOCABULARY

}  // namespace brackmoor::launcher
