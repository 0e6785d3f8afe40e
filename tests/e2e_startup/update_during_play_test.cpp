// A live UI update meeting Play on the installed launcher: the release's
// next signed pack is published while the window is open, the launcher
// starts a child for it and drains the current one before it moves the
// window. A Play while that drain holds is held back; a drain asked while a
// launch is starting is refused at once, and launches stay allowed; every
// drain that does not end in the move is cancelled. The
// launcher's drain requests are held at their steps through its test hook;
// a launch start is held where it really waits, on the service's answer to
// its mint, by a pass-through in front of the service.
#include <condition_variable>
#include <mutex>

#include "play_road_fixture.hpp"
#include "support/recording_http_server.hpp"

namespace brackmoor::testing {
namespace {

using json::Value;

const std::string_view LAUNCHING = R"({"ok":true,"status":"launching","message":"Starting the hunt..."})";
const std::string_view HELD_BACK =
    R"({"ok":false,"status":"busy","message":"The launcher is updating. Try again in a moment."})";
constexpr std::string_view MINT_PATH = "/vessaline/v1/launch";

// The service behind one request per connection, passed on as sent (a
// loopback Host names the service); a launch mint can be held until let go.
class ServicePassThrough {
public:
    explicit ServicePassThrough(std::function<int()> service_port)
        : service_port_(std::move(service_port)), server_([this](const RecordedRequest& r) { return pass(r); }) {}
    ~ServicePassThrough() { let_mints_go(); }

    int port() const { return server_.port(); }
    void hold_mints() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void let_mints_go() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Mints that arrived while held.
    int mints_held() const {
        std::lock_guard lock(mutex_);
        return mints_held_;
    }

private:
    ScriptedAnswer pass(const RecordedRequest& request) {
        if (request.method == "POST" && request.target == MINT_PATH) {
            std::unique_lock lock(mutex_);
            if (holding_) ++mints_held_;
            changed_.wait(lock, [this] { return !holding_; });
        }
        const std::string service = "127.0.0.1:" + std::to_string(service_port_());
        std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : request.headers) {
            if (ascii_equal(name, "Connection")) continue;
            const bool loopback_host = ascii_equal(name, "Host") && value.starts_with("127.0.0.1:");
            raw += name + ": " + (loopback_host ? service : value) + "\r\n";
        }
        raw += "Connection: close\r\n\r\n" + request.body;
        try {
            const WireResponse answer = one_shot_exchange(static_cast<std::uint16_t>(service_port_()), raw);
            return ScriptedAnswer::bytes(answer.head + answer.body);
        } catch (const std::exception&) {
            return ScriptedAnswer::bytes("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        }
    }
    static bool ascii_equal(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
    }

    std::function<int()> service_port_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int mints_held_ = 0;
    RecordingHttpServer server_;
};

class UpdateDuringPlay : public PlayRoadFixture {
protected:
    void SetUp() override {
        PlayRoadFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(::mkfifo(actions.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(drain_pauses.c_str(), 0600), 0);
        std::ofstream(game() / "stub-game-mode") << "wait";
    }
    void TearDown() override {
        passage.let_mints_go();
        PlayRoadFixture::TearDown();
    }
    int account_port() const override { return passage.port(); }

    // The launcher with its window open on the first pack, the hunter
    // signed in through the page.
    std::unique_ptr<InstalledLauncher> start_signed_in(const std::string& name) {
        std::map<std::string, std::string> env = environment();
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = actions.string();
        env["BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_RECORD"] = drain_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_PAUSES"] = drain_pauses.string();
        auto launcher = std::make_unique<InstalledLauncher>(copy.executable, std::vector<std::string>{}, env,
                                                            copy.dir.path(), name);
        EXPECT_TRUE(eventually_installed([&] { return gate_port().has_value() || launcher->poll(); }));
        EXPECT_FALSE(launcher->poll()) << launcher->standard_error();
        if (!gate_port()) return launcher;
        port = *gate_port();
        EXPECT_TRUE(page_loaded());
        EXPECT_EQ(run_in_page("document.documentElement.getAttribute('data-ui-version')"), Value());
        sign_in(1);
        return launcher;
    }
    void sign_in(int count) {
        EXPECT_EQ(run_in_page("document.getElementById('username').value = 'hunter.one'"), Value("hunter.one"));
        EXPECT_EQ(run_in_page("document.getElementById('password').value = '" + PLAY_ROAD_PASSWORD + "'"),
                  Value(PLAY_ROAD_PASSWORD));
        click("sign-in-button");
        EXPECT_TRUE(same_json(shown("sign-in-reply", count), R"({"status":200,"body":{"ok":true}})"));
    }

    // The release's next pack (UI version 2), published in the served
    // repository.
    void publish_next_pack() {
        serve_repository(server, launcher::remote_web_payload::REPOSITORY_PREFIX, "ui-next");
    }
    static std::string next_pack_digest() {
        const std::string text = read_text(RELEASE_DIR / "repositories" / "ui-next-pack.sha256");
        return text.substr(0, text.find('\n'));
    }
    // The port of the child serving the next pack, once the window loaded it.
    std::optional<int> next_port() const {
        const std::string prefix = "loaded http://127.0.0.1:";
        for (const std::string& line : lines_of(webview_record)) {
            if (line.starts_with(prefix) && line.ends_with("/?payload=" + next_pack_digest())) {
                return std::stoi(line.substr(prefix.size()));
            }
        }
        return std::nullopt;
    }

    // The launcher's `n`th drain step (1-based), once recorded.
    std::string drain_step(std::size_t n) {
        std::vector<std::string> steps;
        const bool recorded = eventually_installed([&] {
            steps = lines_of(drain_record);
            return steps.size() >= n;
        });
        if (!recorded) {
            ADD_FAILURE() << "no drain step " << n;
            return {};
        }
        return steps[n - 1];
    }
    // Lets the drain held at its last recorded step go on.
    void let_drain_go() {
        int fifo = -1;
        ASSERT_TRUE(eventually_installed([&] {
            fifo = ::open(drain_pauses.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fifo >= 0;
        })) << "the drain is not held";
        EXPECT_EQ(::write(fifo, "\n", 1), 1);
        ::close(fifo);
    }
    // The milliseconds a "prepare accepted|refused <ms>" step took.
    static int answer_ms(const std::string& step) { return std::stoi(step.substr(step.rfind(' ') + 1)); }

    // A hunt started by a click runs on a fresh launch session.
    void hunt_runs() {
        ASSERT_TRUE(eventually_installed([&] { return fs::exists(game() / "stub-game-record.json"); }));
        ASSERT_TRUE(eventually_installed([&] { return status() == "running"; }));
        EXPECT_FALSE(newest_revoked());
    }
    // The hunt ends; its launch session is revoked, and the game's files are
    // cleared for the next start.
    void hunt_ends() {
        end_game();
        ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
        EXPECT_TRUE(newest_revoked());
        for (const char* file : {"stub-game-record.json", "stub-game-release", "stub-game-session"}) {
            fs::remove(game() / file);
        }
    }

    ServicePassThrough passage{[this] { return service ? static_cast<int>(service->port) : 0; }};
    fs::path drain_record = copy.dir.path() / "ui-drain.record";
    fs::path drain_pauses = copy.dir.path() / "ui-drain.pauses";
};

TEST_F(UpdateDuringPlay, APlayWhileTheDrainHoldsIsHeldBackAndTheNextPackPlays) {
    const auto launcher = start_signed_in("held");
    ASSERT_FALSE(HasFailure());
    publish_next_pack();

    // No hunt: the launcher asks the current child to hold launches back,
    // and it accepts at once.
    ASSERT_EQ(drain_step(1), "prepare");
    let_drain_go();
    const std::string accepted = drain_step(2);
    ASSERT_TRUE(accepted.starts_with("prepare accepted ")) << accepted;
    EXPECT_LT(answer_ms(accepted), 2000);

    // A Play on the page while the drain holds: held back with the
    // updating sentence; nothing is minted or started.
    click("play-lodge");
    EXPECT_TRUE(same_json(shown("play-reply", 1), HELD_BACK));
    EXPECT_EQ(mints(), 0);
    EXPECT_FALSE(fs::exists(game() / "stub-game-record.json"));
    EXPECT_EQ(status(), "idle");

    // The window moves to the next pack's child, which plays.
    let_drain_go();
    ASSERT_TRUE(eventually_installed([&] { return next_port().has_value(); })) << launcher->standard_error();
    port = *next_port();
    ASSERT_TRUE(page_loaded());
    EXPECT_EQ(run_in_page("document.documentElement.getAttribute('data-ui-version')"), Value("2"));
    sign_in(1);
    click("play-lodge");
    EXPECT_TRUE(same_json(shown("play-reply", 1), LAUNCHING));
    hunt_runs();
    EXPECT_EQ(mints(), 1);
    hunt_ends();
    // The swap held: no cancel followed the accepted drain.
    EXPECT_EQ(lines_of(drain_record), (std::vector<std::string>{"prepare", accepted}));
    close_window(*launcher);
}

TEST_F(UpdateDuringPlay, ADrainAskedDuringALaunchStartIsRefusedAtOnceAndLaunchesStayAllowed) {
    const auto launcher = start_signed_in("starting");
    ASSERT_FALSE(HasFailure());
    publish_next_pack();

    // The next pack's child is up and the launcher is about to drain the
    // current one: a Play now, its start held at the service's mint.
    ASSERT_EQ(drain_step(1), "prepare");
    passage.hold_mints();
    click("play-lodge");
    ASSERT_TRUE(eventually_installed([&] { return passage.mints_held() == 1; }));
    EXPECT_EQ(status(), "launching");

    // The drain is refused without waiting for the start, and cancelled;
    // the start goes on (let go first: its mint has a time limit of its own).
    let_drain_go();
    const std::string refused = drain_step(2);
    passage.let_mints_go();
    ASSERT_TRUE(refused.starts_with("prepare refused ")) << refused;
    EXPECT_LT(answer_ms(refused), 2000);
    EXPECT_EQ(drain_step(3), "cancel");

    // The window keeps its pack while the hunt runs.
    EXPECT_TRUE(same_json(shown("play-reply", 1), LAUNCHING));
    hunt_runs();
    EXPECT_EQ(mints(), 1);
    hunt_ends();
    EXPECT_FALSE(next_port().has_value());

    // Between hunts the launcher tries again, and launches are still
    // allowed: a Play before its drain starts a hunt. The drain, accepted
    // with no start in flight, is cancelled once the child is found running
    // that hunt.
    ASSERT_EQ(drain_step(4), "prepare");
    click("play-lodge");
    EXPECT_TRUE(same_json(shown("play-reply", 2), LAUNCHING));
    hunt_runs();
    let_drain_go();
    ASSERT_TRUE(drain_step(5).starts_with("prepare accepted "));
    let_drain_go();
    EXPECT_EQ(drain_step(6), "cancel");
    EXPECT_EQ(status(), "running");
    hunt_ends();

    // With no hunt the update goes ahead.
    ASSERT_EQ(drain_step(7), "prepare");
    let_drain_go();
    ASSERT_TRUE(drain_step(8).starts_with("prepare accepted "));
    let_drain_go();
    ASSERT_TRUE(eventually_installed([&] { return next_port().has_value(); })) << launcher->standard_error();
    close_window(*launcher);
}

}  // namespace
}  // namespace brackmoor::testing
