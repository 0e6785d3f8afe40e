// The packaging self-test and the uninstall clean-up run by the installed
// executable of the synthetic release, as the packaging step runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "common/crypto.hpp"
#include "installed_release.hpp"
#include "launcher/launch/install_verification.hpp"
#include "launcher/launch/remote_relay.hpp"
#include "launcher/launch/windows_install_boundary.hpp"
#include "launcher/launcher_fallback_page_pin.hpp"
#include "launcher/shell/packaging_self_test.hpp"
#include "launcher/shell/web_launcher/fallback_page.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::testing {
namespace {

// Flips one byte of a file, keeping its length.
void change_one_byte(const fs::path& file) {
    std::string bytes = read_text(file);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
}

int run_mode(const InstalledCopy& copy, const std::string& option, const std::string& tag) {
    InstalledLauncher launcher(copy.executable, {option}, copy.environment(), copy.dir.path(), tag);
    return launcher.wait();
}

TEST(PackagingSelfTest, InstalledCopyPassesAndEachDamageGivesTwo) {
    struct Case {
        std::string name;
        std::function<void(const InstalledCopy&)> damage;
        int expected;
    };
    const std::vector<Case> cases = {
        {"intact", [](const InstalledCopy&) {}, 0},
        {"fallback page one byte changed",
         [](const InstalledCopy& c) {
             change_one_byte(c.resource_root / std::string(launcher::FALLBACK_PAGE_RELATIVE_PATH));
         },
         2},
        {"payload file one byte changed",
         [](const InstalledCopy& c) {
             change_one_byte(c.resource_root / "tools" / std::string(launcher::UNINSTALL_CONTROLLER_NAME));
         },
         2},
        // A shared library in the gate's place: it loads, but has no entry.
        {"gate without its entry",
         [](const InstalledCopy& c) {
             const fs::path gate = c.resource_root / "tools" / std::string(launcher::RENDER_GATE_FILE_NAME);
             fs::remove(gate);
             fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", gate);
         },
         2},
        {"install manifest missing",
         [](const InstalledCopy& c) {
             fs::remove(c.resource_root / std::string(launcher::BUNDLED_MANIFEST_NAME));
         },
         2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        InstalledCopy copy;
        ASSERT_TRUE(copy.installed());
        test.damage(copy);
        EXPECT_EQ(run_mode(copy, "--packaging-self-test", "self-test"), test.expected);
    }
}

// The ordinary test build's launcher is in source mode: the self-test ends at
// its first step.
TEST(PackagingSelfTest, SourceModeGivesTwo) {
    InstalledCopy copy;
    const fs::path source_launcher = fs::path(BRACKMOOR_E2E_SERVICE_BIN_DIR) / "brackmoor-launcher";
    ASSERT_TRUE(fs::is_regular_file(source_launcher));
    InstalledLauncher launcher(source_launcher, {"--packaging-self-test"}, copy.environment(), copy.dir.path(), "src");
    EXPECT_EQ(launcher.wait(), 2);
}

// Without PowerShell on this platform the controller never runs: 2, and the
// installed tree is left as it was.
TEST(PackagingSelfTest, InstalledUninstallCleanupWithoutPowerShellGivesTwoAndRemovesNothing) {
    InstalledCopy copy;
    const std::string before = read_text(copy.resource_root / "tools" / std::string(launcher::UNINSTALL_CONTROLLER_NAME));
    EXPECT_EQ(run_mode(copy, "--uninstall-cleanup", "uninstall"), 2);
    EXPECT_EQ(read_text(copy.resource_root / "tools" / std::string(launcher::UNINSTALL_CONTROLLER_NAME)), before);
    fs::remove(copy.resource_root / "tools" / std::string(launcher::UNINSTALL_CONTROLLER_NAME));
    EXPECT_EQ(run_mode(copy, "--uninstall-cleanup", "uninstall-missing"), 2);
}

}  // namespace
}  // namespace brackmoor::testing

namespace brackmoor::testing {
namespace {

// The installed clean-up run from the protected per-machine place (copies
// with one link each under Program Files), with the PowerShell stand-in at
// the system path of the drive tree and the release's stand-in controller:
// elevated (as root), it runs the pinned controller with the uninstall
// action and answers with the run's outcome, but only once the boundary is
// proven. A PowerShell any user may replace runs not at all, and neither
// does anything when the launcher is not elevated.
TEST(PackagingSelfTest, InstalledUninstallCleanupRunsThePinnedControllerInsideTheBoundary) {
    const bool elevated = ::geteuid() == 0;
    const struct {
        const char* name;
        const char* modes;
        bool planted;
        int expected;
    } rows[] = {
        {"ok", R"({"UninstallCleanup": "ok"})", false, 0},
        {"exit 3", R"({"UninstallCleanup": "exit 3"})", false, 2},
        {"planted PowerShell", R"({"UninstallCleanup": "ok"})", true, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InstalledCopy copy;
        const platform::DriveMapper drives(copy.drive);
        const fs::path install = drives.to_host(std::string(TEST_RELEASE_PROGRAMFILES) + "\\" +
                                                std::string(launcher::INSTALL_DIRECTORY_NAME));
        const fs::path executable = install / std::string(launcher::INSTALL_EXECUTABLE_NAME);
        const fs::path resource_root = install / std::string(launcher::RESOURCE_DIRECTORY_NAME);
        fs::copy_file(copy.executable, executable);
        fs::copy(copy.resource_root, resource_root, fs::copy_options::recursive);
        const fs::path powershell = drives.to_host(std::string(launcher::SYSTEM_POWERSHELL_PATH));
        fs::create_directories(powershell.parent_path());
        fs::copy_file(fs::path(BRACKMOOR_E2E_SERVICE_BIN_DIR) / "brackmoor-powershell-standin", powershell);
        if (row.planted) {
            fs::permissions(powershell, fs::perms::all);
            fs::permissions(powershell.parent_path(), fs::perms::all);
        }
        const fs::path tools = resource_root / "tools";
        std::ofstream(tools / "controller-modes.json") << row.modes;
        InstalledLauncher launcher(executable, {"--uninstall-cleanup"}, copy.environment(), copy.dir.path(), "uninstall");
        const int code = launcher.wait();

        const std::string pinned = crypto::sha256_hex(read_text(tools / std::string(launcher::UNINSTALL_CONTROLLER_NAME)),
                                                      crypto::HexCase::upper);
        std::ifstream log(tools / "controller-actions.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        if (!elevated || row.planted) {
            EXPECT_EQ(code, 2);
            EXPECT_TRUE(lines.empty());
            EXPECT_NE(launcher.standard_error().find("The uninstall cleanup ran no routing controller action: "),
                      std::string::npos)
                << launcher.standard_error();
            continue;
        }
        EXPECT_EQ(code, row.expected);
        ASSERT_FALSE(lines.empty());
        const std::string args = R"("args": ["-Action", "UninstallCleanup", "-ControllerSha256", ")" + pinned + R"("])";
        for (const std::string& line : lines) EXPECT_NE(line.find(args), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace brackmoor::testing
