// The local route's preflight and guarded start, and the binding release,
// against a routing session written here (the router's live identity
// answered by the test) and, where the process matters, real children.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/binding_release.hpp"
#include "launcher/launch/core/local_route.hpp"
#include "platform/child_process.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::LaunchWorld;

using testing::error_of;

// Digests in the routing documents are upper-case hex, and the lower-case policy digest case below
// is refused, so the letter case matters here as much as the value.
std::string upper(std::string_view bytes) { return crypto::sha256_hex(bytes, crypto::HexCase::upper); }

// Serves as the HMAC key in the acknowledgement proofs as well as the session handed to the
// launcher. It has to be lower case: the last test passes the same length in capitals and is
// refused.
const std::string GAME_SESSION(40, 'e');

// A sleeper that advances a manual clock and runs the test's step first.
class SteppingSleeper final : public Sleeper {
public:
    explicit SteppingSleeper(ManualClock& clock) : clock_(clock) {}
    // The step runs before the clock moves, so whatever files it writes are already in place when
    // the waiting code wakes and looks again. No real time passes, which lets a timeout be reached
    // at once.
    void sleep_for(std::chrono::nanoseconds duration) override {
        if (step) step();
        clock_.advance(duration);
    }
    // Left empty, a sleep only advances the clock. A step that stays set runs again on each later
    // sleep.
    std::function<void()> step;

private:
    ManualClock& clock_;
};

// A routing session as the router publishes it, with a router image at the
// pinned path whose live identity the test answers.
class RoutingWorld {
public:
    // Builds a world in which the router is healthy but still bound to a game session. The effects
    // receive pointers to clock and sleeper and a lambda that captures this, so the object must
    // stay where it was built and must not be copied or moved.
    RoutingWorld() : sleeper(clock) {
        auto& fx = world.effects();
        fx.clock = &clock;
        fx.sleeper = &sleeper;
        router_image = world.tree().host(std::string(ROUTER_EXECUTABLE_PATH));
        testing::write_host_file(router_image, "stand-in router image\n");
        // The pin is replaced by the digest of the bytes just written; otherwise the image check
        // could not succeed in this temporary tree.
        fx.pins.router_sha256 = upper("stand-in router image\n");
        // Answers for process 4321 alone and throws for any other id, as a failed query would.
        // live_image and live_ticks are read at call time, so a test can change them after
        // construction. on_query gets the running count before the answer is made, so it can
        // change the identity between two queries.
        fx.query_live_process = [this](pid_t pid) {
            ++queries;
            if (on_query) on_query(queries);
            if (pid != 4321) throw platform::ProcessQueryError("process query failed");
            return platform::LiveProcessIdentity{live_image, live_ticks};
        };
        live_image = router_image;
        session_dir = world.routing_dir() / "sessions" / session_id;
        testing::write_host_file(session_dir / "mitm_local_route.py", "# add-on\n");
        testing::write_host_file(session_dir / "local_route_policy.py", "# policy\n");
        const auto& hosts = FirstPartyHosts::defaults();
        // Order matters to two cases below: one erases index 3, the static content host, and one
        // swaps indexes 0 and 1. The extra other.example does no harm, since the plain preflight
        // passes with it in the list.
        json::Array selected{json::Value(hosts.host(HostRole::game_server)), json::Value("other.example"),
                             json::Value(hosts.host(HostRole::api)), json::Value(hosts.host(HostRole::static_content)),
                             json::Value(hosts.host(HostRole::engine_api))};
        // Paths are stored in their Windows form, although the files live in the host tree. Each
        // digest is taken from the same bytes written above, so a case that changes a script must
        // also update its digest unless the mismatch is the point.
        json::Object files{{"addon", windows(session_dir / "mitm_local_route.py")},
                           {"addonSha256", upper("# add-on\n")},
                           {"policy", windows(session_dir / "local_route_policy.py")},
                           {"policySha256", upper("# policy\n")},
                           {"ready", windows(session_dir / "ready.json")},
                           {"bindingReset", windows(session_dir / "binding-reset.request.json")},
                           {"bindingResetAck", windows(session_dir / "binding-reset.ack.json")}};
        // The executable path is spelled with forward slashes and mixed case on purpose for the
        // check: account mode accepts it, while a path under C:\Tools is refused. The start ticks
        // are a decimal string here and must equal the number in live_ticks.
        state = json::Object{{"schemaVersion", 1},
                             {"status", "running"},
                             {"upstream", "http://127.0.0.1:18080"},
                             {"systemProxyChanged", false},
                             {"selectedHosts", selected},
                             {"accountStateBinding", true},
                             {"bindingResetSupported", true},
                             {"sessionId", session_id},
                             {"nonceSha256", NONCE},
                             {"files", files},
                             {"mitmdump", json::Object{{"processId", 4321},
                                                       {"startTimeUtcTicks", "638700000000000000"},
                                                       {"executablePath", "c:/program files/MITMPROXY/bin/mitmdump.exe"},
                                                       {"executableSha256", upper("stand-in router image\n")}}}};
        // Repeats the process id, start ticks, nonce, digests and hosts of the state, because
        // account mode compares the two documents. Binding starts active at generation 6, so a
        // test that needs a free router has to set bindingActive to false itself.
        ready = json::Object{{"schemaVersion", 1},
                             {"bindingActive", true},
                             {"bindingGeneration", 6},
                             {"accountStateBinding", true},
                             {"bindingResetSupported", true},
                             {"upstream", "http://127.0.0.1:18080"},
                             {"processId", 4321},
                             {"processStartUtcTicks", "638700000000000000"},
                             {"nonceSha256", NONCE},
                             {"addonSha256", upper("# add-on\n")},
                             {"policySha256", upper("# policy\n")},
                             {"selectedHosts", selected}};
        // Puts a valid pair of documents on disk straight away, so tests that change nothing need
        // no write of their own.
        write();
    }

    // Pass only paths that lie inside the world's mapped drives, since the conversion result is
    // dereferenced directly.
    std::string windows(const fs::path& host) const { return *world.tree().drives().to_windows(host); }
    // Replaces both documents with the in-memory versions. Changes to state or ready have no
    // effect on the checks until this runs, and it undoes any damage a test did to the files
    // directly.
    void write() const {
        testing::write_host_file(world.routing_dir() / "routing-state.json", json::to_compact_json(json::Value(state)));
        write_ready();
    }
    // Separate from write() so a test can play the router changing its readiness in the middle of
    // a release while the routing state stays as it was.
    void write_ready() const {
        testing::write_host_file(session_dir / "ready.json", json::to_compact_json(json::Value(ready)));
    }
    void write_ack(const json::Object& ack) const {
        testing::write_host_file(session_dir / "binding-reset.ack.json", json::to_compact_json(json::Value(ack)));
    }
    // Gives a reference into state, so an edit reaches the disk only with the next write().
    json::Object& files() { return state.at("files").as_object(); }
    json::Object& router() { return state.at("mitmdump").as_object(); }
    LauncherConfig config() const { return world.config(); }

    // An acknowledgement of the pending request, proven unless told otherwise.
    json::Object answer(const std::string& status, std::int64_t acked) const {
        // The request must already exist, so this can be called only after the launcher has
        // written it, in practice from the sleeper's step. The challenge is taken from the file
        // because the proof has to cover the one in that request.
        const json::Value request = json::parse(testing::read_whole_file(session_dir / "binding-reset.request.json"));
        const std::string challenge = request.find("challenge")->as_string();
        const std::int64_t generation = request.find("expectedBindingGeneration")->as_int64();
        // The proof covers both the generation the launcher expected and the one acknowledged. For
        // answer("released", 7) that is 6 and 7. An answer with 8 therefore still carries a
        // correct proof, and its refusal comes from the generation rule alone.
        return json::Object{{"schemaVersion", 1},
                            {"challenge", challenge},
                            {"status", status},
                            {"bindingGeneration", acked},
                            {"ackProof", binding_reset_ack_proof(BINDING_RESET_ACK_TAG, GAME_SESSION, NONCE, challenge,
                                                                 status, generation, acked)}};
    }

    // One value feeds the state, the readiness and the proofs; if they differed, the
    // acknowledgement proofs would no longer match the session.
    static constexpr const char* NONCE = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    LaunchWorld world;
    // Declared before sleeper, which keeps a reference to it.
    ManualClock clock;
    SteppingSleeper sleeper;
    // Names the directory under sessions and is repeated in the state, so the two must stay equal.
    std::string session_id = "20261214T120000Z-0123abcd";
    fs::path session_dir;
    fs::path router_image;
    fs::path live_image;
    // The same number as the startTimeUtcTicks text. A difference of a single tick counts as
    // another process, as the "other start ticks" case shows.
    std::uint64_t live_ticks = 638'700'000'000'000'000ULL;
    // Lets a test prove that a call was refused before the router's identity was looked up.
    int queries = 0;
    std::function<void(int)> on_query;
    json::Object state;
    json::Object ready;
};

// ---- LocalRoute -------------------------------------------------------------------------

TEST(LocalRoute, PreflightTable) {
    // Each case edits a fresh, valid world in one respect and names the exact error text. "<no
    // error>" is what error_of yields when nothing is thrown.
    struct Case {
        const char* name;
        bool account_mode;
        std::function<void(RoutingWorld&)> change;
        const char* expected;
    };
    // Many account-mode cases leave the router bound and still expect a different message, so the
    // source, executable and readiness checks have to come before the binding check. Moving the
    // binding check forward would make those cases report this text instead.
    const char* bound = "Local process routing is still bound to the previous game session.";
    const std::vector<Case> cases = {
        {"plain preflight", false, [](auto&) {}, "<no error>"},
        {"account mode, bound", true, [](auto&) {}, bound},
        {"account mode, free", true, [](auto& w) { w.ready.insert_or_assign("bindingActive", false); }, "<no error>"},
        {"no routing state", false, [](auto& w) { fs::remove(w.world.routing_dir() / "routing-state.json"); },
         "Local process routing is not active."},
        {"not an object", false,
         [](auto& w) { testing::write_host_file(w.world.routing_dir() / "routing-state.json", "[]"); },
         "Local process routing state is invalid."},
        {"too large", false,
         [](auto& w) {
             // One byte more than 1 MiB (1024 * 1024 = 1,048,576). Blanks are not a JSON document
             // either, so getting the size message shows that the size is judged before parsing.
             testing::write_host_file(w.world.routing_dir() / "routing-state.json", std::string(1'048'577, ' '));
         },
         "Local process routing state is too large."},
        {"NaN", false,
         [](auto& w) { testing::write_host_file(w.world.routing_dir() / "routing-state.json", R"({"a":NaN})"); },
         "Local process routing state is unreadable."},
        {"stopped", false, [](auto& w) { w.state.insert_or_assign("status", "stopped"); },
         "Local process routing is not ready."},
        {"upstream with a slash", false, [](auto& w) { w.state.insert_or_assign("upstream", "http://127.0.0.1:18080/"); },
         "Local process routing points at a different compatibility server."},
        {"proxy mode null", false, [](auto& w) { w.state.insert_or_assign("systemProxyChanged", nullptr); },
         "Local process routing state has an incompatible proxy mode."},
        {"proxy mode absent", false, [](auto& w) { w.state.erase("systemProxyChanged"); },
         "Local process routing state has an incompatible proxy mode."},
        {"no static host", false,
         [](auto& w) {
             // Index 3 is the static content host in the constructor's list; the other required
             // hosts stay.
             json::Array& hosts = w.state.at("selectedHosts").as_array();
             hosts.erase(hosts.begin() + 3);
         },
         "Local process routing is missing a required game service host."},
        {"not account mode", true, [](auto& w) { w.state.insert_or_assign("accountStateBinding", false); },
         "Local process routing is not in private account-state mode."},
        {"linked add-on", true,
         [](auto& w) {
             // The binding is freed first, or the case would end with the bound error. The link
             // leads to the same bytes, so the digest still matches: a linked add-on is accepted,
             // unlike a linked ready.json below.
             w.ready.insert_or_assign("bindingActive", false);
             fs::create_symlink(w.session_dir / "mitm_local_route.py", w.session_dir / "addon-link.py");
             w.files().insert_or_assign("addon", w.windows(w.session_dir / "addon-link.py"));
         },
         "<no error>"},
        {"lower-case policy digest", true,
         [](auto& w) { w.files().insert_or_assign("policySha256", crypto::sha256_hex("# policy\n", crypto::HexCase::lower)); },
         "Local process routing source identity is invalid."},
        {"empty policy", true,
         [](auto& w) {
             // The digest is recomputed for the new contents, so the refusal cannot come from a
             // digest mismatch.
             testing::write_host_file(w.session_dir / "local_route_policy.py", "");
             w.files().insert_or_assign("policySha256", upper(""));
         },
         "Local process routing source identity is unreadable."},
        {"other start ticks", true, [](auto& w) { w.live_ticks += 1; },
         "Local process routing executable identity does not match its state."},
        {"router path elsewhere", true,
         [](auto& w) { w.router().insert_or_assign("executablePath", "C:\\Tools\\mitmdump.exe"); },
         "Local process routing executable identity is invalid."},
        {"router image changed", true,
         [](auto& w) { testing::write_host_file(w.router_image, "another image\n"); },
         "Local process routing executable identity does not match its state."},
        {"empty ready.json", true,
         [](auto& w) {
             // write() has to come first, because it would put a complete ready.json back over the
             // damaged one.
             w.write();
             testing::write_host_file(w.session_dir / "ready.json", "");
         },
         "Local process routing control state is invalid."},
        {"linked ready.json", true,
         [](auto& w) {
             // The link's target is the valid document itself, so the link is the only thing left
             // to object to.
             w.write();
             fs::rename(w.session_dir / "ready.json", w.session_dir / "real-ready.json");
             fs::create_symlink(w.session_dir / "real-ready.json", w.session_dir / "ready.json");
         },
         "Local process routing control state is invalid."},
        {"generation true", true, [](auto& w) { w.ready.insert_or_assign("bindingGeneration", true); },
         "Local process routing readiness is invalid."},
        {"generation -1", true, [](auto& w) { w.ready.insert_or_assign("bindingGeneration", -1); },
         "Local process routing readiness is invalid."},
        {"hosts in another order", true,
         [](auto& w) {
             // A copy, not a reference: the state keeps the original order and only the readiness
             // is swapped. The same hosts in a different order are refused, so the lists are
             // compared position by position.
             json::Array hosts = w.state.at("selectedHosts").as_array();
             std::swap(hosts[0], hosts[1]);
             w.ready.insert_or_assign("selectedHosts", hosts);
         },
         "Local process routing readiness is invalid."},
        {"no readiness", true,
         [](auto& w) {
             // Leaves the routing state valid, so the missing readiness file is what gets
             // reported.
             w.write();
             fs::remove(w.session_dir / "ready.json");
         },
         "Local process routing readiness is unavailable."},
    };
    for (const Case& c : cases) {
        RoutingWorld w;
        c.change(w);
        // These cases prepare the files on disk themselves, and a write here would restore what
        // they broke. The others only edit the in-memory documents and need the write to take
        // effect. A new case that edits either JSON file directly must be added to this list.
        if (std::string(c.name) != "empty ready.json" && std::string(c.name) != "linked ready.json" &&
            std::string(c.name) != "no readiness" && std::string(c.name) != "no routing state" &&
            std::string(c.name) != "not an object" && std::string(c.name) != "too large" && std::string(c.name) != "NaN") {
            w.write();
        }
        // Without account mode a router that is still bound passes, as the first case shows; with
        // it, the same world is refused.
        EXPECT_EQ(error_of([&] { check_routing_state(w.config(), w.world.effects(), c.account_mode); }), c.expected)
            << c.name;
    }
}

// Exercises the reader used for control documents on its own. Absence is an empty result and not
// an error, while a file that is present but unusable throws.
TEST(LocalRoute, ControlDocumentBounds) {
    RoutingWorld w;
    w.write();
    const fs::path ready = w.session_dir / "ready.json";
    EXPECT_EQ(error_of([&] { read_bounded_control_document(ready); }), "<no error>");
    fs::remove(ready);
    EXPECT_FALSE(read_bounded_control_document(ready).has_value());
    // One byte more than 64 KiB (64 * 1024 = 65,536).
    testing::write_host_file(ready, std::string(65'537, ' '));
    EXPECT_EQ(error_of([&] { read_bounded_control_document(ready); }), "Local process routing control state is invalid.");
    // Valid JSON, but the top level has to be an object.
    testing::write_host_file(ready, "[1]");
    EXPECT_EQ(error_of([&] { read_bounded_control_document(ready); }), "Local process routing control state is invalid.");
    // The byte 0xff cannot occur in UTF-8. This counts as unreadable, a different message from the
    // one for wrong size, type or shape.
    testing::write_host_file(ready, std::string("{\"a\":\"\xff\"}"));
    EXPECT_EQ(error_of([&] { read_bounded_control_document(ready); }), "Local process routing control state is unreadable.");
    fs::remove(ready);
    // The old file must be removed first, since a directory cannot be created over it. A directory
    // at this path is invalid, not absent.
    fs::create_directory(ready);
    EXPECT_EQ(error_of([&] { read_bounded_control_document(ready); }), "Local process routing control state is invalid.");
}

// Shows that one identity check queries the router more than once, and that a router which dies
// between those queries is refused even though the first answer was good.
TEST(LocalRoute, RouterExitsBetweenQueries) {
    RoutingWorld w;
    // A real process running from the pinned path.
    fs::remove(w.router_image);
    // copy_file refuses an existing target by default, hence the removal before it. The pin and
    // the state's digest are then both moved to the new image.
    fs::copy_file("/bin/sleep", w.router_image);
    w.world.effects().pins.router_sha256 = upper(testing::read_whole_file(w.router_image));
    w.router().insert_or_assign("executableSha256", w.world.effects().pins.router_sha256);
    // Sleeps far longer than the test needs, so the process ends only when it is killed.
    auto router = platform::PidfdProcess::spawn({w.router_image.string(), "1000"}, {});
    const std::uint64_t ticks = platform::process_start_utc_ticks(router.pid());
    // Id and ticks go into the state and the readiness alike, because the two must agree with each
    // other and with the live process.
    w.router().insert_or_assign("processId", static_cast<std::int64_t>(router.pid()));
    w.router().insert_or_assign("startTimeUtcTicks", std::to_string(ticks));
    w.ready.insert_or_assign("processId", static_cast<std::int64_t>(router.pid()));
    w.ready.insert_or_assign("processStartUtcTicks", std::to_string(ticks));
    w.ready.insert_or_assign("bindingActive", false);
    w.write();
    int calls = 0;
    // The counter starts at 1 on the first query, so -1 never matches and the first check runs
    // undisturbed.
    int kill_at = -1;
    // Replaces the fixed answer for process 4321 with a query of the real process.
    w.world.effects().query_live_process = [&](pid_t pid) {
        if (++calls == kill_at) {
            // Waiting after the kill makes sure the process has exited before the query below
            // runs; without it the result would depend on timing.
            router.kill();
            router.wait_for(std::chrono::seconds(30));
        }
        return platform::query_live_process(pid);
    };
    // Confirms that the real process passes and, at the same time, leaves in calls the number of
    // queries made so far.
    EXPECT_EQ(error_of([&] { check_routing_state(w.config(), w.world.effects(), true); }), "<no error>");
    // If the first check made 2 queries, the next one makes numbers 3 and 4, and the kill falls on
    // 4.
    kill_at = calls + 2;  // the second query of the next read
    EXPECT_EQ(error_of([&] { check_routing_state(w.config(), w.world.effects(), true); }),
              "Local process routing executable identity could not be verified.");
}

TEST(LocalRoute, FailedStartClosesTheGuardAndNamesNoCredential) {
    RoutingWorld w;
    // A bound router would stop the launch before the process start that this test wants to fail.
    w.ready.insert_or_assign("bindingActive", false);
    w.write();
    // Not the real process table: suites running beside this one start games.
    w.world.effects().scan_processes = [](std::string_view) { return false; };
    std::vector<std::string> given;
    // Records the command line and then fails, so the error path runs after the arguments are
    // complete and while the launch guard is held.
    w.world.effects().start_process = [&](const std::vector<std::string>& argv, const platform::SpawnOptions&)
        -> std::shared_ptr<platform::SpawnedProcess> {
        given = argv;
        throw platform::ChildProcessError("child process could not be started");
    };
    const LaunchSession session(GAME_SESSION, std::string(40, 'b'), std::string(40, 'c'));
    // The text is compared whole, so neither the session values nor the inner exception's message
    // can have slipped into it.
    EXPECT_EQ(error_of([&] { start_game_process(w.config(), session, w.world.effects()); }),
              "The preserved game process could not be started.");
    ASSERT_EQ(given.size(), 2u);  // no graphics switches in this configuration
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(given[1].rfind("/connect:hunt://", 0), 0u);
    // The guard was closed: a second acquisition succeeds.
    EXPECT_NO_THROW(acquire_game_launch_guard(w.config().game_launch_guard_file(w.world.effects()))->close());
}

TEST(LocalRoute, StartRefusals) {
    struct Case {
        const char* name;
        std::function<void(RoutingWorld&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"game running", [](auto& w) { w.world.effects().scan_processes = [](std::string_view) { return true; }; },
         "Another preserved game process is already running."},
        {"table unreadable",
         [](auto& w) {
             // The return type must be spelled out: a lambda that only throws would deduce void,
             // which does not fit a function returning bool. A scan that fails counts as a
             // refusal, not as "no game running".
             w.world.effects().scan_processes = [](std::string_view) -> bool { throw platform::ProcessQueryError("x"); };
         },
         "The launcher could not safely check for an existing game process."},
        {"install mismatch",
         [](auto& w) { testing::write_host_file(w.world.game_host() / "Brackmoor.exe", "MZ synthetic game executablX\n"); },
         "The selected game directory does not match the supported preserved build."},
        {"router still bound", [](auto&) {}, "Local process routing is still bound to the previous game session."},
    };
    for (const Case& c : cases) {
        RoutingWorld w;
        // Set before the case's change, so a case can replace it. It also keeps the real process
        // table out of the result.
        w.world.effects().scan_processes = [](std::string_view) { return false; };
        c.change(w);
        // The message alone would not show when the refusal came; the flag proves that no start
        // was attempted before it.
        bool started = false;
        w.world.effects().start_process = [&](const auto&, const auto&) -> std::shared_ptr<platform::SpawnedProcess> {
            started = true;
            throw platform::ChildProcessError("no");
        };
        const LaunchSession session(GAME_SESSION, std::string(40, 'b'), std::string(40, 'c'));
        EXPECT_EQ(error_of([&] { start_game_process(w.config(), session, w.world.effects()); }), c.expected) << c.name;
        EXPECT_FALSE(started) << c.name;
    }
}

// ---- BindingRelease ---------------------------------------------------------------------

TEST(BindingRelease, RequestBytesAndProofs) {
    // Checks the request's exact bytes and both proofs against a separate Python implementation,
    // so a mistake shared by the launcher's writer and its own proof function would still show.
    RoutingWorld w;
    std::string request_bytes;
    // Plays the router during the launcher's wait: it saves the request, then frees the binding at
    // generation 7 and acknowledges it. The readiness has to change too, since an acknowledgement
    // alone is refused as not confirmed.
    w.sleeper.step = [&] {
        request_bytes = testing::read_whole_file(w.session_dir / "binding-reset.request.json");
        w.ready.insert_or_assign("bindingActive", false);
        w.ready.insert_or_assign("bindingGeneration", 7);
        w.write_ready();
        w.write_ack(w.answer("released", 7));
        w.sleeper.step = nullptr;
    };
    EXPECT_EQ(error_of([&] { release_local_routing_binding(w.config(), GAME_SESSION, w.world.effects()); }), "<no error>");
    const json::Value request = json::parse(request_bytes);
    const std::string challenge = request.find("challenge")->as_string();
    // The script fixes the key order, compact ASCII JSON with a final newline, and an upper-case
    // HMAC-SHA256 over fields joined by NUL bytes. The key is the session's 40 characters as text,
    // not decoded hex. The doubled backslashes leave the escapes for Python to interpret. It
    // prints the acknowledgement proof for generations 6 and 7.
    const std::string script =
        "import hmac, hashlib, json, sys\n"
        "data = sys.stdin.buffer.read()\n"
        "doc = json.loads(data)\n"
        "assert list(doc) == ['schemaVersion', 'challenge', 'expectedBindingGeneration', 'proof'], list(doc)\n"
        "assert data == (json.dumps(doc, separators=(',', ':')) + '\\n').encode('ascii'), data\n"
        "assert doc['schemaVersion'] == 1 and doc['expectedBindingGeneration'] == 6\n"
        "assert len(doc['challenge']) == 32 and doc['challenge'] == doc['challenge'].lower()\n"
        "key = b'" + GAME_SESSION + "'\n"
        "nonce = '" + RoutingWorld::NONCE + "'\n"
        "msg = '\\0'.join(['" + std::string(BINDING_RESET_REQUEST_TAG) + "', nonce, doc['challenge'], '6']).encode()\n"
        "assert doc['proof'] == hmac.new(key, msg, hashlib.sha256).hexdigest().upper()\n"
        "ack = '\\0'.join(['" + std::string(BINDING_RESET_ACK_TAG) + "', nonce, doc['challenge'], 'released', '6', '7']).encode()\n"
        "print(hmac.new(key, ack, hashlib.sha256).hexdigest().upper())\n";
    testing::write_host_file(w.world.tree().temp() / "check.py", script);
    testing::write_host_file(w.world.tree().temp() / "request.json", request_bytes);
    const std::string command = "python3 " + (w.world.tree().temp() / "check.py").string() + " < " +
                                (w.world.tree().temp() / "request.json").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Enough for 64 hex digits, the newline and the terminator, 66 bytes in all.
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // A failed assertion in the script gives a non-zero exit status. The pipe is closed before the
    // next check, which may leave the test early.
    EXPECT_EQ(::pclose(pipe), 0);
    ASSERT_TRUE(read);
    // print ends the line with a newline and fgets keeps it, so the expected text needs one as
    // well.
    EXPECT_EQ(std::string(line), binding_reset_ack_proof(BINDING_RESET_ACK_TAG, GAME_SESSION, RoutingWorld::NONCE,
                                                         challenge, "released", 6, 7) + "\n");
    // No temporary file is left behind; the request stays for the router.
    for (const auto& entry : fs::directory_iterator(w.session_dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
}

TEST(BindingRelease, AcknowledgementTable) {
    struct Case {
        const char* name;
        std::function<void(RoutingWorld&)> answer;
        const char* expected;
    };
    // The readiness stays bound at generation 6 throughout; only the acknowledgement differs. A
    // release must move the generation by exactly one, so 7 is accepted as a number and 8 is not.
    const std::vector<Case> cases = {
        {"stale challenge",
         [](auto& w) {
             // An acknowledgement with another challenge is not an error. It is passed over as
             // belonging to some other request, and the wait goes on until the manual clock
             // reaches the timeout.
             auto ack = w.answer("released", 7);
             ack.insert_or_assign("challenge", std::string(32, '0'));
             w.write_ack(ack);
         },
         "The local routing binding release timed out."},
        {"rejected", [](auto& w) { w.write_ack(w.answer("rejected", 6)); },
         "The local routing binding release was rejected."},
        {"generation + 2", [](auto& w) { w.write_ack(w.answer("released", 8)); },
         "The local routing binding generation is invalid."},
        {"lower-case proof",
         [](auto& w) {
             // The digits are the same and only their case differs, so the proof is compared as
             // exact text. The cast is there because tolower must not be given a negative char.
             auto ack = w.answer("released", 7);
             std::string proof = ack.at("ackProof").as_string();
             for (char& c : proof) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             ack.insert_or_assign("ackProof", proof);
             w.write_ack(ack);
         },
         "The local routing binding acknowledgement is invalid."},
        {"sixth key",
         [](auto& w) {
             // The proof stays correct and covers no such key, so the refusal comes from the key
             // set itself: nothing beyond the five known keys is allowed.
             auto ack = w.answer("released", 7);
             ack.insert_or_assign("note", "x");
             w.write_ack(ack);
         },
         "The local routing binding acknowledgement is invalid."},
        {"wrong proof",
         [](auto& w) {
             // Right length and right alphabet, so only the comparison with the computed proof can
             // reject it.
             auto ack = w.answer("released", 7);
             ack.insert_or_assign("ackProof", std::string(64, 'A'));
             w.write_ack(ack);
         },
         "The local routing binding acknowledgement is invalid."},
        {"released while still bound", [](auto& w) { w.write_ack(w.answer("released", 7)); },
         "The local routing binding release was not confirmed."},
    };
    for (const Case& c : cases) {
        RoutingWorld w;
        // Answers on every sleep, not just the first. That matters for the stale challenge, which
        // is still being waited on when the time runs out.
        w.sleeper.step = [&] { c.answer(w); };
        EXPECT_EQ(error_of([&] { release_local_routing_binding(w.config(), GAME_SESSION, w.world.effects()); }), c.expected)
            << c.name;
    }
}

TEST(BindingRelease, LeftoverRequestUntouched) {
    RoutingWorld w;
    testing::write_host_file(w.session_dir / "binding-reset.request.json", "left by an earlier launcher\n");
    // An existing request file is taken as a release in progress, so the launcher stops instead of
    // replacing it.
    EXPECT_EQ(error_of([&] { release_local_routing_binding(w.config(), GAME_SESSION, w.world.effects()); }),
              "A local routing binding release is already in progress.");
    EXPECT_EQ(testing::read_whole_file(w.session_dir / "binding-reset.request.json"), "left by an earlier launcher\n");
    // Counting all entries catches a leftover temporary whatever its name. routing-state.json lies
    // outside this directory and is not counted.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(w.session_dir)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // two scripts, ready.json and the old request: no temporary left
}

TEST(BindingRelease, NothingToReleaseAndBadArguments) {
    RoutingWorld w;
    w.ready.insert_or_assign("bindingActive", false);
    w.write_ready();
    // With the binding already free the call succeeds without asking the router for anything, so
    // no request file appears.
    EXPECT_EQ(error_of([&] { release_local_routing_binding(w.config(), GAME_SESSION, w.world.effects()); }), "<no error>");
    EXPECT_FALSE(fs::exists(w.session_dir / "binding-reset.request.json"));
    // Taken after the successful call, which may have queried the router, so that only the refused
    // calls below are measured.
    const int queries = w.queries;
    // Zero and negative values are refused, and so is 31 seconds, so the timeout has an upper
    // limit as well.
    for (const double timeout : {0.0, 31.0, -1.0}) {
        EXPECT_EQ(error_of([&] { release_local_routing_binding(w.config(), GAME_SESSION, w.world.effects(), timeout); }),
                  "The local routing binding release timeout is invalid.");
    }
    // Right length but capital letters; the session format is checked before any use is made of
    // it.
    EXPECT_EQ(error_of([&] { release_local_routing_binding(w.config(), std::string(40, 'E'), w.world.effects()); }),
              "The private-server launch session is invalid.");
    // Bad arguments are rejected before the router's process is queried.
    EXPECT_EQ(w.queries, queries);
}

}  // namespace
}  // namespace brackmoor::launcher
