// How often the sign-in throttle refuses a hunter it has never seen because
// the dropped counts of its tables are full. A client first spends a budget
// of attempts where it fills the most cells, then each iteration is one
// unseen hunter's first sign-in, from a new /24 on a new name. The counter
// `refused` is the share of them refused; the label says what the client
// spent and at which setting.
//
// Two cases: a client of many addresses spending a growing budget within
// one window (the share varies with each process's key: each is run five
// times, with the mean, least and largest share), and a client of 256
// addresses in 256 /24s spending all its addresses allow at every setting
// of the grid below, and at a few settings between the grid's values where
// few tries a username meet many an address.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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

// Each iteration one hunter never seen, from a /24 of her own.
void count_refused_newcomers(benchmark::State& state, AuthenticationAbuseControl& control) {
    std::uint64_t hunter = 0;
    std::int64_t refused = 0;
    for (auto _ : state) {
        ++hunter;
        refused += !admitted(control, "hunter" + std::to_string(hunter), ipv4(hunter << 8, std::uint64_t{128} << 24));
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

void BM_UnseenHunterBesideFullDroppedCounts(benchmark::State& state) {
    const bool at_maxima = state.range(0) != 0;
    const std::int64_t budget = state.range(1);
    const bool one_slash_48 = state.range(2) != 0;
    AuthenticationAbuseControl control(at_maxima ? AUTHENTICATION_ABUSE_MAXIMA : AuthenticationAbuseConfig{},
                                       std::make_shared<SetClock>());
    spend(control, budget, one_slash_48);
    count_refused_newcomers(state, control);
    state.SetLabel(std::string(at_maxima ? "option maxima" : "defaults") + ", " + std::to_string(budget) +
                   " attempts from " + (one_slash_48 ? "one IPv6 /48" : "IPv4 addresses"));
}
// One /48 at the option maxima spends all it has in a window; then clients
// of many IPv4 addresses with growing budgets, at the defaults and maxima.
BENCHMARK(BM_UnseenHunterBesideFullDroppedCounts)
    ->Args({1, 65536, 1})
    ->Args({1, 4000000, 0})
    ->Args({0, 159744, 0})
    ->Args({0, 400000, 0})
    ->Args({0, 1000000, 0})
    ->Iterations(20000)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMicrosecond);

// The grid: the windows and the attempt limits a newcomer's sign-in meets,
// each at its least, default and largest value: every combination of the
// limits at the default windows, and every pair of windows the control
// accepts (an address window no shorter than the login window) with the
// limits at their defaults and at the costliest corner (one try per
// username against 1,024 per address). Every combination of the limits
// at every pair of windows (972 runs, about an hour) refused a hunter only
// at the corner's two limits, by about the same share at each pair of
// windows. A hunter never seen from an IPv4 /24 reads neither the remembered
// networks' nor the IPv6 /48s' windows, so those stay at their defaults;
// so do the capacities.
using Field = std::int64_t AuthenticationAbuseConfig::*;
constexpr std::array<Field, 6> GRID = {
    &AuthenticationAbuseConfig::login_window_seconds,    &AuthenticationAbuseConfig::address_login_window_seconds,
    &AuthenticationAbuseConfig::login_attempts,          &AuthenticationAbuseConfig::login_username_attempts,
    &AuthenticationAbuseConfig::login_allowance_attempts, &AuthenticationAbuseConfig::address_login_attempts,
};
constexpr std::array<const char*, 6> GRID_NAMES = {"login window",     "address window",    "pair attempts",
                                                   "username attempts", "allowance attempts", "address attempts"};

std::int64_t grid_value(Field field, std::int64_t step) {
    if (step == 0) return 1;
    return step == 1 ? AuthenticationAbuseConfig{}.*field : AUTHENTICATION_ABUSE_MAXIMA.*field;
}

AuthenticationAbuseConfig grid_config(const benchmark::State& state) {
    AuthenticationAbuseConfig c;
    for (std::size_t i = 0; i < GRID.size(); ++i) c.*GRID[i] = grid_value(GRID[i], state.range(static_cast<int>(i)));
    return c;
}

constexpr std::uint64_t CLIENT_ADDRESSES = 256;

std::string client_address(std::uint64_t address) { return ipv4(address << 8 | 1, std::uint64_t{10} << 24); }

// One round: every address spends all its window allows. `pairs`: each
// name is tried to its pair limit from one address (the most pairs at
// their limit); else each name to the username limit, its pair limit from
// each address in turn (the most names at theirs).
void flood_round(AuthenticationAbuseControl& control, int round, bool pairs) {
    const AuthenticationAbuseConfig& c = control.config();
    const std::string prefix = "r" + std::to_string(round) + "n";
    std::vector<std::int64_t> left(CLIENT_ADDRESSES, c.address_login_attempts);
    std::uint64_t name = 0;
    std::uint64_t address = 0;
    std::int64_t spent = 0;
    const std::int64_t budget = c.address_login_attempts * static_cast<std::int64_t>(CLIENT_ADDRESSES);
    while (spent < budget) {
        std::int64_t name_left =
            pairs ? c.login_attempts
                  : std::min(c.login_username_attempts, c.login_attempts * static_cast<std::int64_t>(CLIENT_ADDRESSES));
        const std::string tried = prefix + std::to_string(name++);
        while (name_left > 0 && spent < budget) {
            while (left[address % CLIENT_ADDRESSES] == 0) ++address;
            const std::uint64_t from = address % CLIENT_ADDRESSES;
            const std::int64_t chunk = std::min({name_left, c.login_attempts, left[from]});
            for (std::int64_t i = 0; i < chunk; ++i) admitted(control, tried, client_address(from));
            left[from] -= chunk;
            name_left -= chunk;
            spent += chunk;
            if (!pairs || left[from] == 0) ++address;
        }
    }
}

void BM_UnseenHunterBeside256Addresses(benchmark::State& state) {
    const bool pairs = state.range(static_cast<int>(GRID.size())) != 0;
    auto clock = std::make_shared<SetClock>();
    AuthenticationAbuseControl control(grid_config(state), clock);
    const AuthenticationAbuseConfig& c = control.config();
    // Two rounds an address window apart: the most its windows let through
    // within a login window and the quarter its dropped counts outlast it.
    flood_round(control, 0, pairs);
    clock->seconds += static_cast<double>(c.address_login_window_seconds);
    flood_round(control, 1, pairs);
    count_refused_newcomers(state, control);
    std::string label = pairs ? "pairs at their limit" : "names at their limit";
    for (std::size_t i = 0; i < GRID.size(); ++i) label += ", " + std::string(GRID_NAMES[i]) + " " + std::to_string(c.*GRID[i]);
    state.SetLabel(label);
}
BENCHMARK(BM_UnseenHunterBeside256Addresses)
    ->Apply([](benchmark::internal::Benchmark* b) {
        auto add = [&](std::vector<std::int64_t> steps) {
            for (std::int64_t pairs : {1, 0}) {
                std::vector<std::int64_t> args = steps;
                args.push_back(pairs);
                b->Args(args);
            }
        };
        for (int limits = 0; limits < 81; ++limits) {
            add({1, 1, limits % 3, limits / 3 % 3, limits / 9 % 3, limits / 27});
        }
        for (std::int64_t login = 0; login < 3; ++login) {
            for (std::int64_t address = login; address < 3; ++address) {  // shorter: refused at start-up
                if (login == 1 && address == 1) continue;
                add({login, address, 1, 1, 1, 1});
                add({login, address, 1, 0, 1, 2});
            }
        }
    })
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

// Between the grid's values: few tries a username against many an
// address, names tried to their username limit, the other options at
// their defaults. Arguments: username attempts, address attempts.
void BM_UnseenHunterBesideTheUsernameCorner(benchmark::State& state) {
    AuthenticationAbuseConfig config;
    config.login_username_attempts = state.range(0);
    config.address_login_attempts = state.range(1);
    auto clock = std::make_shared<SetClock>();
    AuthenticationAbuseControl control(config, clock);
    flood_round(control, 0, false);
    clock->seconds += static_cast<double>(config.address_login_window_seconds);
    flood_round(control, 1, false);
    count_refused_newcomers(state, control);
    state.SetLabel("username attempts " + std::to_string(config.login_username_attempts) + ", address attempts " +
                   std::to_string(config.address_login_attempts));
}
BENCHMARK(BM_UnseenHunterBesideTheUsernameCorner)
    ->Args({2, 1024})
    ->Args({4, 1024})
    ->Args({8, 1024})
    ->Args({16, 1024})
    ->Args({1, 256})
    ->Args({2, 256})
    ->Args({1, 128})
    ->Args({1, 64})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
