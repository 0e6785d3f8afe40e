// The gameplay unit-of-work contract's costs:
//   BM_CanonicalRequestDigest  normalising, encoding and hashing a request of
//                              N members;
//   BM_InMemoryExecute         one small command through the in-memory
//                              adapter (snapshot, plan, stage, publish);
//   BM_MissionActivation       one activation on a full-size MISSIONS domain
//                              (20,000 missions across the partitions), the
//                              bounded worst case of the mission unit of work.
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "server/state/unit_of_work/mission_preferences.hpp"

namespace {

namespace json = brackmoor::json;
namespace state = brackmoor::server::state;
using json::Array;
using json::Object;
using json::Value;

// Pads the number to 32 lowercase hex digits, so 0 gives 32 zeros and 10 gives 31 zeros followed
// by "a". The buffer has one more byte for the terminator; a wider format needs a larger buffer,
// or snprintf cuts the id short.
std::string account_id(long n) {
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032lx", n);
    return buffer;
}

void BM_CanonicalRequestDigest(benchmark::State& s) {
    Object request;
    for (long i = 0; i < s.range(0); ++i) {
        // Each member mixes an integer with a float, so the digest meets both kinds of number.
        // Quarters are exact in binary: i = 3 gives a slot of 3 and a weight of 0.75.
        request.insert_or_assign("member-" + std::to_string(i), Value(Object{{"slot", Value(i)}, {"weight", Value(0.25 * i)}}));
    }
    // The request is finished and frozen before the loop, so the cost of building up to 10,000
    // members stays out of the measured time.
    const Value value(std::move(request));
    for (auto _ : s) benchmark::DoNotOptimize(state::canonical_request_sha256(value));
}
BENCHMARK(BM_CanonicalRequestDigest)->Arg(100)->Arg(10000);

void BM_InMemoryExecute(benchmark::State& s) {
    state::InMemoryGameplayUnitOfWorkRepository repository(state::GAMEPLAY_DEFAULT_MAX_OPERATIONS, state::GAMEPLAY_MAX_CAPACITY);
    long accounts = 0;
    std::string account = account_id(accounts);
    repository.provision_account(account);
    // Counts the commands run on the current account and is handed to each command as its
    // revision. It has to rise by one per execute and return to 0 with a new account. If the
    // capacity were 3, revisions 0, 1 and 2 would run on one account and the next pass would
    // switch.
    std::int64_t revision = 0;
    for (auto _ : s) {
        // A fresh account before the audit log reaches its capacity.
        if (revision == state::GAMEPLAY_MAX_CAPACITY) {
            // Provisioning is setup and not part of a command, so the clock stands still for it.
            s.PauseTiming();
            account = account_id(++accounts);
            repository.provision_account(account);
            revision = 0;
            s.ResumeTiming();
        }
        // The plan ignores the snapshot and stages a single domain with a single audit fact. Using
        // the revision as the wallet's value makes each command on an account write something
        // different from the one before.
        repository.execute(account, state::GameplayCommand(revision), [&](const state::GameplaySnapshot&) {
            state::GameplayDomainMap changes;
            changes.emplace(state::GameplayDomain::WALLET, Value(revision));
            return state::GameplayPlan(changes, Value(true), {state::GameplayAuditFact("wallet.set")});
        });
        ++revision;
    }
}
BENCHMARK(BM_InMemoryExecute);

Value full_mission_projection() {
    Array available;
    Array active;
    Object states;
    for (int i = 0; i < 20000; ++i) {
        // Even ids become available missions and odd ids active ones, 10,000 of each.
        // BM_MissionActivation steps through the even ids, so this split and its stride of 2 must
        // change together.
        if (i % 2 == 0) {
            available.emplace_back(i);
            states.insert_or_assign(std::to_string(i), Value(Object{{"state", Value(1)}}));
        } else {
            active.emplace_back(i);
            states.insert_or_assign(std::to_string(i),
                                    Value(Object{{"state", Value(2)}, {"objectives", Value(Array{Value(1)})}}));
        }
    }
    return Value(Object{{"available", Value(std::move(available))},
                        {"states", Value(std::move(states))},
                        {"hide_completed_favourite", Value(0)},
                        {"auto_mission_activate", Value(0)},
                        {"active", Value(std::move(active))},
                        {"completed", Value(Array{})},
                        {"activate_only_favourite", Value(0)},
                        {"favourites", Value(Array{})}});
}

void BM_MissionActivation(benchmark::State& s) {
    // Shared ownership lets the unit of work and the benchmark use one repository: the benchmark
    // still provisions accounts on it directly.
    auto repository = std::make_shared<state::InMemoryGameplayUnitOfWorkRepository>();
    const state::MissionPreferenceUnitOfWork work(repository);
    const Value legacy = full_mission_projection();
    long accounts = 0;
    std::string account = account_id(accounts);
    repository->provision_account(account);
    int next = 0;
    for (auto _ : s) {
        // Ids run 0, 2, up to 19998, so an account serves 10,000 activations before it is
        // replaced. The equality test works because the steps land exactly on 20000; an odd start
        // or another stride could jump past it and ask for ids the projection does not hold.
        if (next == 20000) {
            s.PauseTiming();
            account = account_id(++accounts);
            repository->provision_account(account);
            next = 0;
            s.ResumeTiming();
        }
        work.activate_mission(account, legacy, Value(next));
        next += 2;
    }
}
BENCHMARK(BM_MissionActivation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
