/*
 * Narrows the offline bootstrap's two start-button selectors by exact text replacement, and
 * exposes the embedded bridge script as views over generated bytes, without copying. The narrowing
 * works on its own copy and throws before returning anything half changed, so a caller gets both
 * replacements or none.
 */
#include "launcher/accounts/web_multiplayer/bridge_script.hpp"

#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launcher_page_scripts.hpp"

namespace brackmoor::launcher {

namespace {

// The needle must not be empty, because the search would then resume at the same place for ever.
// Matches do not overlap: "aaa" holds "aa" once.
std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Replaces the one occurrence of `from`; any other count means the
// bootstrap changed under us, which must fail visibly.
void narrow(std::string& text, std::string_view from, std::string_view to) {
    if (count_of(text, from) != 1) throw LauncherError("The launcher bootstrap multiplayer boundary changed.");
    text.replace(text.find(from), from.size(), to);
}

}  // namespace

std::string_view multiplayer_bridge_javascript() noexcept {
    return {generated::MULTIPLAYER_BRIDGE_BYTES, sizeof generated::MULTIPLAYER_BRIDGE_BYTES};
}

constinit const std::string_view WEB_MULTIPLAYER_BRIDGE_JAVASCRIPT{generated::MULTIPLAYER_BRIDGE_BYTES,
                                                                  sizeof generated::MULTIPLAYER_BRIDGE_BYTES};

std::string restrict_offline_bootstrap_to_singleplayer(std::string_view script) {
    if (!utf8::is_valid(script)) throw LauncherError("The launcher bootstrap is invalid.");
    std::string text(script);
    // The closing quote belongs to the pattern, so text already reading .startGameButtonSP does
    // not count as a match.
    narrow(text, R"(document.querySelectorAll(".startGameButton"))", R"(document.querySelectorAll(".startGameButtonSP"))");
    narrow(text, R"(t.closest(".startGameButton"))", R"(t.closest(".startGameButtonSP"))");
    return text;
}

}  // namespace brackmoor::launcher
