/*
 * Drives a whole application, loaded from a demo corpus written to a temporary directory, through
 * handle() with a method, a host and a target. The health answer comes before any host check,
 * captured routes replay as stored, and what matches nothing gets a plain 404. The tests at the
 * end need no corpus: they cover the error answers, the wrapper that turns thrown failures into
 * them, and the path form used for dispatch.
 */
#include "server/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "devdata/demo_corpus.hpp"
#include "server/json_answers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

const HeaderList PLAIN = {{"Content-Type", "application/json; charset=utf-8"}};
const HeaderList PRIVATE = {{"Content-Type", "application/json; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"Pragma", "no-cache"},
                            {"X-Content-Type-Options", "nosniff"}};

class ApplicationTest : public ::testing::Test {
protected:
    // The order of the members carries the set-up: the directory must exist before the corpus is
    // written into it, and the corpus must be complete before app_ loads it from corpus_.root.
    // Reordering the declarations would break this, since they and not this list fix the order.
    ApplicationTest()
        : corpus_(devdata::write_demo_corpus(dir_ / "demo")), app_(ContractStore::load(corpus_.root)) {}

    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    CompatibilityApplication app_;
};

TEST_F(ApplicationTest, HealthAnswersAnyHostOnGetOnly) {
    // The contract count is taken from the demo corpus, so the number of loaded contracts must
    // equal the number of routes listed as replayed.
    const std::string body = "{\"service\":\"brackmoor-veltane-compat\",\"status\":\"ok\",\"contracts\":" +
                             std::to_string(corpus_.replayed.size()) + "}";
    // Health is matched without regard to case, trailing slashes or query, and even a malformed
    // host such as "[::1" does not matter. The method is sent in lower case on purpose.
    for (const char* target : {"/health", "/health/", "/HEALTH", "/Health//", "/health?verbose=1"}) {
        for (const char* host : {"", "api.brackmoor.test", "example.invalid", "[::1", "bad host"}) {
            const Response response = app_.handle("get", host, target);
            EXPECT_EQ(response.status, 200) << target << " " << host;
            EXPECT_EQ(response.headers, PLAIN);
            EXPECT_EQ(response.body, body);
        }
    }
    // A POST to the same path gets the ordinary 404, on a foreign host as well as on a first-party
    // one.
    const Response post = app_.handle("POST", "example.invalid", "/health");
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(post.headers, PLAIN);
    EXPECT_EQ(post.body, "{\"error\":\"not_found\"}");
    EXPECT_EQ(app_.handle("POST", "api.brackmoor.test", "/health").status, 404);
}

TEST_F(ApplicationTest, ReplaysEveryCapturedRouteExactly) {
    for (const devdata::DemoRoute& route : corpus_.replayed) {
        const Response response = app_.handle(route.method, route.host, route.target);
        EXPECT_EQ(response.status, route.status) << route.target;
        EXPECT_EQ(response.headers, route.kept_headers) << route.target;
        // The request is sent with route.target but the store is searched with route.path. ASSERT
        // guards the dereference of stored on the line after it.
        const ContractResponse* stored = app_.contracts().get(route.method, route.host, route.path);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(response.body, stored->body);
    }
}

TEST_F(ApplicationTest, ReplayIsCaseAndSlashExactAndFirstPartyOnly) {
    struct Case {
        const char* method;
        const char* host;
        const char* target;
        int status;
    };
    // Method and host are normalised: lower-case post, a host in capitals with :443 and a host
    // with a trailing dot all match. Query and fragment are ignored, and an empty target counts as
    // "/". The path is not normalised, so /v1/me/me and /v1/Me/me/ miss. A host that merely begins
    // with a first-party name, such as api.brackmoor.test.example, is refused.
    const Case cases[] = {
        {"post", "API.BRACKMOOR.TEST:443", "/v1/Me/me?x=1", 200},
        {"POST", "api.brackmoor.test.", "/v1/Me/me#frag", 200},
        {"POST", "api.brackmoor.test", "/v1/me/me", 404},
        {"POST", "api.brackmoor.test", "/v1/Me/me/", 404},
        {"GET", "api.brackmoor.test", "/v1/Me/me", 404},
        {"POST", "www.brackmoor.test", "/v1/Me/me", 404},
        {"POST", "api.brackmoor.test.example", "/v1/Me/me", 404},
        {"POST", "", "/v1/Me/me", 404},
        {"POST", "[::1]:80", "/v1/Me/me", 404},
        {"GET", "static.brackmoor-beta.test", "/launcher/version.json", 200},
        {"GET", "www.brackmoor.test", "/", 302},
        {"GET", "www.brackmoor.test", "", 302},
        {"GET", "api.brackmoor.test", "/v1/retired/feature", 404},
        {"GET", "cdn.demo-assets.invalid", "/lib.js", 404},
    };
    for (const Case& c : cases) {
        const Response response = app_.handle(c.method, c.host, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.host << " " << c.target;
        if (c.status == 404) {
            EXPECT_EQ(response.headers, PLAIN);
            EXPECT_EQ(response.body, "{\"error\":\"not_found\"}");
        }
    }
}

TEST_F(ApplicationTest, UnsplittableTargetIsAClientError) {
    // The bracket opened in the absolute target is never closed, so the target cannot be split
    // into host and path. That answers 400, whereas a broken host argument beside a good target
    // gives 404.
    const Response response = app_.handle("GET", "api.brackmoor.test", "http://[api.brackmoor.test/v1/x");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers, PLAIN);
    EXPECT_EQ(response.body, "{\"error\":\"invalid_request\"}");
}

TEST(ErrorEnvelope, PlainAndPrivateForms) {
    const Response plain = detail::error(404, "not_found");
    EXPECT_EQ(plain.status, 404);
    EXPECT_EQ(plain.headers, PLAIN);
    EXPECT_EQ(plain.body, "{\"error\":\"not_found\"}");

    // The caller's extra headers follow the four private ones, so Retry-After is expected last.
    const Response with_extra = detail::private_error(429, "too_many_requests", {{"Retry-After", "5"}});
    HeaderList expected = PRIVATE;
    expected.emplace_back("Retry-After", "5");
    EXPECT_EQ(with_extra.status, 429);
    EXPECT_EQ(with_extra.headers, expected);
    EXPECT_EQ(with_extra.body, "{\"error\":\"too_many_requests\"}");
}

TEST(GeneratedHandlers, TypedFailuresBecomeErrorAnswers) {
    struct Case {
        std::function<void()> raise;
        int status;
        std::string code;
        bool private_form;
    };
    // The first four types carry their own status and code. filesystem_error derives from
    // system_error, and both end as the same 500 in plain form.
    const std::vector<Case> cases = {
        {[] { throw detail::BadRequest(); }, 400, "invalid_request", false},
        {[] { throw detail::TemplateUnavailable(); }, 503, "contract_unavailable", false},
        {[] { throw detail::InvalidGameSession(); }, 401, "invalid_session", true},
        {[] { throw detail::AccountStateUnavailable(); }, 503, "state_unavailable", true},
        {[] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); }, 500,
         "state_write_failed", false},
        {[] { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error)); }, 500,
         "state_write_failed", false},
    };
    const HeaderList none;
    const detail::RouteRequest request{"POST", "api.brackmoor.test", "api.brackmoor.test", "/v1/x", "/v1/x",
                                       "/v1/x", none, "", nullptr};
    for (const Case& c : cases) {
        const Response response = detail::call_generated(
            [&](const detail::RouteRequest&) -> Response {
                c.raise();
                return {};
            },
            request);
        EXPECT_EQ(response.status, c.status) << c.code;
        EXPECT_EQ(response.headers, c.private_form ? PRIVATE : PLAIN) << c.code;
        EXPECT_EQ(response.body, "{\"error\":\"" + c.code + "\"}");
    }
    // An exception the wrapper does not know, here a logic_error, passes through unchanged and
    // does not become an error answer.
    EXPECT_THROW(detail::call_generated([](const detail::RouteRequest&) -> Response { throw std::logic_error("x"); },
                                        request),
                 std::logic_error);
    // A handler that returns normally has its response passed on; the quotes in the body come from
    // writing the route as a JSON string.
    const Response ok = detail::call_generated(
        [](const detail::RouteRequest& r) { return detail::json(json::Value(r.dispatch_route)); }, request);
    EXPECT_EQ(ok.body, "\"/v1/x\"");
}

// Only slashes at the end are dropped, so the inner pair in /a//b// stays and "///" still leaves
// "/". %2F is lower-cased as text and not decoded.
TEST(DispatchRoute, LowerCasesAndDropsTrailingSlashes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"}, {"///", "/"}, {"/V1/ME/ME/", "/v1/me/me"}, {"/a%2F/", "/a%2f"}, {"/a//b//", "/a//b"}};
    for (const auto& [path, route] : cases) EXPECT_EQ(detail::dispatch_route(path), route) << path;
}

}  // namespace
}  // namespace brackmoor::server
