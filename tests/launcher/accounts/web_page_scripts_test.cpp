// The served page scripts as the launcher embeds them, and the narrowing of
// the offline bootstrap's click shim to the single-player buttons.
#include <gtest/gtest.h>

#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/friendship_web.hpp"
#include "launcher/accounts/web_multiplayer/bridge_script.hpp"
#include "launcher/accounts/web_multiplayer/web_multiplayer.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::launcher {
namespace {

// BRACKMOOR_SOURCE_DIR is fixed at build time, but the scripts are read when the test runs, so it
// needs the source tree on disk.
const std::filesystem::path WEB = std::filesystem::path(BRACKMOOR_SOURCE_DIR) / "web";

TEST(WebPageScripts, EmbeddedByteForByte) {
    // A web script edited without rebuilding the embedded copy fails here, down to a changed line
    // ending.
    EXPECT_EQ(multiplayer_bridge_javascript(), testing::read_all(WEB / "launcher-multiplayer-bridge.js"));
    EXPECT_EQ(WEB_MULTIPLAYER_BRIDGE_JAVASCRIPT, multiplayer_bridge_javascript());
    EXPECT_EQ(friendship_bridge_javascript(), testing::read_all(WEB / "launcher-friendship-bridge.js"));
    EXPECT_EQ(BRIDGE_JAVASCRIPT_PATH, "/_bridge/multiplayer.js");
    EXPECT_EQ(FRIENDSHIP_BRIDGE_PATH, "/_community/friendship.v1.js");
}

// The function either returns the narrowed script or throws LauncherError. Each expression must
// occur exactly once: zero or two matches of either one are refused, so a changed bootstrap is
// never half rewritten.
TEST(WebPageScripts, BootstrapRestrictedToSingleplayer) {
    const std::string all = R"(document.querySelectorAll(".startGameButton"))";
    const std::string closest = R"(t.closest(".startGameButton"))";
    const char* CHANGED = "The launcher bootstrap multiplayer boundary changed.";
    const struct {
        const char* name;
        std::string script;
        std::string expected;  // the result, or the refusal
    } cases[] = {
        {"both once", "a=" + all + ";b=function(t){return " + closest + "};",
         R"(a=document.querySelectorAll(".startGameButtonSP");b=function(t){return t.closest(".startGameButtonSP")};)"},
        {"selector twice", all + all + closest, CHANGED},
        {"selector missing", closest, CHANGED},
        {"closest twice", all + closest + closest, CHANGED},
        {"closest missing", all, CHANGED},
        {"already narrowed", R"(document.querySelectorAll(".startGameButtonSP"))" + closest, CHANGED},
        {"not UTF-8", all + closest + "\xff", "The launcher bootstrap is invalid."},
    };
    // The result and the error text share one string, so a refusal where a script was expected
    // shows its message in the failure.
    for (const auto& c : cases) {
        std::string got;
        try {
            got = restrict_offline_bootstrap_to_singleplayer(c.script);
        } catch (const LauncherError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace brackmoor::launcher
