// How often the sign-in throttle refuses a hunter it has never seen because
// the dropped counts of its tables are full: a client first spends a budget
// of attempts where it fills the most cells (every (username, address) pair
// at its limit, every address at its limit, one table's worth and then on
// and on, so that each new pair pushes out one at the limit), then each
// iteration is one unseen hunter's first sign-in, from a new /24 on a new
// name. The counter `refused` is the share of them refused; the label says
// what the client spent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "server/accounts/auth_abuse_control.hpp"

namespace {

using namespace brackmoor::server::accounts;

// Time stands still: the whole budget is spent within one window.
class StillClock final : public brackmoor::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    }
};

AuthenticationAbuseConfig maxima() {
    AuthenticationAbuseConfig c;
    c.login_attempts = 32;
    c.login_window_seconds = 604800;
    c.login_key_capacity = 8192;
    c.login_username_attempts = 1024;
    c.login_source_capacity = 65536;
    c.login_allowance_attempts = 1024;
    c.remembered_network_login_attempts = 1024;
    c.address_login_attempts = 1024;
    c.address_login_window_seconds = 604800;
    c.network_login_attempts = 65536;
    c.address_key_capacity = 65536;
    return c;
}

std::string ipv4(std::uint64_t n, std::uint64_t base) {
    n += base;
    return std::to_string(n >> 24 & 255) + "." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) +
           "." + std::to_string(n & 255);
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
            const std::string name = "p" + std::to_string(address) + "x" + std::to_string(n / c.login_attempts);
            try {
                control.admit_login(brackmoor::json::Value(name), from);
            } catch (const AuthenticationRateLimited&) {
            }
        }
    }
}

void BM_UnseenHunterBesideFullDroppedCounts(benchmark::State& state) {
    const bool at_maxima = state.range(0) != 0;
    const std::int64_t budget = state.range(1);
    const bool one_slash_48 = state.range(2) != 0;
    AuthenticationAbuseControl control(at_maxima ? maxima() : AuthenticationAbuseConfig{},
                                       std::make_shared<StillClock>());
    spend(control, budget, one_slash_48);
    std::uint64_t hunter = 0;
    std::int64_t refused = 0;
    for (auto _ : state) {
        ++hunter;
        try {
            control.admit_login(brackmoor::json::Value("hunter" + std::to_string(hunter)),
                                ipv4(hunter << 8, std::uint64_t{128} << 24));
        } catch (const AuthenticationRateLimited&) {
            ++refused;
        }
    }
    state.counters["refused"] = static_cast<double>(refused) / static_cast<double>(hunter);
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
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
