// The multiplayer authority's hot paths against their small references in
// the same run: a registry join and leave among 4,000 lobbies and 250,000
// members against a registry of that one lobby; an alias resolve among
// 65,536 live aliases against 16; a mint at the alias capacity of 65,536
// accounts against 1,024; classifying a 65,535-byte datagram
// against a 10-byte one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/multiplayer_registry.hpp"
#include "server/multiplayer/raknet_envelope.hpp"

namespace mp = brackmoor::server::multiplayer;
namespace crypto = brackmoor::crypto;

namespace {

std::string fingerprint(const char* kind, std::uint64_t n) {
    return crypto::sha256_hex(std::string(kind) + std::to_string(n), crypto::HexCase::upper);
}

mp::LobbyMember member(std::uint64_t n) {
    return mp::LobbyMember(fingerprint("s", n), fingerprint("e", n), static_cast<std::int64_t>(n), "Hunter",
                           mp::PeerEndpoint("10." + std::to_string((n >> 16) & 0xFF) + "." +
                                                std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF),
                                            static_cast<std::int64_t>(1000 + n % 60000)),
                           n);
}

mp::AuthenticatedLobbyActor actor(const mp::LobbyMember& m) {
    return mp::AuthenticatedLobbyActor(m.subject_fingerprint(), m.session_fingerprint());
}

constexpr int TARGET_MEMBERS = 62;

// The measured lobby (62 members) alone, or among 3,999 others for 250,000
// members in all.
struct RegistryFixture {
    std::unique_ptr<mp::InMemoryLobbyRegistry> registry = std::make_unique<mp::InMemoryLobbyRegistry>();
    mp::LobbyVersion version{1, 0};
    std::uint64_t next = 1;

    void lobby(const std::string& id, int members) {
        const mp::LobbyMember host = member(next++);
        mp::LobbyVersion v = registry->create(id, actor(host), host, 64).version();
        for (int i = 1; i < members; ++i) {
            const mp::LobbyMember m = member(next++);
            v = registry->join(id, actor(m), m, v).version();
        }
        if (id == "target") version = v;
    }

    explicit RegistryFixture(bool crowded) {
        lobby("target", TARGET_MEMBERS);
        if (!crowded) return;
        constexpr int OTHERS = 3999;
        const int remaining = 250'000 - TARGET_MEMBERS;
        for (int i = 0; i < OTHERS; ++i) {
            lobby("other-" + std::to_string(i), remaining / OTHERS + (i < remaining % OTHERS ? 1 : 0));
        }
    }
};

void join_leave(benchmark::State& state, bool crowded) {
    RegistryFixture f(crowded);
    const mp::LobbyMember joiner = member(10'000'000);
    const mp::AuthenticatedLobbyActor joiner_actor = actor(joiner);
    mp::LobbyVersion v = f.version;
    for (auto _ : state) {
        v = f.registry->join("target", joiner_actor, joiner, v).version();
        v = f.registry->leave("target", joiner_actor, v).version();
    }
    const auto summary = f.registry->safe_summary();
    state.counters["lobbies"] = static_cast<double>(summary.lobby_count);
    state.counters["members"] = static_cast<double>(summary.member_count);
}

void BM_RegistryJoinLeaveSingleLobby(benchmark::State& state) { join_leave(state, false); }
void BM_RegistryJoinLeave4000Lobbies250000Members(benchmark::State& state) { join_leave(state, true); }
BENCHMARK(BM_RegistryJoinLeaveSingleLobby);
BENCHMARK(BM_RegistryJoinLeave4000Lobbies250000Members);

void resolve(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    brackmoor::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    mp::MultiplayerOAuthAliasService aliases(mp::MAX_MULTIPLAYER_OAUTH_ALIASES, crypto::token_hex, clock);
    const std::string session(32, '\x01');
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < count; ++i) {
        // One account each: an account keeps only its own few aliases.
        const std::string account = crypto::sha256_hex(std::to_string(i), crypto::HexCase::lower).substr(0, 32);
        tokens.push_back(aliases.issue(account, session, "10.0.0.1", 1'700'000'000.0 + 3600 + static_cast<double>(i)).token());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto binding = aliases.resolve(tokens[i++ % 16], "10.0.0.1");
        benchmark::DoNotOptimize(binding);
    }
    state.counters["aliases"] = static_cast<double>(aliases.safe_summary().retained_alias_count);
}
BENCHMARK(resolve)->Name("BM_AliasResolve")->Arg(16)->Arg(65'536);

// A mint at the service-wide capacity, which replaces an idle alias of the
// account holding the most: with one alias per account (every account is
// looked at), at the default capacity and the registry's most.
void mint_at_capacity(benchmark::State& state) {
    const auto count = static_cast<std::int64_t>(state.range(0));
    brackmoor::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    mp::MultiplayerOAuthAliasService aliases(count, crypto::token_hex, clock);
    const std::string session(32, '\x01');
    std::uint64_t next = 0;
    const auto account = [&] { return crypto::sha256_hex(std::to_string(next++), crypto::HexCase::lower).substr(0, 32); };
    for (std::int64_t i = 0; i < count; ++i) aliases.issue(account(), session, "10.0.0.1", 1'700'003'600.0);
    for (auto _ : state) {
        auto issued = aliases.issue(account(), session, "10.0.0.1", 1'700'003'600.0);
        benchmark::DoNotOptimize(issued);
    }
    state.counters["aliases"] = static_cast<double>(aliases.safe_summary().retained_alias_count);
}
BENCHMARK(mint_at_capacity)->Name("BM_AliasMintAtCapacity")->Arg(1'024)->Arg(65'536);

void classify(benchmark::State& state) {
    std::string datagram(static_cast<std::size_t>(state.range(0)), '\x07');
    datagram[0] = 27;
    datagram[9] = static_cast<char>(134);
    for (auto _ : state) {
        auto c = mp::classify_packet(datagram);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(classify)->Name("BM_ClassifyPacket")->Arg(10)->Arg(65'535);

}  // namespace

BENCHMARK_MAIN();
