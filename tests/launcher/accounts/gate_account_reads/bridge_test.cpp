// The render-gate bridge against a loopback stand-in for the service: the
// gate read session's mint, single flight, age and revoke; account reads
// with last-good replay and health; forwards; purchase write-through; and
// trophy media.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "common/ascii.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "common/json_oracle.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "launcher/accounts/gate_account_reads/bridge_fixture.hpp"  // tests/launcher/...
#include "support/eventually.hpp"

namespace brackmoor::launcher {
namespace {

using testing::account_record;
using testing::note_count;
using testing::Notes;
using testing::ServiceStandIn;
using Answer = testing::ScriptedAnswer;
using json::Value;

// CATALOG, LAUNCH and CONNECT are the three calls of a mint, in that order, so their counts show
// how far a mint got. ME and MEMBERSHIP are reads that are sent only once a mint has succeeded.
constexpr const char* ME = "/v1/Me/me";
constexpr const char* CATALOG = "/vessaline/v1/catalog";
constexpr const char* LAUNCH = "/vessaline/v1/launch";
constexpr const char* CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";
constexpr const char* MEMBERSHIP = "/v1/Membership/get_type";

// Names come back in the order and spelling the record holds, although skip is matched without
// regard to case. A comparison with a literal list therefore pins order and spelling, and fails on
// one header too many as well as on one missing.
std::vector<std::string> header_names(const testing::RecordedRequest& r, std::initializer_list<const char*> skip) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
        bool skipped = false;
        for (const char* s : skip) skipped = skipped || ascii::iequals(name, s);
        if (!skipped) names.push_back(name);
    }
    return names;
}

// The result refers into the caller's vector, so that vector must outlive it: tests keep the
// request list in a local or copy the record at once. A missing target throws, which fails the
// test instead of handing back a null to check.
const testing::RecordedRequest& first(const std::vector<testing::RecordedRequest>& requests, std::string_view target) {
    for (const auto& r : requests) {
        if (r.target == target) return r;
    }
    throw std::runtime_error("no such request");
}


// ---- Mint -------------------------------------------------------------------

TEST(GateBridgeMint, TenReadsOneMint) {
    ServiceStandIn service;
    service.set_json(ME, 200, R"({"ems": 12.5})");
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    const Value account = account_record();
    const Value stub = LauncherStore::me_fields(account);
    std::vector<std::future<std::optional<Value>>> reads;
    for (int i = 0; i < 10; ++i) {
        // The explicit async policy gives every read its own thread; a deferred one would run only
        // at get(), one after another, and never race for the mint. The futures are declared after
        // the bridge, account and stub they borrow, so an early return from a failed ASSERT still
        // joins the threads before those are destroyed.
        reads.push_back(std::async(std::launch::async, [&] { return bridge->read(ME, "", &account, &stub).body; }));
    }
    for (auto& r : reads) {
        const auto body = r.get();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->at("ems"), Value(12.5));
    }
    // The mint is shared but the reads are not merged: one catalogue, launch and connect call
    // serve ten separate requests for ME.
    EXPECT_EQ(service.count(CATALOG), 1);
    EXPECT_EQ(service.count(LAUNCH), 1);
    EXPECT_EQ(service.count(CONNECT), 1);
    EXPECT_EQ(service.count(ME), 10);

    const auto requests = service.requests();
    const auto& catalogue = first(requests, CATALOG);
    // The exact list keeps the catalogue call free of any other header. The launch call below may
    // add just two more: the content type of its body and the gate-read mark.
    EXPECT_EQ(header_names(catalogue, {"Host", "Accept", "Content-Length"}),
              (std::vector<std::string>{"Authorization", "X-Brackmoor-Launcher-Capability"}));
    EXPECT_EQ(catalogue.values("Authorization"), std::vector<std::string>{std::string("Bearer ") + testing::BEARER});
    const auto& launch = first(requests, LAUNCH);
    EXPECT_EQ(header_names(launch, {"Host", "Accept", "Content-Length"}),
              (std::vector<std::string>{"Authorization", "X-Brackmoor-Launcher-Capability", "Content-Type",
                                        "X-Brackmoor-Gate-Read"}));
    EXPECT_EQ(launch.values("X-Brackmoor-Gate-Read"), std::vector<std::string>{"1"});
    // Python's json.dumps supplies the expected bytes, so key order and the space after each colon
    // and comma count. The ids r1 and l1 and the numbers 7 and 3 all travel as strings.
    const auto golden = testing::run_python(
        "import json,sys\nsys.stdout.write(json.dumps({'client_build': 'cb-1', 'reserve_id': 'r1', 'spawn_id': '7', "
        "'loadout_id': 'l1', 'time_id': '3', 'language': 'en_US'}))\n",
        "");
    ASSERT_EQ(golden.size(), 1u);
    EXPECT_EQ(launch.body, golden[0]);
    const auto& connect = first(requests, CONNECT);
    EXPECT_EQ(connect.values("X-Brackmoor-Original-Host"),
              std::vector<std::string>{FirstPartyHosts::defaults().host(HostRole::game_server)});
    EXPECT_EQ(connect.values("X-Qrn-Session"), std::vector<std::string>{testing::session_number(1)});
    EXPECT_TRUE(connect.values("Authorization").empty());
    const auto& me = first(requests, ME);
    EXPECT_EQ(me.values("X-Brackmoor-Original-Host"),
              std::vector<std::string>{FirstPartyHosts::defaults().host(HostRole::api)});
    EXPECT_TRUE(me.values("Authorization").empty());
}

TEST(GateBridgeMint, FailingMintsAreTriedByEachWaiter) {
    ServiceStandIn service;
    service.set_json(CATALOG, 500, "{}");
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    const Value account = account_record();
    std::vector<std::future<std::optional<Value>>> reads;
    for (int i = 0; i < 10; ++i) {
        // No stub is passed here, so a failed mint has nothing to fall back on and the body stays
        // empty.
        reads.push_back(std::async(std::launch::async, [&] { return bridge->read(MEMBERSHIP, "", &account).body; }));
    }
    for (auto& r : reads) EXPECT_FALSE(r.get());
    // Only a successful mint is shared. A waiter that finds the mint before it failed tries its
    // own, hence ten catalogue calls for ten reads, and since none gets past the catalogue,
    // neither a launch nor the read itself is sent.
    EXPECT_EQ(service.count(CATALOG), 10);
    EXPECT_EQ(service.count(LAUNCH), 0);
    EXPECT_EQ(service.count(MEMBERSHIP), 0);
}

TEST(GateBridgeMint, MintReasons) {
    // launches tells whether the mint stopped before or after the launch call. reason is what the
    // notes record, while cause is the coarser word that health reports: of these cases only the
    // refused catalogue becomes signin_expired.
    struct Case {
        const char* name;
        std::function<void(ServiceStandIn&)> script;
        const char* reason;
        int launches;
        const char* cause;
    };
    // Two cases fail on a 200 answer. catalog_incomplete has an empty time_options list and stops
    // before launch; launch_no_session returns forty letters A, which the mint does not take for a
    // session number.
    const std::vector<Case> cases = {
        {"catalog_401", [](ServiceStandIn& s) { s.set_json(CATALOG, 401, "{}"); }, "catalog_401", 0, "signin_expired"},
        {"catalog_incomplete",
         [](ServiceStandIn& s) {
             s.set_json(CATALOG, 200, R"({"client_build":"b","reserves":[{"id":1,"spawns":[{"id":1}]}],"loadouts":[{"id":1}],"time_options":[]})");
         },
         "catalog_incomplete", 0, "server_error"},
        {"launch_409", [](ServiceStandIn& s) { s.set_json(LAUNCH, 409, "{}"); }, "launch_409", 1, "server_error"},
        {"launch_no_session",
         [](ServiceStandIn& s) { s.set_json(LAUNCH, 200, R"({"session":")" + std::string(40, 'A') + R"("})"); },
         "launch_no_session", 1, "server_error"},
        {"connect_500", [](ServiceStandIn& s) { s.set_json(CONNECT, 500, "{}"); }, "connect_500", 1, "server_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStandIn service;
        c.script(service);
        ManualClock clock;
        Notes notes;
        auto bridge = testing::make_bridge(service, &clock, notes.make());
        const Value account = account_record();
        EXPECT_FALSE(bridge->read(MEMBERSHIP, "", &account).body);
        EXPECT_EQ(service.count(LAUNCH), c.launches);
        EXPECT_EQ(service.count(MEMBERSHIP), 0);
        // One failure is told in two ways: the notes file it under the pseudo-route _mint with the
        // exact step, and health lists the read that suffered from it as no_game_session.
        EXPECT_EQ(note_count(bridge->notes().snapshot(), "_mint", c.reason), 1);
        const Value health = bridge->health_snapshot(&account);
        EXPECT_EQ(health.at("cause"), Value(c.cause));
        EXPECT_EQ(health.at("routes").at(0).at("reason"), Value("no_game_session"));
        ASSERT_FALSE(notes.lines.empty());
        EXPECT_EQ(notes.lines[0], std::string("note: account read fell back to stub: _mint [") + c.reason + "]");
    }
}

TEST(GateBridgeMint, SessionAgeAndRevoke) {
    ServiceStandIn service;
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    const Value account = account_record();
    ASSERT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);
    // 82,799 seconds is one second short of 23 hours, and the session is still reused. One second
    // more makes 82,800 and forces a second launch, so the age counts from the mint and the reuse
    // in between did not renew it.
    clock.advance(std::chrono::seconds(82'799));
    ASSERT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);
    EXPECT_EQ(service.count(LAUNCH), 1);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);
    EXPECT_EQ(service.count(LAUNCH), 2);

    // A logout that lost the race to a newer bearer changes nothing.
    bridge->forget_account(account_record("bearer-OTHER-1"));
    EXPECT_EQ(service.count("/vessaline/v1/launch/revoke"), 0);
    ASSERT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);
    EXPECT_EQ(service.count(LAUNCH), 2);

    bridge->forget_account(account);
    // Exactly one revoke is sent and it names session 2, the one in the cache. Session 1, replaced
    // for its age, is not revoked. The auto below copies the record, so it does not depend on how
    // long the request list lives.
    ASSERT_EQ(service.count("/vessaline/v1/launch/revoke"), 1);
    const auto revoke = first(service.requests(), "/vessaline/v1/launch/revoke");
    EXPECT_EQ(revoke.body, R"({"session": ")" + testing::session_number(2) + R"("})");
    EXPECT_EQ(revoke.values("Authorization"), std::vector<std::string>{std::string("Bearer ") + testing::BEARER});
}

// Each operation's outcome says what its own calls met: a mint that had the
// bearer refused, or a read session handed to it (so the request may have
// reached the service); a call that reached neither says nothing.
TEST(GateBridgeMint, EachOutcomeSaysWhatItsOwnCallsMet) {
    const std::string image = "/trophy-media/v1/image/" + std::string(64, 'a') + ".jpg";
    const Value purchase = Value(json::Object{{"item_id", "7"}});
    // All four operations are reduced to the BridgeCalls they return, so one loop can hold them to
    // the same rule. A new operation on the bridge belongs in this table and in the one of the
    // next test.
    const std::vector<std::pair<const char*, std::function<BridgeCalls(AccountReadProxy&, const Value*)>>> operations = {
        {"read", [](AccountReadProxy& b, const Value* a) { return b.read(MEMBERSHIP, "", a).calls; }},
        {"forward", [](AccountReadProxy& b, const Value* a) { return b.forward("/v1/Me/friends", "", a).calls; }},
        {"write", [&](AccountReadProxy& b, const Value* a) { return b.write(BUY_PATH, purchase, a).calls; }},
        {"media", [&](AccountReadProxy& b, const Value* a) { return b.media(image, a).calls; }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        ManualClock clock;
        ServiceStandIn refusing;
        refusing.set_json(CATALOG, 401, "{}");
        const Value account = account_record();
        // The bridge here is a temporary that lives to the end of the statement, which is enough
        // because the outcome is returned by value.
        const BridgeCalls refused = operation(*testing::make_bridge(refusing, &clock), &account);
        EXPECT_TRUE(refused.bearer_refused);
        EXPECT_FALSE(refused.session_served);

        ServiceStandIn service;
        auto bridge = testing::make_bridge(service, &clock);
        for (int call = 0; call < 2; ++call) {  // a fresh mint, then the cached session
            const BridgeCalls served = operation(*bridge, &account);
            EXPECT_TRUE(served.session_served) << call;
            EXPECT_FALSE(served.bearer_refused) << call;
        }
        // This record has no compat entry and so no bearer to present. Both flags stay false even
        // though the bridge still holds a session for the linked account.
        const Value unlinked = Value(json::Object{{"id", 7}, {"username", "Hunter"}});
        const BridgeCalls none = operation(*bridge, &unlinked);
        EXPECT_FALSE(none.session_served || none.bearer_refused);
    }
}

// A request's handle merges what each of its calls met, whichever
// operation made it: a refusal of the hunter's bearer stays in the record
// after a later call of the same request was served.
TEST(GateBridgeMint, ARequestsHandleMergesWhatEachOfItsCallsMet) {
    const std::string image = "/trophy-media/v1/image/" + std::string(64, 'a') + ".jpg";
    const Value purchase = Value(json::Object{{"item_id", "7"}});
    const std::vector<std::pair<const char*, std::function<void(BridgeRequest&, const Value*)>>> operations = {
        {"read", [](BridgeRequest& r, const Value* a) { (void)r.read(MEMBERSHIP, "", a); }},
        {"forward", [](BridgeRequest& r, const Value* a) { (void)r.forward("/v1/Me/friends", "", a); }},
        {"write", [&](BridgeRequest& r, const Value* a) { (void)r.write(BUY_PATH, purchase, a); }},
        {"media", [&](BridgeRequest& r, const Value* a) { (void)r.media(image, a); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        ManualClock clock;
        ServiceStandIn service;
        const std::string refused_bearer = "bearer-REFUSED-1b2c";
        // The answer depends on the bearer, so a single service can refuse one account and serve
        // another within the same request.
        service.set(CATALOG, [refused_bearer](const testing::RecordedRequest& r) {
            return r.values("Authorization") == std::vector<std::string>{"Bearer " + refused_bearer}
                       ? Answer::json(401, "{}")
                       : Answer::json(200, testing::CATALOGUE);
        });
        auto bridge = testing::make_bridge(service, &clock);
        const Value refused = account_record(refused_bearer);
        Value served = account_record();
        // The whole compat entry is replaced, giving the served record an account id of its own.
        // The two calls then share nothing but the request handle, and the merged flags can come
        // only from there.
        served.as_object().insert_or_assign("compat", Value(json::Object{{"account_id", "acc-2"},
                                                                         {"session_token", testing::BEARER}}));
        BridgeRequest request(*bridge);
        operation(request, &refused);
        EXPECT_TRUE(request.calls().bearer_refused);
        EXPECT_FALSE(request.calls().session_served);
        operation(request, &served);
        EXPECT_TRUE(request.calls().bearer_refused);
        EXPECT_TRUE(request.calls().session_served);
        EXPECT_EQ(&request.bridge(), bridge.get());
    }
}

// The owner's cut (the launcher closing) while a read's mint waits on a
// service that takes the connection and never answers: the call ends at
// once rather than at its bound, and no call starts after it.
TEST(GateBridgeMint, TheOwnersCutEndsCallsOnASilentServiceAndStartsNone) {
    testing::SilentListener silent;
    std::stop_source cut;
    AccountReadProxyOptions options;
    // With bounds of an hour, the 120 second wait below can succeed only if the cut ended the
    // call; a timeout would come far too late.
    options.timeout = 3'600;
    options.mint_timeout = 3'600;
    options.stop = cut.get_token();
    AccountReadProxy bridge(silent.origin(), std::move(options));
    const Value account = account_record();
    auto read = std::async(std::launch::async, [&] { return BridgeRequest(bridge).read(MEMBERSHIP, "", &account); });
    // The cut must wait for the connection. Made earlier, it would only show that no call starts,
    // not that a running one is ended.
    ASSERT_TRUE(testing::eventually([&] { return silent.connected(); }));
    cut.request_stop();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(read.get().body, std::nullopt);
    EXPECT_EQ(BridgeRequest(bridge).forward("/v1/Me/friends", "", &account).reason, "unreachable");
    EXPECT_FALSE(silent.connected());
}

TEST(GateBridgeMint, RacingInvalidSessionRetriesKeepOneSession) {
    ServiceStandIn service;
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    // The generation stands for this binding of account and bearer, and the forget and acquire
    // calls below must quote it.
    const std::uint64_t generation = bridge->bind_credential("acc-1", testing::BEARER);
    const auto s1 = bridge->acquire_session("acc-1", testing::BEARER, generation, false);
    ASSERT_TRUE(s1);
    // Both requests met a 401 "invalid_session" with s1; the first retry mints s2.
    bridge->forget_cached_session("acc-1", generation, *s1);
    const auto s2 = bridge->acquire_session("acc-1", testing::BEARER, generation, true, &*s1);
    // The second retry must not drop s2.
    bridge->forget_cached_session("acc-1", generation, *s1);
    // The cache holds s2 by now, so forgetting s1 matches nothing. Acquire is told that s1 was the
    // rejected session, finds a different one cached and returns it, which keeps the launches at
    // two instead of three.
    const auto s3 = bridge->acquire_session("acc-1", testing::BEARER, generation, true, &*s1);
    ASSERT_TRUE(s2 && s3);
    EXPECT_NE(*s1, *s2);
    EXPECT_EQ(*s2, *s3);
    EXPECT_EQ(service.count(LAUNCH), 2);
}

TEST(GateBridgeMint, NotesMuteAfterForty) {
    std::vector<std::string> lines;
    FallbackNotes notes([&](std::string_view line) { lines.emplace_back(line); });
    for (int i = 0; i < 45; ++i) notes.record("/v1/Me/me", "status_500");
    notes.record("/v1/Me/me", "ok");
    notes.record("/v1/Inventory/buy", "refused", "write");
    // The limit applies to the lines, not to the counting. Of 47 records the first 40 print, the
    // 40th announcing the silence, and the counters go on to 45. The recent list holds 46 because
    // the ok is counted but not listed there.
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[0], "note: account read fell back to stub: /v1/Me/me [status_500]");
    EXPECT_EQ(lines[39], "note: account read fell back to stub: /v1/Me/me [status_500] (further notes suppressed)");
    const Value snapshot = notes.snapshot();
    EXPECT_EQ(note_count(snapshot, "/v1/Me/me", "status_500"), 45);
    EXPECT_EQ(note_count(snapshot, "/v1/Me/me", "ok"), 1);
    const auto& recent = snapshot.at("recent").as_array();
    EXPECT_EQ(recent.size(), 46u);
    EXPECT_EQ(recent.back().at("reason"), Value("refused"));

    std::vector<std::string> write_lines;
    // A fresh object is needed because the one above is already mute. The third argument selects
    // the wording, which for a purchase must say that nothing was debited.
    FallbackNotes writes([&](std::string_view line) { write_lines.emplace_back(line); });
    writes.record("/v1/Inventory/buy", "unreachable", "write");
    EXPECT_EQ(write_lines.at(0), "note: purchase NOT delivered (nothing was debited): /v1/Inventory/buy [unreachable]");
}

}  // namespace
}  // namespace brackmoor::launcher
