// The next-hunt summary of the launcher's home page: a few display names in,
// a render-ready value of fixed English copy out. The caller passes display
// names only, never identifiers; every text is cleaned of what cannot print.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::launcher {

// A refused combination of arguments (a fixed sentence).
class HomePresentationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An argument that is not of its kind: a text that is not UTF-8, a state
// outside its vocabulary.
class HomePresentationTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t MAX_HUNT_PLAN_VALUE_LENGTH = 128;
inline constexpr std::string_view HUNT_PLAN_PLACEHOLDER = "Not selected";

enum class HuntPlanState { SIGNED_OUT, INCOMPLETE, READY };
enum class HuntPlanTone { MUTED, INFO, SUCCESS };
std::string_view to_string(HuntPlanState state) noexcept;  // "signed-out", "incomplete", "ready"
std::string_view to_string(HuntPlanTone tone) noexcept;    // "muted", "info", "success"

struct HuntPlanChoice {
    std::string label;
    std::string value;
    bool selected = false;
    bool operator==(const HuntPlanChoice&) const = default;
};

struct HuntPlanPresentation {
    HuntPlanState state = HuntPlanState::SIGNED_OUT;
    HuntPlanTone tone = HuntPlanTone::MUTED;
    std::string eyebrow;
    std::string title;
    std::string detail;
    std::string mode;
    std::vector<HuntPlanChoice> choices;  // reserve, spawn point, equipment, start time
    std::string build_note;
    bool operator==(const HuntPlanPresentation&) const = default;
};

// The text with every character that cannot print removed (a tab and a
// no-break space included; the ordinary space stays), runs of spaces made
// one, surrounding spaces dropped, then cut to `limit` code points (which
// may leave a trailing space). The text must be UTF-8.
std::string clean_display_text(std::string_view utf8, std::size_t limit);

// HomePresentationTypeError for a value that is not UTF-8;
// HomePresentationError "signed-out hunt plans cannot contain selections"
// when signed out with any value given.
HuntPlanPresentation present_hunt_plan(bool signed_in, const std::optional<std::string>& reserve = std::nullopt,
                                       const std::optional<std::string>& spawn = std::nullopt,
                                       const std::optional<std::string>& loadout = std::nullopt,
                                       const std::optional<std::string>& start_time = std::nullopt,
                                       const std::optional<std::string>& client_build = std::nullopt);

}  // namespace brackmoor::launcher
