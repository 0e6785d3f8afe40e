/*
 * Exercises the pieces around the route handlers without building an application: the error
 * answers, the wrapper that turns thrown failures into them, and the path form used for dispatch.
 * A handler signals failure by throwing; call_generated answers the failures it knows with a
 * status, a code and either plain or no-store headers, and lets other exceptions through to its
 * caller. The two header lists below are the expected forms in both the envelope test and the
 * wrapper test.
 */
#include "server/app/route_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/transport.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;

const HeaderList PLAIN = {{"Content-Type", "application/json; charset=utf-8"}};
const HeaderList PRIVATE = {{"Content-Type", "application/json; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"Pragma", "no-cache"},
                            {"X-Content-Type-Options", "nosniff"}};

TEST(ErrorEnvelope, PlainAndPrivateForms) {
    const Response plain = detail::error(404, "not_found");
    EXPECT_EQ(plain.status, 404);
    EXPECT_EQ(plain.headers, PLAIN);
    EXPECT_EQ(plain.body, "{\"error\":\"not_found\"}");

    const Response with_extra = detail::private_error(429, "too_many_requests", {{"Retry-After", "5"}});
    // Extra headers come after the four private ones, so the expected list is extended at its end.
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
    // The 5000-character file name is longer than common file systems accept, so examining it
    // fails as an input/output error and not as a missing file.
    const std::vector<Case> cases = {
        {[] { throw detail::BadRequest(); }, 400, "invalid_request", false},
        {[] { throw detail::TemplateUnavailable(); }, 503, "contract_unavailable", false},
        {[] { throw detail::InvalidGameSession(); }, 401, "invalid_session", true},
        {[] { throw detail::AccountStateUnavailable(); }, 503, "state_unavailable", true},
        // The real failures the project raises, from the calls that raise them.
        {[] { canonical_ip("not an address"); }, 503, "contract_unavailable", false},
        {[] { throw state::StateIoError("gameplay state could not be written"); }, 500, "state_write_failed", false},
        {[] { files::examine_entry(fs::path("/") / std::string(5000, 'x')); }, 500, "state_write_failed", false},
    };
    const HeaderList none;
    const detail::RouteRequest request{"POST", "api.brackmoor.test", "api.brackmoor.test", "/v1/x", "/v1/x",
                                       "/v1/x", none, "", nullptr};
    for (const Case& c : cases) {
        const Response response = detail::call_generated(
            [&](const detail::RouteRequest&) -> Response {
                c.raise();
                // Not reached in these cases, since each raise() throws; it only gives the lambda
                // a return value.
                return {};
            },
            request);
        EXPECT_EQ(response.status, c.status) << c.code;
        EXPECT_EQ(response.headers, c.private_form ? PRIVATE : PLAIN) << c.code;
        EXPECT_EQ(response.body, "{\"error\":\"" + c.code + "\"}");
    }
    EXPECT_THROW(detail::call_generated([](const detail::RouteRequest&) -> Response { throw std::logic_error("x"); },
                                        request),
                 std::logic_error);
    // Only the input/output kind of the file helpers is an input/output failure.
    const auto missing = [&](const detail::RouteRequest&) -> Response {
        // The parent directory does not exist. That is a FileError of another kind than the
        // overlong name above, so it must leave the wrapper unconverted.
        files::read_guarded(fs::path("/") / "brackmoor-absent" / "file", {.max_bytes = 1});
        return {};
    };
    EXPECT_THROW(detail::call_generated(missing, request), files::FileError);
    const Response ok = detail::call_generated(
        [](const detail::RouteRequest& r) { return detail::json(json::Value(r.dispatch_route)); }, request);
    EXPECT_EQ(ok.body, "\"/v1/x\"");
}

// Escapes are not decoded: %2F only becomes %2f and never acts as a slash. Slashes are dropped at
// the end alone, so /a//b// gives /a//b, and a path made of slashes keeps one.
TEST(DispatchRoute, LowerCasesAndDropsTrailingSlashes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"}, {"///", "/"}, {"/V1/ME/ME/", "/v1/me/me"}, {"/a%2F/", "/a%2f"}, {"/a//b//", "/a//b"}};
    for (const auto& [path, route] : cases) EXPECT_EQ(detail::dispatch_route(path), route) << path;
}

}  // namespace
}  // namespace brackmoor::server
