// The avatar, licence and taxidermy writes over a real account database,
// real issued sessions and a real gameplay-state registry.
#include "server/gameplay/account_writes.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/gameplay/route_fixture.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_score_domain.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;
using testing::GameplayWorld;
using testing::Post;
using testing::session_header;

// The ids double as the kill part of the taxidermy path: a test posts to "7" or "8" to reach the
// harvests recorded in Writes.
constexpr std::int64_t SCORED_KILL = 7;
constexpr std::int64_t NO_SCORE_KILL = 8;

// Sets up one signed-in account, alice, with two recorded harvests, and calls the handlers of
// AccountWrites directly. Tests compare the stored document and the queued pushes before and after
// a call.
struct Writes {
    explicit Writes(bool switches = true) {
        {
            // The lease ends with this block, before the routes and the helpers below take leases
            // of their own on the same account.
            auto lease = f.registry->lease(f.alice.account_id());
            f.world->account_testing_catalogs(f.alice.account_id(), *lease);  // stores the starter grant
            // These records are what makes a kill eligible: 7 has a score, 8 has none, and a kill
            // without a record, such as 999, is refused.
            lease->record_harvest_score("harvest-score:7", {SCORED_KILL, 11, 12, 180.5, 190.0, "A", "180.5", 100});
            lease->record_harvest_score("harvest-score:8", {NO_SCORE_KILL, 12, 12, 0.0, 0.0, std::nullopt,
                                                            "No score", 100});
        }
        AccountWritesCollaborators c;
        c.contexts = f.contexts.get();
        c.clock = clock;
        c.testing_policy = f.world->collaborators().new_account_testing_policy;
        // The lambda keeps this, so a Writes must stay where it was built. The currency view is
        // copied into a string, and the entry therefore stays valid after the call.
        c.queue_wallet_push = [this](const std::string& session_id, std::string_view currency) {
            pushes.emplace_back(session_id, currency);
        };
        // One flag drives all three switches, so the tests see the routes either all on or all
        // off.
        c.profiles_enabled = c.settings_enabled = c.taxidermy_enabled = switches;
        writes = std::make_unique<AccountWrites>(std::move(c));
        session = f.connected(f.alice).session;
    }

    // The kill goes into the path as text, which lets a test send ids that no integer could hold.
    // The handler is called without matching a row first, so what it answers is its own check.
    // Without a session the request has no headers at all.
    Response taxidermize(std::string kill, std::string body, bool with_session = true) {
        const std::string path = "/game/user/harvest/" + kill + "/taxidermize";
        const Post p{GameplayWorld::host(HostRole::engine_api), path,
                     with_session ? session_header(session) : HeaderList{}, std::move(body)};
        return detail::call_generated([&](const auto& r) { return writes->taxidermize(r); }, p.request());
    }
    Response api(std::string_view path, std::string body) {
        const Post p{GameplayWorld::host(HostRole::api), std::string(path), session_header(session), std::move(body)};
        const detail::RouteRequest request = p.request();
        // The dispatch route is in lower case, so "/v1/Me/updateAvatar" arrives here as
        // "/v1/me/updateavatar". Any other path falls through to the licence handler, a mistyped
        // one included.
        if (request.dispatch_route == "/v1/me/updateavatar") {
            return detail::call_generated([&](const auto& r) { return writes->update_avatar(r); }, request);
        }
        return detail::call_generated([&](const auto& r) { return writes->me_accept_license(r); }, request);
    }
    Value domain(std::string_view name) {
        auto lease = f.registry->lease(f.alice.account_id());
        const Value document = lease->document_snapshot();
        // The snapshot is local, so the domain is returned as a copy. A domain that was never
        // stored gives an empty Value, which lets a test tell "not written" from "written".
        const Value* stored = document.at("domains").find(name);
        return stored != nullptr ? *stored : Value();
    }
    // The whole document as text: if it is equal before and after a call, the call changed no
    // domain, not just the one under test.
    std::string document() {
        auto lease = f.registry->lease(f.alice.account_id());
        return json::to_answer_json(lease->document_snapshot());
    }

    // Declared before writes, so it is destroyed after it; writes holds a raw pointer to the
    // contexts in here.
    GameplayWorld f;
    // 1767225600 is 2026-01-01T00:00:00Z. The extra 999 milliseconds show that a record's
    // timestamp is cut to the whole second, not rounded up to 00:00:01Z.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1767225600) + std::chrono::milliseconds(999)));
    std::vector<std::pair<std::string, std::string>> pushes;
    std::unique_ptr<AccountWrites> writes;
    std::string session;
};

TEST(TaxidermyRoute, GoldRecordsOnceDebitsAndQueuesTheWalletPush) {
    Writes w;
    const Response r = w.taxidermize("7", R"({"currency":"gold","is_skull":false})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain"}, {"Content-Length", "0"}}));
    // The operation id is built from the kill id, "taxidermy:7", and the price is stored in the
    // record beside the currency that chose it.
    const Value records = w.domain("taxidermy").at("records");
    ASSERT_EQ(records.as_array().size(), 1u);
    EXPECT_EQ(json::to_answer_json(records.as_array()[0]),
              R"({"operationId":"taxidermy:7","killId":7,"currency":"gold","price":10,"isSkull":false,)"
              R"("timestamp":"2026-01-01T00:00:00Z"})");
    // The push names the wallet's currency, "em", although the request said "gold"; gold and
    // silver only choose the price, 10 or 2000.
    EXPECT_EQ(w.pushes, (std::vector<std::pair<std::string, std::string>>{{w.session, "em"}}));

    // Leaving out is_skull makes no difference to the second try: the kill itself is already used,
    // so nothing is debited, stored or pushed again.
    const std::string before = w.document();
    const Response again = w.taxidermize("7", R"({"currency":"gold"})");
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, R"({"error":"taxidermy_already_applied"})");
    EXPECT_EQ(again.headers.size(), 1u);  // no private headers
    EXPECT_EQ(w.document(), before);
    EXPECT_EQ(w.pushes.size(), 1u);
}

TEST(TaxidermyRoute, ANoScoreHarvestIsEligibleAndSilverCostsTwoThousandEm) {
    Writes w;
    EXPECT_EQ(w.taxidermize("8", R"({"currency":"gold"})").status, 200);
    // 1000 - 10 leaves 990: silver's 2000 is short.
    const std::string before = w.document();
    const Response r = w.taxidermize("7", R"({"currency":"silver","is_skull":true})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"taxidermy_insufficient_funds"})");
    EXPECT_EQ(w.document(), before);
    // The operator's adjustment counts once: 1999 EM is one short, 2000 is
    // enough.
    auto adjust = [&](double em) {
        // The lease is released when the lambda returns, before the next request needs the
        // account.
        auto lease = w.f.registry->lease(w.f.alice.account_id());
        std::map<std::string, Value> changes;
        changes.emplace("adminWallet", Value(json::Object{{"schemaVersion", 1}, {"emAdjustment", em}}));
        lease->commit_domains(std::move(changes));
    };
    // 990 left in the wallet plus 1009 makes 1999, so the silver price of 2000 is still refused.
    adjust(1009.0);
    EXPECT_EQ(w.taxidermize("7", R"({"currency":"silver","is_skull":true})").body,
              R"({"error":"taxidermy_insufficient_funds"})");
    // 990 plus 1010 makes exactly 2000: a balance equal to the price is enough. The two refusals
    // before this left kill 7 unused, so it can still be taken.
    adjust(1010.0);
    EXPECT_EQ(w.taxidermize("7", R"({"currency":"silver","is_skull":true})").status, 200);
    const Value records = w.domain("taxidermy").at("records");
    ASSERT_EQ(records.as_array().size(), 2u);
    // Records keep the order in which they were made: kill 8 for gold comes first, kill 7 for
    // silver second.
    EXPECT_EQ(records.as_array()[1].at("price"), Value(2000));
    EXPECT_EQ(records.as_array()[1].at("isSkull"), Value(true));
}

TEST(TaxidermyRoute, RefusalsTable) {
    Writes w;
    const std::string before = w.document();
    // The opening part is 18 characters; with 238 spaces and the closing brace that makes 257. The
    // text is valid JSON with an accepted currency, so its length alone must cause the refusal.
    const std::string long_body = R"({"currency":"gold")" + std::string(256 - 18, ' ') + "}";
    ASSERT_EQ(long_body.size(), 257u);
    struct Case {
        std::string kill;
        std::string body;
        bool session;
        int status;
        std::string answer;
    };
    // The answers show the order of the checks: request, then session, then harvest. The last id
    // has 19 digits and is larger than a signed 64-bit integer can hold, yet it is answered like
    // an unknown kill and not as a malformed request. Kill 7 is eligible throughout, so its cases
    // fail for the body or the missing session alone.
    const Case cases[] = {
        {"0", R"({"currency":"gold"})", true, 400, R"({"error":"invalid_request"})"},
        {"7", long_body, true, 400, R"({"error":"invalid_request"})"},
        {"7", R"({"currency":"GOLD"})", true, 400, R"({"error":"invalid_request"})"},
        {"7", R"({})", true, 400, R"({"error":"invalid_request"})"},
        {"7", R"({"currency":"gold","extra":1})", true, 400, R"({"error":"invalid_request"})"},
        {"7", R"({"currency":"gold","is_skull":0})", true, 400, R"({"error":"invalid_request"})"},
        {"7", R"({"currency":"gold","currency":"gold"})", true, 400, R"({"error":"invalid_request"})"},
        {"7", "[]", true, 400, R"({"error":"invalid_request"})"},
        // The body is read before the session.
        {"7", "{", false, 400, R"({"error":"invalid_request"})"},
        {"7", R"({"currency":"gold"})", false, 401, R"({"error":"invalid_session"})"},
        {"999", R"({"currency":"gold"})", true, 403, R"({"error":"taxidermy_ineligible"})"},
        {"9999999999999999999", R"({"currency":"gold"})", true, 403, R"({"error":"taxidermy_ineligible"})"},
    };
    for (const Case& c : cases) {
        const Response r = w.taxidermize(c.kill, c.body, c.session);
        EXPECT_EQ(r.status, c.status) << c.kill << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.kill << " " << c.body;
    }
    // One comparison after the loop covers every case, since none of them may store or push
    // anything.
    EXPECT_EQ(w.document(), before);
    EXPECT_TRUE(w.pushes.empty());
}

TEST(TaxidermyRoute, RowsExistOnlyWithTheirSwitches) {
    for (const bool on : {false, true}) {
        // A new world for each pass, because the switches are fixed when AccountWrites is built.
        Writes w(on);
        std::vector<detail::GeneratedRoute> rows;
        w.writes->add_routes(rows);
        EXPECT_EQ(rows.size(), on ? 3u : 0u);
        if (on) {
            // Depends on the order in which add_routes appends its rows; the taxidermy row comes
            // third.
            const auto& taxidermy = rows[2];
            // The pattern takes up to 19 digits and nothing else. It checks the form only, so an
            // id too large for the integer type still reaches the handler.
            EXPECT_TRUE(taxidermy.matches("/game/user/harvest/1234567890123456789/taxidermize"));
            EXPECT_FALSE(taxidermy.matches("/game/user/harvest/12345678901234567890/taxidermize"));
            EXPECT_FALSE(taxidermy.matches("/game/user/harvest//taxidermize"));
            EXPECT_FALSE(taxidermy.matches("/game/user/harvest/1a/taxidermize"));
        } else {
            // The handler is called directly here, so it has to check its switch itself and cannot
            // rely on the row being absent.
            EXPECT_EQ(w.taxidermize("7", R"({"currency":"gold"})").status, 404);
        }
    }
}

TEST(AccountWrites, AvatarChoicesKeepOrReplaceTheRestOfTheAppearance) {
    Writes w;
    // The catalogued avatar brings its face, body and gender.
    EXPECT_EQ(w.api("/v1/Me/updateAvatar", "avatarId=1001004").body, R"({"success":true})");
    EXPECT_EQ(json::to_answer_json(w.domain("profile").at("appearance")),
              R"({"avatar":1001004,"avatar_id":1001004,"face":1000004,"fullbody_avatar":26544337,"gender":1})");
    // Any other listed id keeps them; digits of any script name it.
    EXPECT_EQ(w.api("/v1/Me/updateAvatar", "avatarId=%EF%BC%91002017&other=x").body, R"({"success":true})");
    EXPECT_EQ(json::to_answer_json(w.domain("profile").at("appearance")),
              R"({"avatar":1002017,"avatar_id":1002017,"face":1000004,"fullbody_avatar":26544337,"gender":1})");

    const std::string before = w.document();
    // A repeated avatarId is refused even when both values agree, and so are an empty body, a sign
    // and a non-number. The number 999 is well formed, so it is refused as an id that is not
    // listed.
    for (const std::string body : {"avatarId=999", "avatarId=1000018", "", "avatarId=1000001&avatarId=1000001",
                                   "avatarId=-1000001", "avatarId=x"}) {
        const Response r = w.api("/v1/Me/updateAvatar", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid_request"})") << body;
    }
    EXPECT_EQ(w.document(), before);
}

TEST(AccountWrites, LicenceAcceptanceIsIdempotent) {
    Writes w;
    // An empty body is enough to accept. The later call with an unrelated field gets the same
    // answer, so no field is required or refused.
    EXPECT_EQ(w.api("/v1/Me/accept_license", "").body, R"({"success":true})");
    const Value settings = w.domain("settings");
    ASSERT_FALSE(settings.is_null());
    // Taken after the first acceptance, which does write the settings; the second must leave the
    // whole document as it is.
    const std::string after_first = w.document();
    EXPECT_EQ(w.api("/v1/Me/accept_license", "anything=1").body, R"({"success":true})");
    EXPECT_EQ(w.document(), after_first);
}

}  // namespace
}  // namespace brackmoor::server::gameplay
