// The hunters load driver: many accounts playing at once against a running
// brackmoor-compat on 127.0.0.1, measured from outside (answers, the
// process's RSS and open files, the state folder's document sizes).
// bench/hunters.sh starts the service and then this driver.
//
//   brackmoor-hunters-bench --port P --service-pid PID --state-dir DIR --floor-dir DIR
//                           [--hunters N] [--connections C] [--seconds S] [--rounds R]
//                           [--floor-seconds F] [--setup-threads T]
//
// 1. Setup: N accounts are registered, signed in, launched and connected
//    (T threads); connect latency p50/p99. N is at most the service's cap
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
// 3. After each round, the floor: C threads durably replacing (write,
//    fsync, rename, folder fsync) documents of the sizes the state folder
//    holds now, on the same disk, for F seconds.
// Targets printed (not enforced): heartbeats/s >= 0.5 x floor, p99 <= 5 x
// p50, round 3 within 10 % of round 1, RSS per open account flat, connect
// p50 <= 3 x (strict parse of a connect answer + one bare commit).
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
const std::string PASSWORD = "correct horse battery";
const std::string LAUNCH_BODY =
    R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.hollow",)"
    R"("spawn_id":"spawn.hollow-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})";
// A box of the starter cartridges: cheap enough for the EM a harvest pays.
const std::string PURCHASE_BODY = "item_id=10&amount=1&wallet=GOLD";
constexpr int CYCLE = 40;

struct Options {
    std::uint16_t port = 0;
    pid_t service_pid = 0;
    fs::path state_dir, floor_dir;
    int hunters = 1000, connections = 64, rounds = 3, setup_threads = 8;
    double seconds = 20, floor_seconds = 5;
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

// Registers, signs in, launches and connects; gives the connect time in ms.
double set_up(Client& client, int n, Account& account) {
    const std::string name = "hunter" + std::to_string(n);
    const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
    const std::string credentials = R"({"username":")" + name + R"(","password":")" + PASSWORD + "\"";
    expect(patient(client, PRIVATE_HOST, "/vessaline/v1/register",
                   credentials + R"(,"display_name":"Hunter )" + std::to_string(n) + "\"}", json_type),
           201, "register");
    const auto signed_in = json_of(expect(patient(client, PRIVATE_HOST, "/vessaline/v1/login", credentials + "}", json_type),
                                          200, "sign-in"));
    if (!signed_in || !signed_in->is_object() || !signed_in->as_object().contains("session_token")) fail("sign-in shape");
    const std::string bearer = signed_in->at("session_token").as_string();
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
    std::vector<double> heartbeat_ms, other_ms;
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
    std::vector<double> heartbeat_ms, other_ms;
    for (std::size_t w = 0; w < figures.size(); ++w) {
        auto& f = figures[w];
        heartbeat_ms.insert(heartbeat_ms.end(), f.heartbeat_ms.begin(), f.heartbeat_ms.end());
        other_ms.insert(other_ms.end(), f.other_ms.begin(), f.other_ms.end());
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
    r.rss_end = rss_mib(o.service_pid);
    r.open = open_states(o.service_pid, o.state_dir);
    return r;
}

// C threads replacing documents of the state folder's sizes as fast as they can.
double durable_floor(const Options& o, const std::vector<std::uintmax_t>& sizes, double seconds) {
    if (sizes.empty()) fail("the state folder holds no documents");
    std::uintmax_t largest = *std::max_element(sizes.begin(), sizes.end());
    const std::string bytes(static_cast<std::size_t>(largest), 'x');
    fs::create_directories(o.floor_dir);
    std::atomic<std::uint64_t> done{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < o.connections; ++t) {
        threads.emplace_back([&, t] {
            std::size_t k = static_cast<std::size_t>(t);
            for (int j = 0; Clock::now() < end; ++j) {
                const auto size = static_cast<std::size_t>(sizes[k % sizes.size()]);
                k += static_cast<std::size_t>(o.connections);
                files::replace_durably(o.floor_dir / ("doc-" + std::to_string(t) + "-" + std::to_string(j % 4) + ".json"),
                                       std::string_view(bytes).substr(0, size));
                done.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return static_cast<double>(done.load()) / seconds_since(start);
}

// One bare commit: the median of single durable replaces of a document of this size.
double bare_commit_ms(const Options& o, std::uintmax_t size) {
    fs::create_directories(o.floor_dir);
    const std::string bytes(static_cast<std::size_t>(size), 'x');
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
        const auto start = Clock::now();
        files::replace_durably(o.floor_dir / "bare.json", bytes);
        ms.push_back(seconds_since(start) * 1000);
    }
    return median_of(ms);
}

double strict_parse_ms(const std::string& body) {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        const json::Value parsed = json::parse(body);
        ms.push_back(seconds_since(start) * 1000);
        if (!parsed.is_object()) fail("connect sample is not an object");
    }
    return median_of(ms);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int run(const Options& o) {
    const double rss_idle = rss_mib(o.service_pid);
    std::printf("hunters: %d accounts, %d connections, %d rounds of %.0f s, floor %.0f s per round, %u cores\n",
                o.hunters, o.connections, o.rounds, o.seconds, o.floor_seconds, std::thread::hardware_concurrency());
    std::fflush(stdout);

    // 1. setup
    std::vector<std::unique_ptr<Account>> accounts;
    // Accounts start at points spread over their cycle, so every round sees
    // the whole mix rather than the same slice of it; never at the harvest
    // or its result, whose hunt must come first.
    for (int n = 0; n < o.hunters; ++n) {
        accounts.push_back(std::make_unique<Account>());
        const int start = n % (CYCLE - 2);
        accounts.back()->step = start < 10 ? start : start + 2;
    }
    std::vector<double> connect_ms(static_cast<std::size_t>(o.hunters));
    std::atomic<int> next{0};
    std::mutex error_mutex;
    std::string setup_error;
    const auto setup_start = Clock::now();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < o.setup_threads; ++t) {
            threads.emplace_back([&] {
                Client client(o.port);
                for (int n; (n = next.fetch_add(1)) < o.hunters;) {
                    try {
                        connect_ms[static_cast<std::size_t>(n)] = set_up(client, n, *accounts[static_cast<std::size_t>(n)]);
                    } catch (const std::exception& error) {
                        std::lock_guard lock(error_mutex);
                        if (setup_error.empty()) setup_error = error.what();
                        next = o.hunters;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    if (!setup_error.empty()) fail("setup: " + setup_error);
    const double setup_seconds = seconds_since(setup_start);
    const double connect_p50 = percentile(connect_ms, 0.5), connect_p99 = percentile(connect_ms, 0.99);
    const auto fresh_sizes = document_sizes(o.state_dir);
    std::vector<double> fresh(fresh_sizes.begin(), fresh_sizes.end());
    const auto fresh_median = static_cast<std::uintmax_t>(median_of(fresh));
    const double parse_ms = strict_parse_ms(connect_body_sample);
    const double commit_ms = bare_commit_ms(o, fresh_median);
    const double rss_start = rss_mib(o.service_pid);
    std::printf("setup: %d accounts registered, signed in, launched and connected in %.1f s\n", o.hunters, setup_seconds);
    std::printf("connect: p50 %.2f ms, p99 %.2f ms; strict parse of the answer (%zu bytes) %.3f ms + one bare commit "
                "(%ju bytes) %.2f ms\n",
                connect_p50, connect_p99, connect_body_sample.size(), parse_ms, fresh_median, commit_ms);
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
        r.floor_per_second = durable_floor(o, sizes, o.floor_seconds);
        const double per_open = r.open == 0 ? 0 : (r.rss_end - rss_idle) / static_cast<double>(r.open);
        std::printf("round %d: %.1f s, %" PRIu64 " heartbeats, %.0f heartbeats/s; heartbeat latency p50 %.2f ms, "
                    "p99 %.2f ms, p99.9 %.2f ms\n",
                    round, r.seconds, r.heartbeats, r.heartbeats_per_second, r.p50, r.p99, r.p999);
        std::printf("  %" PRIu64 " harvests, %" PRIu64 " purchases, %" PRIu64 " Me/me (p50 %.2f ms, p99 %.2f ms), "
                    "%" PRIu64 " wrong answers, %" PRIu64 " reconnects\n",
                    r.harvests, r.purchases, r.me, r.other_p50, r.other_p99, r.wrong, r.reconnects);
        std::printf("  RSS %.1f MiB, %zu open gameplay states, %.3f MiB per open account; documents median %ju bytes, "
                    "largest %ju bytes\n",
                    r.rss_end, r.open, per_open, r.median_document, r.largest_document);
        std::printf("  floor: %d threads durably replacing those documents: %.0f/s; heartbeats/s over floor %.2f\n",
                    o.connections, r.floor_per_second, r.heartbeats_per_second / r.floor_per_second);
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
    const double steady = last.heartbeats_per_second / first.heartbeats_per_second;
    const double per_open_first = first.open == 0 ? 0 : (first.rss_end - rss_idle) / static_cast<double>(first.open);
    const double per_open_last = last.open == 0 ? 0 : (last.rss_end - rss_idle) / static_cast<double>(last.open);
    const double connect_ratio = connect_p50 / (parse_ms + commit_ms);
    std::printf("targets:\n");
    std::printf("  heartbeats/s over the durable-replace floor (round %d): %.2f (>= 0.5) %s\n", o.rounds, floor_ratio,
                verdict(floor_ratio >= 0.5));
    std::printf("  p99 over p50 (round %d): %.2f (<= 5) %s\n", o.rounds, tail, verdict(tail <= 5));
    std::printf("  heartbeats/s round %d over round 1: %.2f (0.90..1.10) %s\n", o.rounds, steady,
                verdict(steady >= 0.9 && steady <= 1.1));
    std::printf("  RSS per open account round %d over round 1: %.3f / %.3f MiB; %zu open states (cap 256 by default)\n",
                o.rounds, per_open_last, per_open_first, last.open);
    std::printf("  connect p50 over strict parse + bare commit: %.2f (<= 3) %s\n", connect_ratio,
                verdict(connect_ratio <= 3));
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
        else fail("unknown argument " + flag);
    }
    if (o.port == 0 || o.service_pid <= 0 || o.state_dir.empty() || o.floor_dir.empty()) {
        fail("--port, --service-pid, --state-dir and --floor-dir are required");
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
