// How often the sign-in throttle refuses a hunter the client never sent,
// because the dropped counts of its tables hold what the client sent. Two
// cases: a client of many addresses (beyond the threat model's 256
// addresses or one /48) spending a growing budget within one window, each
// iteration one unseen hunter's first sign-in (the share varies with each
// process's key: five runs each, with the mean, least and largest share);
// and the threat model's client at its strongest schedule over a grid of
// settings (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "server/accounts/auth_abuse_control.hpp"

namespace {

using namespace brackmoor::server::accounts;

// Monotonic seconds set by the client's schedule.
class SetClock final : public brackmoor::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    }
    double seconds = 1000;
};

std::string ipv4(std::uint64_t n, std::uint64_t base) {
    n += base;
    return std::to_string(n >> 24 & 255) + "." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) +
           "." + std::to_string(n & 255);
}

bool admitted(AuthenticationAbuseControl& control, const std::string& name, const std::string& from) {
    try {
        control.admit_login(brackmoor::json::Value(name), from);
        return true;
    } catch (const AuthenticationRateLimited&) {
        return false;
    }
}

// Each iteration one hunter never seen, from a /24 of her own; on a busy
// network, two honest neighbours have signed in before her, one from
// another address of her /24 and one from her own (shared) address, so
// neither count bounds what the sketches read for her.
void count_refused_newcomers(benchmark::State& state, AuthenticationAbuseControl& control, bool busy) {
    std::uint64_t hunter = 0;
    std::int64_t refused = 0;
    for (auto _ : state) {
        ++hunter;
        const std::string from = ipv4(hunter << 8 | 1, std::uint64_t{128} << 24);
        if (busy) {
            admitted(control, "neighbour" + std::to_string(hunter), ipv4(hunter << 8 | 9, std::uint64_t{128} << 24));
            admitted(control, "sharer" + std::to_string(hunter), from);
        }
        refused += !admitted(control, "hunter" + std::to_string(hunter), from);
    }
    state.counters["refused"] = static_cast<double>(refused) / static_cast<double>(hunter);
}

// The client's budget: from one IPv6 /48 (each /64 an address) or from
// IPv4 addresses, each address spending its limit in pairs at their limit.
void spend(AuthenticationAbuseControl& control, std::int64_t budget, bool one_slash_48) {
    const AuthenticationAbuseConfig& c = control.config();
    const std::int64_t per_address = c.address_login_attempts;
    std::int64_t spent = 0;
    for (std::uint64_t address = 0; spent < budget; ++address) {
        const std::string from = one_slash_48 ? "2001:db8:1:" + std::to_string(address % 65536) + "::1"
                                              : ipv4(address, std::uint64_t{1} << 24);
        for (std::int64_t n = 0; n < per_address && spent < budget; ++n, ++spent) {
            admitted(control, "p" + std::to_string(address) + "x" + std::to_string(n / c.login_attempts), from);
        }
    }
}

// The largest values the control accepts together: every option at its
// largest, the address limit lowered to the most it takes beside them
// (start-up refuses the rest).
AuthenticationAbuseConfig accepted_maxima() {
    AuthenticationAbuseConfig c = AUTHENTICATION_ABUSE_MAXIMA;
    while (const auto shortfall = sign_in_sketch_shortfall(c)) {
        if (shortfall->limit != SignInSketchShortfall::Limit::network_allowance) {
            std::fprintf(stderr, "the option maxima fall short of a sign-in limit\n");
            std::abort();
        }
        c.address_login_attempts = shortfall->least;
    }
    return c;
}

void BM_UnseenHunterBesideFullDroppedCounts(benchmark::State& state) {
    const bool at_maxima = state.range(0) != 0;
    const std::int64_t budget = state.range(1);
    const bool one_slash_48 = state.range(2) != 0;
    const bool busy = state.range(3) != 0;
    AuthenticationAbuseControl control(at_maxima ? accepted_maxima() : AuthenticationAbuseConfig{},
                                       std::make_shared<SetClock>());
    spend(control, budget, one_slash_48);
    count_refused_newcomers(state, control, busy);
    state.SetLabel(std::string(at_maxima ? "option maxima (--address-login-attempts " +
                                               std::to_string(control.config().address_login_attempts) + ")"
                                         : "defaults") +
                   ", " + std::to_string(budget) +
                   " attempts from " + (one_slash_48 ? "one IPv6 /48" : "IPv4 addresses") +
                   (busy ? ", newcomers on busy networks" : ""));
}
// One /48 at the option maxima spends all it has in a window; then clients
// of many IPv4 addresses with growing budgets, at the defaults and maxima;
// the /48 and the defaults' first budget again with newcomers on busy
// networks.
BENCHMARK(BM_UnseenHunterBesideFullDroppedCounts)
    ->Args({1, 65536, 1, 0})
    ->Args({1, 65536, 1, 1})
    ->Args({1, 4000000, 0, 0})
    ->Args({0, 159744, 0, 0})
    ->Args({0, 159744, 0, 1})
    ->Args({0, 400000, 0, 0})
    ->Args({0, 1000000, 0, 0})
    ->Iterations(20000)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMicrosecond);

// The strongest schedule of one client of the threat model, searched over
// a grid of settings. The client is 256 IPv4 addresses in 256 /24s, or
// one IPv6 /48 (each /64 an address). A schedule says how it spends all
// its addresses allow in a round: each name tried to its pair limit, to
// its username limit, or to the username limit and the allowance total;
// in chunks of 1, 2 or the pair limit from one address before the next;
// /24s in turn or in a stride; and when its second round comes (an
// address window after the first, or a quarter login window later still)
// and where in a quarter window its rounds start. After two rounds, 1,000
// hunters it never sent (half from a fresh /24, half from a fresh /48)
// each try once; 1,000 more try once from busy networks (half /24s, half
// /48s), where two honest neighbours signed in just before, one from
// another address of the network and one from the newcomer's own shared
// address (where the limits leave her a try of her own); and five known hunters, who signed in from their own
// addresses before the flood, sign in again from there and from a new
// address of their /24. Counters: the share of fresh and of busy
// newcomers refused and the known hunters refused, at the strongest
// schedule (the one refusing the larger share of either newcomer, then
// the most known hunters); the label names the setting and that schedule.
//
// Settings: every pair of the sign-in options (each at 1, its default and
// its largest value, the others at their defaults); a setting the control
// refuses at start-up is skipped with that said. `make bench` runs a
// registered subset of settings and schedules (below, about a minute of
// one core); BRACKMOOR_BENCH_ALL_SCHEDULES=1 runs all 108 schedules at
// those settings, and BRACKMOOR_BENCH_FULL_GRID=1 every pair of settings
// with every schedule (days).
// The client's IPv4 addresses: one in each of 256 /24s.
std::string client_address(std::uint64_t address) { return ipv4(address << 8 | 1, std::uint64_t{10} << 24); }

struct Schedule {
    bool slash48 = false;
    int per_name = 0;  // 0 the pair limit, 1 the username limit, 2 that and the allowance total
    int chunk = 0;     // 0: 1, 1: 2, 2: the pair limit
    bool strided = false;
    bool late = false;
    bool off_quarter = false;
    std::string describe() const {
        static const char* names[] = {"pair limit", "username limit", "username limit and allowance"};
        static const char* chunks[] = {"1", "2", "pair limit"};
        return std::string(slash48 ? "one /48" : "256 /24s") + ", names to their " + names[per_name] +
               ", chunks of " + chunks[chunk] + (slash48 ? "" : strided ? ", /24s strided" : ", /24s in turn") +
               (late ? ", second round late" : "") + (off_quarter ? ", off the quarter" : "");
    }
};

std::vector<Schedule> schedules(bool full) {
    std::vector<Schedule> all;
    for (int slash48 = 0; slash48 < 2; ++slash48) {
        for (int per_name = 0; per_name < 3; ++per_name) {
            for (int chunk = 0; chunk < 3; ++chunk) {
                for (int strided = 0; strided < (slash48 ? 1 : 2); ++strided) {
                    for (int late = 0; late < 2; ++late) {
                        for (int off = 0; off < 2; ++off) {
                            Schedule s{slash48 != 0, per_name, chunk, strided != 0, late != 0, off != 0};
                            // The registered few: the strongest found
                            // over the full set, and the chunks of
                            // two on names to their username limit.
                            const bool registered =
                                !strided && !off && !late &&
                                (slash48 ? chunk == 0 && per_name == 2 : chunk < 2 && (per_name > 0 || chunk == 0));
                            if (full || registered) all.push_back(s);
                        }
                    }
                }
            }
        }
    }
    return all;
}

std::string slash64(std::uint64_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:1:%llx::1", static_cast<unsigned long long>(n));
    return text;
}

void schedule_round(AuthenticationAbuseControl& control, const Schedule& s, int round) {
    const AuthenticationAbuseConfig& c = control.config();
    const std::int64_t per_name = s.per_name == 0   ? c.login_attempts
                                  : s.per_name == 1 ? c.login_username_attempts
                                                    : c.login_username_attempts + c.login_allowance_attempts;
    const std::int64_t chunk = s.chunk == 0 ? 1 : s.chunk == 1 ? 2 : c.login_attempts;
    const std::uint64_t addresses = s.slash48 ? static_cast<std::uint64_t>(c.network_login_attempts) : 256;
    std::vector<std::int64_t> left(addresses, c.address_login_attempts);
    std::int64_t budget = s.slash48 ? c.network_login_attempts : 256 * c.address_login_attempts;
    const std::string prefix = "r" + std::to_string(round) + "n";
    std::uint64_t name = 0;
    std::uint64_t turn = 0;
    std::int64_t name_left = per_name;
    while (budget > 0) {
        std::uint64_t address = (s.strided ? turn * 97 : turn) % addresses;
        for (std::uint64_t tried = 0; left[address] == 0 && tried < addresses; ++tried) {
            address = (s.strided ? ++turn * 97 : ++turn) % addresses;
        }
        const std::int64_t sent = std::min({name_left, chunk, left[address], budget});
        const std::string tried = prefix + std::to_string(name);
        const std::string from = s.slash48 ? slash64(address) : client_address(address);
        for (std::int64_t i = 0; i < sent; ++i) admitted(control, tried, from);
        left[address] -= sent;
        budget -= sent;
        name_left -= sent;
        ++turn;
        if (name_left == 0) ++name, name_left = per_name;
    }
}

struct Outcome {
    double newcomers_refused = 0;
    double busy_newcomers_refused = 0;
    int known_refused = 0;
    double worst_share() const { return std::max(newcomers_refused, busy_newcomers_refused); }
};

Outcome run_schedule(const AuthenticationAbuseConfig& config, const Schedule& s, int newcomers) {
    auto clock = std::make_shared<SetClock>();
    const double quarter = static_cast<double>(config.login_window_seconds) / 4;
    clock->seconds = 4 * 604800.0 + (s.off_quarter ? 0.99 * quarter : 0);
    AuthenticationAbuseControl control(config, clock);
    auto known = [](int n) { return "203.0." + std::to_string(n) + ".10"; };
    for (int n = 0; n < 5; ++n) {
        admitted(control, "known" + std::to_string(n), known(n));
        control.remember_sign_in(brackmoor::json::Value("known" + std::to_string(n)), known(n));
    }
    schedule_round(control, s, 0);
    clock->seconds += static_cast<double>(config.address_login_window_seconds) + (s.late ? quarter : 0);
    schedule_round(control, s, 1);
    Outcome outcome;
    int refused = 0;
    for (int n = 1; n <= newcomers; ++n) {
        char slash48[64];
        std::snprintf(slash48, sizeof slash48, "2001:db8:%x::1", 0x8000 + n);
        const std::string from =
            n % 2 == 0 ? ipv4(static_cast<std::uint64_t>(n) << 8, std::uint64_t{128} << 24) : std::string(slash48);
        refused += !admitted(control, "hunter" + std::to_string(n), from);
    }
    outcome.newcomers_refused = static_cast<double>(refused) / newcomers;
    // Newcomers on busy networks: two honest neighbours sign in first, one
    // from another address of her /24 (or /48), one from her own address,
    // each only where the limits leave her a try of her own (a /48 of one
    // try a window, or an address of one, is hers alone).
    const bool v6_neighbour = config.network_login_attempts >= 2;
    const bool sharer = config.address_login_attempts >= 2;
    const bool v6_sharer = sharer && config.network_login_attempts >= 3;
    int busy_refused = 0;
    for (int n = 1; n <= newcomers; ++n) {
        char own[64];
        char other[64];
        std::snprintf(own, sizeof own, "2001:db8:%x::1", 0xc000 + n);
        std::snprintf(other, sizeof other, "2001:db8:%x:1::9", 0xc000 + n);
        const bool v4 = n % 2 == 0;
        const std::uint64_t slash24 = static_cast<std::uint64_t>(n) << 8;
        const std::string from = v4 ? ipv4(slash24 | 1, std::uint64_t{160} << 24) : std::string(own);
        if (v4 || v6_neighbour) {
            admitted(control, "neighbour" + std::to_string(n),
                     v4 ? ipv4(slash24 | 9, std::uint64_t{160} << 24) : std::string(other));
        }
        if (v4 ? sharer : v6_sharer) admitted(control, "sharer" + std::to_string(n), from);
        busy_refused += !admitted(control, "busy" + std::to_string(n), from);
    }
    outcome.busy_newcomers_refused = static_cast<double>(busy_refused) / newcomers;
    for (int n = 0; n < 5; ++n) {
        outcome.known_refused += !admitted(control, "known" + std::to_string(n), known(n));
        outcome.known_refused +=
            !admitted(control, "known" + std::to_string(n), "203.0." + std::to_string(n) + ".77");
    }
    return outcome;
}

bool set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string(value) == "1";
}
bool full_grid() { return set("BRACKMOOR_BENCH_FULL_GRID"); }
// Every schedule at the registered settings only.
bool all_schedules() { return full_grid() || set("BRACKMOOR_BENCH_ALL_SCHEDULES"); }

using Field = std::int64_t AuthenticationAbuseConfig::*;
struct Option {
    Field field;
    const char* name;
};
const std::vector<Option>& sign_in_options() {
    static const std::vector<Option> options = {
        {&AuthenticationAbuseConfig::login_attempts, "--login-attempts"},
        {&AuthenticationAbuseConfig::login_window_seconds, "--login-window-seconds"},
        {&AuthenticationAbuseConfig::login_key_capacity, "--login-key-capacity"},
        {&AuthenticationAbuseConfig::login_username_attempts, "--login-username-attempts"},
        {&AuthenticationAbuseConfig::login_source_capacity, "--login-source-capacity"},
        {&AuthenticationAbuseConfig::login_allowance_attempts, "--login-allowance-attempts"},
        {&AuthenticationAbuseConfig::remembered_network_login_attempts, "--remembered-network-login-attempts"},
        {&AuthenticationAbuseConfig::address_login_attempts, "--address-login-attempts"},
        {&AuthenticationAbuseConfig::address_login_window_seconds, "--address-login-window-seconds"},
        {&AuthenticationAbuseConfig::network_login_attempts, "--network-login-attempts"},
        {&AuthenticationAbuseConfig::address_key_capacity, "--address-key-capacity"},
    };
    return options;
}

std::int64_t level(Field field, int step) {
    if (step == 0) return 1;
    return step == 1 ? AuthenticationAbuseConfig{}.*field : AUTHENTICATION_ABUSE_MAXIMA.*field;
}

struct Point {
    AuthenticationAbuseConfig config;
    std::string label;
};

Point point(std::vector<std::pair<std::size_t, std::int64_t>> set) {
    Point p;
    for (const auto& [option, value] : set) {
        const Option& o = sign_in_options()[option];
        p.config.*o.field = value;
        p.label += std::string(p.label.empty() ? "" : " ") + o.name + " " + std::to_string(value);
    }
    // An address window left unset follows the login window, as on the
    // command line.
    bool address_window_set = false;
    for (const auto& entry : set) address_window_set |= sign_in_options()[entry.first].field ==
                                                       &AuthenticationAbuseConfig::address_login_window_seconds;
    if (!address_window_set) p.config.address_login_window_seconds = p.config.login_window_seconds;
    if (p.label.empty()) p.label = "defaults";
    return p;
}

// Every pair of options at every pair of levels (full), or the registered
// subset: the settings the corners name, and every pair of the
// limits and capacities that load the sketches most (username, allowance,
// address and /48 limits at 1 and largest, beside each capacity at 1).
std::vector<Point> grid(bool full) {
    std::vector<Point> points{point({})};
    const std::size_t n = sign_in_options().size();
    if (full) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        if (a == 1 && b == 1) continue;
                        points.push_back(point({{i, level(sign_in_options()[i].field, a)},
                                                {j, level(sign_in_options()[j].field, b)}}));
                    }
                }
            }
        }
        return points;
    }
    points.push_back(point({{3, 8}, {7, 1024}}));
    points.push_back(point({{3, 16}, {7, 1024}}));
    points.push_back(point({{3, 8}, {7, 512}}));
    points.push_back(point({{3, 4}, {7, 1024}}));
    points.push_back(point({{2, 512}, {3, 1}, {7, 128}}));
    points.push_back(point({{9, 65536}, {10, 512}}));
    for (std::size_t limit : {3u, 5u, 7u, 9u}) {
        for (int a : {0, 2}) {
            for (std::size_t capacity : {2u, 4u, 10u}) {
                points.push_back(point({{limit, level(sign_in_options()[limit].field, a)}, {capacity, 1}}));
            }
        }
    }
    return points;
}

void BM_StrongestScheduleBesideTheGrid(benchmark::State& state) {
    static const std::vector<Point> points = grid(full_grid());
    const Point& p = points[static_cast<std::size_t>(state.range(0))];
    if (brackmoor::server::accounts::sign_in_sketch_shortfall(p.config) ||
        p.config.address_login_window_seconds < p.config.login_window_seconds) {
        for (auto _ : state) {
        }
        state.SetLabel(p.label + ": refused at start-up");
        return;
    }
    Outcome worst;
    std::string strongest;
    for (auto _ : state) {
        for (const Schedule& s : schedules(all_schedules())) {
            const Outcome o = run_schedule(p.config, s, 1000);
            if (strongest.empty() || o.worst_share() > worst.worst_share() ||
                (o.worst_share() == worst.worst_share() && o.known_refused > worst.known_refused)) {
                worst = o;
                strongest = s.describe();
            }
        }
    }
    state.counters["refused"] = worst.newcomers_refused;
    state.counters["busy_refused"] = worst.busy_newcomers_refused;
    state.counters["known_refused"] = worst.known_refused;
    state.SetLabel(p.label + "; strongest: " + strongest);
}
BENCHMARK(BM_StrongestScheduleBesideTheGrid)
    ->Apply([](benchmark::internal::Benchmark* b) {
        const std::size_t points = grid(full_grid()).size();
        for (std::size_t i = 0; i < points; ++i) b->Arg(static_cast<std::int64_t>(i));
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
