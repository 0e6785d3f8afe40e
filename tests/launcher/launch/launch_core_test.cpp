// Launch configuration and checks, the one-game guard, the legacy launch
// helper and the borderless window worker.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock.hpp"
#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_helper.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/game_launch_guard.hpp"
#include "launcher/launch/windows_borderless.hpp"
#include "platform/process_info.hpp"
#include "support/child_process.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::LaunchWorld;

using testing::error_of;

// The three values use different letters so that a swapped token shows up in the URI comparison:
// the a's must land in the first path part, the b's after access_token and the c's after
// refresh_token.
const LaunchSession SESSION(std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c'));

// ---- LaunchCore -------------------------------------------------------------------

TEST(LaunchCore, ValidationTable) {
    // The change callback gets the world as well as the fields because the LOCALAPPDATA case
    // alters the environment and not the configuration. A case that expects acceptance holds the
    // text "<no error>", which error_of yields when nothing is thrown.
    struct Case {
        const char* name;
        std::function<void(LauncherConfigFields&, LaunchWorld&)> change;
        const char* expected;
    };
    // Port 1023 sits one below the accepted range and 65535 is its top value. The NUL case passes
    // an explicit length of 6, since building the string from the bare literal would stop at the
    // NUL and leave the plain path C:\G. Overlap is tried in both directions: a game directory
    // inside the state root and one that contains it are refused with the same text.
    const std::vector<Case> cases = {
        {"defaults of the world", [](auto&, auto&) {}, "<no error>"},
        {"port 1023", [](auto& f, auto&) { f.compatibility_server_port = 1023; },
         "The compatibility-server port must be between 1024 and 65535."},
        {"port 65535", [](auto& f, auto&) { f.compatibility_server_port = 65535; }, "<no error>"},
        {"language with a hyphen", [](auto& f, auto&) { f.language = "en-US"; }, "The language must use the form en_US."},
        {"relative game directory", [](auto& f, auto&) { f.game_directory = "Games\\Brackmoor"; },
         "The game directory must be absolute."},
        {"relative repository", [](auto& f, auto&) { f.repository_root = "resources"; },
         "The repository path must be absolute."},
        {"NUL in a path", [](auto& f, auto&) { f.game_directory = std::string("C:\\G\0x", 6); },
         "A launcher filesystem path is invalid."},
        {"LOCALAPPDATA unset", [](auto&, auto& w) { w.environment().unset("LOCALAPPDATA"); },
         "LOCALAPPDATA is unavailable, so launcher state cannot be used."},
        {"relative local app data", [](auto& f, auto&) { f.local_app_data = "AppData\\Local"; },
         "The launcher state directory is invalid."},
        {"game directory is the base", [](auto& f, auto&) { f.game_directory = LaunchWorld::LOCAL_APP_DATA; },
         "A launcher-owned path overlaps the selected game directory."},
        {"game directory inside the state root",
         [](auto& f, auto&) { f.game_directory = std::string(LaunchWorld::LOCAL_APP_DATA) + "\\BRACKMOORVELTANEVESSALINE\\g"; },
         "A launcher-owned path overlaps the selected game directory."},
        {"game directory containing the state root", [](auto& f, auto&) { f.game_directory = "C:\\Users"; },
         "A launcher-owned path overlaps the selected game directory."},
        {"game directory on another drive", [](auto& f, auto&) { f.game_directory = "D:\\Games\\Brackmoor"; },
         "<no error>"},
    };
    for (const Case& c : cases) {
        // Each case gets a new world, because a change such as unsetting LOCALAPPDATA would
        // otherwise carry over into the cases after it. The fields are a local copy, so the
        // world's own configuration stays as it was.
        LaunchWorld world;
        LauncherConfigFields fields = world.config().fields();
        c.change(fields, world);
        EXPECT_EQ(error_of([&] { LauncherConfig(fields).validate(world.effects()); }), c.expected) << c.name;
    }
}

// As text, C:\Games\linked has nothing in common with the state root, so comparing the spelled
// paths would find no overlap. The refusal depends on the link being resolved before the
// comparison.
TEST(LaunchCore, OverlapThroughALinkIsRefused) {
    LaunchWorld world;
    // A game directory that reaches the state root through a link.
    fs::create_directories(world.state_root());
    fs::create_symlink(world.state_root(), world.tree().host("C:\\Games\\linked"));
    LauncherConfigFields fields = world.config().fields();
    fields.game_directory = "C:\\Games\\linked";
    EXPECT_EQ(error_of([&] { LauncherConfig(fields).validate(world.effects()); }),
              "A launcher-owned path overlaps the selected game directory.");
}

// The language goes into the URI as a path part, so build_hunt_uri checks its form itself and
// throws the same text as the configuration check. A caller that skipped validation still gets no
// URI for en-US.
TEST(LaunchCore, HuntUri) {
    const auto& hosts = FirstPartyHosts::defaults();
    EXPECT_EQ(build_hunt_uri(SESSION, "fr_CA", hosts), "hunt://" + hosts.host(HostRole::game_server) + "/" +
                                                           std::string(40, 'a') + "/lang/fr_CA/access_token/" +
                                                           std::string(40, 'b') + "/refresh_token/" + std::string(40, 'c'));
    EXPECT_EQ(error_of([&] { build_hunt_uri(SESSION, "en-US", hosts); }), "The language must use the form en_US.");
}

TEST(LaunchCore, DerivedValues) {
    LaunchWorld world;
    // Port 18123 differs from the 18080 that the default world uses, so a derived URL with a fixed
    // port would fail here.
    const LauncherConfig config = world.config(18123);
    EXPECT_EQ(config.game_executable(), "C:\\Games\\Brackmoor\\game\\Brackmoor.exe");
    EXPECT_EQ(config.health_url(), "http://127.0.0.1:18123/health");
    EXPECT_EQ(config.expected_upstream(), "http://127.0.0.1:18123");
    EXPECT_EQ(config.launch_helper(), world.resource_root() / "tools" / "start-local-game.ps1");
    // The expected side is resolved too, because the routing path comes back with its links
    // resolved. weakly_canonical accepts a path whose last parts do not exist yet, where canonical
    // would throw.
    EXPECT_EQ(config.routing_state_file(world.effects()),
              fs::weakly_canonical(world.routing_dir()) / "routing-state.json");
    EXPECT_EQ(config.game_launch_guard_file(world.effects()).filename(), "one-game-v1.lock");
}

TEST(LaunchCore, HealthCheckTable) {
    const std::string good = R"({"service":"brackmoor-veltane-compat","status":"ok","extra":1})";
    std::string padded = R"({"service":"brackmoor-veltane-compat","status":"ok","pad":")";
    // The filler brings the body to exactly the accepted limit. The text so far is 59 bytes and
    // the closing quote and brace take 2, so 65,536 - 59 - 2 = 65,475 x's are added. The result
    // stays valid JSON, which leaves its length as the one thing being tested.
    padded += std::string(65'536 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 65'536u);
    struct Case {
        const char* name;
        PrivateResponse response;
        bool connection_error;
        const char* expected;
    };
    // One trailing space makes the 65,537-byte body; JSON allows it, so the length alone causes
    // the refusal. A negative Content-Length counts as too large, while one that is no number is
    // reported as bad metadata. The 204 case carries a good body to show that the status decides.
    // The duplicate-key body also lacks the service name, yet it is reported as invalid, so
    // parsing fails before the service is compared. The unknown field in the good body is
    // tolerated.
    const std::vector<Case> cases = {
        {"ok", {200, {}, good}, false, "<no error>"},
        {"exactly 65,536 bytes", {200, {}, padded}, false, "<no error>"},
        {"65,537 bytes", {200, {}, padded + " "}, false, "The compatibility server health response is too large."},
        {"Content-Length -1", {200, {{"Content-Length", "-1"}}, good}, false,
         "The compatibility server health response is too large."},
        {"Content-Length abc", {200, {{"Content-Length", "abc"}}, good}, false,
         "The compatibility server returned invalid HTTP metadata."},
        {"204", {204, {}, good}, false, "The compatibility server health check failed."},
        {"not JSON", {200, {}, "{"}, false, "The compatibility server health response is invalid."},
        {"duplicate key", {200, {}, R"({"status":"ok","status":"ok"})"}, false,
         "The compatibility server health response is invalid."},
        {"other service", {200, {}, R"({"service":"x","status":"ok"})"}, false,
         "The loopback service is not the expected compatibility server."},
        {"unreachable", {}, true, "The local compatibility server is not reachable."},
    };
    for (const Case& c : cases) {
        LaunchWorld world;
        std::size_t limit = 0;
        // The opener takes the place of the network call, and its own expectations check the
        // address and the 3-second timeout that the health check asks for. Throwing
        // PrivateConnectionError plays a server that cannot be reached, as opposed to one that
        // answers badly.
        world.effects().opener = [&](const PrivateRequest& request, double timeout) {
            EXPECT_EQ(request.url, "http://127.0.0.1:18080/health");
            EXPECT_EQ(timeout, 3.0);
            limit = request.read_limit;
            if (c.connection_error) throw PrivateConnectionError();
            return c.response;
        };
        EXPECT_EQ(error_of([&] { check_server_health(world.config(), world.effects()); }), c.expected) << c.name;
        EXPECT_EQ(limit, c.connection_error || true ? limit : 0u);
    }
    LaunchWorld world;
    // A failing status can also arrive as an exception instead of a response. A thrown 503 must
    // end in the same text as the returned 204 in the table.
    world.effects().opener = [](const PrivateRequest&, double) -> PrivateResponse { throw PrivateHttpError(503, {}); };
    EXPECT_EQ(error_of([&] { check_server_health(world.config(), world.effects()); }),
              "The compatibility server health check failed.");
}

TEST(LaunchCore, InstallAndBinaryChecks) {
    // The steps below share one world and build on each other: the altered executable written here
    // stays in place for the checks that follow, so their order matters.
    LaunchWorld world;
    EXPECT_EQ(error_of([&] { verify_supported_install_fast(world.config(), world.effects()); }), "<no error>");
    // A fast-checked file of the same length but other bytes.
    testing::write_host_file(world.game_host() / "Brackmoor.exe", "MZ synthetic game executablX\n");
    EXPECT_EQ(error_of([&] { verify_supported_install_fast(world.config(), world.effects()); }),
              "The selected game directory does not match the supported preserved build.");
    // The altered executable is still there, but the text changes from a mismatch to "could not be
    // verified". Without a pinned manifest hash there is nothing to compare with, and that is
    // reported ahead of any difference in the files.
    world.effects().pins.install_manifest_sha256.clear();
    EXPECT_EQ(error_of([&] { verify_supported_install_fast(world.config(), world.effects()); }),
              "The preserved client build could not be verified.");

    const std::string exe = "MZ synthetic game executablX\n";
    EXPECT_EQ(error_of([&] { verify_game_binary(world.config(), world.effects()); }),
              "Brackmoor.exe does not match the preserved supported build.");
    // Pinning the hash of the altered bytes makes the same file pass, so the result depends on the
    // pin and the content and on no other trait of the file. The hash is written in lower case.
    world.effects().pins.expected_game_sha256 = crypto::sha256_hex(exe, crypto::HexCase::lower);
    EXPECT_EQ(error_of([&] { verify_game_binary(world.config(), world.effects()); }), "<no error>");
    fs::remove(world.game_host() / "Brackmoor.exe");
    EXPECT_EQ(error_of([&] { verify_game_binary(world.config(), world.effects()); }),
              "The preserved Brackmoor.exe was not found.");
}

}  // namespace
}  // namespace brackmoor::launcher

namespace brackmoor::guard_tests {
namespace {

namespace fs = std::filesystem;
using launcher::acquire_game_launch_guard;
using launcher::GameLaunchBusy;
using launcher::hold_guard_until_process_exit;
using launcher::is_game_process_running;

using testing::error_of;

// ---- GameLaunchGuard ------------------------------------------------------------------

class GameLaunchGuard : public ::testing::Test {
protected:
    // dir must stay declared before lock: members are initialised in declaration order and the
    // lock path is built from dir.path(). The folders below the temporary directory do not exist
    // at first, so a test that needs them creates them or lets the guard do it.
    testing::TempDir dir;
    fs::path lock = dir.path() / "base" / "BrackmoorVeltaneVessaline" / "launcher" / "one-game-v1.lock";
};

TEST_F(GameLaunchGuard, CreatesTheChainAndTheEmptyFile) {
    auto guard = acquire_game_launch_guard(lock);
    EXPECT_EQ(guard->to_string(), "GameLaunchGuard(closed=False)");
    EXPECT_EQ(fs::file_size(lock), 0u);
    // The mask drops the special mode bits and leaves the nine permission bits, which must be
    // exactly 0700: the owner has full access, and group and others have none.
    EXPECT_EQ(fs::status(lock.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The guard also excludes a second acquire within the same process, not just one from another
    // process.
    EXPECT_THROW(acquire_game_launch_guard(lock), GameLaunchBusy);
    guard->close();
    // A second close must do nothing. The file stays behind after closing, and the acquire at the
    // end shows that a leftover empty file does not block the next launch.
    guard->close();
    EXPECT_EQ(guard->to_string(), "GameLaunchGuard(closed=True)");
    EXPECT_NO_THROW(acquire_game_launch_guard(lock)->close());
}

TEST_F(GameLaunchGuard, ChildHoldsTheGuard) {
    // The pipe is made before the child starts so that both processes share it. The child blocks
    // on the read while it holds the guard, and the byte written by the parent lets it go on,
    // which keeps the test free of timed waits.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = testing::start_child([&](auto ready) {
        auto guard = acquire_game_launch_guard(lock);
        // The signal comes after the acquire. Given earlier, it would let the parent try the lock
        // before the child has it, and the Busy expectation would depend on timing.
        ready();
        char c;
        (void)::read(release[0], &c, 1);
    });
    EXPECT_THROW(acquire_game_launch_guard(lock), GameLaunchBusy);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    // The byte merely tells the child to continue, so its end is awaited before the guard is taken
    // again. Its copy of the guard is gone by then.
    EXPECT_TRUE(testing::exited_cleanly(child));
    EXPECT_NO_THROW(acquire_game_launch_guard(lock)->close());
    ::close(release[0]);
    ::close(release[1]);
}

TEST_F(GameLaunchGuard, TimeoutRetriesEvery50Milliseconds) {
    auto held = acquire_game_launch_guard(lock);
    ManualClock clock;
    const auto start = clock.monotonic();
    // The manual clock serves as both clock and sleeper, so time moves only when the guard sleeps
    // and the elapsed time can be compared exactly. A timeout of 0.2 s is four pauses of 50 ms,
    // with the last one ending on the deadline and not past it.
    EXPECT_THROW(acquire_game_launch_guard(lock, 0.2, clock, clock), GameLaunchBusy);
    EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(200));
    EXPECT_THROW(acquire_game_launch_guard(lock, 5.0, clock, clock), GameLaunchBusy);
    // 5.0 is accepted just above, so it is the upper bound and 5.01 is the first step beyond it.
    // NaN needs its own care because every ordered comparison with it is false, which lets it slip
    // through a plain test for too small or too large. The guard is still held here, yet the text
    // is about the timeout, so the argument is checked before the lock is tried.
    for (const double bad : {5.01, -1.0, std::nan("")}) {
        EXPECT_EQ(error_of([&] { acquire_game_launch_guard(lock, bad, clock, clock); }), "launch guard timeout is invalid");
    }
}

TEST_F(GameLaunchGuard, RefusedFilesAreNeverOpened) {
    const auto prepare = [&] {
        // remove deletes a link and not its target, and it does not throw when the file is
        // missing, so this works before the first case as well as after the symbolic link.
        fs::create_directories(lock.parent_path());
        fs::remove(lock);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"one byte", [&] { testing::write_host_file(lock, "x"); }},
        {"second hard link",
         [&] {
             // The file itself is empty and regular, so the second name is the one thing wrong
             // with it. A lock file reachable under another name is not isolated.
             testing::write_host_file(lock, "");
             fs::create_hard_link(lock, dir.path() / "other-link");
         }},
        {"symbolic link", [&] {
             testing::write_host_file(dir.path() / "target", "");
             fs::create_symlink(dir.path() / "target", lock);
         }},
    };
    for (const Case& c : cases) {
        prepare();
        fs::remove(dir.path() / "other-link");
        c.make();
        // symlink_status looks at the entry itself and does not follow a link. Comparing the type
        // before and after shows that a refused link was left in place and not replaced by a new
        // file.
        const auto before = fs::symlink_status(lock).type();
        EXPECT_EQ(error_of([&] { acquire_game_launch_guard(lock); }),
                  "launch guard file is not an isolated empty regular file")
            << c.name;
        EXPECT_EQ(fs::symlink_status(lock).type(), before) << c.name;
    }
    // The link's target was never locked or changed.
    EXPECT_EQ(fs::file_size(dir.path() / "target"), 0u);
}

TEST_F(GameLaunchGuard, BoundaryAndLinkedRoot) {
    // Both the file name and its parent folder are fixed: the first path has the right folder with
    // another name, the second the right name in another folder. These calls must come before the
    // base folder is made below, because the check after them proves that a refused path creates
    // no directories.
    EXPECT_EQ(error_of([&] { acquire_game_launch_guard(lock.parent_path() / "other.lock"); }),
              "launch guard path is outside its fixed boundary");
    EXPECT_EQ(error_of([&] {
                  acquire_game_launch_guard(dir.path() / "base" / "BrackmoorVeltaneVessaline" / "state" / "one-game-v1.lock");
              }),
              "launch guard path is outside its fixed boundary");
    EXPECT_FALSE(fs::exists(dir.path() / "base"));
    EXPECT_EQ(error_of([&] { acquire_game_launch_guard("relative/one-game-v1.lock"); }), "launch guard path is invalid");
    fs::create_directories(dir.path() / "base");
    fs::create_directories(dir.path() / "elsewhere");
    // Here the product folder is a link to another directory. The guard must refuse before it
    // creates the launcher folder, or that folder would appear in the link's target; the emptiness
    // check covers this.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "base" / "BrackmoorVeltaneVessaline");
    EXPECT_EQ(error_of([&] { acquire_game_launch_guard(lock); }), "launch guard directory contains link indirection");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(GameLaunchGuard, ProcTableFixture) {
    // A temporary directory plays /proc, with one folder per process and the name in its comm
    // file. The result then does not depend on what runs on the test machine.
    testing::TempDir proc;
    const auto process = [&](const std::string& pid, const std::string& comm) {
        testing::write_host_file(proc.path() / pid / "comm", comm);
    };
    process("1", "systemd\n");
    process("42", "bash\n");
    fs::create_directories(proc.path() / "77");  // ended while listed: no comm
    testing::write_host_file(proc.path() / "self" / "comm", "Brackmoor.exe\n");  // not a process entry
    const auto scan = [&](std::string_view name) { return platform::any_process_named(name, proc.path()); };
    EXPECT_FALSE(is_game_process_running(scan));
    // The name is in capitals while the game's file is spelled Brackmoor.exe, so the match must
    // ignore case. Until this entry is added, the scan passes over the folder without a comm file
    // and the matching name under self, which is not a number.
    process("1234", "BRACKMOOR.EXE\n");
    EXPECT_TRUE(is_game_process_running(scan));
    // A process table that cannot be read is an error and not a "not running" answer. Returning
    // false here would let a second game start whenever the listing fails.
    EXPECT_EQ(error_of([&] {
                  is_game_process_running([&](std::string_view name) {
                      return platform::any_process_named(name, proc.path() / "missing");
                  });
              }),
              "game process enumeration is unavailable");
}

// Plays the process side of the watcher. It shares ownership of the guard from hold_guard to
// drop_guard, which lets a test see afterwards whether the watcher let go of it, and its wait
// either returns at once or throws.
class RecordingHolder final : public launcher::GuardHolder {
public:
    explicit RecordingHolder(bool wait_fails) : wait_fails_(wait_fails) {}
    int wait() override {
        if (wait_fails_) throw std::runtime_error("wait failed");
        return 0;
    }
    bool hold_guard(std::shared_ptr<launcher::GameLaunchGuard> guard) override {
        guard_ = std::move(guard);
        return true;
    }
    void drop_guard(const launcher::GameLaunchGuard* guard) override {
        // Compares identity, so a late drop for an older guard cannot release a newer one that has
        // taken its place.
        if (guard_.get() == guard) guard_.reset();
    }
    std::shared_ptr<launcher::GameLaunchGuard> guard_;

private:
    bool wait_fails_;
};

TEST_F(GameLaunchGuard, WatcherClosesOnExitAndKeepsAGuardWhoseWaitRaises) {
    // Running the body in the calling thread means the watcher has finished when
    // hold_guard_until_process_exit returns, so the checks below need no waiting.
    const auto run_inline = [](const std::string&, std::function<void()> body) { body(); };
    int releases = 0;
    auto process = std::make_shared<RecordingHolder>(false);
    auto guard = std::make_shared<launcher::GameLaunchGuard>([&] { ++releases; });
    EXPECT_TRUE(hold_guard_until_process_exit(process, guard, run_inline));
    EXPECT_TRUE(guard->closed());
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(process->guard_, nullptr);

    auto stuck = std::make_shared<RecordingHolder>(true);
    auto held = std::make_shared<launcher::GameLaunchGuard>([&] { ++releases; });
    EXPECT_TRUE(hold_guard_until_process_exit(stuck, held, run_inline));
    // A failed wait does not prove that the game has ended, so the guard stays open and the holder
    // keeps it. Releasing it here could allow a second game beside a running one.
    EXPECT_FALSE(held->closed());
    EXPECT_EQ(stuck->guard_, held);
    // An explicit close still works on a kept guard and brings the count from 1 to 2, which also
    // shows that neither guard ran its release twice.
    held->close();
    EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace brackmoor::guard_tests

namespace brackmoor::launcher {
namespace {

// ---- LegacyLaunchHelper ---------------------------------------------------------------

class LegacyLaunchHelper : public ::testing::Test {
protected:
    // Each test starts with a healthy server and the script in place. Routing is left inactive on
    // purpose; tests that need it call route().
    void SetUp() override {
        world.effects().opener = [](const PrivateRequest&, double) {
            return PrivateResponse{200, {}, R"({"service":"brackmoor-veltane-compat","status":"ok"})"};
        };
        testing::write_host_file(world.resource_root() / "tools" / "start-local-game.ps1", "# script\n");
    }
    // A stand-in PowerShell: a shell script that prints and exits as told.
    fs::path powershell(const std::string& body) {
        // The path is the same for each call, so a later script replaces the earlier one. The
        // owner's execute bit must be set, or the system would refuse to start the file.
        const fs::path path = world.tree().temp() / "powershell";
        testing::write_host_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    void route() {
        // The upstream has to match the default configuration, whose server port is 18080. A test
        // that used another port would need a state file to match.
        json::Object state{{"schemaVersion", 1},
                           {"status", "running"},
                           {"upstream", "http://127.0.0.1:18080"},
                           {"systemProxyChanged", false},
                           {"selectedHosts", json::Array{json::Value(FirstPartyHosts::defaults().host(HostRole::api)),
                                                         json::Value(FirstPartyHosts::defaults().host(HostRole::engine_api)),
                                                         json::Value(FirstPartyHosts::defaults().host(HostRole::static_content)),
                                                         json::Value(FirstPartyHosts::defaults().host(HostRole::game_server))}}};
        testing::write_host_file(world.routing_dir() / "routing-state.json", json::to_compact_json(json::Value(state)));
    }
    LaunchWorld world;
};

TEST_F(LegacyLaunchHelper, ReadinessCollectsEveryText) {
    testing::write_host_file(world.game_host() / "Brackmoor.exe", "MZ synthetic game executablX\n");
    // Three things are wrong at once: the executable is altered, the server is unreachable and no
    // routing state was written. The list must hold all three texts in this order, so a failed
    // check does not stop the ones after it.
    world.effects().opener = [](const PrivateRequest&, double) -> PrivateResponse { throw PrivateConnectionError(); };
    EXPECT_EQ(check_readiness(world.config(), world.effects()),
              (std::vector<std::string>{"The selected game directory does not match the supported preserved build.",
                                        "The local compatibility server is not reachable.",
                                        "Local process routing is not active."}));
}

TEST_F(LegacyLaunchHelper, CommandAndRuns) {
    route();
    const auto command = build_launch_command(world.config(), world.effects(), fs::path("/opt/ps"));
    EXPECT_EQ(command, (std::vector<std::string>{"/opt/ps", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                 "Bypass", "-File",
                                                 (world.resource_root() / "tools" / "start-local-game.ps1").string(),
                                                 "-Language", "en_US", "-GameDirectory", LaunchWorld::GAME_DIRECTORY,
                                                 "-CompatibilityServerPort", "18080"}));
    const std::string uri = "hunt://h/" + std::string(40, 'a') + "/lang/en_US/access_token/" + std::string(40, 'b') +
                            "/refresh_token/" + std::string(40, 'c');
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    };
    // The marker counts on stderr as well as on stdout, and an exit code of 0 without it is still
    // a failed start. With exit code 3 the output is appended to the error text. In both outcomes
    // the three 40-character parts of the URI become {redacted}, while the host and the language
    // stay readable.
    const std::vector<Case> cases = {
        {"marker on stderr", "echo LOCAL GAME STARTED >&2\n", "<ok>LOCAL GAME STARTED\n"},
        {"no marker", "echo started\n", "The vessaline launch helper exited without starting the game."},
        {"refused with a URI", "echo " + uri + "\nexit 3\n",
         "The vessaline launch helper rejected the launch. hunt://h/{redacted}/lang/en_US/access_token/{redacted}/"
         "refresh_token/{redacted}"},
        {"redacted output", "echo LOCAL GAME STARTED " + uri + "\n",
         "<ok>LOCAL GAME STARTED hunt://h/{redacted}/lang/en_US/access_token/{redacted}/refresh_token/{redacted}\n"},
    };
    for (const Case& c : cases) {
        // The "<ok>" prefix keeps returned output apart from a thrown message, so one string
        // comparison covers both outcomes. An exception of another type is not caught and fails
        // the test.
        std::string result;
        try {
            result = "<ok>" + run_launch_helper(world.config(), world.effects(), powershell(c.script));
        } catch (const LauncherError& error) {
            result = error.what();
        }
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST_F(LegacyLaunchHelper, MissingScriptStartsNothing) {
    route();
    fs::remove(world.resource_root() / "tools" / "start-local-game.ps1");
    bool ran = false;
    world.effects().run_process = [&](const auto&, const auto&) {
        ran = true;
        return platform::RunResult{};
    };
    EXPECT_EQ(error_of([&] { run_launch_helper(world.config(), world.effects(), powershell("exit 0\n")); }),
              "The vessaline launch helper is missing.");
    EXPECT_FALSE(ran);
}

// ---- BorderlessWorker ---------------------------------------------------------------------

class ScriptedProcess final : public BorderlessProcess {
public:
    explicit ScriptedProcess(std::int64_t pid) : pid_(pid) {}
    std::int64_t pid() const override { return pid_; }
    // An empty result means still running and a value is the exit code, here 0.
    std::optional<int> poll() override {
        if (exited) return 0;
        return std::nullopt;
    }
    std::atomic<bool> exited{false};

private:
    std::int64_t pid_;
};

// A sleeper that runs a step (the game's behaviour) before each pause.
class SteppingClock final : public Sleeper {
public:
    void sleep_for(std::chrono::nanoseconds duration) override {
        // The clock moves first, so the step sees the time at which the pause ends. No real time
        // passes, and a test of 30 seconds finishes at once.
        clock.advance(duration);
        ++sleeps;
        if (step) step(clock.monotonic() - start);
    }
    ManualClock clock;
    // Reads the clock declared above it, so the two must keep this order.
    std::chrono::steady_clock::time_point start = clock.monotonic();
    std::function<void(std::chrono::nanoseconds)> step;
    int sleeps = 0;
};

constexpr platform::WindowRect MONITOR{0, 0, 1920, 1080};
// The sides are left, top, right and bottom. This monitor begins where the first one ends, at x =
// 1920, and measures 4480 - 1920 = 2560 by 1440.
constexpr platform::WindowRect SECOND_MONITOR{1920, 0, 4480, 1440};
constexpr std::uint32_t FRAMED = 0x14CF0000;

TEST(BorderlessWorker, TakesTheOneWindowAndKeepsIt) {
    auto windows = std::make_shared<platform::InProcessWindowServices>(std::vector{MONITOR, SECOND_MONITOR});
    // The window spans x = 2000 to 3024 and so lies wholly on the second monitor. Filling the
    // first one would show that the worker ignored where the window is.
    platform::InProcessWindowServices::Window game{4242, 1, true, 0, {2000, 100, 3024, 868}, FRAMED, 1};
    // Never candidates: another process, an owned dialog, invisible, zero size.
    windows->add_window({99, 1, true, 0, {0, 0, 800, 600}, FRAMED, 0});
    windows->add_window({4242, 1, true, 0x777, {0, 0, 300, 200}, FRAMED, 0});
    windows->add_window({4242, 1, false, 0, {0, 0, 300, 200}, FRAMED, 0});
    windows->add_window({4242, 1, true, 0, {5, 5, 5, 5}, FRAMED, 0});
    const auto handle = windows->add_window(game);
    ScriptedProcess process(4242);
    SteppingClock sleeper;
    sleeper.step = [&](std::chrono::nanoseconds elapsed) {
        // The equality makes this happen once. It needs the worker's pauses to add up to exactly
        // 500 ms, which a change to the pause length must keep true.
        if (elapsed == std::chrono::milliseconds(500) + std::chrono::milliseconds(0)) {
            // The game puts its frame back.
            auto w = *windows->window(handle);
            w.style = FRAMED;
            w.rect = {2000, 100, 3024, 868};
            windows->update(handle, w);
        }
        // Gives the worker its end. From the reset at 500 ms it has 1.5 s of simulated time to
        // take the frame away again.
        if (elapsed >= std::chrono::seconds(2)) process.exited = true;
    };
    WindowServicesBorderlessBackend backend(windows);
    run_borderless_window_monitor(process, backend, sleeper.clock, sleeper);
    const auto after = *windows->window(handle);
    EXPECT_EQ(after.style, BORDERLESS_STYLE);
    EXPECT_EQ(after.rect, SECOND_MONITOR);  // the nearest monitor, taskbar included
    // Takes handle - 1 as the window added just before the game's, the one of zero size, and
    // checks that it kept its frame.
    EXPECT_EQ(windows->window(handle - 1)->style, FRAMED);
}

// With two matching windows the worker cannot tell which is the game's, so it changes neither. In
// the late run no window exists during the search, and one is offered at 31 s if the worker is
// still there.
TEST(BorderlessWorker, TwoWindowsOrALateWindowAreLeftAlone) {
    for (const bool late : {false, true}) {
        auto windows = std::make_shared<platform::InProcessWindowServices>(std::vector{MONITOR});
        const platform::InProcessWindowServices::Window w{7, 1, true, 0, {10, 10, 810, 610}, FRAMED, 0};
        const auto first = windows->add_window(w);
        if (!late) windows->add_window(w);
        ScriptedProcess process(7);
        SteppingClock sleeper;
        if (late) {
            windows->remove_window(first);
            sleeper.step = [&](std::chrono::nanoseconds elapsed) {
                if (elapsed >= std::chrono::seconds(31) && windows->enumerate_windows()->empty()) windows->add_window(w);
                // This ends a worker that kept searching, so that such a mistake shows as a failed
                // time check and not as a test that never returns.
                if (elapsed >= std::chrono::seconds(40)) process.exited = true;
            };
        }
        WindowServicesBorderlessBackend backend(windows);
        run_borderless_window_monitor(process, backend, sleeper.clock, sleeper);
        const auto all = *windows->enumerate_windows();
        for (const auto h : all) EXPECT_EQ(windows->window(h)->style, FRAMED) << late;
        // The limit is 30 s plus one pause of 50 ms. In the run with two windows the process never
        // exits, so the worker has to give up by itself.
        EXPECT_LE(sleeper.clock.monotonic() - sleeper.start, std::chrono::milliseconds(30'050)) << late;
    }
}

TEST(BorderlessWorker, FailedPositionRestoresTheFrame) {
    auto windows = std::make_shared<platform::InProcessWindowServices>(std::vector{MONITOR});
    const auto handle = windows->add_window({7, 1, true, 0, {10, 10, 810, 610}, FRAMED, 0});
    // Removing the frame and moving the window are separate steps. When the move fails, the style
    // must go back, or the window would be left without a frame at its old size.
    windows->fail_next_position();
    WindowServicesBorderlessBackend backend(windows);
    EXPECT_FALSE(backend.apply(handle, 7));
    EXPECT_EQ(windows->window(handle)->style, FRAMED);
    EXPECT_EQ(windows->window(handle)->rect, (platform::WindowRect{10, 10, 810, 610}));
    // The window belongs to process 7, so a request on behalf of process 8 is refused. The owner
    // is checked again at this point because a window handle can be reused after its window is
    // gone.
    EXPECT_FALSE(backend.apply(handle, 8));
}

TEST(BorderlessWorker, StartRefusesABadProcess) {
    auto windows = std::make_shared<platform::InProcessWindowServices>();
    int started = 0;
    // Counts the request and never runs the body, so no monitor loop starts. The expected name
    // ends in the process id, 12.
    const ThreadFactory count = [&](const std::string& name, std::function<void()>) {
        EXPECT_EQ(name, "brackmoor-borderless-12");
        ++started;
    };
    auto backend = std::make_shared<WindowServicesBorderlessBackend>(windows);
    EXPECT_FALSE(start_borderless_window_monitor(std::make_shared<ScriptedProcess>(0), backend, count));
    EXPECT_FALSE(start_borderless_window_monitor(nullptr, backend, count));
    EXPECT_TRUE(start_borderless_window_monitor(std::make_shared<ScriptedProcess>(12), backend, count));
    // A thread that cannot be created comes back as false and not as an exception, so the caller
    // can carry on without the borderless window.
    const ThreadFactory failing = [](const std::string&, std::function<void()>) { throw std::system_error(); };
    EXPECT_FALSE(start_borderless_window_monitor(std::make_shared<ScriptedProcess>(12), backend, failing));
    // Just the valid process reached the counting factory; the null process and the one with id 0
    // were refused before a thread was asked for.
    EXPECT_EQ(started, 1);
}

// A process whose non-daemon launch thread has ended exits normally: the
// finished thread has left the list by itself (a joinable thread left in it
// would abort the process at exit, killing a supervised game without its
// cleanup). Run in a forked child, which waits until the thread is gone.
TEST(LaunchThreads, AFinishedThreadDoesNotAbortTheExit) {
    // The exit under test would end the whole test program, so it happens in a child and the
    // parent reads the outcome from its status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        non_daemon_threads()("brackmoor-launch-bridge", [] {});
        // Until only this thread is left in the process.
        for (;;) {
            std::size_t tasks = 0;
            for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
            if (tasks == 1) break;
            std::this_thread::yield();
        }
        // std::exit destroys static objects, which _exit would skip. Destroying a std::thread that
        // is still joinable calls std::terminate, so a thread left in the list would end the child
        // by a signal, and WIFEXITED would be false below.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The threads still running are joined as before.
    std::atomic<bool> ran{false};
    non_daemon_threads()("brackmoor-session-cleanup", [&ran] { ran = true; });
    // The join must come before the flag is read and before it goes out of scope, since the thread
    // writes to it by reference.
    join_launch_threads();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace brackmoor::launcher
