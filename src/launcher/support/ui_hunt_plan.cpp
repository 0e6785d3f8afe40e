/*
 * Turns the optional names of a planned hunt into display copy. present_hunt_plan first checks the
 * raw values, then passes them through clean_display_text, and judges what is selected by the
 * cleaned text, so a value that cleans to nothing counts as not chosen. The number of chosen rows
 * then decides state, tone, title and detail. Both to_string overloads give the fixed words for
 * state and tone.
 */
#include "launcher/support/ui_hunt_plan.hpp"

#include <array>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher {

std::string_view to_string(HuntPlanState state) noexcept {
    switch (state) {
        case HuntPlanState::SIGNED_OUT: return "signed-out";
        case HuntPlanState::INCOMPLETE: return "incomplete";
        case HuntPlanState::READY: return "ready";
    }
    // Reached when a cast produced a value outside the enumeration; the caller then gets an empty
    // view.
    return {};
}

std::string_view to_string(HuntPlanTone tone) noexcept {
    switch (tone) {
        case HuntPlanTone::MUTED: return "muted";
        case HuntPlanTone::INFO: return "info";
        case HuntPlanTone::SUCCESS: return "success";
    }
    return {};
}

std::string clean_display_text(std::string_view utf8, std::size_t limit) {
    // Keep what prints; a space is written only before the next kept
    // character, so runs collapse and surrounding spaces go.
    std::string out;
    // Counts code points written, spaces included, not bytes, so a limit of 128 can give a string
    // longer than 128 bytes.
    std::size_t count = 0;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < utf8.size() && count < limit) {
        const std::optional<char32_t> cp = utf8::decode(utf8, pos);
        if (!cp) throw text::TextError();
        // Skipping here leaves pending_space alone, so spaces on both sides of a removed character
        // still become one, while "A", tab, "B" joins to "AB".
        if (!text::is_printable(*cp)) continue;
        if (*cp == U' ') {
            // With nothing written yet the space is forgotten, which drops leading ones.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
            // The separating space uses up the limit too. With "A  B" and limit 2, "A" makes the
            // count 1 and the space makes it 2, so the result is "A " and "B" is left out.
            if (++count == limit) break;
        }
        utf8::append(out, *cp);
        ++count;
    }
    // The rest must be text too, though none of it is shown.
    if (!utf8::is_valid(utf8.substr(pos))) throw text::TextError();
    return out;
}

HuntPlanPresentation present_hunt_plan(bool signed_in, const std::optional<std::string>& reserve,
                                       const std::optional<std::string>& spawn,
                                       const std::optional<std::string>& loadout,
                                       const std::optional<std::string>& start_time,
                                       const std::optional<std::string>& client_build) {
    // Holds references, so the argument strings are not copied; it must not outlive the call.
    struct Argument {
        const std::optional<std::string>& value;
        const char* type_error;
    };
    const std::array<Argument, 5> arguments{{{reserve, "reserve must be text or null"},
                                             {spawn, "spawn must be text or null"},
                                             {loadout, "loadout must be text or null"},
                                             {start_time, "start_time must be text or null"},
                                             {client_build, "client_build must be text or null"}}};
    // All five are checked before the signed-in rule, so malformed text gives the type error even
    // when signed out.
    for (const Argument& argument : arguments) {
        if (argument.value && !utf8::is_valid(*argument.value)) throw HomePresentationTypeError(argument.type_error);
    }
    if (!signed_in) {
        for (const Argument& argument : arguments) {
            // Presence is what counts: an empty string that was given is refused as well.
            if (argument.value) throw HomePresentationError("signed-out hunt plans cannot contain selections");
        }
    }

    const auto cleaned = [](const std::optional<std::string>& value) {
        return value ? clean_display_text(*value, MAX_HUNT_PLAN_VALUE_LENGTH) : std::string();
    };
    // The order here is the order of plan.choices. The client build is left out because it is not
    // a launch choice and must not add to the count.
    const std::array<std::pair<const char*, std::string>, 4> rows{{{"RESERVE", cleaned(reserve)},
                                                                   {"SPAWN POINT", cleaned(spawn)},
                                                                   {"EQUIPMENT", cleaned(loadout)},
                                                                   {"START TIME", cleaned(start_time)}}};
    HuntPlanPresentation plan;
    plan.eyebrow = "NEXT HUNT";
    plan.mode = "SINGLE PLAYER";
    int selected = 0;
    for (const auto& [label, value] : rows) {
        // Tested after cleaning, so a name made up of spaces shows the placeholder.
        const bool chosen = !value.empty();
        selected += chosen ? 1 : 0;
        plan.choices.push_back({label, chosen ? value : std::string(HUNT_PLAN_PLACEHOLDER), chosen});
    }

    if (!signed_in) {
        plan.state = HuntPlanState::SIGNED_OUT;
        plan.tone = HuntPlanTone::MUTED;
        plan.title = "Sign in to plan a hunt";
        plan.detail =
            "Your private-server catalogue will provide the available reserve, spawn point, equipment, and start "
            "time.";
        plan.build_note = "Catalogue build appears after sign-in.";
        return plan;
    }
    // The 4 here and in both detail texts is the number of rows; adding a row means changing all
    // three.
    if (selected == 4) {
        plan.state = HuntPlanState::READY;
        plan.tone = HuntPlanTone::SUCCESS;
        plan.title = "Your hunt is planned";
        plan.detail = "4 of 4 launch choices selected. Review them before Play.";
    } else {
        plan.state = HuntPlanState::INCOMPLETE;
        plan.tone = HuntPlanTone::INFO;
        plan.title = "Complete your hunt setup";
        plan.detail = std::to_string(selected) + " of 4 launch choices selected. Choose every option before Play.";
    }
    const std::string build = cleaned(client_build);
    // A build that is absent and one that cleans to nothing get the same note.
    plan.build_note = build.empty() ? "Catalogue build unavailable" : "CATALOGUE BUILD " + build;
    return plan;
}

}  // namespace brackmoor::launcher
