/*
 * Tests for the leaderboard, antler and purchase-application answers, run by calling the gameplay
 * functions directly with no HTTP server. The fixture seeds two accounts with one harvest score
 * each, and its helper posts a form as the first of them. Expected leaderboard bodies come from
 * calling the same service directly, so these tests pin form parsing, argument mapping and
 * encoding rather than the ranking itself. The application tests write a small recorded corpus to
 * a temporary directory, load a ContractStore from it and check which answers are replayed, merged
 * or derived.
 */
#include "server/gameplay/leaderboard_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/app/contracts.hpp"
#include "server/community/leaderboards.hpp"
#include "server/community/leaderboard_fixture.hpp"
#include "server/gameplay/route_fixture.hpp"

namespace {

namespace gameplay = brackmoor::server::gameplay;
namespace community = brackmoor::server::community;
namespace state = brackmoor::server::state;
using brackmoor::json::Value;
using brackmoor::server::ContractStore;
using brackmoor::server::Response;
using brackmoor::server::testing::answered;
using brackmoor::server::testing::error_code;
using brackmoor::server::testing::header;
using gameplay::LeaderboardPost;

class LeaderboardRoutes : public ::testing::Test {
protected:
    // Both accounts must exist before the loop, which copies their ids into its list. Each lease
    // lasts one pass, so the first account's is released before the second is taken. The same
    // score id, hs1, is recorded under both accounts.
    void SetUp() override {
        hunter = world.add_hunter("fenwick");
        other = world.add_hunter("marsh");
        for (const auto& [account, raw] : {std::pair{hunter, 120.5}, std::pair{other, 80.0}}) {
            auto lease = world.lease(account);
            ASSERT_TRUE(lease->record_harvest_score(
                "hs1", state::HarvestScore{1, 1, 3, raw, raw, std::string_view("gold"), "x", 1700000000}));
        }
    }
    // The caller is fixed to hunter, so a form that names another user can be checked against
    // hunter's own answer. Refusals come back as a Response too, which lets tests read their
    // status and code.
    Response post(LeaderboardPost route, std::string_view body) {
        return answered([&] { return gameplay::leaderboard_post(service, route, hunter, body); });
    }
    // Encodes a service result as the route should, so that whole bodies can be compared as
    // strings.
    std::string public_answer(const Value& value) {
        return brackmoor::json::to_answer_json(community::public_body(value));
    }

    brackmoor::testing::CommunityWorld world;
    // Members are initialised in declaration order, and this one is built from world, so world has
    // to stay above it.
    community::LeaderboardService service{*world.accounts.service, *world.registry, world.catalog, world.clock};
    std::string hunter;
    std::string other;
};

// The first form gives no paging, and its expected value shows the defaults: offset 0 and limit
// 30. It also shows that a token field is accepted without affecting the result.
TEST_F(LeaderboardRoutes, FormsAnswerTheServiceResultWithoutAccountSelectors) {
    const Response scores = post(LeaderboardPost::hunterscores, "oauth_access_token=undefined");
    ASSERT_EQ(scores.status, 200);
    EXPECT_EQ(header(scores, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(scores.body, public_answer(service.hunter_scores(hunter, 0, 30)));
    EXPECT_EQ(scores.body.find("_account"), std::string::npos);

    // A leading zero is accepted, so 02 is read as type 2.
    EXPECT_EQ(post(LeaderboardPost::all, "type=02").body, public_answer(service.summary(2)));
    // The form gives species before type while the service takes type first. Fields are matched by
    // name, giving details(1, 3).
    EXPECT_EQ(post(LeaderboardPost::details, "species=3&type=1").body, public_answer(service.details(1, 3)));
    // The largest 64-bit signed id is valid input, yet the answer is still hunter's own: user_id
    // is checked but does not select the account.
    EXPECT_EQ(post(LeaderboardPost::current_personal, "user_id=9223372036854775807").body,
              public_answer(service.current_personal(hunter)));
    // 10000 is the highest season number accepted; 10001 is among the refused forms below. The
    // expected call takes no season, so the number does not change the answer.
    EXPECT_EQ(post(LeaderboardPost::hall_of_fame, "season_no=10000").body, public_answer(service.hall_of_fame()));
    EXPECT_EQ(post(LeaderboardPost::hunterscores, "offset=1&limit=1").body,
              public_answer(service.hunter_scores(hunter, 1, 1)));
    // Limit 100 is the top of the accepted range. The page is empty: a null position, a total of 0
    // and a records array that is present but has no entries.
    const Response minigames = post(LeaderboardPost::minigames, "limit=100&offset=0&game_id=1&user_id=5");
    ASSERT_EQ(minigames.status, 200);
    const Value page = brackmoor::json::parse(minigames.body);
    EXPECT_TRUE(page.at("position").is_null());
    EXPECT_EQ(page.at("total").as_int64(), 0);
    EXPECT_TRUE(page.at("records").as_array().empty());
}

TEST_F(LeaderboardRoutes, BadFormsAre400AndANonAccountIs503) {
    struct Case {
        LeaderboardPost route;
        std::string body;
    };
    // Many cases sit just outside a bound: limit must be 1 to 100, offset at most 1000000, type 1
    // or 2. A repeated field is refused even when both values agree, and %2B5 decodes to +5, which
    // is not accepted as a number. The long body is 7 + 4090 + 2 = 4099 bytes. Species 2147483648
    // is one past the 32-bit signed maximum and user_id 9223372036854775808 one past the 64-bit
    // one. The last form has nine fields.
    const std::vector<Case> refused{
        {LeaderboardPost::hunterscores, "limit=0"},
        {LeaderboardPost::hunterscores, "limit=101"},
        {LeaderboardPost::hunterscores, "offset=1000001"},
        {LeaderboardPost::hunterscores, "limit=5&limit=5"},
        {LeaderboardPost::hunterscores, "oauth_access_token=a&oauth_access_token=a"},
        {LeaderboardPost::hunterscores, "limit=%2B5"},
        {LeaderboardPost::hunterscores, "page=1"},
        {LeaderboardPost::all, "type=3"},
        {LeaderboardPost::all, "type=0"},
        {LeaderboardPost::all, ""},
        {LeaderboardPost::all, "type="},
        {LeaderboardPost::all, "type"},
        {LeaderboardPost::all, "type=1&"},
        {LeaderboardPost::all, "type=1&" + std::string(4090, 'x') + "=1"},
        {LeaderboardPost::details, "type=1&species=2147483648"},
        {LeaderboardPost::details, "type=1&species=99"},
        {LeaderboardPost::current_personal, "user_id=9223372036854775808"},
        {LeaderboardPost::hall_of_fame, "season_no=10001"},
        {LeaderboardPost::minigames, "limit=1&offset=0&game_id=2&user_id=1"},
        {LeaderboardPost::minigames, "limit=1&offset=0&game_id=1"},
        {LeaderboardPost::minigames, "a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9"},
    };
    for (const Case& c : refused) {
        const Response response = post(c.route, c.body);
        // The body is printed on failure because it is what tells the cases apart.
        EXPECT_EQ(response.status, 400) << c.body;
        EXPECT_EQ(error_code(response), "invalid_request") << c.body;
    }
    // The form is valid here, so the missing account alone causes the 503.
    const Response no_account =
        answered([&] { return gameplay::leaderboard_post(service, LeaderboardPost::all, std::nullopt, "type=1"); });
    EXPECT_EQ(no_account.status, 503);
    EXPECT_EQ(error_code(no_account), "contract_unavailable");
}

TEST_F(LeaderboardRoutes, AntlerPathsMatchInTheirOrderAndRefuseUnknownKinds) {
    struct Case {
        // An empty view means that the path must not match. The antler number is compared for
        // matches other than summary, so the summary case leaves it at 0.
        std::string route;
        std::optional<gameplay::AntlerView> view;
        std::int64_t antler = 0;
    };
    const std::string base = "/game/user/leaderboards/antlers/";
    // Ids may have up to 19 digits; the 20-digit one does not match. Nineteen nines do match but
    // exceed the 64-bit maximum of 9223372036854775807, so the id becomes -1 and the refusal is
    // left to the handler. Leading zeros are dropped, so 0010 gives 10.
    const std::vector<Case> cases{
        {base + "single/all", gameplay::AntlerView::summary},
        {base + "double/12/personal/1234567890123456789", gameplay::AntlerView::personal, 12},
        {base + "single/0010", gameplay::AntlerView::details, 10},
        {base + "single/9999999999999999999", gameplay::AntlerView::details, -1},
        {base + "single/12345678901234567890", std::nullopt},
        {base + "single/12/personal/", std::nullopt},
        {base + "single/12/other/1", std::nullopt},
        {base + "single", std::nullopt},
        {base + "single/x", std::nullopt},
        {"/game/user/leaderboards/antler/single/all", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto match = gameplay::match_antler_route(c.route);
        ASSERT_EQ(match.has_value(), c.view.has_value()) << c.route;
        // The assertion above has shown that both sides agree, so an empty match is the expected
        // result and there is nothing to dereference.
        if (!match) continue;
        EXPECT_EQ(match->view, *c.view) << c.route;
        if (match->view != gameplay::AntlerView::summary) {
            EXPECT_EQ(match->antler_id, c.antler) << c.route;
        }
    }
    // The match is dereferenced unchecked, so pass only routes that match_antler_route accepts.
    auto antler = [&](const std::string& route) {
        return answered([&] { return gameplay::antler_leaderboard(service, *gameplay::match_antler_route(route), hunter); });
    };
    const Response summary = antler(base + "single/all");
    ASSERT_EQ(summary.status, 200);
    EXPECT_EQ(summary.body, public_answer(service.antler_summary("single")));
    // The matcher accepts a kind it does not know, as it does an id of -1. Both are then answered
    // with 400 rather than treated as unknown paths.
    EXPECT_EQ(antler(base + "treble/all").status, 400);
    EXPECT_EQ(antler(base + "single/9999999999999999999").status, 400);
    // The path ends in user 1, but the expected result is hunter's, so that last id does not
    // choose the account.
    const Response personal = antler(base + "single/10/personal/1");
    ASSERT_EQ(personal.status, 200);
    EXPECT_EQ(personal.body, public_answer(service.antler_personal("single", 10, hunter)));
}

// Builds the recorded corpus in its constructor, so root is ready to load once the object exists.
// Keep the object in scope while its directory is in use.
struct ApplicationCorpus {
    ApplicationCorpus() {
        brackmoor::devdata::CorpusWriter writer(dir.path() / "root");
        writer.add({.sequence = 1,
                    .method = "POST",
                    .url = "https://api.brackmoor.test/v1/Me/me",
                    .response_body = "{\"id\":77}",
                    .request_body = std::string("{}")});
        // The mixed-case token, the text/html type and the extra header make a replayed capture
        // easy to tell from a computed answer.
        writer.add({.sequence = 2,
                    .method = "POST",
                    .url = "https://api.brackmoor.test/v1/Application/application_token",
                    .response_body = "{\"token\":\"0123456789ABCDEF0123456789abcdef\"}",
                    .response_headers = {{"Content-Type", "text/html"}, {"X-Captured", "1"}},
                    .request_body = std::string("")});
        writer.add({.sequence = 3,
                    .method = "POST",
                    .url = "https://api.brackmoor.test/v1/Application/application",
                    .response_body = "{\"items\":[]}",
                    .response_headers = {{"Content-Type", "application/json"}},
                    .request_body = std::string("")});
        // The space inside the brackets would be lost by parsing and encoding again, so comparing
        // bytes shows that the body is passed on unchanged.
        writer.add({.sequence = 4,
                    .method = "GET",
                    .url = "https://api.brackmoor.test/v1/Application/discounts",
                    .response_body = "{\"discounts\": [ ]}",
                    .response_headers = {{"Content-Type", "application/json"}}});
        writer.write_manifest();
        root = writer.root();
    }
    brackmoor::testing::TempDir dir;
    std::filesystem::path root;
};

TEST_F(LeaderboardRoutes, CacheTokenIsThePythonFormulaAndOnlyFollowsTheCatalogueBytes) {
    ApplicationCorpus corpus;
    const std::string merged = "{\"items\":[{\"id\":12,\"price\":1000}],\"species\":[]}";
    const std::string derived = "fedcba9876543210fedcba9876543210";
    // Builds the answers in private-account mode. The derive function returns a fixed token, so a
    // test can tell whether the result came from it or from the document bytes.
    auto answers_over = [&](const ContractStore& contracts, std::optional<std::string> document) {
        return gameplay::ApplicationAnswers{contracts, "api.brackmoor.test", true,
                                            [&](const ContractStore&) { return derived; }, std::move(document)};
    };
    auto token_of = [&](const gameplay::ApplicationAnswers& answers) {
        const Response response = answered([&] { return gameplay::application_cache_token(answers); });
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), "application/json; charset=utf-8");
        // Exactly one header is allowed, so the capture's X-Captured header must not reach the
        // client.
        EXPECT_EQ(response.headers.size(), 1U);
        return brackmoor::json::parse(response.body).at("token").as_string();
    };
    // Python computes the expected token independently: SHA-256 over the tag, a zero byte and the
    // raw digest of the document, cut to the first 32 hex digits. Changing the tag, the separator
    // or the cut in the server breaks this comparison.
    const auto expected = brackmoor::testing::run_python(
        "import hashlib,sys\n"
        "doc=open(sys.argv[1],'rb').read()\n"
        "tag=b'brackmoor-veltane-community-purchase-application-cache/v1'\n"
        "print(hashlib.sha256(tag+b'\\x00'+hashlib.sha256(doc).digest()).hexdigest()[:32])\n",
        merged);
    ASSERT_EQ(expected.size(), 1U);

    // Declared outside the block so that the token outlives the first store and can be compared
    // with one from a fresh load.
    std::string first;
    {
        const ContractStore contracts = ContractStore::load(corpus.root);
        first = token_of(answers_over(contracts, merged));
        EXPECT_EQ(first, expected[0]);
        EXPECT_NE(first, derived);
        // This is the captured token in lower case, which rules out a replay that only changes the
        // case.
        EXPECT_NE(first, "0123456789abcdef0123456789abcdef");
        // With no merged document there are no bytes to hash, and the derive function supplies the
        // token. One added space in the document, as on the next line, is enough to change the
        // token.
        EXPECT_EQ(token_of(answers_over(contracts, std::nullopt)), derived);
        EXPECT_NE(token_of(answers_over(contracts, merged + " ")), first);
    }
    // A fresh load of the same corpus and catalogue bytes: the same token.
    const ContractStore reloaded = ContractStore::load(corpus.root);
    EXPECT_EQ(token_of(answers_over(reloaded, merged)), first);

    // Legacy single-subject mode replays the capture.
    gameplay::ApplicationAnswers legacy = answers_over(reloaded, merged);
    legacy.private_accounts = false;
    const Response replay = answered([&] { return gameplay::application_cache_token(legacy); });
    EXPECT_EQ(replay.body, "{\"token\":\"0123456789ABCDEF0123456789abcdef\"}");
    EXPECT_EQ(header(replay, "Content-Type"), "text/html");

    // A derivation that fails is 503.
    gameplay::ApplicationAnswers failing = answers_over(reloaded, merged);
    failing.derive_community_token = [](const ContractStore&) -> std::string { throw std::invalid_argument("x"); };
    const Response refused = answered([&] { return gameplay::application_cache_token(failing); });
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(error_code(refused), "contract_unavailable");
}

TEST_F(LeaderboardRoutes, CatalogueAndDiscountsAnswerFromTheCorpus) {
    ApplicationCorpus corpus;
    const ContractStore contracts = ContractStore::load(corpus.root);
    // The derive function is left empty because neither answer in this test needs a token.
    gameplay::ApplicationAnswers answers{contracts, "api.brackmoor.test", true, {}, std::string("{\"merged\":1}")};
    const Response catalogue = answered([&] { return gameplay::purchase_application_catalogue(answers); });
    EXPECT_EQ(catalogue.status, 200);
    // The capture holds an empty items list, so this body can only have come from the merged
    // document.
    EXPECT_EQ(catalogue.body, "{\"merged\":1}");
    EXPECT_EQ(header(catalogue, "Content-Type"), "application/json");
    const Response discounts = answered([&] { return gameplay::application_discounts(answers); });
    EXPECT_EQ(discounts.body, "{\"discounts\": [ ]}");

    answers.merged_document.reset();
    // Without a merged document the answer is 503; the captured catalogue does not stand in for
    // it.
    EXPECT_EQ(answered([&] { return gameplay::purchase_application_catalogue(answers); }).status, 503);
    // The corpus was recorded for another host, so the lookup finds no discounts even though the
    // path exists there.
    gameplay::ApplicationAnswers elsewhere{contracts, "other.brackmoor.test", true, {}, std::string("{}")};
    EXPECT_EQ(error_code(answered([&] { return gameplay::application_discounts(elsewhere); })), "contract_unavailable");
}

}  // namespace
