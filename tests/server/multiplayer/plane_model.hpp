// A random driver of the real multiplayer plane and the real alias registry
// it stands on, checked after each step against a small reference model of
// the games it launched. Honest hunters play two windows, restart, crash
// (their games go silent, nothing revoked), take seconds to load and join
// their friends; hostile accounts, each within its shares, fill lobbies and
// seats, go silent after one presence, never connect, and churn starts and
// joins. After each step the model checks:
//   (a) a start, join or alias mint refused for a count is refused only
//       when every holder counted against it holds (live, or loading as its
//       account's one game loading there and not the asker's own), or the
//       asker's own account is at its share with every one of its own live;
//   (b) a live game is never replaced, and a loading one is taken by another
//       account's ask only when its account has another loading;
//   (c) the listed lobbies are those whose host is live, and their clients
//       the live registered games.
// Used by the test suite (bounded runs) and the benchmark (longer runs).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "server/multiplayer/multiplayer_account.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/plane_test_support.hpp"

namespace brackmoor::server::multiplayer::testing::model {

struct Bounds {
    std::int64_t max_lobbies = 4;
    std::int64_t max_sessions = 8;
    std::int64_t lobbies_per_account = DEFAULT_MAX_LOBBIES_PER_ACCOUNT;
    std::int64_t sessions_per_account = DEFAULT_MAX_SESSIONS_PER_ACCOUNT;
    std::int64_t max_aliases = 6;
    std::int64_t aliases_per_account = DEFAULT_MAX_ALIASES_PER_ACCOUNT;
    int honest = 3;
    int hostile = 7;
};

// A plane half as large again, with more accounts on it.
inline Bounds wider() {
    Bounds bounds;
    bounds.max_lobbies = 6;
    bounds.max_sessions = 12;
    bounds.max_aliases = 9;
    bounds.honest = 4;
    bounds.hostile = 8;
    return bounds;
}

// A small plane crowded with honest hunters, whose live and loading games
// fill it.
inline Bounds crowded() {
    Bounds bounds;
    bounds.max_lobbies = 3;
    bounds.max_sessions = 4;
    bounds.honest = 6;
    bounds.hostile = 2;
    return bounds;
}

inline std::string account_id_of(int n) {
    return crypto::sha256_hex("account:" + std::to_string(n), crypto::HexCase::lower).substr(0, 32);
}
inline std::string account_session_of(int n) { return crypto::sha256("account-session:" + std::to_string(n)); }

// Authorises an alias of the registry as its account, each launch standing on
// its own binding of the alias, as the service's account adapter does.
class AliasAdapter final : public MultiplayerAccountSessionAdapter {
public:
    AliasAdapter(std::shared_ptr<MultiplayerOAuthAliasService> aliases, std::map<std::string, int> accounts)
        : aliases_(std::move(aliases)), accounts_(std::move(accounts)) {}

    bool uses_alias_service(const MultiplayerOAuthAliasService* candidate) const noexcept override {
        return candidate == aliases_.get();
    }
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_start(std::string_view token, std::string_view source,
                                                                       const StartMultiplayerForm&) override {
        return launch(token, source);
    }
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_join(std::string_view token, std::string_view source,
                                                                      const JoinMultiplayerForm&,
                                                                      const AuthorizationHandle&,
                                                                      const StartMultiplayerForm&,
                                                                      const LobbyVersion&) override {
        return launch(token, source);
    }
    bool revalidate(const AuthorizationHandle& authorization) override {
        const auto* lease = dynamic_cast<const MultiplayerOAuthBindingLease*>(authorization->authority_lease().get());
        return lease != nullptr && aliases_->revalidate(lease->binding());
    }

private:
    std::shared_ptr<const AuthorizedMultiplayerLaunch> launch(std::string_view token, std::string_view source) {
        auto binding = aliases_->resolve(token, source);
        if (!binding) return nullptr;
        const int n = accounts_.at(binding->account_id());
        const MultiplayerPrincipal principal(crypto::sha256_hex("subject:" + std::to_string(n), crypto::HexCase::lower),
                                             n, "Hunter " + std::to_string(n), "", 100 * n, "a1b2c3", source, "GB",
                                             "EU");
        auto lease = std::make_shared<const MultiplayerOAuthBindingLease>(std::move(*binding));
        auto authorization = std::make_shared<const MultiplayerAccountAuthorization>(
            lease->binding().account_id(), lease->binding().account_session_fingerprint(), source,
            lease->binding().expires_at(), principal, lease);
        return std::make_shared<const AuthorizedMultiplayerLaunch>(std::move(authorization), plane::selection());
    }

    std::shared_ptr<MultiplayerOAuthAliasService> aliases_;
    std::map<std::string, int> accounts_;
};

class PlaneModel {
public:
    PlaneModel(std::uint64_t seed, Bounds bounds = {}) : random_(seed), bounds_(bounds) {
        aliases_ = std::make_shared<MultiplayerOAuthAliasService>(bounds_.max_aliases, TokenHexSource(
                                                                      [this](std::size_t n) { return token_hex(n); }),
                                                                  clock_, bounds_.aliases_per_account);
        std::map<std::string, int> ids;
        for (int n = 1; n <= bounds_.honest + bounds_.hostile; ++n) {
            ids.emplace(account_id_of(n), n);
            accounts_.push_back(Account{n, n <= bounds_.honest, ""});
        }
        MultiplayerHttpPlaneOptions options;
        options.reserves = {plane::reserve_entry(plane::RESERVE)};
        options.account_session_adapter = std::make_shared<AliasAdapter>(aliases_, std::move(ids));
        options.attest_endpoint = [](const MultiplayerPrincipal& p, const EndpointClaim& c) {
            return std::optional<PeerEndpoint>(PeerEndpoint(p.client_address(), c.port()));
        };
        options.token_hex = [this](std::size_t n) { return token_hex(n); };
        options.clock = &clock_;
        options.max_lobbies = bounds_.max_lobbies;
        options.max_sessions = bounds_.max_sessions;
        options.max_lobbies_per_account = bounds_.lobbies_per_account;
        options.max_sessions_per_account = bounds_.sessions_per_account;
        plane_ = std::make_unique<MultiplayerHttpControlPlane>(std::move(options));
    }

    // Runs that many steps; what broke a rule (with the step), or empty.
    std::string run(int steps) {
        for (step_ = 0; step_ < steps && fault_.empty(); ++step_) {
            step();
            if (fault_.empty()) sync();
            if (fault_.empty()) check_listing();
        }
        return fault_;
    }

    // What the run did, for the report.
    std::map<std::string, std::int64_t> tally;

private:
    enum class Kind { live, silent, loading };
    struct Game {
        int account;
        std::string session, token;
        std::int64_t network;
        bool host;
        double expires;
        bool connected = false, registered = false, dead = false;
        double heard = 0, grace = 0;
    };
    struct Account {
        int n;
        bool honest;
        std::string token;
    };
    struct Lobby {
        int max_players;
    };

    std::string token_hex(std::size_t bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes; ++i) {
            static constexpr char HEX[] = "0123456789abcdef";
            const auto b = static_cast<unsigned>(random_() & 0xFF);
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
        return out;
    }
    int pick(int below) { return static_cast<int>(random_() % static_cast<std::uint64_t>(below)); }
    double now() const { return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count(); }

    Kind kind(const Game& g, double at) const {
        if (!g.connected) return Kind::loading;
        if (g.registered) return at - g.heard > PRESENCE_LEASE_TTL_SECONDS ? Kind::silent : Kind::live;
        return g.grace <= at ? Kind::silent : Kind::live;
    }
    // How long the game stands on its alias (the plane's hold).
    double held_until(const Game& g) const {
        if (g.registered) return g.heard + PRESENCE_LEASE_TTL_SECONDS;
        if (g.connected) return g.grace;
        return g.expires;
    }

    void fail(const std::string& what) {
        if (!fault_.empty()) return;
        std::ostringstream out;
        out << "step " << step_ << ": " << what << " (" << action_ << ")";
        fault_ = out.str();
    }

    // The rule a refusal must meet; `counted` are the games counted against
    // the bound, `own` whether the asker's own share refused.
    void refused_for_count(const std::string& message, int account, std::optional<std::int64_t> lobby) {
        const double at = now();
        ++tally["refused: " + message];
        std::map<int, int> loading;
        const auto holds = [&](const std::vector<const Game*>& counted) {
            loading.clear();
            for (const Game* g : counted) {
                if (kind(*g, at) == Kind::silent) return false;
                // The asker's own game loading is hers to give up.
                if (kind(*g, at) == Kind::loading && (g->account == account || ++loading[g->account] >= 2)) {
                    return false;
                }
            }
            return true;
        };
        std::vector<const Game*> hosts, all, own_hosts, own_all;
        // A join's own game in the lobby that is not live leaves with it.
        const auto leaves = [&](const Game& g) {
            return lobby && g.network == *lobby && g.account == account && kind(g, at) != Kind::live;
        };
        for (const Game& g : games_) {
            if (leaves(g)) continue;
            all.push_back(&g);
            if (g.host) hosts.push_back(&g);
            if (g.account == account) {
                own_all.push_back(&g);
                if (g.host) own_hosts.push_back(&g);
            }
        }
        const auto all_live = [&](const std::vector<const Game*>& own) {
            return std::all_of(own.begin(), own.end(), [&](const Game* g) { return kind(*g, at) == Kind::live; });
        };
        // A start at its lobby share replaces one of its own hosts that is
        // not live, and that host's sessions leave with it.
        if (!lobby && static_cast<std::int64_t>(own_hosts.size()) >= bounds_.lobbies_per_account) {
            const auto replaced = std::find_if(own_hosts.begin(), own_hosts.end(),
                                               [&](const Game* g) { return kind(*g, at) != Kind::live; });
            if (replaced != own_hosts.end()) std::erase(own_all, *replaced);
        }
        if (message == "lobby capacity is reached") {
            if (static_cast<std::int64_t>(hosts.size()) < bounds_.max_lobbies || !holds(hosts)) fail("lobby refused: " + message);
        } else if (message == "account lobby share is reached") {
            if (static_cast<std::int64_t>(own_hosts.size()) < bounds_.lobbies_per_account || !all_live(own_hosts)) {
                fail("start refused: " + message);
            }
        } else if (message == "account session share is reached") {
            if (static_cast<std::int64_t>(own_all.size()) < bounds_.sessions_per_account || !all_live(own_all)) {
                fail("refused: " + message);
            }
        } else if (message == "session capacity is reached") {
            // A silent seat of the joined lobby may leave with the join too.
            std::vector<const Game*> counted;
            bool seat_left = false;
            const auto seated = lobby ? std::count_if(games_.begin(), games_.end(), [&](const Game& g) {
                return g.network == *lobby && !leaves(g);
            }) : 0;
            for (const Game* g : all) {
                if (!seat_left && lobby && g->network == *lobby && kind(*g, at) == Kind::silent &&
                    seated >= lobbies_.at(*lobby).max_players) {
                    seat_left = true;
                    continue;
                }
                counted.push_back(g);
            }
            if (static_cast<std::int64_t>(counted.size()) < bounds_.max_sessions || !holds(counted)) {
                fail("refused: " + message);
            }
        } else if (message == "join cannot be represented") {
            const Game* host = host_of(*lobby);
            if (host == nullptr || !host->registered || kind(*host, at) != Kind::live) return;  // not joinable
            std::vector<const Game*> seats;
            bool own_live = false;
            for (const Game& g : games_) {
                if (g.network != *lobby) continue;
                if (g.account == account) {
                    own_live = own_live || kind(g, at) == Kind::live;
                    if (kind(g, at) != Kind::live) continue;
                }
                seats.push_back(&g);
            }
            if (own_live) return;
            if (static_cast<int>(seats.size()) < lobbies_.at(*lobby).max_players || !holds(seats)) {
                fail("join refused for its seats");
            }
        }
    }

    const Game* host_of(std::int64_t network) const {
        for (const Game& g : games_) {
            if (g.host && g.network == network) return &g;
        }
        return nullptr;
    }

    std::string start_form(const std::string& token, int max_players) const {
        return "oauth_access_token=" + token + "&start=1&loctype=LODGE&reserve=" + std::to_string(plane::RESERVE) +
               "&time=600&name=Dawn+hunt&description=&public_game=1&free_players=0&hs_min=&hs_max=&password=" +
               "&max_players=" + std::to_string(max_players) + "&loadout_id=1";
    }
    std::string join_form(const std::string& token, std::int64_t network) const {
        return "oauth_access_token=" + token + "&start=1&loctype=LODGE&loadout_id=1&network_id=" +
               std::to_string(network) + "&password=";
    }

    void mint(Account& a) {
        action_ = "account " + std::to_string(a.n) + " mints";
        try {
            const double wall = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
            a.token = aliases_->issue(account_id_of(a.n), account_session_of(a.n), plane::SOURCE, wall + 86'000).token();
            ++tally["minted"];
        } catch (const MultiplayerOAuthCapacityError& e) {
            check_mint(a, e.what());
        }
    }
    void check_mint(const Account& a, const std::string& message) {
        ++tally["refused: " + message];
        const double at = now();
        std::set<std::string> in_use, own_in_use;
        for (const Game& g : games_) {
            if (held_until(g) < at) continue;
            in_use.insert(g.token);
            if (g.account == a.n) own_in_use.insert(g.token);
        }
        if (message == "multiplayer OAuth account share is reached") {
            if (static_cast<std::int64_t>(own_in_use.size()) < bounds_.aliases_per_account) fail("mint refused: " + message);
        } else if (static_cast<std::int64_t>(in_use.size()) < bounds_.max_aliases) {
            fail("mint refused: " + message);
        }
    }

    // A start or join; the launch, else the refusal checked.
    void launch(Account& a, std::optional<std::int64_t> into) {
        if (a.token.empty()) return mint(a);
        action_ = "account " + std::to_string(a.n) + (into ? " joins " + std::to_string(*into) : " starts");
        const int max_players = 2 + pick(3);
        try {
            const auto launched = into ? plane_->join(join_form(a.token, *into), plane::SOURCE)
                                       : plane_->start(start_form(a.token, max_players), plane::SOURCE);
            const std::int64_t network = launched.binding()->network_id;
            games_.push_back(Game{a.n, launched.session(), a.token, network, !into,
                                  now() + PENDING_LAUNCH_TTL_SECONDS});
            if (!into) lobbies_[network] = Lobby{max_players};
            ++tally[into ? "joined" : "started"];
        } catch (const MultiplayerAuthenticationError&) {
            a.token.clear();  // its alias gave way: the launcher mints again
        } catch (const MultiplayerContractUnavailable& e) {
            refused_for_count(e.what(), a.n, into);
        }
    }

    void connect(Game& g) {
        action_ = "account " + std::to_string(g.account) + " connects " + g.session.substr(0, 6);
        try {
            plane_->connect_network(g.session, plane::SOURCE);
            const double at = now();
            if (g.registered) g.heard = at;
            if (!g.connected || g.registered) g.grace = at + INITIAL_HEARTBEAT_GRACE_SECONDS;
            g.connected = true;
            ++tally["connected"];
        } catch (const std::exception&) {
        }
    }
    // A heartbeat of the game: a registered game is heard by any that
    // reaches the plane, whatever its body; a presence registers it.
    void beat(Game& g, const std::string& body) {
        try {
            const bool registered = plane_->observe_heartbeat(g.session, body, plane::SOURCE);
            if (registered && !g.registered) ++tally["present"];
            g.registered = g.registered || registered;
            if (g.registered) g.heard = now();
        } catch (const std::exception&) {
        }
    }
    void present(Game& g) {
        action_ = "account " + std::to_string(g.account) + " presents " + g.session.substr(0, 6);
        const std::uint64_t guid = ++guids_;
        const MultiplayerPrincipal who(crypto::sha256_hex("subject:" + std::to_string(g.account), crypto::HexCase::lower),
                                       g.account, "Hunter " + std::to_string(g.account), "", 100 * g.account, "a1b2c3",
                                       plane::SOURCE, "GB", "EU");
        beat(g, g.host ? plane::host_presence(who, guid) : plane::joiner_presence(guid));
    }
    void hear(Game& g) { beat(g, R"({"events":[]})"); }

    // What each game is as the step's ask reaches the plane.
    void snapshot() {
        const double at = now();
        before_.clear();
        loading_before_.clear();
        for (const Game& g : games_) {
            before_[g.session] = kind(g, at);
            loading_before_[g.account] += kind(g, at) == Kind::loading ? 1 : 0;
        }
    }

    void step() {
        snapshot();
        actor_ = 0;
        const int roll = pick(100);
        if (roll < 14) {
            // Time passes; honest games heartbeat within every lease.
            action_ = "time passes";
            for (Game& g : games_) {
                if (accounts_[g.account - 1].honest && !g.dead && g.connected) hear(g);
            }
            clock_.advance(std::chrono::milliseconds(500 + pick(29'500)));
            return snapshot();
        }
        Account& a = accounts_[pick(static_cast<int>(accounts_.size()))];
        actor_ = a.n;
        std::vector<Game*> own;
        for (Game& g : games_) {
            if (g.account == a.n && !g.dead) own.push_back(&g);
        }
        if (roll < 20) return mint(a);
        if (roll < 34) return launch(a, std::nullopt);
        if (roll < 56) {
            // Joins a lobby: a listed one mostly, else any it knows of (its own
            // former lobby after a crash among them).
            std::vector<std::int64_t> known;
            for (const auto& [network, lobby] : lobbies_) known.push_back(network);
            if (known.empty()) return launch(a, std::nullopt);
            return launch(a, known[pick(static_cast<int>(known.size()))]);
        }
        if (own.empty()) return launch(a, std::nullopt);
        Game& g = *own[pick(static_cast<int>(own.size()))];
        if (roll < 72) {
            // A game that has loaded connects (a slow one some steps later).
            if (!g.connected || pick(8) == 0) return connect(g);
            return present(g);
        }
        if (roll < 86) return present(g);
        if (roll < 90 && a.honest) {
            // Her machine crashes: every game of hers goes silent, nothing revoked.
            action_ = "account " + std::to_string(a.n) + " crashes";
            for (Game* mine : own) mine->dead = true;
            a.token.clear();
            ++tally["crashed"];
            return;
        }
        action_ = "account " + std::to_string(a.n) + " heartbeats";
        if (a.honest) return hear(g);
        // A hostile account's game presents once and goes silent: nothing more.
    }

    // What the plane dropped since the last step, judged by the model.
    void sync() {
        const double at = now();
        std::set<std::int64_t> gone_lobbies;
        std::vector<Game> kept;
        std::vector<Game> gone;
        for (Game& g : games_) (plane_->owns_session(g.session) ? kept : gone).push_back(g);
        for (const Game& g : gone) {
            if (g.host) gone_lobbies.insert(g.network);
        }
        for (const Game& g : gone) {
            ++tally["gave way or ended"];
            if (!g.host && gone_lobbies.contains(g.network)) continue;  // its lobby ended with its host
            const auto before = before_.find(g.session);
            if (before == before_.end()) continue;
            if (before->second == Kind::live) {
                fail("a live game was replaced (account " + std::to_string(g.account) + ")");
            } else if (before->second == Kind::loading && at < g.expires && actor_ != g.account &&
                       loading_before_[g.account] < 2) {
                fail("the one loading game of account " + std::to_string(g.account) + " was taken by account " +
                     std::to_string(actor_));
            }
        }
        games_ = std::move(kept);
        for (auto it = lobbies_.begin(); it != lobbies_.end();) {
            it = host_of(it->first) == nullptr ? lobbies_.erase(it) : std::next(it);
        }
    }

    void check_listing() {
        const double at = now();
        std::map<std::int64_t, std::multiset<std::int64_t>> expected;
        for (const Game& g : games_) {
            if (g.host && g.registered && kind(g, at) == Kind::live) expected[g.network];
        }
        for (const Game& g : games_) {
            if (g.registered && kind(g, at) == Kind::live && expected.contains(g.network)) {
                expected[g.network].insert(g.account);
            }
        }
        std::map<std::int64_t, std::multiset<std::int64_t>> listed;
        const json::Value rows = plane_->network_list("");
        for (const auto& row : rows.as_array()) {
            auto& clients = listed[row.at("id").as_int64()];
            for (const auto& client : row.at("clients").as_array()) clients.insert(client.at("user_id").as_int64());
            if (row.at("clients_len").as_int64() != static_cast<std::int64_t>(clients.size())) fail("clients_len differs");
        }
        if (listed != expected) fail("the listed lobbies or clients are not the live ones");
    }

    ManualClock clock_;
    std::mt19937_64 random_;
    Bounds bounds_;
    std::shared_ptr<MultiplayerOAuthAliasService> aliases_;
    std::unique_ptr<MultiplayerHttpControlPlane> plane_;
    std::vector<Account> accounts_;
    std::vector<Game> games_;
    std::map<std::int64_t, Lobby> lobbies_;
    std::map<std::string, Kind> before_;
    std::map<int, int> loading_before_;
    int actor_ = 0;
    int step_ = 0;
    std::uint64_t guids_ = 0;
    std::string action_;
    std::string fault_;
};

}  // namespace brackmoor::server::multiplayer::testing::model
