/*
 * Exercises the reads that answer from a captured corpus: account reads on the API host, the web
 * login and the news feed with a JSONP callback. Account reads share one contract store and one
 * bound policy, and the account's grant decides whether the capture is replayed or projected
 * through that policy. The login and news tests load a small corpus of their own from a temporary
 * directory. Handlers run inside answered(), so a refusal is checked as the status and error code
 * a client would get.
 */
#include "server/gameplay/testing_reads.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/gameplay/route_fixture.hpp"
#include "server/launch/testing_account_reads.hpp"
#include "server/launch/testing_policy_support.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/store/purchase_catalog.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace gameplay = brackmoor::server::gameplay;
namespace launch = brackmoor::server::launch;
using brackmoor::HostRole;
using brackmoor::json::Value;
using brackmoor::server::ContractStore;
using brackmoor::server::Response;
using brackmoor::server::testing::answered;
using brackmoor::server::testing::error_code;
using launch::testing_support::ACCOUNT;
using launch::testing_support::demo_bound;
using launch::testing_support::world;

const std::string& api() { return launch::testing_support::hosts().host(HostRole::api); }

TEST(TestingReads, GrantedAccountsReadProjectionsOthersTheCaptureButNeverItsFriends) {
    const ContractStore& contracts = world().store;
    gameplay::TestingReadSources sources{contracts, &demo_bound()};
    // The second member is the grant. A null Value marks an account without one, while
    // seed_domain() supplies the grant that selects the projection.
    gameplay::TestingReadAccount plain{ACCOUNT, Value(), nullptr};
    gameplay::TestingReadAccount granted{ACCOUNT, demo_bound().seed_domain(ACCOUNT), nullptr};
    auto read = [&](const std::string& path, const gameplay::TestingReadAccount& account) {
        return answered([&] { return gameplay::testing_account_read(sources, "POST", api(), path, account); });
    };
    const auto* captured = contracts.get("POST", api(), "/v1/Membership/get_type");
    ASSERT_NE(captured, nullptr);
    // Without a grant the capture comes back unchanged, body and headers alike.
    const Response replay = read("/v1/Membership/get_type", plain);
    EXPECT_EQ(replay.body, captured->body);
    EXPECT_EQ(replay.headers, captured->headers);

    const Response projected = read("/v1/Membership/get_type", granted);
    ASSERT_EQ(projected.status, 200);
    // The expected value comes from calling the policy directly on the same capture, so this
    // checks that the route hands over the right route, body, grant and account, not what the
    // projection contains.
    const Value expected = demo_bound().project_account_read(
        launch::AccountReadRoute{"POST", api(), "/v1/Membership/get_type"},
        brackmoor::json::parse(captured->body), granted.testing_grant, ACCOUNT);
    // Compares serialised text, so the route has to use the same answer writer as well as produce
    // the same value.
    EXPECT_EQ(projected.body, brackmoor::json::to_answer_json(expected));
    EXPECT_EQ(projected.headers.back().first, "Content-Type");

    const auto* friends = contracts.get("POST", api(), "/v1/Me/friends");
    ASSERT_NE(friends, nullptr);
    // The friends read is the exception to plain replay: even an account without a grant gets a
    // 200 with a different body, so that names in the capture do not reach it.
    const Response neutral = read("/v1/Me/friends", plain);
    ASSERT_EQ(neutral.status, 200);
    EXPECT_NE(neutral.body, friends->body);
    EXPECT_EQ(neutral.body.find("marsh_friend"), std::string::npos);

    // A grant without the bound policy, or a read the corpus lacks: 503.
    gameplay::TestingReadSources unbound{contracts, nullptr};
    EXPECT_EQ(error_code(answered([&] {
                  return gameplay::testing_account_read(unbound, "POST", api(), "/v1/Membership/get_type", granted);
              })),
              "contract_unavailable");
    EXPECT_EQ(read("/v1/Membership/get_type_missing", plain).status, 503);

    // Method, host and path are matched without regard to case, and a trailing slash is tolerated.
    // The right-hand side makes the expectation follow the configured API host: with another host
    // name the same call has to be false.
    EXPECT_TRUE(gameplay::is_testing_account_read("post", "API.brackmoor.test", "/V1/Skill/List/",
                                                  launch::testing_support::hosts()) ==
                (api() == "api.brackmoor.test"));
    EXPECT_FALSE(gameplay::is_testing_account_read("POST", api(), "/v1/Mission/missions",
                                                   launch::testing_support::hosts()));
}

TEST(TestingReads, GrantedSkillListCoversEveryCatalogueWeaponWhenTheSwitchIsOn) {
    const ContractStore& contracts = world().store;
    brackmoor::testing::TempDir states;
    brackmoor::server::state::AccountGameplayStateRegistry registry(states.path());
    auto lease = registry.lease(ACCOUNT);
    // The two raw strings join into one JSON document with a single item, 4242. That id is what
    // the test looks for in the skill list.
    const auto catalog = brackmoor::server::store::PurchaseCatalog::from_seed(brackmoor::json::parse(
        R"({"items":[{"id":4242,"define":"FEN_RIFLE","name":"Fen Rifle","description":"","type":1,"cat":1,"price":10}],)"
        R"("bundles":[],"species":[]})"));
    gameplay::TestingReadSources sources{contracts, &demo_bound()};
    sources.skills_enabled = true;
    sources.catalog = &catalog;
    // The account holds a pointer obtained through the lease, so the lease has to outlive both
    // reads below.
    gameplay::TestingReadAccount granted{ACCOUNT, demo_bound().seed_domain(ACCOUNT), &*lease};
    const Response on = answered(
        [&] { return gameplay::testing_account_read(sources, "POST", api(), "/v1/Skill/list", granted); });
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_TRUE(brackmoor::json::parse(on.body).at("weapon").as_object().contains("4242")) << on.body;
    // The catalogue, grant and state stay as they were, so the loss of 4242 from the answer is due
    // to the switch alone.
    sources.skills_enabled = false;
    const Response off = answered(
        [&] { return gameplay::testing_account_read(sources, "POST", api(), "/v1/Skill/list", granted); });
    EXPECT_EQ(off.body.find("4242"), std::string::npos);
}

// Writes a three-row corpus to disk and loads it. The store is optional because it can only be
// built once the rows and manifest exist, and it is declared after the directory so that it is
// destroyed before the files go.
struct WebCorpus {
    WebCorpus() {
        brackmoor::devdata::CorpusWriter writer(dir.path() / "root");
        writer.add({.sequence = 1,
                    .method = "POST",
                    .url = "https://api.brackmoor.test/v1/Me/me",
                    .response_body = "{\"id\":77}",
                    .request_body = std::string("{}")});
        // The captured cookie value is a marker: the login answer has to replace it with fresh
        // values.
        writer.add({.sequence = 2,
                    .method = "POST",
                    .url = "https://www.brackmoor.test/login",
                    .status = 302,
                    .response_body = "",
                    .response_headers = {{"Location", "/home"}, {"Set-Cookie", "hunter=captured"}},
                    .request_body = std::string("user=x"),
                    .extension = ".txt"});
        // The payload holds a "(" inside a string, so swapping the captured callback name must cut
        // at the first parenthesis. Cutting at the last one would damage the JSON.
        writer.add({.sequence = 3,
                    .method = "GET",
                    .url = "https://news.brackmoor.test/api/get_recent_posts",
                    .response_body = "jQuery123_4({\"posts\":[\"(\"]})",
                    .response_headers = {{"Content-Type", "application/javascript"}},
                    .extension = ".js"});
        writer.write_manifest();
        contracts.emplace(ContractStore::load(writer.root()));
    }
    brackmoor::testing::TempDir dir;
    std::optional<ContractStore> contracts;
};

TEST(TestingReads, LoginSetsFreshCookiesOnEveryRequest) {
    WebCorpus corpus;
    const std::string domain = corpus.contracts->hosts().first_party_domain();
    // The token source is passed in and returns two hex characters per requested byte, so the 32
    // and 96 characters checked below correspond to 16 and 48 bytes.
    auto login = [&] {
        return answered([&] {
            return gameplay::www_login(*corpus.contracts, "www.brackmoor.test", "/login",
                                       [](std::size_t n) { return brackmoor::crypto::token_hex(n); });
        });
    };
    // Kept across both requests: insert() reports false for a value seen before, so a repeated
    // session or hunter cookie fails the test.
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        const Response response = login();
        ASSERT_EQ(response.status, 302);
        std::vector<std::string> cookies;
        for (const auto& [name, value] : response.headers) {
            if (name == "Set-Cookie") cookies.push_back(value);
        }
        ASSERT_EQ(cookies.size(), 3U);
        // "PHPSESSID=" is 10 characters long, so the token sits at offset 10, and the exact total
        // length rules out further attributes.
        EXPECT_EQ(cookies[0].size(), std::string("PHPSESSID=; Path=/").size() + 32);
        EXPECT_TRUE(brackmoor::crypto::is_hex(cookies[0].substr(10, 32), 32, brackmoor::crypto::HexCase::lower));
        EXPECT_EQ(cookies[1].substr(0, 7), "hunter=");
        // "hunter=" takes 7 characters and the token 96, so the attributes start at offset 103.
        EXPECT_TRUE(brackmoor::crypto::is_hex(cookies[1].substr(7, 96), 96, brackmoor::crypto::HexCase::lower));
        EXPECT_EQ(cookies[1].substr(103), "; Max-Age=31536000; Path=/; Domain=" + domain + "; HttpOnly");
        EXPECT_EQ(cookies[2], "returning=1; Max-Age=31536000; Path=/; Domain=" + domain + "; HttpOnly");
        EXPECT_EQ(response.body.find("captured"), std::string::npos);
        EXPECT_TRUE(seen.insert(cookies[0]).second);
        EXPECT_TRUE(seen.insert(cookies[1]).second);
    }
    // The login path is matched by exact case, unlike the account reads above, and a path without
    // a capture answers 503.
    EXPECT_EQ(answered([&] {
                  return gameplay::www_login(*corpus.contracts, "www.brackmoor.test", "/LOGIN",
                                             [](std::size_t n) { return std::string(2 * n, 'a'); });
              }).status,
              503);
}

TEST(TestingReads, NewsTakesTheCallersCallback) {
    WebCorpus corpus;
    auto news = [&](const std::string& target) {
        return answered([&] {
            return gameplay::news_jsonp(*corpus.contracts, "news.brackmoor.test", "/api/get_recent_posts", target);
        });
    };
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // 128 characters, the longest callback accepted. The case that appends one more "9" makes 129
    // and is refused.
    const std::string longest = "a" + std::string(127, '9');
    // A callback may contain "_" and "$" but not start with a digit. It must appear exactly once,
    // so even two equal values are refused, and an escaped parenthesis does not get through. Other
    // parameters may stand before or after it.
    const std::vector<Case> cases{
        {"?callback=cb_1$&page=2", 200, "cb_1$({\"posts\":[\"(\"]})"},
        {"?page=2&callback=" + longest, 200, longest + "({\"posts\":[\"(\"]})"},
        {"?callback=" + longest + "9", 400, ""},
        {"?callback=1x", 400, ""},
        {"?callback=a&callback=a", 400, ""},
        {"?callback=", 400, ""},
        {"?callback=a%28", 400, ""},
        {"?page=1", 400, ""},
        {"", 400, ""},
    };
    for (const Case& c : cases) {
        const Response response = news("/api/get_recent_posts" + c.query);
        EXPECT_EQ(response.status, c.status) << c.query;
        // Refusals are compared by error code, so the empty body in the 400 rows is not used.
        EXPECT_EQ(c.status == 200 ? response.body : error_code(response),
                  c.status == 200 ? c.body : "invalid_request")
            << c.query;
    }
}

}  // namespace
