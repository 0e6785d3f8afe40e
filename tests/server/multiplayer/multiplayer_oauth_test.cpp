#include <chrono>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

const std::string ACCOUNT = std::string(32, 'a');
const std::string OTHER_ACCOUNT = std::string(32, 'b');
const std::string SESSION = std::string(32, '\x11');
const std::string OTHER_SESSION = std::string(32, '\x22');
const std::string SOURCE = "10.0.0.7";

std::chrono::system_clock::time_point at(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Tokens 1, 2, 3 ... as 40 hex digits; counts the draws.
struct ScriptedTokens {
    std::shared_ptr<int> draws = std::make_shared<int>(0);
    TokenHexSource source() const {
        auto d = draws;
        return [d](std::size_t bytes) {
            EXPECT_EQ(bytes, 20u);
            ++*d;
            std::string hex = std::to_string(*d);
            return std::string(40 - hex.size(), '0') + hex;
        };
    }
};

class MultiplayerOAuthAliases : public ::testing::Test {
protected:
    ManualClock clock{at(1'000'000.0)};
    ScriptedTokens tokens;
    double now() const { return 1'000'000.0; }
};

TEST_F(MultiplayerOAuthAliases, IssueResolveRevalidate) {
    MultiplayerOAuthAliasService aliases(4, tokens.source(), clock);
    const auto issued = aliases.issue(ACCOUNT, SESSION, " 10.0.0.7\t", now() + 600);
    EXPECT_EQ(issued.token(), std::string(39, '0') + "1");
    EXPECT_EQ(issued.issued_at(), now());
    const auto binding = aliases.resolve(issued.token(), SOURCE);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->account_id(), ACCOUNT);
    EXPECT_EQ(binding->account_session_fingerprint(), SESSION);
    EXPECT_EQ(binding->trusted_source(), SOURCE);  // trimmed, canonical
    EXPECT_EQ(binding->expires_at(), now() + 600);
    EXPECT_TRUE(aliases.revalidate(*binding));

    // Another source is null exactly like an alias never issued, and a
    // malformed token is no error either.
    EXPECT_EQ(aliases.resolve(issued.token(), "10.0.0.8"), std::nullopt);
    EXPECT_EQ(aliases.resolve(std::string(39, '0') + "9", SOURCE), std::nullopt);
    EXPECT_EQ(aliases.resolve(std::string(40, 'A'), SOURCE), std::nullopt);
    EXPECT_EQ(aliases.resolve("short", SOURCE), std::nullopt);

    // A forged binding (same fields, no registry fingerprint) is refused.
    const MultiplayerOAuthBinding forged(ACCOUNT, SESSION, SOURCE, binding->issued_at(), binding->expires_at(), "");
    EXPECT_EQ(forged, *binding);
    EXPECT_FALSE(aliases.revalidate(forged));
}

TEST_F(MultiplayerOAuthAliases, LifetimeBounds) {
    MultiplayerOAuthAliasService aliases(8, tokens.source(), clock);
    EXPECT_NO_THROW(aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 86'400.0));
    expect_error<MultiplayerOAuthError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 86'400.001); },
                                        "multiplayer OAuth alias lifetime is invalid");
    expect_error<MultiplayerOAuthError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, now()); },
                                        "multiplayer OAuth alias lifetime is invalid");
    expect_error<MultiplayerOAuthError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, -1.0); },
                                        "multiplayer OAuth alias expiry is invalid");
    expect_error<MultiplayerOAuthError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, 1.0 / 0.0); },
                                        "multiplayer OAuth alias expiry is invalid");

    const auto shortlived = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 10);
    const auto binding = aliases.resolve(shortlived.token(), SOURCE);
    clock.advance(std::chrono::seconds(10));  // expires_at == now: gone
    EXPECT_EQ(aliases.resolve(shortlived.token(), SOURCE), std::nullopt);
    EXPECT_FALSE(aliases.revalidate(*binding));
    EXPECT_EQ(aliases.safe_summary().retained_alias_count, 1u);
}

TEST_F(MultiplayerOAuthAliases, InputRefusals) {
    MultiplayerOAuthAliasService aliases(8, tokens.source(), clock);
    const double expiry = now() + 60;
    expect_error<MultiplayerOAuthError>([&] { aliases.issue(std::string(32, 'A'), SESSION, SOURCE, expiry); },
                                        "multiplayer OAuth account is invalid");
    expect_error<MultiplayerOAuthError>([&] { aliases.issue(ACCOUNT, std::string(31, 'x'), SOURCE, expiry); },
                                        "multiplayer OAuth account session is invalid");
    const std::string padded = std::string(60, ' ') + "10.0.0.7";  // 68 characters that would trim to a valid address
    for (const std::string& source : {padded, std::string("::1"), std::string("0.0.0.0"), std::string(""),
                                      std::string("224.1.1.1"), std::string("10.0.0.07")}) {
        expect_error<MultiplayerOAuthError>([&] { aliases.issue(ACCOUNT, SESSION, source, expiry); },
                                            "multiplayer OAuth source is invalid");
        expect_error<MultiplayerOAuthError>([&] { aliases.resolve(std::string(40, 'a'), source); },
                                            "multiplayer OAuth source is invalid");
    }
    EXPECT_NO_THROW(aliases.issue(ACCOUNT, SESSION, std::string(56, ' ') + "10.0.0.7", expiry));  // 64 characters
    expect_error<MultiplayerOAuthError>([] { MultiplayerOAuthAliasService(0); }, "multiplayer OAuth capacity is invalid");
    expect_error<MultiplayerOAuthError>([] { MultiplayerOAuthAliasService(65'537); },
                                        "multiplayer OAuth capacity is invalid");
    expect_error<MultiplayerOAuthError>([&] { MultiplayerOAuthAliasService(1, TokenHexSource(), clock); },
                                        "multiplayer OAuth providers are invalid");
    expect_error<MultiplayerOAuthError>([] { IssuedMultiplayerOAuthAlias(std::string(40, 'a'), 5, 5); },
                                        "issued multiplayer OAuth alias is invalid");
}

TEST_F(MultiplayerOAuthAliases, RevocationDropsTheAlias) {
    MultiplayerOAuthAliasService aliases(1, tokens.source(), clock);
    const auto issued = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 100);
    const auto binding = aliases.resolve(issued.token(), SOURCE);
    EXPECT_FALSE(aliases.revoke_alias(issued.token(), OTHER_ACCOUNT, SESSION, SOURCE));
    EXPECT_FALSE(aliases.revoke_alias(issued.token(), ACCOUNT, OTHER_SESSION, SOURCE));
    EXPECT_FALSE(aliases.revoke_alias(issued.token(), ACCOUNT, SESSION, "10.0.0.8"));
    EXPECT_FALSE(aliases.revoke_alias("nope", ACCOUNT, SESSION, SOURCE));
    EXPECT_TRUE(aliases.revoke_alias(issued.token(), ACCOUNT, SESSION, SOURCE));
    EXPECT_FALSE(aliases.revoke_alias(issued.token(), ACCOUNT, SESSION, SOURCE));  // nothing left to revoke
    EXPECT_EQ(aliases.resolve(issued.token(), SOURCE), std::nullopt);
    EXPECT_FALSE(aliases.revalidate(*binding));
    EXPECT_EQ(aliases.safe_summary(), (MultiplayerOAuthAliasService::Summary{0, 0, 0, 1, false}));

    // Capacity 1 is free again at once: no tombstone holds it until expiry,
    // whether the alias went by itself or with its account session.
    const auto next = aliases.issue(OTHER_ACCOUNT, SESSION, SOURCE, now() + 50);
    EXPECT_EQ(aliases.revoke_session(OTHER_ACCOUNT, SESSION), 1u);
    EXPECT_NO_THROW(aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 150));
    EXPECT_EQ(aliases.resolve(next.token(), SOURCE), std::nullopt);
    EXPECT_EQ(aliases.safe_summary(), (MultiplayerOAuthAliasService::Summary{1, 1, 0, 1, false}));
}

TEST_F(MultiplayerOAuthAliases, RevokeSessionAndPurge) {
    MultiplayerOAuthAliasService aliases(8, tokens.source(), clock);
    const auto a = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 100);
    const auto b = aliases.issue(ACCOUNT, SESSION, "10.9.9.9", now() + 200);
    const auto c = aliases.issue(ACCOUNT, OTHER_SESSION, SOURCE, now() + 300);
    const auto d = aliases.issue(OTHER_ACCOUNT, SESSION, SOURCE, now() + 300);
    EXPECT_EQ(aliases.revoke_session(ACCOUNT, SESSION), 2u);
    EXPECT_EQ(aliases.revoke_session(ACCOUNT, SESSION), 0u);
    EXPECT_EQ(aliases.resolve(a.token(), SOURCE), std::nullopt);
    EXPECT_EQ(aliases.resolve(b.token(), "10.9.9.9"), std::nullopt);
    EXPECT_TRUE(aliases.resolve(c.token(), SOURCE));
    EXPECT_TRUE(aliases.resolve(d.token(), SOURCE));
    EXPECT_EQ(aliases.safe_summary(), (MultiplayerOAuthAliasService::Summary{2, 2, 0, 8, false}));
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(aliases.purge_expired(), 2u);
    EXPECT_EQ(aliases.safe_summary(), (MultiplayerOAuthAliasService::Summary{0, 0, 0, 8, false}));
}

// One account holds its share of live aliases, never the whole registry: one
// past the share replaces the account's least recently used alias, so the
// alias a running game keeps revalidating survives a stream of new ones, and
// other accounts are issued as if alone.
TEST_F(MultiplayerOAuthAliases, AnAccountHoldsItsShareOnly) {
    constexpr std::int64_t SHARE = 3;
    MultiplayerOAuthAliasService aliases(2 * SHARE, tokens.source(), clock, SHARE);
    const auto in_game = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    const auto game_binding = aliases.resolve(in_game.token(), SOURCE);
    ASSERT_TRUE(game_binding);
    std::vector<IssuedMultiplayerOAuthAlias> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(aliases.issue(ACCOUNT, OTHER_SESSION, SOURCE, now() + 600));
        ASSERT_TRUE(aliases.revalidate(*game_binding)) << i;  // the game's heartbeat uses it
    }
    EXPECT_EQ(aliases.safe_summary().retained_alias_count, static_cast<std::size_t>(SHARE));
    // The newest two of the flood live beside the game's alias; the rest are gone.
    EXPECT_TRUE(aliases.resolve(flood[39].token(), SOURCE));
    EXPECT_TRUE(aliases.resolve(flood[38].token(), SOURCE));
    EXPECT_EQ(aliases.resolve(flood[37].token(), SOURCE), std::nullopt);
    EXPECT_EQ(aliases.resolve(flood[0].token(), SOURCE), std::nullopt);

    // Another account, a fresh one, fills the other half as if alone.
    for (int i = 0; i < SHARE; ++i) EXPECT_NO_THROW(aliases.issue(OTHER_ACCOUNT, SESSION, SOURCE, now() + 600));
    // The two resolves above used the flood's aliases later than the game
    // last did, but the game stands on its alias: the flood's least recently
    // used one is replaced instead.
    const auto after = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    EXPECT_TRUE(aliases.resolve(after.token(), SOURCE));
    EXPECT_TRUE(aliases.revalidate(*game_binding));
    EXPECT_EQ(aliases.resolve(flood[39].token(), SOURCE), std::nullopt);
    EXPECT_TRUE(aliases.resolve(flood[38].token(), SOURCE));
    // At the service-wide capacity a third account takes an idle alias,
    // never the one the game stands on.
    EXPECT_NO_THROW(aliases.issue(std::string(32, 'c'), SESSION, SOURCE, now() + 600));
    EXPECT_EQ(aliases.safe_summary().retained_alias_count, static_cast<std::size_t>(2 * SHARE));
    EXPECT_TRUE(aliases.revalidate(*game_binding));
    expect_error<MultiplayerOAuthError>([&] { MultiplayerOAuthAliasService(8, tokens.source(), clock, 0); },
                                        "multiplayer OAuth capacity is invalid");
    expect_error<MultiplayerOAuthError>([&] { MultiplayerOAuthAliasService(8, tokens.source(), clock, 65); },
                                        "multiplayer OAuth capacity is invalid");
}

// An alias a game (or a request under way) stands on is never replaced,
// however long ago it was used; with every alias of the share in use, the
// account's newest mint is refused and the games go on. Once a game lets go
// of its alias, the next mint may take it.
TEST_F(MultiplayerOAuthAliases, AnAliasInUseIsNeverReplaced) {
    constexpr std::int64_t SHARE = 2;
    MultiplayerOAuthAliasService aliases(16, tokens.source(), clock, SHARE);
    const auto first = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    std::optional<MultiplayerOAuthBinding> first_game = aliases.resolve(first.token(), SOURCE);
    ASSERT_TRUE(first_game);
    const auto second = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    // The first alias is the least recently used, and in use: the second goes.
    const auto third = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    EXPECT_EQ(aliases.resolve(second.token(), SOURCE), std::nullopt);
    EXPECT_TRUE(aliases.revalidate(*first_game));
    const auto second_game = aliases.resolve(third.token(), SOURCE);
    ASSERT_TRUE(second_game);
    // A copy of a binding (the session's authorization holds one) counts too.
    std::optional<MultiplayerOAuthBinding> kept = *first_game;
    first_game.reset();
    expect_error<MultiplayerOAuthCapacityError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600); },
                                                "multiplayer OAuth account share is reached");
    EXPECT_TRUE(aliases.revalidate(*kept));
    EXPECT_TRUE(aliases.revalidate(*second_game));
    EXPECT_NO_THROW(aliases.issue(OTHER_ACCOUNT, SESSION, SOURCE, now() + 600));  // nobody else is held back
    // The first game ends: its alias is free to go, the running one stays.
    kept.reset();
    const auto fourth = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    EXPECT_EQ(aliases.resolve(first.token(), SOURCE), std::nullopt);
    EXPECT_TRUE(aliases.revalidate(*second_game));
    EXPECT_TRUE(aliases.resolve(fourth.token(), SOURCE));
}

// At the service-wide capacity a mint replaces an idle alias of any account:
// the least recently used of the account holding the most, so idle aliases
// never keep a newcomer out and an account holding few is the last to give
// one up; an account minting on gives up its own. An alias in use is never
// taken; a session's hold past its deadline is no use.
TEST_F(MultiplayerOAuthAliases, AtTheCapacityAMintReplacesAnIdleAliasOfTheAccountHoldingTheMost) {
    const std::string A = std::string(32, 'a'), B = std::string(32, 'b'), C = std::string(32, 'c'),
                      D = std::string(32, 'd'), E = std::string(32, 'e');
    MultiplayerOAuthAliasService aliases(6, tokens.source(), clock, 4);
    const auto mint = [&](const std::string& account) { return aliases.issue(account, SESSION, SOURCE, now() + 600); };
    const auto alive = [&](const IssuedMultiplayerOAuthAlias& a) { return aliases.resolve(a.token(), SOURCE).has_value(); };
    const auto a1 = mint(A), a2 = mint(A), a3 = mint(A), b1 = mint(B), b2 = mint(B), c1 = mint(C);
    std::optional<MultiplayerOAuthBinding> a1_game = aliases.resolve(a1.token(), SOURCE);  // a running game
    ASSERT_TRUE(a1_game);
    // a1 is A's least recently used, but in use: a2 goes for the newcomer.
    const auto d1 = mint(D);
    EXPECT_FALSE(alive(a2));
    EXPECT_TRUE(aliases.revalidate(*a1_game));
    // A and B hold two each: the idle alias used least recently of the two
    // goes (a3 was just used), not the newcomer's nor the one of C.
    ASSERT_TRUE(alive(a3));
    const auto d2 = mint(D);
    EXPECT_FALSE(alive(b1));
    EXPECT_TRUE(alive(b2) && alive(c1) && alive(d1));
    // D minting on holds as many as A: its own idle alias used least
    // recently goes (a3 was just used), and for a newcomer its other one.
    ASSERT_TRUE(alive(a3));
    const auto d3 = mint(D);
    EXPECT_FALSE(alive(d2));
    const auto e1 = mint(E);
    EXPECT_FALSE(alive(d1));
    EXPECT_TRUE(alive(a3) && alive(b2) && alive(c1) && alive(d3) && alive(e1));

    // Every alias in use: the capacity refuses, naming itself.
    std::vector<MultiplayerOAuthBinding> games;
    for (const auto* a : {&a3, &b2, &c1, &d3, &e1}) games.push_back(*aliases.resolve(a->token(), SOURCE));
    const double mono = std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
    games[2].hold_until(mono + 45);  // c1: a session heard just now, live for one lease
    expect_error<MultiplayerOAuthCapacityError>([&] { mint(E); }, "multiplayer OAuth capacity is reached");
    clock.advance(std::chrono::seconds(45));
    expect_error<MultiplayerOAuthCapacityError>([&] { mint(E); }, "multiplayer OAuth capacity is reached");
    // One past its deadline the silent session holds nothing: c1 goes.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_NO_THROW(mint(E));
    EXPECT_FALSE(alive(c1));
    EXPECT_TRUE(aliases.revalidate(*a1_game) && aliases.revalidate(games[0]) && aliases.revalidate(games[4]));
}

// It is the account holding the most idle aliases that gives one up, not
// the one holding the most: a hunter whose games stand on three of her four
// aliases keeps her idle one while another account holds two idle.
TEST_F(MultiplayerOAuthAliases, AtTheCapacityTheAccountHoldingTheMostIdleAliasesGivesOneUp) {
    const std::string H = std::string(32, '1'), X = std::string(32, '2'), N = std::string(32, '3');
    MultiplayerOAuthAliasService aliases(6, tokens.source(), clock, 4);
    const auto mint = [&](const std::string& account) { return aliases.issue(account, SESSION, SOURCE, now() + 600); };
    const auto h1 = mint(H), h2 = mint(H), h3 = mint(H), h4 = mint(H), x1 = mint(X), x2 = mint(X);
    std::vector<MultiplayerOAuthBinding> games;
    for (const auto* a : {&h2, &h3, &h4}) games.push_back(*aliases.resolve(a->token(), SOURCE));
    mint(N);
    EXPECT_FALSE(aliases.resolve(x1.token(), SOURCE).has_value());
    EXPECT_TRUE(aliases.resolve(h1.token(), SOURCE).has_value() && aliases.resolve(x2.token(), SOURCE).has_value());
}

// A session silent past its deadline holds no alias of its own account's
// share either: the account's next mint replaces it.
TEST_F(MultiplayerOAuthAliases, ASilentSessionLetsGoOfItsAccountsShare) {
    MultiplayerOAuthAliasService aliases(16, tokens.source(), clock, 2);
    const auto first = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    const auto second = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600);
    const auto one = aliases.resolve(first.token(), SOURCE);
    const auto two = aliases.resolve(second.token(), SOURCE);
    const double mono = std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
    one->hold_until(mono + 45);
    two->hold_until(mono + 90);
    expect_error<MultiplayerOAuthCapacityError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600); },
                                                "multiplayer OAuth account share is reached");
    clock.advance(std::chrono::milliseconds(45'001));
    EXPECT_NO_THROW(aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 600));
    EXPECT_FALSE(aliases.revalidate(*one));
    EXPECT_TRUE(aliases.revalidate(*two));
}

TEST_F(MultiplayerOAuthAliases, ABackwardClockFailsForGood) {
    clock.set_wall(at(100));
    MultiplayerOAuthAliasService aliases(8, tokens.source(), clock);
    const auto issued = aliases.issue(ACCOUNT, SESSION, SOURCE, 200);
    const auto binding = aliases.resolve(issued.token(), SOURCE);
    clock.set_wall(at(99));
    expect_error<MultiplayerOAuthClockError>([&] { aliases.resolve(issued.token(), SOURCE); },
                                             "multiplayer OAuth clock is unavailable");
    clock.set_wall(at(150));  // a good reading later changes nothing
    expect_error<MultiplayerOAuthClockError>([&] { aliases.revalidate(*binding); }, "multiplayer OAuth clock is unavailable");
    expect_error<MultiplayerOAuthClockError>([&] { aliases.issue(ACCOUNT, SESSION, SOURCE, 200); },
                                             "multiplayer OAuth clock is unavailable");
    expect_error<MultiplayerOAuthClockError>([&] { aliases.purge_expired(); }, "multiplayer OAuth clock is unavailable");
    EXPECT_TRUE(aliases.safe_summary().clock_failed);
    // A malformed token needs no clock.
    EXPECT_EQ(aliases.resolve("bad", SOURCE), std::nullopt);
}

class ThrowingClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { throw ClockError(); }
    std::chrono::steady_clock::time_point monotonic() const override { return {}; }
};

TEST_F(MultiplayerOAuthAliases, AFailingClockOrTokenSource) {
    ThrowingClock broken;
    MultiplayerOAuthAliasService no_clock(8, tokens.source(), broken);
    expect_error<MultiplayerOAuthClockError>([&] { no_clock.issue(ACCOUNT, SESSION, SOURCE, 1e9); },
                                             "multiplayer OAuth clock is unavailable");
    EXPECT_TRUE(no_clock.safe_summary().clock_failed);

    int failing_draws = 0;
    MultiplayerOAuthAliasService failing(
        8, [&](std::size_t) -> std::string { ++failing_draws; throw std::runtime_error("entropy"); }, clock);
    expect_error<MultiplayerOAuthTokenError>([&] { failing.issue(ACCOUNT, SESSION, SOURCE, now() + 1); },
                                             "multiplayer OAuth token generation is unavailable");
    EXPECT_EQ(failing_draws, 1);

    int constant_draws = 0;
    MultiplayerOAuthAliasService constant(
        8, [&](std::size_t) { ++constant_draws; return std::string(40, '7'); }, clock);
    EXPECT_NO_THROW(constant.issue(ACCOUNT, SESSION, SOURCE, now() + 1));
    EXPECT_EQ(constant_draws, 1);
    expect_error<MultiplayerOAuthTokenError>([&] { constant.issue(ACCOUNT, SESSION, SOURCE, now() + 1); },
                                             "multiplayer OAuth token generation is unavailable");
    EXPECT_EQ(constant_draws, 33);
    EXPECT_EQ(constant.safe_summary().retained_alias_count, 1u);

    int bad_shape = 0;
    MultiplayerOAuthAliasService upper(8, [&](std::size_t) { ++bad_shape; return std::string(40, 'A'); }, clock);
    expect_error<MultiplayerOAuthTokenError>([&] { upper.issue(ACCOUNT, SESSION, SOURCE, now() + 1); },
                                             "multiplayer OAuth token generation is unavailable");
    EXPECT_EQ(bad_shape, 32);
}

TEST_F(MultiplayerOAuthAliases, FingerprintAndPrintableForms) {
    const std::string token(40, 'c');
    std::string tagged = "brackmoor-veltane-multiplayer-oauth-alias-v1";
    tagged.push_back('\0');
    tagged += token;
    EXPECT_EQ(multiplayer_oauth_alias_fingerprint(token), crypto::sha256(tagged));

    MultiplayerOAuthAliasService aliases(8, tokens.source(), clock);
    const auto issued = aliases.issue(ACCOUNT, SESSION, SOURCE, now() + 10);
    std::ostringstream out;
    out << issued << *aliases.resolve(issued.token(), SOURCE) << aliases;
    EXPECT_EQ(out.str(),
              "IssuedMultiplayerOAuthAlias(<redacted>)MultiplayerOAuthBinding(<redacted>)"
              "MultiplayerOAuthAliasService(<redacted>)");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
