/*
 * Runs the launcher's default window effects against an in-process web view host, so no real
 * window is needed. The first test calls single effects directly, where each result depends on the
 * calls made before it. The fixture tests hand a complete plan to execute_web_launch, with this
 * test binary as the child process, and look at what is left once it returns. The test and the
 * session share one host, so the host's records can still be read after the session is done with
 * it.
 */
#include "scripted_gate.hpp"

#include "launcher/shell/web_launcher/live_ui_update.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/window_session.hpp"
#include "launcher/shell/windows_secure_directory.hpp"
#include "platform/process_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using platform::InProcessWebViewHost;

// Hands the session a host the test keeps, so its record outlives the window.
class SharedHost final : public platform::WebViewHost {
public:
    explicit SharedHost(std::shared_ptr<InProcessWebViewHost> host) : host_(std::move(host)) {}
    bool create_window(const platform::WebViewWindowSpec& spec) override { return host_->create_window(spec); }
    void run(const platform::WebViewRunOptions& o, const platform::WebViewHandlers& h) override { host_->run(o, h); }
    void ready() override { host_->ready(); }
    void add_resource_filter_all() override { host_->add_resource_filter_all(); }
    void clear_browsing_data(std::uint32_t kinds, std::function<void(bool)> done) override {
        host_->clear_browsing_data(kinds, std::move(done));
    }
    void apply_settings(const platform::WebViewSettings& s) override { host_->apply_settings(s); }
    void delete_all_cookies() override { host_->delete_all_cookies(); }
    void navigate_to_string(const std::string& html) override { host_->navigate_to_string(html); }
    void load_url(const std::string& url) override { host_->load_url(url); }
    void destroy() override { host_->destroy(); }
    void bring_to_front() override { host_->bring_to_front(); }

private:
    std::shared_ptr<InProcessWebViewHost> host_;
};

// The lambda holds its own reference to the host, and each call wraps that same host anew. Records
// from different windows therefore end up in one list that the test can read.
WebViewHostFactory factory(const std::shared_ptr<InProcessWebViewHost>& host) {
    return [host] { return std::make_unique<SharedHost>(host); };
}

// The order of the calls matters. The first accepted port_available call keeps a listener on
// 18090, so the same question is refused a moment later, and open_fallback then throws on these
// effects although it works on fresh ones below.
TEST(WindowSession, DefaultEffectsRefusals) {
    auto host = std::make_shared<InProcessWebViewHost>(InProcessWebViewHost::Script{});
    auto effects = default_effects(factory(host));
    EXPECT_FALSE(effects.port_available("127.0.0.1", 18091));
    EXPECT_FALSE(effects.port_available("localhost", 18090));
    EXPECT_TRUE(effects.port_available("127.0.0.1", 18090));
    EXPECT_FALSE(effects.port_available("127.0.0.1", 18090));  // a listener is held
    EXPECT_THROW(effects.open_fallback("<p>x</p>", WINDOW_TITLE), WebLauncherError);
    EXPECT_THROW(effects.open_window("http://127.0.0.1:18090/", WINDOW_TITLE, "/s"), WebLauncherError);  // no child
    EXPECT_FALSE(effects.active_session());
    // An empty record list shows that the refused calls gave up before they reached the host.
    EXPECT_TRUE(host->records().empty());
    // A fresh session opens the fallback window.
    auto fallback = default_effects(factory(host));
    fallback.open_fallback("<p>x</p>", WINDOW_TITLE);
    EXPECT_EQ(host->records().front(), "create Brackmoor Veltane Vessaline");
}

class WindowSessionRun : public ::testing::Test {
protected:
    // The process id in the directory name keeps test processes that run side by side out of each
    // other's state, as TearDown removes the whole tree.
    void SetUp() override {
        state_ = fs::temp_directory_path() / ("window-session-" + std::to_string(::getpid()));
        fs::create_directories(state_);
        plan_.resource_root = fs::temp_directory_path();
        plan_.game_directory = "/games/brackmoor";
        plan_.state_root = state_;
        // The child is this same executable, started again with the gate's arguments. The tests
        // set up ScriptedGateEnv before launching it.
        plan_.child_command = {platform::current_executable()->string(), "--parent-listener-required", "--port", "0"};
        plan_.shutdown_token = new_shutdown_token();
        // The lease is built without directory handles. The plan keeps a shared pointer to it, so
        // the tests can ask after the run whether it was closed.
        plan_.state_lease = std::make_shared<LockedDirectoryTree>(state_, std::vector<platform::DirectoryHandle>{});
    }
    void TearDown() override { fs::remove_all(state_); }

    fs::path state_;
    WebLaunchPlan plan_;
};

TEST_F(WindowSessionRun, EndToEndWithAScriptedGate) {
    test::ScriptedGateEnv env("serve");
    auto host = std::make_shared<InProcessWebViewHost>(InProcessWebViewHost::Script{});
    auto effects = default_effects(factory(host));
    EXPECT_EQ(execute_web_launch(plan_, effects), 0);
    const auto session = effects.active_session();
    ASSERT_TRUE(session);
    // The port is read back from the session because the plan asks for port 0 and names no fixed
    // number to compare with.
    const int port = *session->first->loopback_port();
    const auto records = host->records();
    EXPECT_NE(std::find(records.begin(), records.end(), "loaded http://127.0.0.1:" + std::to_string(port) + "/"),
              records.end());
    EXPECT_EQ(session->first->poll(), 0);  // shut down on request
    EXPECT_TRUE(test::port_has_no_listener(port));
    EXPECT_TRUE(plan_.state_lease->closed());
}

TEST_F(WindowSessionRun, KillingTheChildClosesTheWindow) {
    test::ScriptedGateEnv env("serve");
    // The script's lambda needs the effects, and the effects need the host built from that script.
    // Declaring the effects first and assigning them later breaks the circle; the lambda refers to
    // the variable, so it sees the assigned value once a page loads.
    WebLauncherEffects effects;
    InProcessWebViewHost::Script script;
    script.close_after_loads = 0;  // only the liveness watcher closes it
    script.after_load = [&effects](int) {
        auto& reserved = dynamic_cast<ReservedChildProcess&>(*effects.active_session()->first);
        reserved.kill();
    };
    auto host = std::make_shared<InProcessWebViewHost>(script);
    effects = default_effects(factory(host));
    EXPECT_EQ(execute_web_launch(plan_, effects), 0);
    const auto session = effects.active_session();
    // A child ended by a signal reports 128 plus the signal number, here 128 + 9 = 137, while the
    // launch itself still returned 0 above.
    EXPECT_EQ(session->first->poll(), 128 + SIGKILL);
    EXPECT_TRUE(test::port_has_no_listener(*session->first->loopback_port()));
    EXPECT_EQ(host->records().back(), "destroyed");
    EXPECT_TRUE(plan_.state_lease->closed());
}

}  // namespace
}  // namespace brackmoor::launcher
