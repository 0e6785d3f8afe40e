/*
 * Drives CompatibilityApplication in process against a demo corpus written to a temporary
 * directory. The fixture builds a new corpus, state and application for each test, and requests go
 * straight to handle() without a socket. The tests follow the order in which a request is decided:
 * a mounted administrator application is asked first, then come the health answer, the replay of
 * captured responses and the fixed JSON errors. RecordingAdmin stands in for the administrator
 * side and echoes its arguments, so a test can see exactly what was passed on.
 */
#include "server/composition/application.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devdata/demo_corpus.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/app/transport.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

// The headers expected on health answers and on the application's own error answers, as opposed to
// replayed ones, which keep their captured headers.
const HeaderList PLAIN = {{"Content-Type", "application/json; charset=utf-8"}};

class ApplicationTest : public ::testing::Test {
protected:
    ApplicationTest()
        : corpus_(devdata::write_demo_corpus(dir_ / "demo")), app_(ContractStore::load(corpus_.root), legacy_state()) {}

    // Legacy single-subject mode: one state bound to the corpus subject.
    ConstructorArguments legacy_state() const {
        ConstructorArguments arguments;
        // The state takes the fingerprint of the same corpus the application serves, so the
        // contracts are loaded here as well.
        const ContractStore contracts = ContractStore::load(corpus_.root);
        arguments.inventory_state =
            std::make_shared<state::GameplayState>(dir_ / "state.json", contracts.subject_fingerprint());
        return arguments;
    }

    // Declaration order matters: corpus_ is written into dir_, and app_ is built from both, so
    // each must be initialised before the next.
    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    CompatibilityApplication app_;
};

TEST_F(ApplicationTest, HealthAnswersAnyHostOnGetOnly) {
    // The contract count is that of the replayed routes, so it follows the corpus instead of being
    // a fixed number.
    const std::string body = "{\"service\":\"brackmoor-veltane-compat\",\"status\":\"ok\",\"contracts\":" +
                             std::to_string(corpus_.replayed.size()) + "}";
    for (const char* target : {"/health", "/health/", "/HEALTH", "/Health//", "/health?verbose=1"}) {
        // Malformed hosts such as an unclosed bracket are included because health is answered
        // whatever the host says.
        for (const char* host : {"", "api.brackmoor.test", "example.invalid", "[::1", "bad host"}) {
            const Response response = app_.handle("get", host, target);
            EXPECT_EQ(response.status, 200) << target << " " << host;
            EXPECT_EQ(response.headers, PLAIN);
            EXPECT_EQ(response.body, body);
        }
    }
    // A POST gets the ordinary 404 for an unknown host and for the first-party host alike, not a
    // 405.
    const Response post = app_.handle("POST", "example.invalid", "/health");
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(post.headers, PLAIN);
    EXPECT_EQ(post.body, "{\"error\":\"not_found\"}");
    EXPECT_EQ(app_.handle("POST", "api.brackmoor.test", "/health").status, 404);
}

TEST_F(ApplicationTest, ReplaysEveryCapturedRouteExactly) {
    for (const devdata::DemoRoute& route : corpus_.replayed) {
        // With a state, connect is projected from it rather than replayed.
        if (route.generated || route.path == "/json/vur-01-00/Quarn_GameClient/connect") continue;
        const Response response = app_.handle(route.method, route.host, route.target);
        EXPECT_EQ(response.status, route.status) << route.target;
        EXPECT_EQ(response.headers, route.kept_headers) << route.target;
        // The lookup takes the bare path where the request took the full target. The null check
        // must stop the test before the pointer is used.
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
    // Method and host ignore case, and the host also sheds a port or one trailing dot. Query and
    // fragment are dropped, and an empty target counts as "/". The path must match exactly:
    // /v1/Me/me gives 200, /v1/me/me and /v1/Me/me/ give 404.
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
    // The bracket opened in the target's authority is never closed, so the target cannot be split,
    // and the answer is 400 rather than the 404 of an unknown route.
    const Response response = app_.handle("GET", "api.brackmoor.test", "http://[api.brackmoor.test/v1/x");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers, PLAIN);
    EXPECT_EQ(response.body, "{\"error\":\"invalid_request\"}");
}

// Records what it was offered and claims the targets it was built with.
class RecordingAdmin : public AdminApplication {
public:
    explicit RecordingAdmin(std::vector<std::string> claimed) : claimed_(std::move(claimed)) {}
    // Each offer is recorded before the decision, claimed or not. The comparison is exact, so
    // claiming "/health" does not claim "/health/".
    bool handles(std::string_view target) override {
        offered.emplace_back(target);
        return std::find(claimed_.begin(), claimed_.end(), target) != claimed_.end();
    }
    Response handle(std::string_view method, std::string_view host, std::string_view target,
                    const HeaderList& headers, std::string_view body,
                    const RequestTransportContext* transport) override {
        // The arguments are joined with "|" into the body, headers as a count only, and a null
        // transport shows as "none".
        std::string seen = std::string(method) + "|" + std::string(host) + "|" + std::string(target) + "|" +
                           std::string(body) + "|" + std::to_string(headers.size()) + "|" +
                           (transport != nullptr ? transport->client_address() : "none");
        // No other answer expected in these tests has status 299, so it shows that the request
        // ended here.
        return Response{299, {{"X-Admin", "1"}}, seen};
    }
    std::vector<std::string> offered;

private:
    std::vector<std::string> claimed_;
};

TEST_F(ApplicationTest, MountedAdministratorApplicationComesBeforeEveryGate) {
    auto admin = std::make_shared<RecordingAdmin>(std::vector<std::string>{"/health", "/v1/Me/me", "/admin/x?y"});
    app_.mount_admin_application(admin);
    const RequestTransportContext transport = direct_transport_context("192.0.2.7");
    // Two names differing only in case must arrive as two headers, which the count of 2 in the
    // echo shows.
    const HeaderList headers = {{"X-A", "1"}, {"x-a", "2"}};

    Response health = app_.handle("get", "example.invalid", "/health", headers, "b", &transport);
    EXPECT_EQ(health.status, 299);
    EXPECT_EQ(health.headers, (HeaderList{{"X-Admin", "1"}}));
    // The method arrives in upper case although "get" was sent, while the host is passed on
    // unchanged, as the next request shows with its mixed case and port.
    EXPECT_EQ(health.body, "GET|example.invalid|/health|b|2|192.0.2.7");
    EXPECT_EQ(app_.handle("post", "API.brackmoor.test:443", "/v1/Me/me").body,
              "POST|API.brackmoor.test:443|/v1/Me/me||0|none");
    EXPECT_EQ(app_.handle("DELETE", "", "/admin/x?y").status, 299);

    // Targets it does not claim go on through the gates, and it is asked once per request.
    admin->offered.clear();
    EXPECT_EQ(app_.handle("GET", "any", "/health/").status, 200);
    EXPECT_EQ(app_.handle("POST", "api.brackmoor.test", "/v1/Me/me/").status, 404);
    EXPECT_EQ(admin->offered, (std::vector<std::string>{"/health/", "/v1/Me/me/"}));

    try {
        // A second mount must throw and not replace the first application.
        app_.mount_admin_application(std::make_shared<RecordingAdmin>(std::vector<std::string>{}));
        ADD_FAILURE() << "mounted twice";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "administrator application is already mounted");
    }
}

TEST_F(ApplicationTest, NoAdministratorApplicationIsRefused) {
    try {
        app_.mount_admin_application(nullptr);
        ADD_FAILURE() << "mounted nothing";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "administrator application is invalid");
    }
    // The refused mount leaves the application usable.
    EXPECT_EQ(app_.handle("GET", "any", "/health").status, 200);
}

}  // namespace
}  // namespace brackmoor::server
