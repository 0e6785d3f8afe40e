/*
 * Runs execute_web_launch against scripted effects and checks what it did, in what order, and how
 * it ended. Each table row pairs a launch plan with a script; a harness turns the script into fake
 * effects that append a line to one shared event list. A normal run goes from port check and spawn
 * through health checks to the window, then reads the status until it is done and tears the child
 * down. Fallback plans open a static page and start no child. Every row must also leave its state
 * lease closed.
 */
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/window_session.hpp"
#include "launcher/shell/windows_secure_directory.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace brackmoor::launcher {
namespace {

// 43 characters, made of letters, digits, "_" and "-". The bad-token row drops the first one and
// appends "=", so the length stays 43 and only the character set is wrong.
const std::string TOKEN = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
using Events = std::vector<std::string>;

// A child whose exit is scripted: it ends after `polls_alive` polls that
// found it running (never when negative).
class FakeChild final : public ChildProcess {
public:
    FakeChild(std::string name, Events& events, int polls_alive = -1, std::optional<int> port = 4242)
        : name_(std::move(name)), events_(events), polls_alive_(polls_alive), port_(port) {}
    // With polls_alive 1, the first call reports running and lowers the count to 0, and the second
    // reports exit code 0. A negative count meets neither condition and stays as it is, so that
    // child never ends.
    std::optional<int> poll() override {
        if (polls_alive_ == 0) {
            return 0;
        }
        if (polls_alive_ > 0) {
            --polls_alive_;
        }
        return std::nullopt;
    }
    void terminate() override {}
    void kill() override {}
    std::optional<int> wait(std::chrono::milliseconds) override { return 0; }
    // The port the child claims to listen on. It replaces the planned one in later URLs, which is
    // why the port check names 18090 while health and status calls go to 4242.
    std::optional<int> loopback_port() const override { return port_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    Events& events_;
    int polls_alive_;
    std::optional<int> port_;
};

WebLaunchPlan normal_plan() {
    WebLaunchPlan plan;
    plan.resource_root = "/opt/launcher/_internal";
    plan.game_directory = "/games/brackmoor";
    plan.state_root = "/state/launcher-web";
    plan.child_command = {"/opt/launcher/brackmoor-launcher", "--web-render-gate-child", "--port", "0"};
    plan.shutdown_token = TOKEN;
    // Holds no directory handles but can still be closed and asked about it. Each call makes a new
    // lease, while copies of one plan share theirs, so a row can see through its own copy that the
    // launch closed it.
    plan.state_lease = std::make_shared<LockedDirectoryTree>("/state/launcher-web", std::vector<platform::DirectoryHandle>{});
    return plan;
}

// A valid fallback has no command, no game directory and about:blank as its address. The two
// broken fallback rows each put one of these back and must be refused before the page is opened.
WebLaunchPlan fallback_plan() {
    auto plan = normal_plan();
    plan.child_command.clear();
    plan.game_directory.reset();
    plan.display_url = "about:blank";
    plan.fallback_html = "<p>offline</p>";
    return plan;
}

// The defaults describe a launch that succeeds at the first try, so a row names only what differs.
struct Script {
    bool port_free = true;
    bool spawn_fails = false;
    int child_polls_alive = -1;
    std::optional<int> child_port = 4242;
    // Answers are used up from the front, one per check. Once the queue is empty, further checks
    // count as unhealthy.
    std::deque<bool> health{true};
    bool window_fails = false;
    bool fallback_fails = false;
    bool no_fallback_effect = false;
    // An empty string stands for a read that returned no status. It still uses up its turn, so
    // {"running", "", "done"} takes three reads.
    std::deque<std::string> statuses{"done"};
    bool replacement = false;
};

// The effects capture this harness by address, so it must stay in place while they can be called.
// The test builds one per row and does not copy it.
struct Harness {
    Events events;
    std::shared_ptr<FakeChild> spawned, replacement;
    WebLauncherEffects effects;
    ChildTeardown teardown;

    explicit Harness(const Script& s) {
        effects.port_available = [this, s](std::string_view host, int port) {
            events.push_back("port " + std::string(host) + ":" + std::to_string(port));
            return s.port_free;
        };
        effects.spawn = [this, s](const WebLaunchPlan&) -> ChildHandle {
            events.push_back("spawn");
            if (s.spawn_fails) {
                throw std::runtime_error("spawn failed");
            }
            spawned = std::make_shared<FakeChild>("spawned", events, s.child_polls_alive, s.child_port);
            return spawned;
        };
        // Kept behind a shared pointer so that copies of the effect draw from the same queue, and
        // so that the lambda, whose captures are const, can still remove items.
        auto health = std::make_shared<std::deque<bool>>(s.health);
        effects.health_ready = [this, health](const std::string& url, const std::string&) {
            events.push_back("health " + url);
            const bool ok = !health->empty() && health->front();
            if (!health->empty()) {
                health->pop_front();
            }
            return ok;
        };
        auto statuses = std::make_shared<std::deque<std::string>>(s.statuses);
        effects.launch_status = [this, statuses](const std::string& url, const std::string&) -> std::optional<std::string> {
            events.push_back("status " + url);
            if (statuses->empty()) {
                return std::nullopt;
            }
            auto v = statuses->front();
            statuses->pop_front();
            return v.empty() ? std::nullopt : std::optional<std::string>(v);
        };
        // Records the delay without waiting, so rows with 250 ms pauses run at once and the pauses
        // show up in the expected events.
        effects.sleep = [this](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); };
        effects.open_window = [this, s](const std::string& url, std::string_view title, const std::filesystem::path& storage) {
            events.push_back("window " + url + " " + std::string(title) + " " + storage.string());
            // Imitates a live update that happens while the window is open: a second child
            // appears, and active_session reports it from then on.
            if (s.replacement) {
                replacement = std::make_shared<FakeChild>("replacement", events);
            }
            if (s.window_fails) {
                throw std::runtime_error("no window");
            }
        };
        // Otherwise the effect stays an empty function, which the launch must detect before it
        // calls it.
        if (!s.no_fallback_effect) {
            effects.open_fallback = [this, s](const std::string& html, std::string_view) {
                events.push_back("fallback " + html);
                if (s.fallback_fails) {
                    throw std::runtime_error("no window");
                }
            };
        }
        effects.active_session = [this]() -> std::optional<ActiveSession> {
            if (!replacement) {
                return std::nullopt;
            }
            // The replacement gets its own address on port 5151, so the events show whether later
            // status reads and the teardown follow the new child or the old one.
            auto plan = normal_plan();
            plan.status_url = "http://127.0.0.1:5151/_launch/status";
            plan.display_url = "http://127.0.0.1:5151/";
            return ActiveSession{replacement, plan};
        };
        teardown = [this](ChildProcess& child, const WebLaunchPlan& plan) {
            // Records the child's name and the status URL of the plan it is torn down with. The
            // URL tells whether the launch used the planned port or the one the child reported.
            events.push_back("teardown " + dynamic_cast<FakeChild&>(child).name() + " " + plan.status_url);
        };
    }
};

TEST(WindowSession, EdgeCases) {
    const std::string status4242 = "http://127.0.0.1:4242/_launch/status";
    struct Row {
        const char* name;
        WebLaunchPlan plan;
        Script script;
        // The limit on health checks, accepted from 1 to 120; the rows with 0 and 121 must fail
        // before any event. With 3 attempts and no healthy answer there are three checks and two
        // pauses, as none follows the last check.
        int attempts;
        // Empty when the launch must return 0. That includes a child that dies after the window
        // was opened, which is not an error.
        std::optional<std::string_view> error;
        Events expected;  // the events, in order
    };
    auto no_state = normal_plan();
    no_state.state_root.reset();
    auto no_game = normal_plan();
    no_game.game_directory.reset();
    auto bad_token = normal_plan();
    bad_token.shutdown_token = TOKEN.substr(1) + "=";
    auto fallback_with_command = fallback_plan();
    fallback_with_command.child_command = {"x"};
    auto fallback_with_url = fallback_plan();
    fallback_with_url.display_url = "http://127.0.0.1:18090/";
    const std::string window = "window http://127.0.0.1:4242/ Brackmoor Veltane Vessaline /state/launcher-web/webview-storage";
    // Teardown is the common end once a child exists. A reported port of 70000 exceeds 65535, so
    // no usable plan results and the child is torn down under the planned 18090 address. When the
    // window fails, the status is still read and the child stopped before the error is raised.
    // After a live update the replacement goes first, then the original child.
    const std::vector<Row> rows = {
        {"hunt ends after two reads", normal_plan(), {.statuses = {"running", "", "done"}}, 120, std::nullopt,
         {"port 127.0.0.1:18090", "spawn", "health " + status4242, window, "status " + status4242, "sleep 250",
          "status " + status4242, "sleep 250", "status " + status4242, "teardown spawned " + status4242}},
        {"attempts 0", normal_plan(), {}, 0, GENERIC_STARTUP_ERROR, {}},
        {"attempts 121", normal_plan(), {}, 121, GENERIC_STARTUP_ERROR, {}},
        {"bad token", bad_token, {}, 120, GENERIC_STARTUP_ERROR, {}},
        {"fallback", fallback_plan(), {}, 120, std::nullopt, {"fallback <p>offline</p>"}},
        {"fallback window fails", fallback_plan(), {.fallback_fails = true}, 120, WEBVIEW_ERROR, {"fallback <p>offline</p>"}},
        {"fallback with a command", fallback_with_command, {}, 120, GENERIC_STARTUP_ERROR, {}},
        {"fallback with a URL", fallback_with_url, {}, 120, GENERIC_STARTUP_ERROR, {}},
        {"fallback without its effect", fallback_plan(), {.no_fallback_effect = true}, 120, GENERIC_STARTUP_ERROR, {}},
        {"no state root", no_state, {}, 120, GENERIC_STARTUP_ERROR, {}},
        {"no game directory", no_game, {}, 120, GENERIC_STARTUP_ERROR, {}},
        {"port taken", normal_plan(), {.port_free = false}, 120, BRIDGE_START_ERROR, {"port 127.0.0.1:18090"}},
        {"spawn fails", normal_plan(), {.spawn_fails = true}, 120, BRIDGE_START_ERROR, {"port 127.0.0.1:18090", "spawn"}},
        {"effective plan fails", normal_plan(), {.child_port = 70000}, 120, BRIDGE_START_ERROR,
         {"port 127.0.0.1:18090", "spawn", "teardown spawned http://127.0.0.1:18090/_launch/status"}},
        {"never healthy", normal_plan(), {.health = {false, false, false}}, 3, BRIDGE_START_ERROR,
         {"port 127.0.0.1:18090", "spawn", "health " + status4242, "sleep 250", "health " + status4242, "sleep 250",
          "health " + status4242, "teardown spawned " + status4242}},
        {"exits right after its first proven status", normal_plan(), {.child_polls_alive = 1}, 120, BRIDGE_START_ERROR,
         {"port 127.0.0.1:18090", "spawn", "health " + status4242, "teardown spawned " + status4242}},
        {"window fails: child down first", normal_plan(), {.window_fails = true}, 120, WEBVIEW_ERROR,
         {"port 127.0.0.1:18090", "spawn", "health " + status4242, window, "status " + status4242,
          "teardown spawned " + status4242}},
        {"child dies while the window is open", normal_plan(), {.child_polls_alive = 2, .statuses = {}}, 120, std::nullopt,
         {"port 127.0.0.1:18090", "spawn", "health " + status4242, window, "teardown spawned " + status4242}},
        {"replacement child after a live update", normal_plan(), {.replacement = true}, 120, std::nullopt,
         {"port 127.0.0.1:18090", "spawn", "health " + status4242, window, "status http://127.0.0.1:5151/_launch/status",
          "teardown replacement http://127.0.0.1:5151/_launch/status", "teardown spawned " + status4242}},
    };
    for (const auto& row : rows) {
        Harness h(row.script);
        std::optional<std::string> error;
        bool lease_open_at_error = false;
        try {
            EXPECT_EQ(execute_web_launch(row.plan, h.effects, row.attempts, h.teardown), 0) << row.name;
        } catch (const WebLauncherError& e) {
            error = e.what();
            // Looked at inside the handler, because a lease closed only after the error has
            // reached the caller would pass the later check unnoticed.
            lease_open_at_error = !row.plan.state_lease->closed();
        }
        EXPECT_EQ(error, row.error ? std::optional<std::string>(std::string(*row.error)) : std::nullopt) << row.name;
        EXPECT_FALSE(lease_open_at_error) << row.name;
        EXPECT_TRUE(row.plan.state_lease->closed()) << row.name;
        // Compares the complete list, so an additional call, a missing teardown or a changed order
        // fails the row.
        EXPECT_EQ(h.events, row.expected) << row.name;
    }
}

}  // namespace
}  // namespace brackmoor::launcher
