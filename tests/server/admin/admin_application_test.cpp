// The administrator application over a real account database, a real audit
// store and real issued sessions: a failure that no answer of its own names
// still leaves the request's audit row.
#include "server/admin/admin_application.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/gameplay_fixture.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/admin/admin_store.hpp"
#include "server/admin/admin_operations.hpp"
#include "server/app/transport.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

using testing::FakeAccountLaunchPlane;
using testing::GameplayWorld;

const std::string TOKEN = "test-admin-token-0123456789abcdefghijklmnopqrstuvwxyz";

// The plane's cancel fails as a broken sidecar exchange would.
struct FailingPlane : FakeAccountLaunchPlane {
    // Only the cancel call is replaced, so the failure arises at one known step of the password
    // reset.
    void cancel_authority(std::string_view, std::string_view) override {
        throw std::runtime_error("multiplayer control plane is unavailable");
    }
};

TEST(AdminApplication, AnUnlistedFailureIsAnsweredAndAudited) {
    GameplayWorld f;
    brackmoor::testing::TempDir dir;
    IssuedSessionsOptions o;
    // The clock, accounts and gameplay states all come from the same world, so sessions and
    // operations act on the same account.
    o.clock = f.accounts.clock;
    o.account_service = f.service;
    o.multiplayer_plane = std::make_shared<FailingPlane>();
    o.gameplay_states = f.registry;
    o.durable_selection_supported = [](const launch::FixedLaunchSelection&, const std::string&) { return true; };
    IssuedSessions sessions(std::move(o));
    AdminOperationsCollaborators operations;
    operations.account_service = f.service;
    operations.account_state_registry = f.registry;
    // Held as a raw pointer: sessions is declared before the application that ends up with these
    // operations, so it is destroyed after it.
    operations.issued_sessions = &sessions;

    admin::AdminApplicationCollaborators c;
    // Loopback is both the only peer and the only client network, which is what the transport
    // context below presents.
    c.policy = std::make_shared<const accounts::AdminAccessPolicy>(std::vector<std::string>{"127.0.0.1"},
                                                                    std::vector<std::string>{"127.0.0.1/32"});
    c.token = std::make_shared<const admin::AdminToken>(admin::AdminToken::from_secret(TOKEN));
    c.store = std::make_shared<admin::AdminStore>(dir / "admin.db");
    c.account_service = f.service;
    c.operations = std::make_shared<const AdminOperations>(std::move(operations));
    admin::AdminHttpApplication application(std::move(c));

    // A live session, so the password reset cancels its runtime authority.
    f.service->authenticate("alice", "correct horse battery");
    const RequestTransportContext transport("127.0.0.1", "127.0.0.1", true);
    const HeaderList headers{{"Authorization", "Bearer " + TOKEN}};
    // The request satisfies the transport policy and the bearer token, so it gets as far as the
    // plane, whose runtime_error is then the only thing left to answer.
    const Response r = application.handle("PUT", "127.0.0.1", "/_admin/v1/accounts/" + f.alice.account_id() + "/password",
                                          headers, R"({"password":"another horse battery"})", &transport);
    EXPECT_EQ(r.status, 500);
    // The body is generic: the plane's own message must not reach the client.
    EXPECT_EQ(r.body, R"({"error":"internal_error"})");
    // Read while the application is still open, so the row must already be committed when handle
    // returns. An audit written only at shutdown would give 0 here.
    EXPECT_EQ(brackmoor::testing::sqlite_first_column(
                  dir / "admin.db", "SELECT count(*) FROM audit WHERE operation = 'password' AND status = 500"),
              "1");
}

}  // namespace
}  // namespace brackmoor::server
