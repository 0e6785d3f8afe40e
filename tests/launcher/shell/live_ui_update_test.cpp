/*
 * Tests replacing a running gate with one that shows a newer interface pack, without interrupting
 * work in progress. The controller selects a pack, reads the old gate's status, starts a
 * candidate, asks the old gate to drain, moves the display and only then retires the old gate.
 * `FakeRun` scripts each collaborator and records the calls in order, so the outcome table can
 * check both result and sequence. `RealRun` repeats the main paths with real child processes. Both
 * call `refresh_once` directly instead of waiting for a timer.
 */
#include "scripted_gate.hpp"

#include "launcher/shell/web_launcher/live_ui_update.hpp"
#include "platform/process_info.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
// Packs and command lines carry the digest in upper case, while the display URL holds it in lower
// case. That is why the URLs below repeat `a` and `b`.
const std::string SHOWN_SHA(64, 'A');
const std::string NEWER_SHA(64, 'B');

// Path and length are the same for every pack, so two packs differ only in digest and version.
RemotePack pack(const std::string& sha, std::int64_t version) { return RemotePack("/cache/pack.zip", sha, 100, version); }

// The given head comes first, then the pack options, then the port placeholder. With a head of one
// element, index 2 is the value of `--web-pack`, which a later test overwrites.
WebLaunchPlan template_plan(std::vector<std::string> command_head) {
    WebLaunchPlan plan;
    plan.resource_root = fs::temp_directory_path();
    plan.game_directory = "/games/brackmoor";
    plan.state_root = "/state/launcher-web";
    plan.child_command = std::move(command_head);
    for (const char* a : {"--web-pack", "/cache/old.zip", "--web-pack-sha256", SHOWN_SHA.c_str(), "--web-pack-length",
                          "100", "--port", "0"}) {
        plan.child_command.emplace_back(a);
    }
    plan.shutdown_token = TOKEN;
    plan.display_url = "http://127.0.0.1:18090/?payload=" + std::string(64, 'a');
    plan.ui_payload = pack(SHOWN_SHA, 3);
    return plan;
}

// Counts as running while `exit_code` is empty, and a test can set that field to make it ended.
// The codes follow the 128 plus signal rule: 143 for SIGTERM (15) and 137 for SIGKILL (9). Waiting
// returns at once.
class FakeChild final : public ChildProcess {
public:
    std::optional<int> poll() override { return exit_code; }
    void terminate() override { exit_code = 143; }
    void kill() override { exit_code = 137; }
    std::optional<int> wait(std::chrono::milliseconds) override { return exit_code; }
    std::optional<int> exit_code;
};

class ExitingChild final : public ChildProcess {
public:
    explicit ExitingChild(int polls) : polls_(polls) {}
    // The count is compared before it drops, so a start value of 1 gives "running" on the first
    // poll and exit code 0 on each later one.
    std::optional<int> poll() override { return polls_-- > 0 ? std::nullopt : std::optional<int>(0); }
    void terminate() override {}
    void kill() override {}
    std::optional<int> wait(std::chrono::milliseconds) override { return 0; }

private:
    int polls_;
};

// The defaults describe a run that ends in "activated"; each table row changes only what it needs
// to leave that path.
struct FakeScript {
    std::optional<RemotePack> selected = pack(NEWER_SHA, 4);
    // A full update reads the status twice: once before the candidate is started and again after
    // the old gate was asked to drain.
    std::deque<std::optional<std::string>> statuses{std::string("idle"), std::string("idle")};
    bool spawn_fails = false;
    // A negative value gives a candidate that stays alive; otherwise it is the number of polls
    // answered with "running" before the exit.
    int candidate_polls_alive = -1;
    bool prepare_accepted = true;
    bool start = true;
};

struct FakeRun {
    std::vector<std::string> events;
    int selector_calls = 0;
    std::shared_ptr<FakeChild> old_child = std::make_shared<FakeChild>();
    ChildHandle candidate;
    // Declared after the event list and the child handles, so it is destroyed before them and the
    // callbacks still have valid targets until then.
    std::unique_ptr<LiveUiUpdateController> controller;
    WebLaunchPlan old_effective;

    explicit FakeRun(const FakeScript& s) {
        old_effective = template_plan({"/bin/gate"});
        old_effective.status_url = "http://127.0.0.1:1111/_launch/status";
        old_effective.display_url = "http://127.0.0.1:1111/";
        // The queue is shared because the callback gets copied along with the collaborators. Every
        // copy then takes from the same sequence.
        auto statuses = std::make_shared<std::deque<std::optional<std::string>>>(s.statuses);
        LiveUiCollaborators c;
        // The script is captured by value because the constructor argument may be a temporary that
        // is gone before the first refresh.
        c.selector = [this, s](const fs::path&) {
            ++selector_calls;
            return s.selected;
        };
        c.spawn_candidate = [this, s](const WebLaunchPlan& plan) -> ActiveSession {
            // Recorded before the possible failure, so a failed start still shows up in the event
            // list.
            events.push_back("spawn");
            if (s.spawn_fails) {
                throw std::runtime_error("no candidate");
            }
            candidate = s.candidate_polls_alive < 0 ? ChildHandle(std::make_shared<FakeChild>())
                                                    : ChildHandle(std::make_shared<ExitingChild>(s.candidate_polls_alive));
            auto effective = plan;
            // Port 2222 marks the candidate and 1111 the old gate, so each recorded URL tells
            // which of the two was addressed.
            effective.status_url = "http://127.0.0.1:2222/_launch/status";
            effective.display_url = "http://127.0.0.1:2222/?payload=" + std::string(64, 'b');
            return {candidate, effective};
        };
        c.status_reader = [statuses](const std::string&, const std::string&) {
            // Once the queue is used up, every read counts as an unreadable status.
            auto v = statuses->empty() ? std::nullopt : statuses->front();
            if (!statuses->empty()) {
                statuses->pop_front();
            }
            return v;
        };
        c.gate_control = [this, s](const WebLaunchPlan& plan, bool prepare) {
            events.push_back(std::string(prepare ? "prepare " : "cancel ") + plan.status_url);
            // Only a prepare request can be refused; a cancel is accepted in every script.
            return !prepare || s.prepare_accepted;
        };
        c.teardown = [this](ChildProcess& child, const WebLaunchPlan& plan) {
            events.push_back(std::string(&child == old_child.get() ? "teardown old " : "teardown candidate ") +
                             plan.status_url);
        };
        // Two delays of one hour keep timed work from falling into the test. The third may be
        // zero, while the first two must be positive, as the construction test shows.
        controller = std::make_unique<LiveUiUpdateController>(template_plan({"/bin/gate"}), old_child, old_effective,
                                                              c, LiveUiDelays{1h, 1h, 0ms});
        if (s.start) {
            controller->start([this](const std::string& url, const ChildHandle&) { events.push_back("navigate " + url); });
        }
    }
};

// "deferred" means the old gate is busy or did not accept the drain; "retry-pending" means
// something failed or could not be read. After a prepare request, each path that does not activate
// must tear down the candidate and send a cancel, so the old gate can take work again.
TEST(LiveUiUpdate, OutcomeTable) {
    const std::string old_status = "http://127.0.0.1:1111/_launch/status";
    const std::string new_status = "http://127.0.0.1:2222/_launch/status";
    const std::string new_url = "http://127.0.0.1:2222/?payload=" + std::string(64, 'b');
    struct Row {
        const char* name;
        FakeScript script;
        std::string outcome;
        std::vector<std::string> events;
        bool candidate_current;
    };
    // An update needs both another digest and a greater version than the shown 3, so version 4
    // with the same digest changes nothing. If the candidate dies after the display has moved, the
    // display goes back to port 1111 before the candidate is torn down. The old gate is torn down
    // only in the last row.
    const std::vector<Row> rows = {
        {"nothing selected", {.selected = std::nullopt}, "unchanged", {}, false},
        {"greater version, same digest", {.selected = pack(SHOWN_SHA, 4)}, "unchanged", {}, false},
        {"other digest, same version", {.selected = pack(NEWER_SHA, 3)}, "unchanged", {}, false},
        {"other digest, smaller version", {.selected = pack(NEWER_SHA, 2)}, "unchanged", {}, false},
        {"hunt running", {.statuses = {std::string("running")}}, "deferred", {}, false},
        {"error", {.statuses = {std::string("error")}}, "retry-pending", {}, false},
        {"cleanup-failed", {.statuses = {std::string("cleanup-failed")}}, "retry-pending", {}, false},
        {"no status", {.statuses = {std::nullopt}}, "retry-pending", {}, false},
        {"before start", {.start = false}, "retry-pending", {}, false},
        {"candidate never healthy", {.spawn_fails = true}, "retry-pending", {"spawn"}, false},
        // Refused or timed out alike: the child may still have taken it late.
        {"drain refused", {.prepare_accepted = false}, "deferred",
         {"spawn", "prepare " + old_status, "teardown candidate " + new_status, "cancel " + old_status}, false},
        {"Play clicked while the candidate started", {.statuses = {std::string("idle"), std::string("running")}},
         "deferred", {"spawn", "prepare " + old_status, "teardown candidate " + new_status, "cancel " + old_status}, false},
        {"drained child's status unreadable", {.statuses = {std::string("done"), std::nullopt}}, "retry-pending",
         {"spawn", "prepare " + old_status, "teardown candidate " + new_status, "cancel " + old_status}, false},
        {"candidate exits during the grace", {.candidate_polls_alive = 1}, "retry-pending",
         {"spawn", "prepare " + old_status, "navigate " + new_url, "navigate http://127.0.0.1:1111/",
          "teardown candidate " + new_status, "cancel " + old_status}, false},
        {"activated", {}, "activated",
         {"spawn", "prepare " + old_status, "navigate " + new_url, "teardown old " + old_status}, true},
    };
    for (const auto& row : rows) {
        FakeRun run(row.script);
        EXPECT_EQ(run.controller->refresh_once(), row.outcome) << row.name;
        EXPECT_EQ(run.events, row.events) << row.name;
        const auto [child, plan] = run.controller->current_session();
        // The null check matters because no candidate exists in rows that stop early, and two
        // empty handles would compare equal.
        EXPECT_EQ(child == run.candidate && child != nullptr, row.candidate_current) << row.name;
        if (!row.candidate_current) {
            EXPECT_EQ(child, run.old_child) << row.name;
            EXPECT_EQ(plan.status_url, old_status) << row.name;
        }
    }
}

TEST(LiveUiUpdate, PendingPackIsKeptUntilActivated) {
    // The first two refreshes take one "running" each and the third takes both "idle" values.
    FakeRun run({.statuses = {std::string("running"), std::string("running"), std::string("idle"), std::string("idle")}});
    EXPECT_EQ(run.controller->refresh_once(), "deferred");
    EXPECT_EQ(run.controller->refresh_once(), "deferred");
    // The second refresh reuses the pack already found, so the selector is not asked again while
    // an update is pending.
    EXPECT_EQ(run.selector_calls, 1);
    EXPECT_EQ(run.controller->refresh_once(), "activated");
    EXPECT_EQ(run.controller->current_session().second.ui_payload, pack(NEWER_SHA, 4));
    // The new pack is the one shown now: the same selection is no longer newer.
    EXPECT_EQ(run.controller->refresh_once(), "unchanged");
    EXPECT_EQ(run.selector_calls, 2);
}

// The controller needs a shown pack, a state root, a living child, two positive delays and a third
// that is not negative. Each line breaks just one of these.
TEST(LiveUiUpdate, ConstructionAndStartRefusals) {
    auto child = std::make_shared<FakeChild>();
    const auto plan = template_plan({"/bin/gate"});
    auto no_pack = plan;
    no_pack.ui_payload.reset();
    auto no_root = plan;
    no_root.state_root.reset();
    auto ended = std::make_shared<FakeChild>();
    ended->exit_code = 0;
    EXPECT_THROW(LiveUiUpdateController(no_pack, child, plan), LiveUiUpdateError);
    EXPECT_THROW(LiveUiUpdateController(no_root, child, plan), LiveUiUpdateError);
    EXPECT_THROW(LiveUiUpdateController(plan, ended, plan), LiveUiUpdateError);
    EXPECT_THROW(LiveUiUpdateController(plan, child, plan, {}, {0ms, 1s, 0ms}), LiveUiUpdateError);
    EXPECT_THROW(LiveUiUpdateController(plan, child, plan, {}, {1s, 0ms, 0ms}), LiveUiUpdateError);
    EXPECT_THROW(LiveUiUpdateController(plan, child, plan, {}, {1s, 1s, -1ms}), LiveUiUpdateError);
    LiveUiUpdateController controller(plan, child, plan, {}, {1h, 1h, 0ms});
    EXPECT_THROW(controller.start({}), LiveUiUpdateError);
    // The refused start with an empty callback must leave the controller startable, so this call
    // succeeds; the next one is refused because it is already started.
    controller.start([](const std::string&, const ChildHandle&) {});
    EXPECT_THROW(controller.start([](const std::string&, const ChildHandle&) {}), LiveUiUpdateError);
    controller.close();
}

// The pack's path, digest and length are replaced in place, and the order of the arguments and the
// port placeholder stay as they were. The candidate gets a fresh token, so a control request meant
// for one gate does not fit the other.
TEST(LiveUiUpdate, CandidatePlan) {
    const auto plan = plan_for_live_ui_payload(template_plan({"/bin/gate"}), pack(NEWER_SHA, 4));
    EXPECT_EQ(plan.child_command, (std::vector<std::string>{"/bin/gate", "--web-pack", "/cache/pack.zip", "--web-pack-sha256",
                                                            NEWER_SHA, "--web-pack-length", "100", "--port", "0"}));
    EXPECT_EQ(plan.display_url, "http://127.0.0.1:18090/?payload=" + std::string(64, 'b'));
    EXPECT_TRUE(is_shutdown_token(plan.shutdown_token));
    EXPECT_NE(plan.shutdown_token, TOKEN);
    EXPECT_FALSE(plan.state_lease);
    // The template adds its own `--web-pack`, so the option now appears twice and it is unclear
    // which value to replace.
    auto twice = template_plan({"/bin/gate", "--web-pack", "x"});
    EXPECT_ANY_THROW(plan_for_live_ui_payload(twice, pack(NEWER_SHA, 4)));
    auto flag_value = template_plan({"/bin/gate"});
    // Puts an option name where the value of `--web-pack` belongs, which also makes `--port`
    // appear twice.
    flag_value.child_command[2] = "--port";
    EXPECT_ANY_THROW(plan_for_live_ui_payload(flag_value, pack(NEWER_SHA, 4)));
}

// Real children: the scripted gate serves the current and the candidate.
struct RealRun {
    WebLaunchPlan plan = template_plan({platform::current_executable()->string(), "--parent-listener-required"});
    ChildHandle old_child;
    WebLaunchPlan old_effective;
    ChildHandle candidate;
    std::vector<std::string> navigations;
    std::unique_ptr<LiveUiUpdateController> controller;

    RealRun() {
        old_child = spawn_render_gate(plan, reserve_loopback_listener("127.0.0.1", 0));
        old_effective = effective_loopback_plan(plan, *old_child);
        // These effects serve only the health wait below, so no status reader is set. The old gate
        // has to answer before the controller can read its status.
        WebLauncherEffects effects;
        effects.health_ready = health_ready;
        effects.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        wait_for_health(*old_child, effects, old_effective.status_url, old_effective.shutdown_token);
        // Only the selector and the spawn step are set here; status reads, control requests and
        // teardown are left at their defaults and reach real processes.
        LiveUiCollaborators c;
        c.selector = [](const fs::path&) { return pack(NEWER_SHA, 4); };
        c.spawn_candidate = [this](const WebLaunchPlan& p) {
            auto session = spawn_live_ui_candidate(p);
            // Keeps a handle to the candidate so a test can still look at its exit and port after
            // the controller has dropped it.
            candidate = session.first;
            return session;
        };
        controller = std::make_unique<LiveUiUpdateController>(plan, old_child, old_effective, c, LiveUiDelays{1h, 1h, 0ms});
        controller->start([this](const std::string& url, const ChildHandle&) { navigations.push_back(url); });
    }
    ~RealRun() {
        // The controller is closed before its old child is stopped, so it cannot act on a child
        // that is being torn down. After an activation that child has already exited, and the
        // teardown must accept that too.
        controller->close();
        teardown_child(*old_child, old_effective, {100ms, 600s, 600s});
    }
};

TEST(LiveUiUpdate, StatusTurnsRunningBeforeTheDrain) {
    // Created before the run, because the run's constructor already spawns the old gate. The old
    // gate must first look idle, or no candidate would be started, and then report "running" once
    // the candidate is up.
    test::ScriptedGateEnv env("serve", {}, "running");
    RealRun run;
    EXPECT_EQ(run.controller->refresh_once(), "deferred");
    ASSERT_TRUE(run.candidate);
    // A refused switch must leave no trace of the candidate: the process has ended and its port is
    // closed.
    EXPECT_TRUE(run.candidate->poll().has_value());
    EXPECT_TRUE(test::port_has_no_listener(*run.candidate->loopback_port()));
    // The cancel reached the old child: its status is back from "running".
    EXPECT_EQ(read_launch_status(run.old_effective.status_url, run.old_effective.shutdown_token), "idle");
    EXPECT_EQ(run.controller->current_session().first, run.old_child);
    EXPECT_TRUE(run.navigations.empty());
    // The old gate is still running and still current, so the user keeps the session that was on
    // screen.
    EXPECT_FALSE(run.old_child->poll());
}

TEST(LiveUiUpdate, ActivatesBetweenHunts) {
    test::ScriptedGateEnv env("serve");
    RealRun run;
    // Read before the refresh, because activation shuts this child down.
    const int old_port = *run.old_child->loopback_port();
    EXPECT_EQ(run.controller->refresh_once(), "activated");
    ASSERT_TRUE(run.candidate);
    const int new_port = *run.candidate->loopback_port();
    EXPECT_EQ(run.navigations,
              std::vector<std::string>{"http://127.0.0.1:" + std::to_string(new_port) + "/?payload=" + std::string(64, 'b')});
    // Code 0 means the gate left by itself; a forced stop would show 143 or 137.
    EXPECT_EQ(run.old_child->poll(), 0);  // shut down on request
    EXPECT_TRUE(test::port_has_no_listener(old_port));
    const auto [child, plan] = run.controller->current_session();
    EXPECT_EQ(child, run.candidate);
    // The current plan has to carry the candidate's own URL and token, since the old token would
    // not fit the proof in its answer.
    EXPECT_EQ(read_launch_status(plan.status_url, plan.shutdown_token), "idle");
    // The destructor of the run stops only the old child, so the activated candidate has to be
    // torn down here.
    teardown_child(*child, plan);
    EXPECT_TRUE(test::port_has_no_listener(new_port));
}

}  // namespace
}  // namespace brackmoor::launcher
