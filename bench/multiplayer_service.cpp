// The multiplayer road through the release service and the NAT facilitator
// stand-in: 64 concurrent clients each repeat join, connect, a presence
// heartbeat and a launch revoke. Reports p50 and p99 of the join and of the
// presence with 256 ready lobbies (the plane's most) and, in the same run,
// with only the 10 lobbies the clients need (a lobby takes 7 joiners).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "support/multiplayer_road.hpp"
#include "support/nat_sidecar_standin.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brackmoor::json;
using namespace brackmoor::testing;
using namespace brackmoor::testing::multiplayer_road;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 64;
// 64 clients at 7 to a lobby need 64 / 7, rounded up to 10. Taking the client number modulo 10
// puts 7 clients in each of the first four lobbies and 6 in each of the other six, so none is
// asked to hold more than it can.
constexpr int NEEDED_LOBBIES = 10;
// Also written into the runtime configuration as max_lobbies, so the larger run fills the plane
// exactly.
constexpr int MAX_LOBBIES = 256;
// One iteration gives 64 * 4 = 256 presence samples when all goes well.
constexpr int ROUNDS = 4;  // per client and iteration
// Bounds the retries of one round; they follow each other without a pause.
constexpr int MAX_ATTEMPTS = 100;
// The service derives at most two password hashes at once.
constexpr int SETUP_THREADS = 2;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile. It takes the samples by value so that sorting leaves the caller's order
// alone. For 256 samples, 0.50 gives rank 128, and 0.99 gives 253.44, rounded up to rank 254, the
// third largest. The clamp keeps the rank between 1 and the size, so p = 0 gives the smallest
// sample.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Why a setup step failed, once, on standard error.
bool failed(const std::string& step, const WireResponse& answer) {
    // One flag for the whole process: when many threads fail together, only the first message is
    // printed. The constant false lets a caller report and fail in one expression, as in `status
    // == 200 || failed(...)`.
    static std::once_flag once;
    std::call_once(once, [&] { std::cerr << step << ": " << answer.status << " " << answer.body << '\n'; });
    return false;
}

// Runs `work(i)` for i in [0, count) on `threads` threads; false when any failed.
template <class Work>
bool parallel(int count, int threads, Work work) {
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // The atomic increment hands each index to one thread only. With three items and two
            // threads, they take 0 and 1, and whichever finishes first takes 2. After a failure no
            // further item is started, but those already running finish.
            for (int i = next++; i < count && ok; i = next++) {
                // An exception leaving a thread's function would terminate the process, so one
                // thrown while parsing an answer, for instance, becomes an ordinary failure.
                try {
                    if (!work(i)) ok = false;
                } catch (const std::exception& error) {
                    failed(error.what(), {});
                    ok = false;
                }
            }
        });
    }
    // The threads use this function's locals by reference, so they must all have ended before `ok`
    // is read and the locals go.
    for (std::thread& thread : pool) thread.join();
    return ok;
}

// Keeps what a host needs to announce itself again: ensure_lobbies builds a new presence from the
// stored colour and connect document when the lobby is missing from the list.
struct Host {
    std::string session;
    std::string handle;
    std::string colour;
    json::Value connect;
    json::Value presence;
};

// An account set up once and used for all its rounds: the alias for joining, the bearer for
// revoking.
struct Client {
    Hunter hunter;
    std::string alias;
    std::string colour;
};

// One service and stand-in for the whole run; lobbies only ever grow.
class World {
public:
    World() : folder_("multiplayer-service"), control_(free_port()), facilitator_(free_port()) {
        const fs::path demo = folder_.path / "demo";
        write_demo_data(demo.string(), {"--multiplayer-ports", std::to_string(control_), std::to_string(facilitator_)});
        // The demo runtime with the plane's full capacities.
        runtime_ = json::parse(read_all(demo / "catalogues" / "multiplayer-runtime.json"));
        // Replaces the whole capacities object. The 256 hosts and 64 clients hold at most 320
        // sessions together, as a client gives one up before it joins again, so 512 leaves room.
        runtime_.as_object().insert_or_assign(
            "capacities", json::Object{{"max_lobbies", MAX_LOBBIES}, {"max_sessions", 512}, {"max_oauth_aliases", 1024}});
        // The service is given the digest of this file on its command line, so the very bytes that
        // are hashed must be the ones written.
        const std::string bytes = json::to_document_json(runtime_);
        const fs::path runtime_file = folder_.path / "multiplayer-runtime.json";
        write_all(runtime_file, bytes);
        stock_ = hollow_lodge(runtime_);

        const json::Value& attestor = runtime_.at("endpoint_attestor");
        // Takes its secret and endpoint id from the runtime document that the service is also
        // given, so the two sides agree.
        standin_ = std::make_unique<NatSidecarStandin>(
            read_all(attestor.at("authentication").at("secret_file").as_string()), brackmoor::default_clock(),
            attestor.at("endpoint_id").as_string(), 512, std::nullopt, NatSidecarStandin::Ports{control_, facilitator_});
        // All 320 sign-ups come from this one process, so the registration limits are raised well
        // above that number.
        service_ = std::make_unique<RunningService>(std::vector<std::string>{
            "--corpus", demo.string(), "--data-dir", (folder_.path / "data").string(), "--catalogues",
            (demo / "catalogues").string(), "--multiplayer-runtime-config", runtime_file.string(),
            "--multiplayer-runtime-config-sha256", upper_sha(bytes), "--registration-attempts", "1000",
            "--network-registration-attempts", "1000", "--network-registration-share", "1000",
            "--address-registration-attempts", "1000",
            "--address-login-attempts", "1024"});
        port_ = service_->port;
        // A port of 0 means the service did not come up. Its error output is printed and `ready_`
        // stays false, which the benchmark checks before using anything else.
        if (port_ == 0) {
            std::cerr << service_->process.error_output();
            return;
        }
        // Sized before the threads start: each writes only its own element, and the vector does
        // not move under them.
        clients_.resize(CLIENTS);
        ready_ = parallel(CLIENTS, SETUP_THREADS, [&](int i) {
            Client& c = clients_[static_cast<std::size_t>(i)];
            c.hunter = sign_up(port_, "client" + std::to_string(i));
            // An empty bearer says only that the sign-up failed. A second registration under
            // another name is sent to have an answer from the service to print.
            if (c.hunter.bearer.empty()) {
                return failed("sign-up", private_call(port_, "/vessaline/v1/register",
                                                      R"({"username":"probe)" + std::to_string(i) +
                                                          R"(","password":"correct horse battery","display_name":"P"})"));
            }
            c.alias = alias(port_, c.hunter);
            c.colour = c.alias.empty() ? "" : palette_colour(runtime_, c.hunter.account_id);
            return !c.alias.empty();
        });
    }

    bool ready() const { return ready_; }

    // Brings the ready lobbies up to `count`; each host is its own account
    // whose first presence lists its lobby.
    bool ensure_lobbies(int count) {
        // Adds only the missing hosts: going from 10 to 256 starts 246 more, numbered 10 to 255,
        // and the earlier ones stay as they are.
        const int have = static_cast<int>(hosts_.size());
        if (have < count) {
            hosts_.resize(static_cast<std::size_t>(count));
            const bool ok = parallel(count - have, SETUP_THREADS, [&](int i) {
                const int n = have + i;
                Host& h = hosts_[static_cast<std::size_t>(n)];
                const Hunter host = sign_up(port_, "host" + std::to_string(n));
                if (host.bearer.empty()) return failed("host sign-up", {});
                const WireResponse started =
                    api(port_, "/v1/Launch/start_mp", start_form(alias(port_, host), stock_, ""));
                if (started.status != 200) return failed("start", started);
                h.session = json::parse(started.body).at("session").as_string();
                const WireResponse connected = connect(port_, h.session);
                if (connected.status != 200) return failed("host connect", connected);
                const json::Value document = json::parse(connected.body);
                h.handle = document.at("network").at("handle").as_string();
                // Guids come from separate ranges: hosts from 1,000,000, repeated presences from
                // 5,000,000 and clients above 2,000,000,000.
                const std::uint64_t guid = 1'000'000 + static_cast<std::uint64_t>(n);
                const std::uint16_t udp = send_presence_datagram(facilitator_, guid);
                if (!standin_->wait_for_guid(guid, std::chrono::seconds(30))) return failed("host datagram", {});
                h.colour = palette_colour(runtime_, host.account_id);
                h.connect = document;
                h.presence = host_presence(guid, udp, h.colour, h.connect);
                const WireResponse present = heartbeat(port_, h.session, h.presence);
                return present.status == 200 || failed("host presence", present);
            });
            if (!ok) return false;
        }
        // A presence the plane did not take (it answers the heartbeat all
        // the same) is sent again; then the ready lobbies' network ids in
        // ascending order, the first ten for the clients.
        for (int pass = 0; pass < 5; ++pass) {
            const WireResponse list = api(port_, "/v1/Network/list");
            if (list.status != 200) return failed("list", list);
            const json::Value rows = json::parse(list.body);
            std::set<std::string> listed;
            // Rebuilt from the list in each pass, so a lobby seen in an earlier pass is not
            // counted twice. Rows keep the order in which the list gives them.
            lobbies_.clear();
            for (const json::Value& row : rows.as_array()) {
                lobbies_.push_back(row.at("id").as_int64());
                listed.insert(row.at("handle").as_string());
            }
            if (static_cast<int>(lobbies_.size()) == count) return true;
            // From a fresh socket: the closed one's port may have gone to
            // another host's datagram since.
            for (std::size_t n = 0; n < hosts_.size(); ++n) {
                Host& h = hosts_[n];
                if (listed.contains(h.handle)) continue;
                // The pass stays below 10, so host and pass together give a distinct guid within
                // one call: host 12 in pass 3 gets 5,000,123.
                const std::uint64_t guid = 5'000'000 + n * 10 + static_cast<std::uint64_t>(pass);
                const std::uint16_t udp = send_presence_datagram(facilitator_, guid);
                if (!standin_->wait_for_guid(guid, std::chrono::seconds(30))) return failed("host datagram", {});
                h.presence = host_presence(guid, udp, h.colour, h.connect);
                // The answer is not looked at, since a 200 does not show that the plane took the
                // presence; the list fetched in the next pass does.
                heartbeat(port_, h.session, h.presence);
            }
        }
        std::cerr << "ready lobbies: " << lobbies_.size() << " of " << count << '\n';
        return false;
    }

    // The result of one run over all clients. `join` holds the times of accepted joins only;
    // refused attempts are counted in `refused`. `seconds` is the wall time of the whole run.
    struct Samples {
        std::vector<double> join, presence;
        double seconds = 0;
        std::int64_t refused = 0;
        std::uint64_t attested = 0;
        bool ok = true;
    };

    // Every client repeats its round on its own thread; each joins one of
    // the first ten lobbies.
    Samples run() {
        Samples out;
        std::mutex lock;
        const std::uint64_t attested_before = standin_->counters().attested_total;
        const auto begin = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < CLIENTS; ++i) {
            threads.emplace_back([&, i] {
                const Client& c = clients_[static_cast<std::size_t>(i)];
                // Needs at least ten ready lobbies, which ensure_lobbies has confirmed for the
                // smallest count used.
                const std::int64_t lobby = lobbies_[static_cast<std::size_t>(i % NEEDED_LOBBIES)];
                // Each thread collects its own samples and takes the lock once at the end, so the
                // clients do not wait for each other between timed requests.
                std::vector<double> join, presence;
                std::int64_t refused = 0;
                bool ok = true;
                for (int round = 0; round < ROUNDS && ok; ++round) {
                    // A join or connect that meets its lobby changing under it
                    // is refused (503) and tried again, as a client would.
                    bool done = false;
                    for (int attempt = 0; attempt < MAX_ATTEMPTS && ok && !done; ++attempt) {
                        auto t0 = Clock::now();
                        const WireResponse joined = api(port_, "/v1/Launch/join", join_form(c.alias, stock_, lobby, ""));
                        const double join_ms = milliseconds(Clock::now() - t0);
                        if (joined.status == 503) {
                            ++refused;
                            continue;
                        }
                        if (joined.status != 200) {
                            ok = failed("join", joined);
                            break;
                        }
                        // Recorded before the connect is tried, so a join whose connect is then
                        // refused still counts, and there can be more join samples than presence
                        // samples.
                        join.push_back(join_ms);
                        const std::string session = json::parse(joined.body).at("session").as_string();
                        const WireResponse connected = connect(port_, session);
                        if (connected.status == 503) {
                            ++refused;
                            // The join already created a session. It is revoked before the next
                            // attempt so that it does not linger beside the new one.
                            revoke(port_, c.hunter.bearer, session);
                            continue;
                        }
                        if (connected.status != 200) {
                            ok = failed("connect", connected);
                            break;
                        }
                        // The counter is atomic and belongs to the world, so no two clients,
                        // rounds or runs share a guid.
                        const std::uint64_t guid = 2'000'000'000ULL + static_cast<std::uint64_t>(++guid_counter_);
                        const std::uint16_t udp = send_presence_datagram(facilitator_, guid);
                        // A timeout only marks the client as failed. The heartbeat and the revoke
                        // still follow, so the session is given back, and the loop conditions then
                        // end the client's work.
                        ok = standin_->wait_for_guid(guid, std::chrono::seconds(30));
                        t0 = Clock::now();
                        const WireResponse present = heartbeat(port_, session, joiner_presence(guid, udp, c.colour));
                        presence.push_back(milliseconds(Clock::now() - t0));
                        if (present.status != 200) ok = failed("presence", present);
                        // Outside both timings. It ends the session before the next round joins
                        // the same lobby again.
                        const WireResponse revoked = revoke(port_, c.hunter.bearer, session);
                        if (revoked.status != 200) ok = failed("revoke", revoked);
                        done = true;
                    }
                    // Using up all attempts on 503 answers leaves `done` false, which fails the
                    // client instead of quietly dropping a round.
                    ok = ok && done;
                }
                std::lock_guard guard(lock);
                out.join.insert(out.join.end(), join.begin(), join.end());
                out.presence.insert(out.presence.end(), presence.begin(), presence.end());
                out.refused += refused;
                out.ok = out.ok && ok;
            });
        }
        for (std::thread& thread : threads) thread.join();
        // Read after the last client has ended, so the slowest one sets the time.
        out.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // Each presence the facilitator attested went the whole measured
        // path; one refused earlier would be a cheaper one.
        out.attested = standin_->counters().attested_total - attested_before;
        return out;
    }

    ~World() {
        if (!service_) return;
        service_->process.send_signal(SIGTERM);
        service_->process.wait();
    }

private:
    brackmoor::bench::TempFolder folder_;
    std::uint16_t control_;
    std::uint16_t facilitator_;
    json::Value runtime_;
    Stock stock_;
    std::unique_ptr<NatSidecarStandin> standin_;
    std::unique_ptr<RunningService> service_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::vector<Client> clients_;
    std::vector<Host> hosts_;
    std::vector<std::int64_t> lobbies_;
    std::atomic<std::uint64_t> guid_counter_{0};
};

// Shared by both lobby counts, so the second run keeps the accounts, clients and lobbies of the
// first.
World& world() {
    static World instance;
    return instance;
}

void BM_JoinAndPresenceAmongReadyLobbies(benchmark::State& state) {
    World& w = world();
    // Setup lies outside the reported time, which comes from SetIterationTime alone.
    if (!w.ready() || !w.ensure_lobbies(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the multiplayer service could not be set up");
        return;
    }
    std::vector<double> join, presence;
    std::int64_t refused = 0;
    std::uint64_t attested = 0;
    for (auto _ : state) {
        World::Samples samples = w.run();
        if (!samples.ok) {
            state.SkipWithError("a client's round was refused");
            return;
        }
        state.SetIterationTime(samples.seconds);
        refused += samples.refused;
        attested += samples.attested;
        join.insert(join.end(), samples.join.begin(), samples.join.end());
        presence.insert(presence.end(), samples.presence.begin(), samples.presence.end());
    }
    state.counters["join_p50_ms"] = percentile(join, 0.50);
    state.counters["join_p99_ms"] = percentile(join, 0.99);
    state.counters["presence_p50_ms"] = percentile(presence, 0.50);
    state.counters["presence_p99_ms"] = percentile(presence, 0.99);
    // Joins and connects refused by a lobby change, and the share of
    // presence heartbeats the facilitator attested.
    state.counters["refused"] = static_cast<double>(refused);
    // 240 attested of 256 presences gives 0.9375. A value below 1 means that some heartbeats took
    // a shorter path, which makes the presence times look better than they are. With no samples
    // the share is 0, not a division by zero.
    state.counters["attested_share"] =
        presence.empty() ? 0 : static_cast<double>(attested) / static_cast<double>(presence.size());
}
// The smaller count has to come first. Lobbies are never removed and ensure_lobbies wants the
// exact number, so after 256 it could not get back to 10.
BENCHMARK(BM_JoinAndPresenceAmongReadyLobbies)
    ->Arg(NEEDED_LOBBIES)
    ->Arg(MAX_LOBBIES)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
