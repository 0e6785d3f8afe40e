/*
 * Checks how a request is matched to the gameplay state it may use: legacy mode asks for no proof,
 * while account mode wants a session header or an access token in the body. Most tests build a
 * GameplayWorld, launch or connect alice in it, and ask its contexts object for a scope. The scope
 * gives the proven facts through its arrow operator and the document through state(). Refusals are
 * told apart by type: BadRequest for an unreadable body, InvalidGameSession for a proof that names
 * no usable launch, AccountStateUnavailable when no state can be served.
 */
#include "server/app/gameplay_context.hpp"

#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server {
namespace {

using testing::GameplayWorld;
using testing::session_header;
using testing::session_id_of;

// Both helpers join strings without escaping, so the token must be plain text such as the hex used
// in these tests.
std::string form_token(const std::string& token) { return "oauth_access_token=" + token; }
std::string json_token(const std::string& token) { return "{\"oauth_access_token\":\"" + token + "\"}"; }

TEST(GameplayContexts, LegacyModeServesTheOneDocumentWithoutASession) {
    brackmoor::testing::TempDir dir;
    GameplayContextsCollaborators c;
    c.inventory_state = std::make_shared<state::GameplayState>(dir / "state.json", std::string(64, 'A'));
    const GameplayContexts contexts(std::move(c));
    ASSERT_TRUE(contexts.legacy_mode());
    // Neither the missing header nor the body "not json" is refused here, because legacy mode does
    // not look for a proof. Both scopes are open together, so the address comparison below shows
    // one shared object, not two equal copies.
    const GameplayContextScope a = contexts.connected_gameplay_context({});
    const GameplayContextScope b = contexts.connected_or_webgui_access_token_context({}, "not json");
    EXPECT_EQ(&a.state(), &b.state());
    EXPECT_FALSE(a->session_id || a->account_id || a->identity || a->testing_grant);
    // Without the document nothing can be served.
    const GameplayContexts empty{GameplayContextsCollaborators{}};
    EXPECT_THROW(empty.connected_gameplay_context({}), detail::AccountStateUnavailable);
}

TEST(GameplayContexts, ConnectedContextProvesOneWellFormedSessionHeader) {
    GameplayWorld f;
    const LaunchTokens pending = f.launch(f.alice);
    const LaunchTokens live = f.connected(f.alice);
    // Upper-casing changes just the letters a to f, so this value spells the same bytes as the
    // live session and letter case is what gets it refused.
    const std::string upper = ascii::to_upper(live.session);
    // Each row breaks a single rule. The repeated row sends the same valid value twice under names
    // that differ in case, so names match regardless of case and even agreeing duplicates are
    // refused.
    const struct {
        const char* label;
        HeaderList headers;
    } refused[] = {
        {"missing", {}},
        {"repeated", {{"X-Qrn-Session", live.session}, {"x-qrn-session", live.session}}},
        {"empty", {{"X-Qrn-Session", ""}}},
        {"over-long", {{"X-Qrn-Session", std::string(257, 'a')}}},
        {"upper-case hex", {{"X-Qrn-Session", upper}}},
        {"unknown", session_header(std::string(40, 'e'))},
        {"pending launch", session_header(pending.session)},
    };
    // The rows run against the same world as the success below, so a refused request must leave
    // the live session usable.
    for (const auto& row : refused) {
        EXPECT_THROW(f.contexts->connected_gameplay_context(row.headers), detail::InvalidGameSession) << row.label;
    }
    const GameplayContextScope scope = f.contexts->connected_gameplay_context({{"x-QRN-session", live.session}});
    EXPECT_EQ(scope->session_id, live.session);
    EXPECT_EQ(scope->account_id, f.alice.account_id());
    EXPECT_EQ(scope->username, "alice");
    EXPECT_EQ(scope->locale, "en_US");
    EXPECT_EQ(scope->access_token_fingerprint, private_access_token_fingerprint(live.access_token));
    // An ASSERT is needed because the next lines dereference the optional identity.
    ASSERT_TRUE(scope->identity);
    EXPECT_EQ(scope->identity->handle(), "alice");
    EXPECT_EQ(scope->identity->local_account_id(), f.alice.account_id());
    EXPECT_EQ(scope->identity->uuid(), f.service->get_game_identity(f.alice.account_id()).uuid());
    // The grant and both world item fields are present because the default world assigns alice;
    // with GameplayWorld f(false), further down, the grant and catalogue are absent.
    EXPECT_TRUE(scope->testing_grant);
    EXPECT_TRUE(scope->world_item_catalog);
    EXPECT_TRUE(scope->world_items_snapshot);
}

TEST(GameplayContexts, LaunchTokenAndWebAccessTokenProofs) {
    GameplayWorld f;
    const LaunchTokens pending = f.launch(f.alice);
    const LaunchTokens live = f.connected(f.alice);

    // An upper-case header makes the launch-token context fall back to the form token.
    const GameplayContextScope by_form = f.contexts->connected_or_launch_token_context(
        {{"X-Qrn-Session", ascii::to_upper(live.session)}}, form_token(live.access_token));
    EXPECT_EQ(by_form->session_id, live.session);
    // A well-formed header naming no session is used: the token is not tried.
    EXPECT_THROW(f.contexts->connected_or_launch_token_context(session_header(std::string(40, 'e')),
                                                               form_token(live.access_token)),
                 detail::InvalidGameSession);
    // A pending launch's token does not buy; the same token reads Me/friends.
    EXPECT_THROW(f.contexts->connected_or_launch_token_context({}, form_token(pending.access_token)),
                 detail::InvalidGameSession);
    const GameplayContextScope friends =
        f.contexts->connected_or_webgui_access_token_context({}, json_token(pending.access_token));
    EXPECT_EQ(friends->session_id, pending.session);

    // The first two bodies and the fourth carry the pending token that was accepted just above, so
    // their shape is what gets them refused: an extra member, a second value after the object, a
    // repeated key.
    const std::string bad_bodies[] = {
        "{\"oauth_access_token\":\"" + pending.access_token + "\",\"x\":1}",
        json_token(pending.access_token) + "{}",
        json_token(ascii::to_upper(pending.access_token)),
        "{\"oauth_access_token\":\"" + pending.access_token + "\",\"oauth_access_token\":\"" + pending.access_token +
            "\"}",
        "",
        std::string(257, ' '),
    };
    for (const std::string& body : bad_bodies) {
        EXPECT_THROW(f.contexts->connected_or_webgui_access_token_context({}, body), detail::BadRequest) << body;
    }
    // A well-formed body naming no launch is an invalid session.
    EXPECT_THROW(f.contexts->connected_or_webgui_access_token_context({}, json_token(std::string(40, 'c'))),
                 detail::InvalidGameSession);
}

TEST(GameplayContexts, FirstLeaseOfAnAssignedAccountWritesItsGrantOnce) {
    GameplayWorld f;
    const LaunchTokens live = f.connected(f.alice);
    std::int64_t revision = 0;
    {
        // The inner block closes the first scope before the second request, so only the saved
        // revision carries over.
        const GameplayContextScope first = f.contexts->connected_gameplay_context(session_header(live.session));
        ASSERT_TRUE(first->testing_grant);
        revision = first.state().revision();
        // The test changes nothing itself, so a revision above 0 comes from the grant written
        // while the scope was opened.
        EXPECT_GT(revision, 0);
    }
    const GameplayContextScope again = f.contexts->connected_gameplay_context(session_header(live.session));
    // An equal revision shows that the second request found the grant in place and wrote nothing.
    EXPECT_EQ(again.state().revision(), revision);
}

TEST(GameplayContexts, AccountsTheServiceCannotServe) {
    {
        // An unassigned account gets no grant and the application's catalogues.
        GameplayWorld f(false);
        const LaunchTokens live = f.connected(f.alice);
        const GameplayContextScope scope = f.contexts->connected_gameplay_context(session_header(live.session));
        EXPECT_FALSE(scope->testing_grant);
        EXPECT_FALSE(scope->world_item_catalog);
    }
    {
        // An assigned account served without the policy.
        GameplayWorld f;
        const LaunchTokens live = f.connected(f.alice);
        // This is a separate collaborators object, so replacing its account_world leaves the one
        // in f.contexts alone. The session stays valid, which makes the missing policy the cause
        // of the refusal.
        GameplayContextsCollaborators c = f.contexts->collaborators();
        AccountWorldCollaborators plain;
        plain.account_service = f.service;
        c.account_world = std::make_shared<AccountWorld>(std::move(plain));
        const GameplayContexts without_policy(std::move(c));
        EXPECT_THROW(without_policy.connected_gameplay_context(session_header(live.session)),
                     detail::AccountStateUnavailable);
    }
    {
        // A record without a user name has no identity; a closed registry no lease.
        GameplayWorld f;
        const LaunchTokens live = f.connected(f.alice);
        // The record is copied before its user name is cleared, leaving the stored one intact. It
        // is then passed straight to the lease call, since a lookup by header would find the
        // stored record with its name.
        auto nameless = std::make_shared<IssuedGameSession>(*f.sessions->current_record(session_id_of(live.session)));
        nameless->username.reset();
        EXPECT_THROW(f.contexts->lease_account_gameplay_context(session_id_of(live.session), nameless),
                     app::PrivateIdentityError);
        // Closing comes last because this world can lease nothing afterwards. The session is still
        // connected, so the error concerns the state and not the session.
        f.registry->close();
        EXPECT_THROW(f.contexts->connected_gameplay_context(session_header(live.session)),
                     detail::AccountStateUnavailable);
    }
}

}  // namespace
}  // namespace brackmoor::server
