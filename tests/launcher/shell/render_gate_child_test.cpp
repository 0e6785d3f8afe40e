#include "launcher/shell/web_launcher/render_gate_child.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

class RenderGateChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("gate-child-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        root_ = base_ / "_internal";
        fs::create_directories(root_ / "tools");
        std::ofstream(root_ / "tools" / std::string(RENDER_GATE_FILE_NAME)) << "module";
    }
    void TearDown() override { fs::remove_all(base_); }

    LayoutProvider layout() const {
        return [root = root_] { return RuntimeLayout(root, true); };
    }
    // A loader that records what it was asked and returns `code`.
    RenderGateLoader loader(int code) {
        return [this, code](int) -> RenderGateMain {
            ++loads_;
            return [this, code](const std::vector<std::string>& args) {
                forwarded_ = args;
                return code;
            };
        };
    }

    fs::path base_, root_;
    int loads_ = 0;
    std::vector<std::string> forwarded_;
};

TEST_F(RenderGateChildTest, RefusalsAndResults) {
    const std::string root = root_.string();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int expected;
    };
    fs::create_directories(base_ / "other" / "tools");
    std::ofstream(base_ / "other" / "tools" / std::string(RENDER_GATE_FILE_NAME)) << "module";
    fs::create_directory_symlink(root_, base_ / "link-to-root");
    const std::vector<Row> rows = {
        {"accepted", {"--port", "0", "--resource-root", root, "--web-pack", "p"}, 7},
        {"empty list", {}, 2},
        {"root twice", {"--resource-root", root, "--resource-root", root}, 2},
        {"= form", {"--resource-root=" + root}, 2},
        {"= form beside the flag", {"--resource-root", root, "--resource-root=" + root}, 2},
        {"flag without a value", {"--resource-root"}, 2},
        {"value that is a flag", {"--resource-root", "--port"}, 2},
        {"relative root", {"--resource-root", fs::relative(root_, fs::current_path()).string()}, 2},
        {"another installation", {"--resource-root", (base_ / "other").string()}, 2},
        {"link to the real root", {"--resource-root", (base_ / "link-to-root").string()}, 7},
        {"missing root", {"--resource-root", (base_ / "missing").string()}, 2},
    };
    for (const auto& row : rows) {
        forwarded_.clear();
        EXPECT_EQ(run_render_gate_child(row.args, layout(), loader(7)), row.expected) << row.name;
    }
    EXPECT_EQ(run_render_gate_child({"--port", "0", "--resource-root", root, "--web-pack", "p"}, layout(), loader(0)), 0);
    EXPECT_EQ(forwarded_, (std::vector<std::string>{"--port", "0", "--web-pack", "p"}));
}

TEST_F(RenderGateChildTest, ModuleMustBeTheExactFile) {
    const std::vector<std::string> args = {"--resource-root", root_.string()};
    const fs::path module = root_ / "tools" / std::string(RENDER_GATE_FILE_NAME);
    // A module behind a link: the file itself, or a folder on the way.
    fs::rename(module, base_ / "real.so");
    fs::create_symlink(base_ / "real.so", module);
    EXPECT_EQ(run_render_gate_child(args, layout(), loader(0)), 2);
    fs::remove(module);
    fs::rename(root_ / "tools", base_ / "tools");
    fs::rename(base_ / "real.so", base_ / "tools" / std::string(RENDER_GATE_FILE_NAME));
    fs::create_directory_symlink(base_ / "tools", root_ / "tools");
    EXPECT_EQ(run_render_gate_child(args, layout(), loader(0)), 2);
    fs::remove(root_ / "tools");
    // Missing, or a folder in its place.
    EXPECT_EQ(run_render_gate_child(args, layout(), loader(0)), 2);
    fs::create_directories(module);
    EXPECT_EQ(run_render_gate_child(args, layout(), loader(0)), 2);
    EXPECT_EQ(loads_, 0);
    // A loader that fails, or a real library without the entry.
    fs::remove(module);
    std::ofstream(module) << "module";
    EXPECT_EQ(run_render_gate_child(args, layout(), [](int) -> RenderGateMain { throw std::runtime_error("x"); }), 2);
    fs::remove(module);
    std::ofstream(module) << "not a module";
    EXPECT_EQ(run_render_gate_child(args, layout()), 2);
    fs::remove(module);
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", module);
    EXPECT_EQ(run_render_gate_child(args, layout()), 2);
    // A FIFO in its place is refused at once, not waited on for a writer
    // (a wait would hang this test).
    fs::remove(module);
    ASSERT_EQ(::mkfifo(module.c_str(), 0600), 0);
    EXPECT_EQ(run_render_gate_child(args, layout(), loader(0)), 2);
    EXPECT_EQ(loads_, 0);
}

TEST(RenderGateContractChecks, WebLauncherContractHolds) {
    EXPECT_NO_THROW(verify_web_launcher_contract());
}

}  // namespace
}  // namespace brackmoor::launcher
