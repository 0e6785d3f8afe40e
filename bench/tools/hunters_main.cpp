// The hunters load driver: many accounts playing at once against a running
// brackmoor-compat on 127.0.0.1, measured from outside (answers, the
// process's RSS and open files, the state folder's document sizes).
// bench/hunters.sh starts the service and then this driver.
//
//   brackmoor-hunters-bench --port P --service-pid PID --state-dir DIR --floor-dir DIR --sessions FILE
//                           [--hunters N] [--connections C] [--seconds S] [--rounds R]
//                           [--floor-seconds F] [--setup-threads T] [--floor-target X] [--label TEXT]
//
// 1. Setup: N accounts, seeded with a web session each before the service
//    started (FILE holds account n's token on line n+1, as
//    brackmoor-hunters-seed writes it), are launched and connected (T
//    threads); connect latency p50/p99. N is at most the service's cap
//    of live game sessions (4,096), the most hunters one service holds.
// 2. R rounds of S seconds: C client connections (kept alive) in a closed
//    loop, each taking the next idle account in turn and sending that
//    account's next request. Each account repeats a cycle of 40 requests
//    (accounts start at staggered points of it, so each round sees the mix):
//      26 movement heartbeats (position and time of day)        65 %
//       9 observation heartbeats (one animal seen, event 7)     22.5 %
//       3 harvest heartbeats: the hunt (seen, spotted, two hits),
//         the harvest (event 3), the heartbeat that collects
//         its result                                             7.5 %
//       1 purchase (/v1/Inventory/buy)                           2.5 %
//       1 Me/me                                                  2.5 %
//    so every account harvests once per cycle and its document grows.
//    Every answer is checked: status 200, a JSON object of the route's
//    shape (heartbeats: "updates" array and "err" 0; a harvest's result
//    (update 6) arrives within its three heartbeats; a purchase
//    "success" true; Me/me an "id"). Any other answer counts as wrong
//    and makes the driver exit 1.
// 3. After each round, the floor: threads durably replacing (write, fsync,
//    rename, folder fsync) documents of the sizes the state folder holds
//    now, on the same disk, F seconds at each thread count from 1 to C
//    (doubling); the best count's rate is the floor.
// Connect's own floor: after each connect the setup thread durably
// replaces a document of the fresh accounts' size three times (the three
// commits a connect makes), so both are measured in the same moment.
// Targets printed (not enforced): heartbeats/s >= --floor-target x floor,
// p99 <= 5 x p50 for heartbeats and for Me/me, round 3 over round 1 >= 0.9,
// RSS per open account, connect p50 <= 1.5 x its floor.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/accounts/records.hpp"
#include "support/hunt_bodies.hpp"
#include "support/wire_client.hpp"

namespace {

using namespace brackmoor;
using testing::WireConnection;
using testing::WireResponse;
namespace hr = testing::hunt_road;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string PRIVATE_HOST = "127.0.0.1";
const std::string GAME_HOST = "game.brackmoor.test";
const std::string API_HOST = "api.brackmoor.test";
const std::string CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";
const std::string LAUNCH_BODY =
    R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.hollow",)"
    R"("spawn_id":"spawn.hollow-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})";
// A box of the starter cartridges: cheap enough for the EM a harvest pays.
const std::string PURCHASE_BODY = "item_id=10&amount=1&wallet=GOLD";
constexpr int CYCLE = 40;

struct Options {
    std::uint16_t port = 0;
    pid_t service_pid = 0;
    fs::path state_dir, floor_dir, sessions;
    int hunters = 1000, connections = 64, rounds = 3, setup_threads = 8;
    double seconds = 20, floor_seconds = 5;
    double floor_target = 0.5;  // heartbeats/s over the floor wanted at this bound
    std::string label;          // the configuration, for the printed figures
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- HTTP over one kept-alive connection -----------------------------------------

class Client {
public:
    explicit Client(std::uint16_t port) : port_(port) {}

    WireResponse exchange(const std::string& method, const std::string& host, const std::string& target,
                          const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // A kept-alive connection the service closed while idle is opened
        // again once; nothing of an answer had arrived on it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connection_) {
                connection_ = std::make_unique<WireConnection>(port_);
                if (!connection_->connected()) fail("the service refused a connection");
                ++reconnects;
            }
            std::optional<WireResponse> answer;
            if (connection_->send(request)) answer = connection_->read_response();
            if (!answer) {
                connection_.reset();
                continue;
            }
            if (answer->header("Connection") == "close") connection_.reset();
            return std::move(*answer);
        }
        fail("the service closed the connection without an answer");
    }
    std::uint64_t reconnects = 0;

private:
    std::uint16_t port_;
    std::unique_ptr<WireConnection> connection_;
};

std::optional<json::Value> json_of(const WireResponse& answer) {
    try {
        return json::parse(answer.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- the service's process, seen from outside ----------------------------------

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    fail("the service's process is gone");
}

// Open gameplay states: the service holds each open document's lock file.
std::size_t open_states(pid_t pid, const fs::path& state_dir) {
    std::size_t count = 0;
    const std::string root = fs::weakly_canonical(state_dir).string() + "/";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (ec) continue;
        const std::string text = target.string();
        if (text.rfind(root, 0) == 0 && text.ends_with(".json.lock")) ++count;
    }
    return count;
}

std::vector<std::uintmax_t> document_sizes(const fs::path& state_dir) {
    std::vector<std::uintmax_t> sizes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_dir, ec)) {
        if (entry.is_regular_file(ec) && entry.path().extension() == ".json") sizes.push_back(entry.file_size(ec));
    }
    return sizes;
}

// ---- figures ---------------------------------------------------------------------

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

double median_of(std::vector<double> values) { return percentile(values, 0.5); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- accounts ----------------------------------------------------------------------

struct Account {
    std::string session;
    std::mutex busy;
    int step = 0;
    std::int64_t harvests = 0;
    bool result_seen = false;
};

// Retries what the service asks to be retried (429 and 503 with Retry-After),
// bounded in count.
WireResponse patient(Client& client, const std::string& host, const std::string& target, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    for (int attempt = 0;; ++attempt) {
        WireResponse answer = client.exchange("POST", host, target, body, headers);
        if ((answer.status != 429 && answer.status != 503) || answer.header("Retry-After").empty() || attempt == 50) {
            return answer;
        }
        std::this_thread::sleep_for(std::chrono::seconds(std::min(5, std::stoi(answer.header("Retry-After")))));
    }
}

WireResponse expect(const WireResponse& answer, int status, const std::string& step) {
    if (answer.status != status) fail(step + " answered " + std::to_string(answer.status) + ": " + answer.body);
    return answer;
}

std::string connect_body_sample;

// Three durable replaces of a document of this size, in ms: what a connect
// commits, measured by the thread that has just connected.
double three_commits_ms(const fs::path& file, const std::string& bytes) {
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) files::replace_durably(file, bytes);
    return seconds_since(start) * 1000;
}

// Launches with the account's web session and connects; gives the connect
// time in ms.
double set_up(Client& client, int n, const std::string& bearer, Account& account) {
    const auto launched = json_of(expect(
        patient(client, PRIVATE_HOST, "/vessaline/v1/launch", LAUNCH_BODY,
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}}),
        200, "launch"));
    if (!launched || !launched->is_object() || !launched->as_object().contains("session")) fail("launch shape");
    account.session = launched->at("session").as_string();
    const auto start = Clock::now();
    const WireResponse connected =
        client.exchange("POST", GAME_HOST, CONNECT, "{}", {{"X-Qrn-Session", account.session}});
    const double ms = seconds_since(start) * 1000;
    expect(connected, 200, "connect");
    const auto doc = json_of(connected);
    if (!doc || !doc->is_object() || !doc->as_object().contains("account") || !doc->at("account").is_object()) {
        fail("connect shape");
    }
    if (n == 0) connect_body_sample = connected.body;
    return ms;
}

// ---- the closed loop -------------------------------------------------------------

enum class Kind { movement, observation, hunt, harvest, result, purchase, me };

Kind kind_at(int step) {
    switch (step) {
        case 9: return Kind::hunt;
        case 10: return Kind::harvest;
        case 11: return Kind::result;
        case 20: return Kind::purchase;
        case 30: return Kind::me;
        default: return step % 4 == 2 ? Kind::observation : Kind::movement;
    }
}

bool harvest_result_in(const json::Value& answer) {
    for (const json::Value& update : answer.at("updates").as_array()) {
        if (update.is_object() && update.as_object().contains("update") && update.at("update") == json::Value(6)) {
            return true;
        }
    }
    return false;
}

struct WorkerFigures {
    std::vector<double> heartbeat_ms, other_ms, me_ms;
    std::uint64_t purchases = 0, me = 0, harvests = 0, wrong = 0, skipped = 0;
    std::string first_wrong;
};

// Sends the account's next request; false (and a note) for a wrong answer.
bool play(Client& client, Account& account, WorkerFigures& figures) {
    const int step = account.step;
    account.step = (account.step + 1) % CYCLE;
    const Kind kind = kind_at(step);
    const std::int64_t individual = hr::STAG + account.harvests;
    const std::vector<std::pair<std::string, std::string>> game = {{"X-Qrn-Session", account.session},
                                                                    {"Content-Type", "application/json"}};
    std::string body;
    switch (kind) {
        case Kind::movement:
            body = R"({"xpos":)" + std::to_string(400 + step) + R"(,"ypos":10,"zpos":-200,"time_of_day":545})";
            break;
        case Kind::observation:
            body = json::to_answer_json(json::Value(json::Object{
                {"events", json::Array{hr::observation(individual + 1'000'000)}}, {"time_of_day", 545}}));
            break;
        case Kind::hunt: body = hr::hunt_body(individual, 2 * account.harvests + 1); break;
        case Kind::harvest: body = hr::harvest_body(individual); break;
        case Kind::result: body = "{}"; break;
        case Kind::purchase:
        case Kind::me: break;
    }
    const auto start = Clock::now();
    WireResponse answer;
    if (kind == Kind::purchase) {
        answer = client.exchange("POST", API_HOST, "/v1/Inventory/buy", PURCHASE_BODY,
                                 {{"X-Qrn-Session", account.session},
                                  {"Content-Type", "application/x-www-form-urlencoded"}});
    } else if (kind == Kind::me) {
        answer = client.exchange("POST", API_HOST, "/v1/Me/me", "{}", {{"X-Qrn-Session", account.session}});
    } else {
        answer = client.exchange("POST", GAME_HOST, hr::HEARTBEAT, body, game);
    }
    const double ms = seconds_since(start) * 1000;
    const auto doc = answer.status == 200 ? json_of(answer) : std::nullopt;
    bool right = doc && doc->is_object();
    if (right) {
        const json::Object& object = doc->as_object();
        switch (kind) {
            case Kind::purchase:
                right = object.contains("success") && object.at("success") == json::Value(true);
                ++figures.purchases;
                figures.other_ms.push_back(ms);
                break;
            case Kind::me:
                right = object.contains("id");
                ++figures.me;
                figures.other_ms.push_back(ms);
                figures.me_ms.push_back(ms);
                break;
            default:
                right = object.contains("updates") && object.at("updates").is_array() && object.contains("err") &&
                        object.at("err") == json::Value(0);
                figures.heartbeat_ms.push_back(ms);
                if (right && (kind == Kind::hunt || kind == Kind::harvest || kind == Kind::result)) {
                    if (kind == Kind::hunt) account.result_seen = false;
                    account.result_seen = account.result_seen || harvest_result_in(*doc);
                    if (kind == Kind::result) {
                        right = account.result_seen;
                        ++account.harvests;
                        ++figures.harvests;
                    }
                }
        }
    }
    if (!right) {
        ++figures.wrong;
        if (figures.first_wrong.empty()) {
            figures.first_wrong = "step " + std::to_string(step) + " answered " + std::to_string(answer.status) + ": " +
                                  answer.body.substr(0, 300);
        }
    }
    return right;
}

struct RoundFigures {
    double seconds = 0, heartbeats_per_second = 0, p50 = 0, p99 = 0, p999 = 0, other_p50 = 0, other_p99 = 0;
    double me_p50 = 0, me_p99 = 0;
    int floor_threads = 0;
    std::uint64_t heartbeats = 0, purchases = 0, me = 0, harvests = 0, wrong = 0, reconnects = 0;
    double rss_end = 0;
    std::size_t open = 0;
    double floor_per_second = 0;
    std::uintmax_t median_document = 0, largest_document = 0;
    std::string first_wrong;
};

RoundFigures run_round(const Options& o, std::vector<std::unique_ptr<Account>>& accounts, std::vector<Client>& clients) {
    std::atomic<std::uint64_t> next{0};
    std::vector<WorkerFigures> figures(static_cast<std::size_t>(o.connections));
    std::vector<std::uint64_t> reconnects_before;
    for (auto& c : clients) reconnects_before.push_back(c.reconnects);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> workers;
    for (int w = 0; w < o.connections; ++w) {
        workers.emplace_back([&, w] {
            auto& mine = figures[static_cast<std::size_t>(w)];
            auto& client = clients[static_cast<std::size_t>(w)];
            try {
                while (Clock::now() < end) {
                    Account& account = *accounts[next.fetch_add(1) % accounts.size()];
                    std::unique_lock lock(account.busy, std::try_to_lock);
                    if (!lock) {
                        ++mine.skipped;
                        continue;
                    }
                    play(client, account, mine);
                }
            } catch (const std::exception& error) {
                ++mine.wrong;
                if (mine.first_wrong.empty()) mine.first_wrong = error.what();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    RoundFigures r;
    r.seconds = seconds_since(start);
    std::vector<double> heartbeat_ms, other_ms, me_ms;
    for (std::size_t w = 0; w < figures.size(); ++w) {
        auto& f = figures[w];
        heartbeat_ms.insert(heartbeat_ms.end(), f.heartbeat_ms.begin(), f.heartbeat_ms.end());
        other_ms.insert(other_ms.end(), f.other_ms.begin(), f.other_ms.end());
        me_ms.insert(me_ms.end(), f.me_ms.begin(), f.me_ms.end());
        r.purchases += f.purchases;
        r.me += f.me;
        r.harvests += f.harvests;
        r.wrong += f.wrong;
        if (r.first_wrong.empty()) r.first_wrong = f.first_wrong;
        r.reconnects += clients[w].reconnects - reconnects_before[w];
    }
    r.heartbeats = heartbeat_ms.size();
    r.heartbeats_per_second = static_cast<double>(r.heartbeats) / r.seconds;
    r.p50 = percentile(heartbeat_ms, 0.5);
    r.p99 = percentile(heartbeat_ms, 0.99);
    r.p999 = percentile(heartbeat_ms, 0.999);
    r.other_p50 = percentile(other_ms, 0.5);
    r.other_p99 = percentile(other_ms, 0.99);
    r.me_p50 = percentile(me_ms, 0.5);
    r.me_p99 = percentile(me_ms, 0.99);
    r.rss_end = rss_mib(o.service_pid);
    r.open = open_states(o.service_pid, o.state_dir);
    return r;
}

// `threads` threads replacing documents of the state folder's sizes as fast as they can.
double durable_floor(const Options& o, const std::vector<std::uintmax_t>& sizes, double seconds, int threads_wanted) {
    if (sizes.empty()) fail("the state folder holds no documents");
    std::uintmax_t largest = *std::max_element(sizes.begin(), sizes.end());
    const std::string bytes(static_cast<std::size_t>(largest), 'x');
    fs::create_directories(o.floor_dir);
    std::atomic<std::uint64_t> done{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_wanted; ++t) {
        threads.emplace_back([&, t] {
            std::size_t k = static_cast<std::size_t>(t);
            for (int j = 0; Clock::now() < end; ++j) {
                const auto size = static_cast<std::size_t>(sizes[k % sizes.size()]);
                k += static_cast<std::size_t>(threads_wanted);
                files::replace_durably(o.floor_dir / ("doc-" + std::to_string(t) + "-" + std::to_string(j % 4) + ".json"),
                                       std::string_view(bytes).substr(0, size));
                done.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return static_cast<double>(done.load()) / seconds_since(start);
}

// The floor at its best thread count (1, 2, 4, ... up to C, and C): the
// rate and the count.
std::pair<double, int> best_floor(const Options& o, const std::vector<std::uintmax_t>& sizes) {
    std::vector<int> counts;
    for (int t = 1; t < o.connections; t *= 2) counts.push_back(t);
    counts.push_back(o.connections);
    std::pair<double, int> best{0.0, 0};
    for (const int t : counts) {
        const double rate = durable_floor(o, sizes, o.floor_seconds, t);
        if (rate > best.first) best = {rate, t};
    }
    return best;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct SetupFigures {
    std::vector<double> connect_ms, floor_ms;  // the connects after the first batch, and their floors
    std::string error;
};

// Sets up accounts [from, to) on T threads; with `floor_bytes` each connect
// is followed by its own floor, measured by the same thread.
void set_up_accounts(const Options& o, const std::vector<std::string>& tokens,
                     std::vector<std::unique_ptr<Account>>& accounts, int from, int to, const std::string* floor_bytes,
                     SetupFigures& out) {
    std::atomic<int> next{from};
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.setup_threads; ++t) {
        threads.emplace_back([&, t] {
            Client client(o.port);
            const fs::path file = o.floor_dir / ("connect-" + std::to_string(t) + ".json");
            for (int n; (n = next.fetch_add(1)) < to;) {
                try {
                    const double ms = set_up(client, n, tokens[static_cast<std::size_t>(n)], *accounts[static_cast<std::size_t>(n)]);
                    const double floor = floor_bytes != nullptr ? three_commits_ms(file, *floor_bytes) : 0;
                    std::lock_guard lock(mutex);
                    out.connect_ms.push_back(ms);
                    if (floor_bytes != nullptr) out.floor_ms.push_back(floor);
                } catch (const std::exception& error) {
                    std::lock_guard lock(mutex);
                    if (out.error.empty()) out.error = error.what();
                    next = to;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (!out.error.empty()) fail("setup: " + out.error);
}

int run(const Options& o) {
    const double rss_idle = rss_mib(o.service_pid);
    std::printf("hunters%s%s: %d accounts, %d connections, %d rounds of %.0f s, floor %.0f s per thread count, "
                "%u cores\n",
                o.label.empty() ? "" : " ", o.label.c_str(), o.hunters, o.connections, o.rounds, o.seconds,
                o.floor_seconds, std::thread::hardware_concurrency());
    std::fflush(stdout);

    // 1. setup
    std::vector<std::string> tokens;
    {
        std::ifstream lines(o.sessions);
        for (std::string token; std::getline(lines, token);) tokens.push_back(token);
    }
    if (tokens.size() < static_cast<std::size_t>(o.hunters)) {
        fail(o.sessions.string() + " holds " + std::to_string(tokens.size()) + " sessions, fewer than --hunters");
    }
    std::vector<std::unique_ptr<Account>> accounts;
    // Accounts start at points spread over their cycle, so every round sees
    // the whole mix rather than the same slice of it; never at the harvest
    // or its result, whose hunt must come first.
    for (int n = 0; n < o.hunters; ++n) {
        accounts.push_back(std::make_unique<Account>());
        const int start = n % (CYCLE - 2);
        accounts.back()->step = start < 10 ? start : start + 2;
    }
    fs::create_directories(o.floor_dir);
    const auto setup_start = Clock::now();
    // A first batch gives the size of a fresh document; every later connect
    // is followed by its floor.
    const int batch = std::min(o.hunters, o.setup_threads);
    SetupFigures first_batch, measured;
    set_up_accounts(o, tokens, accounts, 0, batch, nullptr, first_batch);
    const auto fresh_sizes = document_sizes(o.state_dir);
    std::vector<double> fresh(fresh_sizes.begin(), fresh_sizes.end());
    const auto fresh_median = static_cast<std::uintmax_t>(median_of(fresh));
    const std::string floor_bytes(static_cast<std::size_t>(fresh_median), 'x');
    set_up_accounts(o, tokens, accounts, batch, o.hunters, &floor_bytes, measured);
    if (measured.connect_ms.empty()) measured = first_batch;
    const double setup_seconds = seconds_since(setup_start);
    const double connect_p50 = percentile(measured.connect_ms, 0.5), connect_p99 = percentile(measured.connect_ms, 0.99);
    const double connect_floor_p50 = percentile(measured.floor_ms, 0.5);
    const double rss_start = rss_mib(o.service_pid);
    std::printf("setup: %d seeded accounts launched and connected in %.1f s\n", o.hunters, setup_seconds);
    std::printf("connect: p50 %.2f ms, p99 %.2f ms; its floor (three durable replaces of %ju bytes, by the same "
                "thread right after) p50 %.2f ms\n",
                connect_p50, connect_p99, fresh_median, connect_floor_p50);
    std::printf("RSS: idle %.1f MiB, after setup %.1f MiB, %zu open gameplay states\n", rss_idle, rss_start,
                open_states(o.service_pid, o.state_dir));
    std::fflush(stdout);

    // 2-4. rounds, each followed by its floor
    std::vector<Client> clients;
    for (int w = 0; w < o.connections; ++w) clients.emplace_back(o.port);
    std::vector<RoundFigures> rounds;
    std::uint64_t wrong = 0;
    for (int round = 1; round <= o.rounds; ++round) {
        RoundFigures r = run_round(o, accounts, clients);
        const auto sizes = document_sizes(o.state_dir);
        std::vector<double> sized(sizes.begin(), sizes.end());
        r.median_document = static_cast<std::uintmax_t>(median_of(sized));
        r.largest_document = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
        std::tie(r.floor_per_second, r.floor_threads) = best_floor(o, sizes);
        const double per_open = r.open == 0 ? 0 : (r.rss_end - rss_idle) / static_cast<double>(r.open);
        std::printf("round %d: %.1f s, %" PRIu64 " heartbeats, %.0f heartbeats/s; heartbeat latency p50 %.2f ms, "
                    "p99 %.2f ms, p99.9 %.2f ms\n",
                    round, r.seconds, r.heartbeats, r.heartbeats_per_second, r.p50, r.p99, r.p999);
        std::printf("  %" PRIu64 " harvests, %" PRIu64 " purchases, %" PRIu64 " Me/me (p50 %.2f ms, p99 %.2f ms), "
                    "%" PRIu64 " wrong answers, %" PRIu64 " reconnects\n",
                    r.harvests, r.purchases, r.me, r.me_p50, r.me_p99, r.wrong, r.reconnects);
        std::printf("  RSS %.1f MiB, %zu open gameplay states, %.3f MiB per open account; documents median %ju bytes, "
                    "largest %ju bytes\n",
                    r.rss_end, r.open, per_open, r.median_document, r.largest_document);
        std::printf("  floor: durably replacing those documents, best at %d threads: %.0f/s; heartbeats/s over floor "
                    "%.3f\n",
                    r.floor_threads, r.floor_per_second, r.heartbeats_per_second / r.floor_per_second);
        if (!r.first_wrong.empty()) std::printf("  first wrong answer: %s\n", r.first_wrong.c_str());
        std::fflush(stdout);
        wrong += r.wrong;
        rounds.push_back(r);
    }

    // 5. targets
    const RoundFigures& first = rounds.front();
    const RoundFigures& last = rounds.back();
    const double floor_ratio = last.heartbeats_per_second / last.floor_per_second;
    const double tail = last.p99 / last.p50;
    const double me_tail = last.me_p50 > 0 ? last.me_p99 / last.me_p50 : 0;
    const double steady = last.heartbeats_per_second / first.heartbeats_per_second;
    const double per_open_last = last.open == 0 ? 0 : (last.rss_end - rss_idle) / static_cast<double>(last.open);
    const double connect_ratio = connect_floor_p50 > 0 ? connect_p50 / connect_floor_p50 : 0;
    std::printf("targets%s%s:\n", o.label.empty() ? "" : " ", o.label.c_str());
    std::printf("  heartbeats/s over the durable-replace floor at its best thread count (round %d): %.3f (>= %.1f) %s\n",
                o.rounds, floor_ratio, o.floor_target, verdict(floor_ratio >= o.floor_target));
    std::printf("  heartbeat p99 over p50 (round %d): %.3f (<= 5) %s\n", o.rounds, tail, verdict(tail <= 5));
    std::printf("  Me/me p99 over p50 (round %d): %.3f (<= 5) %s\n", o.rounds, me_tail,
                verdict(last.me > 0 && me_tail <= 5));
    std::printf("  heartbeats/s round %d over round 1: %.3f (>= 0.9) %s\n", o.rounds, steady, verdict(steady >= 0.9));
    std::printf("  RSS per open account (round %d): %.3f MiB over %zu open states\n", o.rounds, per_open_last, last.open);
    std::printf("  connect p50 over its own floor: %.3f (<= 1.5) %s\n", connect_ratio,
                verdict(connect_floor_p50 > 0 && connect_ratio <= 1.5));
    std::printf("  answers other than the routes' own: %" PRIu64 " %s\n", wrong, verdict(wrong == 0));
    return wrong == 0 ? 0 : 1;
}

Options parse(int argc, char** argv) {
    Options o;
    const auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--port") o.port = static_cast<std::uint16_t>(std::stoi(value(i)));
        else if (flag == "--service-pid") o.service_pid = static_cast<pid_t>(std::stol(value(i)));
        else if (flag == "--state-dir") o.state_dir = value(i);
        else if (flag == "--floor-dir") o.floor_dir = value(i);
        else if (flag == "--hunters") o.hunters = std::stoi(value(i));
        else if (flag == "--connections") o.connections = std::stoi(value(i));
        else if (flag == "--rounds") o.rounds = std::stoi(value(i));
        else if (flag == "--seconds") o.seconds = std::stod(value(i));
        else if (flag == "--floor-seconds") o.floor_seconds = std::stod(value(i));
        else if (flag == "--setup-threads") o.setup_threads = std::stoi(value(i));
        else if (flag == "--floor-target") o.floor_target = std::stod(value(i));
        else if (flag == "--label") o.label = value(i);
        else if (flag == "--sessions") o.sessions = value(i);
        else fail("unknown argument " + flag);
    }
    if (o.port == 0 || o.service_pid <= 0 || o.state_dir.empty() || o.floor_dir.empty() || o.sessions.empty()) {
        fail("--port, --service-pid, --state-dir, --floor-dir and --sessions are required");
    }
    // Bounded in count and time.
    // Every hunter holds a live game session, and the service stores at most
    // this many: a launch beyond them is refused (503), however large the
    // machine.
    if (o.hunters < 1 || o.hunters > server::accounts::MAX_GAME_SESSIONS_TOTAL) {
        fail("--hunters must be 1 to " + std::to_string(server::accounts::MAX_GAME_SESSIONS_TOTAL) +
             ": the service holds at most that many live game sessions, so a launch beyond them is refused");
    }
    if (o.connections < 1 || o.connections > 1024) fail("--connections must be 1 to 1024");
    if (o.rounds < 1 || o.rounds > 10) fail("--rounds must be 1 to 10");
    if (o.setup_threads < 1 || o.setup_threads > 256) fail("--setup-threads must be 1 to 256");
    if (!(o.seconds >= 1 && o.seconds <= 3600) || !(o.floor_seconds >= 1 && o.floor_seconds <= 600)) {
        fail("--seconds must be 1 to 3600 and --floor-seconds 1 to 600");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brackmoor-hunters-bench: %s\n", error.what());
        return 1;
    }
}
