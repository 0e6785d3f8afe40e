#include <gtest/gtest.h>

#include <fstream>

#include "launcher/launch/runtime_layout.hpp"
#include "launcher/shell/windows_app_identity.hpp"
#include "support/temp_dir.hpp"

namespace bl = brackmoor::launcher;
namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

namespace {

// Turns a refusal into its message so the table can compare plain strings. A call that wrongly
// succeeds gives "accepted", which matches no row.
std::string refusal(bool frozen, const std::optional<fs::path>& bundle, const std::optional<fs::path>& source) {
    try {
        bl::resolve_runtime_layout(frozen, bundle, source);
        return "accepted";
    } catch (const bl::RuntimeLayoutError& e) {
        return e.what();
    }
}

}  // namespace

TEST(RuntimeLayout, ResolvesTheResourceRootOrRefusesWithAFixedMessage) {
    brackmoor::testing::TempDir tmp;
    fs::create_directories(tmp / "install/_internal");
    fs::create_directories(tmp / "repo/launcher");
    // An empty file is enough, since the resolver is given only its path and the root is derived
    // from where it lies.
    std::ofstream(tmp / "repo/launcher/runtime_layout.cpp") << "";
    std::ofstream(tmp / "file") << "";
    fs::create_directory_symlink(tmp / "install/_internal", tmp / "linked");

    EXPECT_EQ(bl::resolve_runtime_layout(true, tmp / "install/_internal", std::nullopt),
              bl::RuntimeLayout(tmp / "install/_internal", true));
    // The link is resolved, so the root names the real directory and not the link.
    EXPECT_EQ(bl::resolve_runtime_layout(true, tmp / "linked", std::nullopt).resource_root(), tmp / "install/_internal");
    // The root lies two levels above the source file: `repo/launcher/runtime_layout.cpp` gives
    // `repo`.
    EXPECT_EQ(bl::resolve_runtime_layout(false, std::nullopt, tmp / "repo/launcher/runtime_layout.cpp"),
              bl::RuntimeLayout(tmp / "repo", false));

    // The first two rows supply only the path meant for the other mode, which must not serve as a
    // fallback. A relative, empty, overlong or NUL-containing path is "invalid", while a
    // well-formed path that is missing or not a directory is "unavailable". The overlong path has
    // 32,768 characters, and the explicit length 8 keeps the NUL and the `b` after it.
    struct Case {
        bool frozen;
        std::optional<fs::path> bundle, source;
        std::string message;
    } cases[] = {
        {true, std::nullopt, tmp / "repo/launcher/runtime_layout.cpp", "frozen launcher resources are unavailable"},
        {false, tmp / "install/_internal", std::nullopt, "source launcher resources are unavailable"},
        {false, std::nullopt, tmp / "repo/launcher/missing.cpp", "source launcher resources are unavailable"},
        {true, fs::path("install/_internal"), std::nullopt, "launcher resource path is invalid"},
        {true, fs::path(""), std::nullopt, "launcher resource path is invalid"},
        {true, fs::path("/" + std::string(32767, 'a')), std::nullopt, "launcher resource path is invalid"},
        {true, fs::path(std::string("/tmp/a\0b", 8)), std::nullopt, "launcher resource path is invalid"},
        {true, tmp / "file", std::nullopt, "launcher resources are unavailable"},
        {true, tmp / "missing", std::nullopt, "launcher resources are unavailable"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.frozen, c.bundle, c.source), c.message) << c.message;
}

TEST(RuntimeLayout, TheBuildDecidesTheLayout) {
    const bl::RuntimeLayout layout = bl::current_runtime_layout();
#ifdef BRACKMOOR_PACKAGED_BUILD
    // The packaged build: `_internal` beside the executable.
    EXPECT_TRUE(layout.frozen());
    // `canonical` resolves links and throws if the directory is missing, so this also requires the
    // packaged directory to exist.
    EXPECT_EQ(layout.resource_root(), fs::canonical(fs::path(BRACKMOOR_BIN_DIR) / "_internal"));
#else
    EXPECT_FALSE(layout.frozen());
    EXPECT_EQ(layout.resource_root(), fs::canonical(fs::path(BRACKMOOR_SOURCE_DIR) / "src"));
#endif
}

// An HRESULT is a failure when its top bit is set, which makes it negative as a signed 32-bit
// number: 0x80070057 becomes -2147024809. Every non-negative value counts as success, up to
// 0x7fffffff. An empty value means there was no result at all and has its own message.
TEST(WindowsAppIdentity, SeverityBitDecidesAndAnUnreachableApiIsReported) {
    struct Case {
        std::optional<std::int32_t> hresult;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {0, nullptr},
        {1, nullptr},  // S_FALSE
        {0x7fffffff, nullptr},
        {static_cast<std::int32_t>(0x80070057u), "Windows rejected the launcher application identity"},
        {static_cast<std::int32_t>(0x80004005u), "Windows rejected the launcher application identity"},
        {std::nullopt, "the Windows launcher identity API is unavailable"},
    };
    for (const Case& c : cases) {
        bp::FixedShellIdentity shell(c.hresult);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(bl::configure_windows_app_identity(shell));
        } else {
            try {
                bl::configure_windows_app_identity(shell);
                ADD_FAILURE() << c.message;
            } catch (const bl::WindowsAppIdentityError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        // The identifier must have been handed over in every row, including those that end in an
        // error.
        EXPECT_EQ(shell.last_id(), "BrackmoorVessaline.Launcher");
    }
    bp::RecordingWindowHost host;
    bp::WindowHostShellIdentity linux_shell(host);
    bl::configure_windows_app_identity(linux_shell);
    EXPECT_EQ(host.app_id(), "BrackmoorVessaline.Launcher");
}
