// A stand-in for the local process router, run from the pinned mitmdump
// path under a drive root. It publishes routing-state.json and ready.json
// with its own live identity, binds the game session that --bind-file
// reports, and answers binding-reset requests: it verifies the proof with
// the session id, appends every request's bytes to --log, and releases
// (g -> g + 1, writing ready.json before the acknowledgement) or, with
// --mode reject, rejects. Prints "ready" once published; ends on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/crypto.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "standin_files.hpp"
#include "common/json/writer.hpp"
#include "platform/process_info.hpp"
#include "platform/windows_path.hpp"

namespace {

namespace fs = std::filesystem;
using brackmoor::standin::read_file;
using brackmoor::standin::write_atomically;
using namespace brackmoor;

// Of this type because a signal handler may write it; the main loop tests it once a round, so
// SIGTERM takes effect after the current round and its 5 ms sleep.
volatile std::sig_atomic_t stopping = 0;

void on_term(int) { stopping = 1; }


std::string file_sha256(const fs::path& path) {
    return crypto::sha256_hex(read_file(path), crypto::HexCase::upper);
}

// Joins the parts with a NUL byte between them before keying the hash, so {"ab", "c"} and {"a",
// "bc"} give different messages. The order of the parts counts: whoever checks a proof must join
// the same parts in the same order.
std::string proof(const std::string& key, std::initializer_list<std::string> parts) {
    std::string message;
    bool first = true;
    for (const auto& part : parts) {
        if (!first) message.push_back('\0');
        message += part;
        first = false;
    }
    return crypto::hmac_sha256_hex(key, message, crypto::HexCase::upper);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    // Takes arguments strictly in name and value pairs, so a last name without a value is dropped.
    // An option that was not given reads as an empty string below, which leaves --mode on
    // releasing and --bind-file unused.
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const fs::path drive_root = options["--drive-root"];
    const platform::DriveMapper drives(drive_root);
    const fs::path base = drives.to_host(options["--local-app-data"]);
    const std::string upstream = "http://127.0.0.1:" + options["--port"];
    const std::string request_tag = options["--request-tag"];
    const std::string ack_tag = options["--ack-tag"];
    const bool reject = options["--mode"] == "reject";
    const fs::path bind_file = options["--bind-file"];
    const fs::path log = options["--log"];

    // Installed before "ready" is printed, so a parent that waits for that line can send SIGTERM
    // and still get the orderly exit with 0.
    std::signal(SIGTERM, on_term);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
    // The UTC stamp has one-second resolution; the random suffix keeps apart the folders of two
    // runs started within the same second.
    const std::string session_id = std::string(stamp) + "-" + crypto::token_hex(4);
    const fs::path routing = base / "BrackmoorVeltaneVessaline" / "routing";
    const fs::path session_dir = routing / "sessions" / session_id;
    fs::create_directories(session_dir);
    // Both files must be on disk before their digests are taken below, since file_sha256 reads
    // them back from there.
    write_atomically(session_dir / "mitm_local_route.py", "# stand-in add-on\n");
    write_atomically(session_dir / "local_route_policy.py", "# stand-in policy\n");
    const auto windows = [&](const fs::path& host) { return drives.to_windows(host).value_or(std::string()); };

    // The link names the binary that is really running, whatever argv[0] says, so the published
    // path and digest describe this process.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Published beside the process id because ids are reused: the pair tells this process from a
    // later one with the same number.
    const std::string ticks = std::to_string(platform::process_start_utc_ticks(::getpid()));
    // Only the digest of the random bytes is kept. It is published in both files and is also a
    // part of each proof, which ties proofs to this run.
    const std::string nonce = crypto::sha256_hex(crypto::random_bytes(32), crypto::HexCase::upper);
    const std::string addon_sha = file_sha256(session_dir / "mitm_local_route.py");
    const std::string policy_sha = file_sha256(session_dir / "local_route_policy.py");
    const auto& hosts = FirstPartyHosts::defaults();
    json::Array selected{json::Value(hosts.host(HostRole::api)), json::Value(hosts.host(HostRole::engine_api)),
                         json::Value(hosts.host(HostRole::static_content)),
                         json::Value(hosts.host(HostRole::game_server))};

    // The binding state. The generation counts releases and changes nowhere else. bound_session
    // keeps its value after a release, because the acknowledgement is still keyed with it;
    // released_session stops the loop from binding that id again while the bind file still holds
    // it.
    bool bound = false;
    std::int64_t generation = 0;
    std::string bound_session;
    std::string released_session;
    // Captures by reference, so each call writes the current binding flag and generation with the
    // fixed identity. Call it after each change to either, or readers of ready.json keep seeing
    // the old state.
    const auto publish_ready = [&] {
        json::Object ready{{"schemaVersion", 1},
                           {"bindingActive", bound},
                           {"bindingGeneration", generation},
                           {"accountStateBinding", true},
                           {"bindingResetSupported", true},
                           {"upstream", upstream},
                           {"processId", static_cast<std::int64_t>(::getpid())},
                           {"processStartUtcTicks", ticks},
                           {"nonceSha256", nonce},
                           {"addonSha256", addon_sha},
                           {"policySha256", policy_sha},
                           {"selectedHosts", selected}};
        write_atomically(session_dir / "ready.json", json::to_compact_json(json::Value(std::move(ready))));
    };
    // ready.json goes first, then the state file that points to it, then the "ready" line, so a
    // reader who follows them backwards finds each one in place.
    publish_ready();
    json::Object files{{"addon", windows(session_dir / "mitm_local_route.py")},
                       {"addonSha256", addon_sha},
                       {"policy", windows(session_dir / "local_route_policy.py")},
                       {"policySha256", policy_sha},
                       {"ready", windows(session_dir / "ready.json")},
                       {"bindingReset", windows(session_dir / "binding-reset.request.json")},
                       {"bindingResetAck", windows(session_dir / "binding-reset.ack.json")}};
    json::Object router{{"processId", static_cast<std::int64_t>(::getpid())},
                        {"startTimeUtcTicks", ticks},
                        {"executablePath", windows(self)},
                        {"executableSha256", file_sha256(self)}};
    json::Object state{{"schemaVersion", 1},
                       {"status", "running"},
                       {"upstream", upstream},
                       {"systemProxyChanged", false},
                       {"selectedHosts", selected},
                       {"accountStateBinding", true},
                       {"bindingResetSupported", true},
                       {"sessionId", session_id},
                       {"nonceSha256", nonce},
                       {"files", std::move(files)},
                       {"mitmdump", std::move(router)}};
    write_atomically(routing / "routing-state.json", json::to_compact_json(json::Value(std::move(state))));
    std::printf("ready\n");
    // Standard output to a pipe is buffered in full; without the flush a waiting parent would not
    // see the line while the loop runs.
    std::fflush(stdout);

    const fs::path request_path = session_dir / "binding-reset.request.json";
    std::error_code ec;
    while (!stopping) {
        // While a session is bound the file is not read, so a new id in it waits for the release.
        // The 40-digit check also passes over an empty or half-written file, which is looked at
        // again next round.
        if (!bound && !bind_file.empty() && fs::exists(bind_file, ec)) {
            const std::string reported = read_file(bind_file);
            // A session is bound once; its release frees it for good.
            if (crypto::is_hex(reported, 40, crypto::HexCase::lower) && reported != released_session) {
                bound = true;
                bound_session = reported;
                publish_ready();
            }
        }
        if (fs::exists(request_path, ec)) {
            const std::string bytes = read_file(request_path);
            {
                // The inner block closes the log before the request is answered, so whoever has
                // seen the acknowledgement finds the request's bytes in the log.
                std::ofstream out(log, std::ios::binary | std::ios::app);
                out << bytes;
            }
            // Removed before it is handled, so one request is answered at most once, and one that
            // cannot be parsed is not tried again each round: it is logged, gets no
            // acknowledgement, and the loop goes on.
            fs::remove(request_path, ec);
            try {
                const json::Value request = json::parse(bytes);
                const std::string challenge = request.find("challenge")->as_string();
                const std::int64_t expected = request.find("expectedBindingGeneration")->as_int64();
                const std::string given = request.find("proof")->as_string();
                // A request holds only for the present binding. After a release at generation 0,
                // the same bytes sent again fail twice over: nothing is bound, and 0 no longer
                // equals generation 1.
                const bool valid = bound && expected == generation &&
                                   given == proof(bound_session, {request_tag, nonce, challenge, std::to_string(expected)});
                const std::string status = (valid && !reject) ? "released" : "rejected";
                if (status == "released") {
                    bound = false;
                    released_session = bound_session;
                    generation += 1;
                    publish_ready();
                }
                // Before the first binding there is no session id, so a rejection is keyed with a
                // fixed text of the same length. After a release this is still the id just
                // released.
                const std::string key = bound_session.empty() ? std::string(40, '0') : bound_session;
                json::Object ack{{"schemaVersion", 1},
                                 {"challenge", challenge},
                                 {"status", status},
                                 {"bindingGeneration", generation},
                                 {"ackProof", proof(key, {ack_tag, nonce, challenge, status, std::to_string(expected),
                                                          std::to_string(generation)})}};
                write_atomically(session_dir / "binding-reset.ack.json",
                                 json::to_compact_json(json::Value(std::move(ack))));
            } catch (...) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
