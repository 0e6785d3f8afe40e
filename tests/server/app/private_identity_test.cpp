// The private gameplay identity and its connect, Me/me and Me/poll
// projections.
#include "server/app/private_identity.hpp"

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/app/issued_sessions.hpp"
#include "shared/avatar/avatar_routes.hpp"

namespace brackmoor::server::app {
namespace {

using json::Object;
using json::Value;

const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string UUID = "ec1fd9a8-e717-58d4-ae14-3fffc346529c";

PrivateGameplayIdentity identity() { return PrivateGameplayIdentity(ID, 1, 2, UUID, "Marsh.Hunter", "marsh.hunter"); }

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const PrivateIdentityError& e) {
        return e.what();
    }
    return "";
}

Value connect_template() {
    return Object{{"account_info", Object{{"id", 9}, {"uuid", "x"}, {"email", "a@b"}, {"locale", "de_DE"},
                                          {"country", "DE"}, {"user_id", 8}, {"steam_id", "s"}, {"timezone", "t"},
                                          {"facebook_id", "f"}, {"email_verified", 1}, {"share_on_facebook", 1},
                                          {"user_group", 1}}},
                  {"account", Object{{"handle", "cap"}, {"user_id", 8}, {"hostname", "cap"}, {"account_id", 9},
                                     {"avatar_url", "u"}, {"facebook_enabled", true}, {"share_on_facebook", true}}},
                  {"network", Object{{"ip", "198.51.100.7"}, {"host", "h"}, {"handle", "cap"}, {"user_id", 8},
                                     {"singleplayer", true}}}};
}

TEST(PrivateIdentity, IdentityChecksTable) {
    EXPECT_NO_THROW(identity());
    EXPECT_EQ(identity().hostname(), "marsh.hunter");
    struct Case {
        std::string id;
        std::int64_t user;
        std::int64_t account;
        std::string uuid;
        std::string handle;
        std::string hostname;
        const char* message;
    };
    const Case cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF", 1, 2, UUID, "Marsh.Hunter", "marsh.hunter", "local account ID is invalid"},
        {ID, 1, 2, UUID, ".marsh", ".marsh", "local account handle is invalid"},
        {ID, 1, 2, UUID, "Marsh.Hunter", "Marsh.Hunter", "private gameplay identity is invalid"},
        {ID, 3, 3, UUID, "Marsh.Hunter", "marsh.hunter", "private gameplay identity is invalid"},
        {ID, 0, 2, UUID, "Marsh.Hunter", "marsh.hunter", "private gameplay identity is invalid"},
        {ID, 1, 2147483648LL, UUID, "Marsh.Hunter", "marsh.hunter", "private gameplay identity is invalid"},
        {ID, 1, 2, "EC1FD9A8-E717-58D4-AE14-3FFFC346529C", "Marsh.Hunter", "marsh.hunter",
         "private gameplay identity is invalid"},
        {ID, 1, 2, "{" + UUID + "}", "Marsh.Hunter", "marsh.hunter", "private gameplay identity is invalid"},
        {ID, 1, 2, "ec1fd9a8e71758d4ae143fffc346529c", "Marsh.Hunter", "marsh.hunter",
         "private gameplay identity is invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { PrivateGameplayIdentity(c.id, c.user, c.account, c.uuid, c.handle, c.hostname); }),
                  c.message)
            << c.id << " " << c.handle << " " << c.uuid;
    }
}

TEST(PrivateIdentity, ConnectMeAndPoll) {
    Value connect = connect_template();
    apply_private_identity_to_connect(connect, identity(), "en_US");
    EXPECT_EQ(connect.at("account_info").at("id"), Value(2));
    EXPECT_EQ(connect.at("account_info").at("user_id"), Value(1));
    EXPECT_EQ(connect.at("account_info").at("facebook_id"), Value());
    EXPECT_EQ(connect.at("account_info").at("locale"), Value("en_US"));
    EXPECT_EQ(connect.at("account_info").at("user_group"), Value(1));
    EXPECT_EQ(connect.at("account").at("handle"), Value("Marsh.Hunter"));
    EXPECT_EQ(connect.at("account").at("facebook_enabled"), Value(false));
    EXPECT_EQ(connect.at("network").at("host"), Value(1));
    EXPECT_EQ(connect.at("network").at("ip"), Value("127.0.0.1"));
    EXPECT_EQ(connect.at("account").as_object().members().front().first, "handle");

    Value no_host = connect_template();
    no_host.at("network").as_object().erase("host");
    EXPECT_EQ(refusal([&] { apply_private_identity_to_connect(no_host, identity(), "en_US"); }),
              "connect network template is invalid");
    Value any = connect_template();
    EXPECT_EQ(refusal([&] { apply_private_identity_to_connect(any, identity(), "en_us"); }),
              "private identity locale is invalid");

    const std::string stock = state::local_avatar_route(Value(1000012));
    Value me = Object{{"id", 9},        {"uuid", "x"},          {"avatar", "https://cdn.example/a.png"},
                      {"handle", "c"},  {"locale", "de_DE"},    {"country", "DE"},
                      {"hostname", "c"}, {"timezone", "t"},     {"continent", "EU"}};
    Value me_stock = me;
    me_stock.as_object().insert_or_assign("avatar", stock);
    apply_private_identity_to_me(me, identity(), "en_US");
    apply_private_identity_to_me(me_stock, identity(), "en_US");
    EXPECT_EQ(me.at("avatar"), Value(state::default_avatar_route()));
    EXPECT_EQ(me_stock.at("avatar"), Value(stock));
    EXPECT_EQ(me.at("id"), Value(1));
    EXPECT_EQ(me.at("continent"), Value(""));

    Value poll = Object{{"counter", 0}, {"friend_requests", 0}, {"unread_messages", 0},
                        {"ems", 0.0},   {"gms", 0.0},           {"avatar", ""}};
    apply_private_identity_to_poll(poll);
    EXPECT_EQ(poll.at("avatar"), Value(state::default_avatar_route()));
    poll.as_object().insert_or_assign("ems", 0);
    EXPECT_EQ(refusal([&] { apply_private_identity_to_poll(poll); }), "Me/poll identity template is invalid");
}

TEST(PrivateIdentity, LauncherTokenAndJwtClaims) {
    Value token = Object{{"err", 0}, {"account_id", 9}, {"user_id", 8}, {"expires", 5}};
    apply_private_identity_to_orvane_token(token, identity());
    EXPECT_EQ(json::to_compact_json(token), R"({"err":0,"account_id":2,"user_id":1,"expires":5})");
    Value no_user = Object{{"account_id", 9}};
    EXPECT_EQ(refusal([&] { apply_private_identity_to_orvane_token(no_user, identity()); }),
              "orvane token identity template is invalid");

    EXPECT_EQ(json::to_compact_json(private_jwt_claims(identity(), 100, 1900, "j-1")),
              R"({"brackmoor_veltane_id":"1","iss":"brackmoor-veltane-vessaline","ip":"127.0.0.1","jti":"j-1",)"
              R"("exp":1900,"iat":100,"nbf":100})");
    struct Case {
        std::int64_t issued;
        std::int64_t expires;
        std::string id;
    };
    const Case refused[] = {{-1, 10, "j"}, {10, 10, "j"}, {10, 9, "j"}, {0, 1, ""}, {0, 1, std::string(129, 'j')},
                            {0, 1, "\xff"}};
    for (const Case& c : refused) {
        EXPECT_EQ(refusal([&] { private_jwt_claims(identity(), c.issued, c.expires, c.id); }),
                  "private JWT identity is invalid")
            << c.issued << " " << c.expires << " " << c.id.size();
    }
    EXPECT_NO_THROW(private_jwt_claims(identity(), 0, 1, std::string(128, 'j')));
}

TEST(PrivateIdentity, ResolvedFromTheAccountService) {
    accounts::testing::ServiceFixture accounts;
    const accounts::Account account = accounts.service->register_account("Marsh.Hunter", "correct horse battery", "M");
    const accounts::GameIdentity game = accounts.service->get_game_identity(account.account_id());
    IssuedGameSession record;
    record.account_id = account.account_id();
    record.username = "Marsh.Hunter";
    const PrivateGameplayIdentity resolved = private_gameplay_identity(record, accounts.service.get());
    EXPECT_EQ(resolved.handle(), "Marsh.Hunter");
    EXPECT_EQ(resolved.hostname(), "marsh.hunter");
    EXPECT_EQ(resolved.legacy_user_id(), game.veltane_user_id());
    EXPECT_EQ(resolved.legacy_account_id(), game.veltane_account_id());
    EXPECT_EQ(resolved.uuid(), game.uuid());

    IssuedGameSession unknown = record;
    unknown.account_id = std::string(32, 'f');
    IssuedGameSession legacy;
    for (const auto& [r, service] : std::vector<std::pair<IssuedGameSession, accounts::AccountService*>>{
             {record, nullptr}, {legacy, accounts.service.get()}, {unknown, accounts.service.get()}}) {
        EXPECT_EQ(refusal([&] { private_gameplay_identity(r, service); }), "private gameplay identity is unavailable");
    }
}

}  // namespace
}  // namespace brackmoor::server::app
