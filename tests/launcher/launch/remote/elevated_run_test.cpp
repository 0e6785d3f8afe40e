// The elevated run: bounded input, only from an elevated launcher, killed
// past its time-out; the SID form.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "launcher/launch/windows_elevation.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

// Stands in for the process token, so a test decides the elevation state itself whatever user runs
// it; the SID is a fixed text that the SID test expects back unchanged.
class Token final : public platform::TokenQuery {
public:
    explicit Token(bool elevated) : elevated_(elevated) {}
    bool elevated() const override { return elevated_; }
    std::string user_sid() const override { return "S-1-22-1-1000"; }

private:
    bool elevated_;
};

// Folds both outcomes into one string, so a table of calls can compare them: a normal return
// becomes "exit 9", an ElevationError becomes its message. Any other exception escapes and fails
// the test.
std::string refusal(const std::vector<std::string>& command, double timeout, bool elevated) {
    try {
        return "exit " + std::to_string(run_elevated_command(command, timeout, Token(elevated)));
    } catch (const ElevationError& e) {
        return e.what();
    }
}

TEST(ElevatedRun, RefusalsBeforeAnyStart) {
    testing::TempDir dir;
    const std::string marker = (dir.path() / "started").string();
    const std::vector<std::string> touch = {"/usr/bin/touch", marker};
    const std::string invalid = "The elevated router command is invalid.";
    // With the accepted runs below this pins the time-out range: 0.5 and 601 are refused, 1 and
    // 600 are accepted.
    EXPECT_EQ(refusal(touch, 0.5, true), invalid);
    EXPECT_EQ(refusal(touch, 601, true), invalid);
    // NaN compares false with both bounds, so a check of the form "too small or too large" would
    // let it through.
    EXPECT_EQ(refusal(touch, std::numeric_limits<double>::quiet_NaN(), true), invalid);
    EXPECT_EQ(refusal({}, 10, true), invalid);
    // The explicit length 3 keeps the NUL inside the argument; built from the literal alone, the
    // string would end after "a".
    EXPECT_EQ(refusal({"/usr/bin/touch", std::string("a\0b", 3)}, 10, true), invalid);
    EXPECT_EQ(refusal({"touch", marker}, 10, true), "The elevated router executable is unavailable.");
    EXPECT_EQ(refusal({"/usr/bin", marker}, 10, true), "The elevated router executable is unavailable.");
    EXPECT_EQ(refusal(touch, 10, false), "The launcher must already be elevated before routing starts.");
    // Must stay ahead of the accepted run, which creates the marker: here its absence proves that
    // no refused touch was started.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(refusal(touch, 1, true), "exit 0");
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(refusal({"/bin/sh", "-c", "exit 9"}, 600, true), "exit 9");
}

TEST(ElevatedRun, ACommandOutlivingItsTimeOutIsKilled) {
    testing::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    // The shell writes its own pid, then exec puts sleep in its place under the same pid, so the
    // file names the very process that the time-out has to end.
    EXPECT_EQ(refusal({"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 600"}, 1, true),
              "The elevated router command timed out.");
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    // Guards the next check: kill with pid 0 addresses the caller's own process group, not the
    // command.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests that the pid exists. It still succeeds for a
    // zombie, so a failure shows that the child was also waited for.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie left behind
}

TEST(ElevatedRun, SidForm) {
    EXPECT_TRUE(is_sid_text("S-1-22-1-1000"));
    EXPECT_TRUE(is_sid_text("S-1-5-21-1-2-3-1001"));
    // Fifteen numbers follow the authority here (2 to 16) and pass; the same text with a sixteenth
    // is refused below.
    EXPECT_TRUE(is_sid_text("S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"));
    EXPECT_FALSE(is_sid_text("S-1-5"));
    EXPECT_FALSE(is_sid_text("S-1-5-x"));
    EXPECT_FALSE(is_sid_text("s-1-5-21"));
    EXPECT_FALSE(is_sid_text("S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17"));
    EXPECT_EQ(current_windows_user_sid(Token(false)), "S-1-22-1-1000");
    // The real token takes the SID from the real user id but elevation from the effective one, so
    // the two can disagree in a set-uid process.
    EXPECT_EQ(platform::ProcessToken().user_sid(), "S-1-22-1-" + std::to_string(::getuid()));
    EXPECT_EQ(platform::ProcessToken().elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace brackmoor::launcher
