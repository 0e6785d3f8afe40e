/*
 * Hands a verified installer to a real helper process and judges the outcome from the record file
 * that process writes. SetUp publishes a signed release, places the installer in the cache and
 * builds the artifact; a test then picks a helper mode, adjusts the effects and calls
 * handoff_native_installer. Mode and record path travel through environment variables, so both
 * have to be set before the process starts. Refusals are told apart by their exact exception
 * sentence. The last test starts no process and checks the command vector, the event name and the
 * event object by themselves.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "launcher/shell/native_update_handoff.hpp"
#include "native_update_fixture.hpp"
#include "platform/environment.hpp"
#include "platform/named_event.hpp"
#include "platform/session_objects.hpp"

namespace {

using namespace brackmoor::testing;
namespace platform = brackmoor::platform;
using nu::NativeUpdateStatus;

const fs::path TEST_INSTALLER = fs::path(BRACKMOOR_BIN_DIR) / "brackmoor-test-installer";

// Turns a refusal into comparable text. An empty result means that nothing was thrown, so
// comparing with a non-empty sentence also fails when the call unexpectedly succeeds.
std::string sentence_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A process double that forwards to the real one, except the signals it is
// told to swallow (an installer that survives both).
class Forwarding final : public nu::NativeHandoffProcess {
public:
    Forwarding(std::unique_ptr<nu::NativeHandoffProcess> real, bool swallow_signals)
        : real_(std::move(real)), swallow_(swallow_signals) {}
    // Polling and waiting stay real even when signals are swallowed, so the hand-off sees the true
    // state of a process that its signals never reached.
    std::optional<int> poll() override { return real_->poll(); }
    void terminate() override {
        if (!swallow_) real_->terminate();
    }
    void kill() override {
        if (!swallow_) real_->kill();
    }
    int wait(double timeout_seconds) override { return real_->wait(timeout_seconds); }

private:
    std::unique_ptr<nu::NativeHandoffProcess> real_;
    bool swallow_;
};

class NativeHandoff : public NativeRepositoryFixture {
protected:
    // The order matters: the candidate exists only after a release is published and checked, and
    // both the cache file name and the artifact are derived from that candidate.
    void SetUp() override {
        const std::string bytes = slurp(TEST_INSTALLER);
        ASSERT_FALSE(bytes.empty());
        // The signed record is all the hand-off checks against; the file is
        // put into the cache as a download would leave it.
        put_installer(bytes);
        publish(installer_target(bytes, release(41)));
        const nu::NativeUpdateCheck result = check();
        ASSERT_EQ(result.status(), NativeUpdateStatus::UPDATE_AVAILABLE);
        cached = targets / nu::cached_installer_name(*result.candidate());
        spit(cached, bytes);
        // The helper is really executed from these bytes, so the owner needs the execute bit as
        // well as read and write.
        fs::permissions(cached, fs::perms::owner_all, fs::perm_options::replace);
        artifact.emplace(cached, *result.candidate());

        launcher_dir = tmp.path() / "drive/C/Program Files/Vessaline";
        launcher = launcher_dir / "BrackmoorVeltaneVessaline";
        spit(launcher, "launcher");
        record = tmp.path() / "installer-record";
        ::setenv("BRACKMOOR_TEST_INSTALLER_RECORD", record.c_str(), 1);
        // The FIFO-backed events live in this directory; event_files_left() scans the same one for
        // leftovers.
        runtime = platform::user_runtime_directory(platform::ProcessEnvironment());
        events = std::make_unique<platform::FifoNamedEventApi>(runtime);
    }

    // Also called by hand between the cases of one test, so it has to work more than once per
    // fixture. Results of kill and waitpid are ignored, because an installer may have ended and
    // been reaped already.
    void TearDown() override {
        // Installers this test started and left running end here.
        for (const std::string& line : lines()) {
            // A record line such as "pid 4711" is read from its fifth character on, which gives
            // 4711.
            if (line.starts_with("pid ")) {
                const pid_t pid = std::atoi(line.c_str() + 4);
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ::unsetenv("BRACKMOOR_TEST_INSTALLER_MODE");
    }

    void mode(const char* m) { ::setenv("BRACKMOOR_TEST_INSTALLER_MODE", m, 1); }

    // Starts from the default effects and replaces what a test run cannot provide: the
    // packaged-build answer and the launcher path. The spawn wrapper reads before_spawn and
    // swallow_signals through this when a process is started, so a test may still change them
    // after calling effects().
    nu::NativeHandoffEffects effects() {
        nu::NativeHandoffEffects e = nu::default_native_handoff_effects(*events);
        e.runtime_is_frozen = [] { return true; };
        e.launcher_executable = [this] { return launcher; };
        const auto real_spawn = e.spawn;
        e.spawn = [this, real_spawn](const std::vector<std::string>& command, const fs::path& cwd, int fd) {
            // Counted before the hook and the real start, so a count of zero shows that no start
            // was even attempted.
            ++spawned;
            if (before_spawn) before_spawn();
            return std::unique_ptr<nu::NativeHandoffProcess>(
                std::make_unique<Forwarding>(real_spawn(command, cwd, fd), swallow_signals));
        };
        return e;
    }

    // Reads the record afresh on each call, since the installer is a separate process that may
    // still be adding lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(record));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    bool has_line(std::string_view wanted) const {
        for (const std::string& l : lines()) {
            // Whole lines are compared, so "count 1" is not found in a record that says "count
            // 11".
            if (l == wanted) return true;
        }
        return false;
    }

    // Waits for the installer to reach a step it records.
    bool wait_for_line(std::string_view wanted) const {
        // The limit only stops a broken run from hanging; a line that appears is noticed at the
        // next 5 ms poll.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (has_line(wanted)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string arg(int n) const {
        // The space after the number keeps "arg 1 " from matching the line for argument 10 or 11.
        // A missing argument comes back as an empty string.
        const std::string prefix = "arg " + std::to_string(n) + " ";
        for (const std::string& l : lines()) {
            if (l.starts_with(prefix)) return l.substr(prefix.size());
        }
        return "";
    }

    bool event_files_left() const {
        for (const auto& e : fs::directory_iterator(runtime)) {
            const std::string name = e.path().filename().string();
            // Only names with this process's id count, so events of another process that shares
            // the runtime directory do not disturb the result.
            if (name.starts_with("BrackmoorVessaline.NativeUpdate." + std::to_string(::getpid()) + ".")) return true;
        }
        return false;
    }

    fs::path cached, launcher_dir, launcher, record, runtime;
    std::optional<nu::NativeInstallerArtifact> artifact;
    std::unique_ptr<platform::FifoNamedEventApi> events;
    // Accumulates over all hand-offs of one test, because the effects of each call share this
    // counter.
    int spawned = 0;
    bool swallow_signals = false;
    std::function<void()> before_spawn;
    // Short bounded waits; the outcome never depends on them.
    nu::HandoffWaits waits{0.2, 5.0, 2.0};
};

// The plain success path: the installer signals the event and keeps running, and its record shows
// exactly what it was started with.
TEST_F(NativeHandoff, SignalledInstallerTakesOver) {
    mode("signal");
    EXPECT_TRUE(nu::handoff_native_installer(*artifact, state_root, effects(), nu::HandoffWaits{10.0, 5.0, 2.0}));
    // The hand-off can return before the helper has written this line, so the record is awaited
    // before its other lines are examined.
    ASSERT_TRUE(wait_for_line("signalled"));
    const std::string pid = std::to_string(::getpid());
    // Eleven arguments: the installer path, seven fixed switches, then the parent id, the event
    // name and the restart switch.
    EXPECT_TRUE(has_line("count 11"));
    EXPECT_EQ(arg(1), cached.string());
    const std::vector<std::string> fixed = {"/SP-", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NOCANCEL",
                                            "/NORESTART", "/CLOSEAPPLICATIONS", "/NATIVEUPDATE=1"};
    // The fixed switches follow the path, so index 0 is argument 2 and index 6 is argument 8.
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(arg(static_cast<int>(i) + 2), fixed[i]);
    EXPECT_EQ(arg(9), "/PARENTPID=" + pid);
    const std::string event = arg(10);
    EXPECT_TRUE(event.starts_with("/HANDOFFEVENT=Local\\BrackmoorVessaline.NativeUpdate." + pid + "."));
    // "/HANDOFFEVENT=" is 14 characters long, so the rest is the bare event name.
    EXPECT_TRUE(nu::is_handoff_event_name(event.substr(14)));
    EXPECT_EQ(arg(11), "/RESTARTLAUNCHER=1");
    // Hidden: a session of its own, nothing inherited beyond the standard streams.
    EXPECT_TRUE(has_line("session 1"));
    EXPECT_TRUE(has_line("extra-descriptors 0"));
    // The launcher's end of the event is gone once the hand-off ends.
    EXPECT_FALSE(event_files_left());
}

// Without a signal the hand-off tries to end the installer. If that works it reports a refusal; if
// the process outlives both signals it reports true, since an installer is then still running.
TEST_F(NativeHandoff, InstallerThatDidNotTakeOver) {
    struct Case {
        const char* label;
        const char* mode;
        bool swallow;
        std::string sentence;  // empty: the hand-off gives true
    };
    const std::vector<Case> cases = {
        {"never signals, ends on termination", "silent", false, "native installer did not accept the bounded handoff"},
        {"never signals, ignores termination, ends on kill", "stubborn", false,
         "native installer did not accept the bounded handoff"},
        {"never signals and survives both", "stubborn", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case must see only its own installer's lines; an older record would also give
        // TearDown a process id from the case before.
        fs::remove(record);
        mode(c.mode);
        // Swallowing happens in the Forwarding double, so in the third case the helper itself
        // never receives a signal and is certain to survive.
        swallow_signals = c.swallow;
        nu::HandoffWaits short_waits{0.1, 0.5, 2.0};
        if (c.sentence.empty()) {
            EXPECT_TRUE(nu::handoff_native_installer(*artifact, state_root, effects(), short_waits));
        } else {
            EXPECT_EQ(sentence_of([&] { nu::handoff_native_installer(*artifact, state_root, effects(), short_waits); }),
                      c.sentence);
        }
        EXPECT_FALSE(event_files_left());
        // Ends the installer that the third case leaves running and clears the mode. It relies on
        // the record still being there, which is why the record is removed at the start of a case
        // and not at its end.
        TearDown();
    }
}

// A signalled event alone is not enough: the installer must also still be running when the
// hand-off looks at it.
TEST_F(NativeHandoff, SignalledButEndedIsNotAHandoff) {
    mode("signal-exit");
    nu::NativeHandoffEffects e = effects();
    // The process is asked about only once it has ended.
    const auto spawn = e.spawn;
    e.spawn = [spawn](const std::vector<std::string>& command, const fs::path& cwd, int fd) {
        auto p = spawn(command, cwd, fd);
        // Holding the handle back until the helper has ended removes the race; otherwise the
        // hand-off might poll while the process is still on its way out.
        p->wait(30.0);
        return p;
    };
    EXPECT_EQ(sentence_of([&] { nu::handoff_native_installer(*artifact, state_root, e, waits); }),
              "native installer did not accept the bounded handoff");
    // Shows that the signal was given, so the refusal above comes from the ended process. No
    // waiting is needed because the helper has already finished.
    EXPECT_TRUE(has_line("signalled"));
}

TEST_F(NativeHandoff, ReplacedCacheFileStillRunsTheVerifiedBytes) {
    mode("signal");
    // Between the verification and the start, another file takes the cache
    // file's name; it would record itself if it ran.
    const fs::path impostor = tmp.path() / "impostor";
    // The script appends to the same record as the helper, so starting the cache file by its name
    // would leave the line "impostor" there.
    spit(impostor, "#!/bin/sh\necho impostor >> " + record.string() + "\n");
    fs::permissions(impostor, fs::perms::owner_all, fs::perm_options::replace);
    // The rename runs inside the spawn wrapper, thus after the artifact was verified and just
    // before the process starts.
    before_spawn = [&] { fs::rename(impostor, cached); };
    EXPECT_TRUE(nu::handoff_native_installer(*artifact, state_root, effects(), nu::HandoffWaits{10.0, 5.0, 2.0}));
    // Waiting for the real installer first gives the next check its meaning: an empty record would
    // contain no "impostor" either.
    EXPECT_TRUE(wait_for_line("signalled"));
    EXPECT_FALSE(has_line("impostor"));
}

// Each case spoils one effect of an otherwise working set and expects the sentence for that fault,
// with no process started.
TEST_F(NativeHandoff, RefusedBeforeAnyInstallerStarts) {
    mode("signal");
    struct Case {
        const char* label;
        std::function<void(nu::NativeHandoffEffects&)> set;
        std::string sentence;
    };
    // A named-event service where every name is taken.
    struct TakenNames final : platform::NamedEventApi {
        std::unique_ptr<platform::NamedEvent> create(std::string_view) override {
            throw platform::NamedEventError(platform::NamedEventFailure::exists);
        }
    };
    // Static storage lets the capture-free lambdas below name this object.
    static TakenNames taken;
    const fs::path state_launcher = state_root / "BrackmoorVeltaneVessaline";
    // This file exists and bears the expected name, so its place inside the state root is the only
    // reason left to refuse it.
    spit(state_launcher, "launcher");
    fs::create_directories(tmp.path() / "game/bin");
    // The game executable lies one level above the launcher in game/bin, so the overlap has to be
    // found from a parent directory.
    spit(tmp.path() / "game/Brackmoor.exe", "game");
    spit(tmp.path() / "game/bin/BrackmoorVeltaneVessaline", "launcher");
    spit(launcher_dir / "Other", "launcher");
    const std::vector<Case> cases = {
        {"not the packaged build", [](auto& e) { e.runtime_is_frozen = [] { return false; }; },
         "native installer handoff requires a frozen Windows launcher"},
        {"launcher of another name", [&](auto& e) { e.launcher_executable = [&] { return launcher_dir / "Other"; }; },
         "native handoff launcher identity is invalid"},
        {"launcher through a link",
         [&](auto& e) {
             // The link has the right name and leads to the genuine launcher, so only its being a
             // link can cause the refusal.
             fs::create_symlink(launcher, tmp.path() / "BrackmoorVeltaneVessaline");
             e.launcher_executable = [&] { return tmp.path() / "BrackmoorVeltaneVessaline"; };
         },
         "native handoff launcher identity is invalid"},
        {"launcher missing",
         [&](auto& e) { e.launcher_executable = [&] { return tmp.path() / "none/BrackmoorVeltaneVessaline"; }; },
         "native handoff launcher is unavailable"},
        {"launcher below the stock game",
         [&](auto& e) { e.launcher_executable = [&] { return tmp.path() / "game/bin/BrackmoorVeltaneVessaline"; }; },
         "native handoff launcher overlaps the stock game"},
        {"launcher inside the state root", [&](auto& e) { e.launcher_executable = [&] { return state_launcher; }; },
         "native handoff paths overlap"},
        {"process id out of range", [](auto& e) { e.current_pid = [] { return std::int64_t{0}; }; },
         "native handoff process identity is invalid"},
        {"event name already exists",
         [](auto& e) { e.create_event = [](std::int64_t pid) { return nu::create_native_handoff_event(taken, pid); }; },
         "native handoff event identity already exists"},
        {"no event made",
         [](auto& e) { e.create_event = [](std::int64_t) { return std::unique_ptr<nu::NativeHandoffEvent>(); }; },
         "native handoff event could not be created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh effects for each case keep one case's replacement from leaking into the next.
        nu::NativeHandoffEffects e = effects();
        c.set(e);
        EXPECT_EQ(sentence_of([&] { nu::handoff_native_installer(*artifact, state_root, e, waits); }), c.sentence);
    }
    // The artifact is re-verified first.
    spit(cached, "changed");
    EXPECT_EQ(sentence_of([&] { nu::handoff_native_installer(*artifact, state_root, effects(), waits); }),
              "native installer artifact changed before handoff");
    // Covers the whole table and the changed artifact together, since the counter is never reset.
    EXPECT_EQ(spawned, 0);
    EXPECT_FALSE(fs::exists(record));
    // An empty first effect is refused on construction, before a hand-off could call it.
    EXPECT_THROW(nu::NativeHandoffEffects(nullptr, effects().spawn, [] { return std::int64_t{1}; }, [] { return fs::path(); },
                                          [] { return true; }, [] { return true; }),
                 std::invalid_argument);
}

TEST(NativeHandoffCommand, VectorAndEventName) {
    const std::string name = "Local\\BrackmoorVessaline.NativeUpdate.4242." + std::string(32, 'a');
    const auto command = nu::native_installer_command("/cache/installer", 4242, name);
    // The same eleven elements the helper records, but counted from zero: index 8 here is argument
    // 9 there.
    ASSERT_EQ(command.size(), 11u);
    EXPECT_EQ(command[8], "/PARENTPID=4242");
    EXPECT_EQ(command[9], "/HANDOFFEVENT=" + name);
    // The variants differ from the accepted name in the digits only. The predicate and the command
    // builder must both refuse them, so a malformed name cannot slip into a command line.
    for (const auto& [label, bad] : std::vector<std::pair<const char*, std::string>>{
             {"leading zero", "Local\\BrackmoorVessaline.NativeUpdate.04242." + std::string(32, 'a')},
             {"upper-case hex", "Local\\BrackmoorVessaline.NativeUpdate.4242." + std::string(32, 'A')},
             {"31 digits", "Local\\BrackmoorVessaline.NativeUpdate.4242." + std::string(31, 'a')},
             {"11-digit pid", "Local\\BrackmoorVessaline.NativeUpdate.12345678901." + std::string(32, 'a')}}) {
        EXPECT_FALSE(nu::is_handoff_event_name(bad)) << label;
        EXPECT_THROW(nu::native_installer_command("/cache/installer", 4242, bad), nu::NativeUpdateHandoffError) << label;
    }
    // The installer path has to be absolute, and the process id must lie between 1 and
    // 2,147,483,647; the last call is one past that upper end.
    EXPECT_THROW(nu::native_installer_command("cache/installer", 4242, name), nu::NativeUpdateHandoffError);
    EXPECT_THROW(nu::native_installer_command("/cache/installer", 0, name), nu::NativeUpdateHandoffError);
    EXPECT_THROW(nu::native_installer_command("/cache/installer", 2'147'483'648, name), nu::NativeUpdateHandoffError);

    platform::InProcessNamedEventApi events;
    const auto event = nu::create_native_handoff_event(events, 4242);
    EXPECT_TRUE(nu::is_handoff_event_name(event->name()));
    EXPECT_TRUE(event->name().starts_with("Local\\BrackmoorVessaline.NativeUpdate.4242."));
    // Waits run from 0.1 to 10 seconds. NaN needs its own check because comparisons with it are
    // false, so a plain "below minimum or above maximum" test would let it through.
    EXPECT_THROW(event->wait(0.09), nu::NativeUpdateHandoffError);
    EXPECT_THROW(event->wait(10.01), nu::NativeUpdateHandoffError);
    EXPECT_THROW(event->wait(std::numeric_limits<double>::quiet_NaN()), nu::NativeUpdateHandoffError);
    // Running out of time is an ordinary false, not an exception; the same wait gives true once
    // the name has been signalled.
    EXPECT_FALSE(event->wait(0.1));
    events.signal(event->name());
    EXPECT_TRUE(event->wait(0.1));
    event->close();
    // Closing twice is allowed. The wait that follows uses a valid duration, so its exception can
    // only come from the closed event.
    event->close();
    EXPECT_THROW(event->wait(1.0), nu::NativeUpdateHandoffError);
    EXPECT_THROW(nu::create_native_handoff_event(events, 0), nu::NativeUpdateHandoffError);
}

}  // namespace
