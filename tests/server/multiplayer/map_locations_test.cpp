/*
 * Checks the map locations request from its form text to the bytes of the answer, and then the
 * service that ties the parts together. The first half feeds forms, rows and selections straight
 * to the value types, compares the serialised answer with Python's json module and fills one
 * answer to its size limit. The second half runs the service over a fake adapter, which supplies
 * rows and authorizations, and a fake plane, which names the lobby's host. ServiceFixture joins
 * the two fakes through one adapter pointer, and tests change the fakes' fields to provoke one
 * refusal at a time. Refusals are checked by exception type and message together, so rewording a
 * message breaks these tests.
 */
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

// Forty lower-case hex digits; the same length in upper case is refused in FormParsing.
const std::string TOKEN = std::string(40, 'd');
// Just above the lowest accepted network ID: 1,000,000,000 parses, while 999,999,999 is refused.
const std::int64_t NETWORK = 1'000'000'007;
const std::int64_t RESERVE = 3;
const std::string SOURCE = "10.20.30.40";

// A valid static row has these eight keys, no item_id, a define that differs from its type, and
// string metadata. With id 7 the define is LODGE_7. The refusal tests start from this row and
// spoil one thing, so it has to stay valid by itself.
json::Value static_row(std::int64_t id, const std::string& metadata = "m") {
    json::Object row;
    row.insert_or_assign("id", id);
    row.insert_or_assign("pos", json::parse(R"({"x":1,"y":2.5,"z":-3})"));
    row.insert_or_assign("name", "Lodge " + std::to_string(id));
    row.insert_or_assign("type", "LODGE");
    row.insert_or_assign("define", "LODGE_" + std::to_string(id));
    row.insert_or_assign("reserve", RESERVE);
    row.insert_or_assign("metadata", metadata);
    row.insert_or_assign("description", nullptr);
    return row;
}

// Turns the static row into a valid dynamic one: define equals type, item_id is present and
// metadata is an object instead of a string.
json::Value dynamic_row(std::int64_t id) {
    json::Value row = static_row(id);
    row.as_object().insert_or_assign("type", "TENT");
    row.as_object().insert_or_assign("define", "TENT");
    // The presence of this key is what makes a row dynamic: a static row given only an item_id is
    // refused with the dynamic message, not the static one.
    row.as_object().insert_or_assign("item_id", 135);
    row.as_object().insert_or_assign("metadata", json::parse(R"({"guid":"17","owner":null})"));
    return row;
}

// Takes the row by value, so the caller's row keeps its old content and one base row can serve
// many cases.
json::Value changed(json::Value row, const std::string& key, json::Value value) {
    row.as_object().insert_or_assign(key, std::move(value));
    return row;
}

MapLocationsRequest request() { return MapLocationsRequest(NETWORK, RESERVE); }

// Builds a new object on every call. Two calls with the same spawn give equal fields but different
// pointers, which matters where a test compares handles.
std::shared_ptr<const launch::FixedLaunchSelection> selection(const std::string& spawn) {
    launch::FixedLaunchSelection s;
    s.client_build = "build";
    s.reserve_id = "reserve.3";
    s.spawn_id = spawn;
    s.loadout_id = "loadout.1";
    s.time_id = "time.0900";
    s.language = "en";
    return std::make_shared<const launch::FixedLaunchSelection>(s);
}

std::string hex(std::string_view bytes) { return crypto::hex_encode(bytes, crypto::HexCase::lower); }

TEST(MapLocations, FormParsing) {
    // Field order is free, and a leading zero is dropped: the eleven digits 01000000007 give
    // 1000000007 and so equal the plain request.
    const auto form = MapLocationsForm::parse("reserve=3&network_id=01000000007&oauth_access_token=" + TOKEN);
    EXPECT_EQ(form.request(), request());
    EXPECT_EQ(form.oauth_access_token(), TOKEN);
    EXPECT_EQ(MapLocationsForm::parse("oauth_access_token=" + TOKEN + "&network_id=01000000000&reserve=1")
                  .request()
                  .network_id(),
              1'000'000'000);
    // Pairs a raw form body with the exact message its refusal must carry.
    struct Case {
        std::string body;
        const char* message;
    };
    const std::string ok = "oauth_access_token=" + TOKEN + "&network_id=1000000007&reserve=3";
    // The message shows which check fires first. One extra field makes four and is a field error,
    // but five fields already fail as a body error. A repeated token with network_id left out
    // still counts three fields and is reported as a duplicate. 2147483648 is one past the signed
    // 32-bit maximum. The last body is padded to 4097 bytes in total: its reserve is unreadable
    // too, yet the body error wins, so length is checked before values.
    const std::vector<Case> cases = {
        {ok + "&x=1", "form fields are invalid"},
        {ok + "&x=1&y=2", "form body is invalid"},
        {ok + "&", "form body is invalid"},
        {"oauth_access_token=" + TOKEN + "&network_id=1000000007&reserve", "form body is invalid"},
        {"oauth_access_token=" + TOKEN + "&network_id=1000000007&reserve=%G1", "form body is invalid"},
        {"oauth_access_token=" + TOKEN + "&oauth_access_token=" + TOKEN + "&reserve=3", "form fields are duplicated"},
        {"oauth_access_token=" + std::string(40, 'D') + "&network_id=1000000007&reserve=3", "OAuth token is invalid"},
        {"oauth_access_token=" + TOKEN + "&network_id=0999999999&reserve=3", "network ID is invalid"},
        {"oauth_access_token=" + TOKEN + "&network_id=1000000007&reserve=2147483648", "reserve is invalid"},
        {"oauth_access_token=" + TOKEN + "&network_id=1000000007&reserve=0", "reserve is invalid"},
        {ok + std::string(4097 - ok.size(), 'x'), "form body is invalid"},
    };
    for (const Case& c : cases) {
        // Cut to 120 characters so that a failure in the 4097-byte case doesn't flood the log.
        SCOPED_TRACE(c.body.substr(0, 120));
        expect_error<InvalidMultiplayerRequest>([&] { MapLocationsForm::parse(c.body); }, c.message);
    }
    // Built directly, the request throws MultiplayerMapError; the same bad values coming through a
    // form surface as InvalidMultiplayerRequest with the same message.
    expect_error<MultiplayerMapError>([] { MapLocationsRequest(999'999'999, 1); }, "network ID is invalid");
    expect_error<MultiplayerMapError>([] { MapLocationsRequest(NETWORK, 0); }, "reserve is invalid");
}

TEST(MapLocations, RowRefusals) {
    // Wraps the number 1 in nine nested objects, one level more than is accepted. The eight-level
    // twin below must pass, so the two together pin the depth limit from both sides.
    json::Value metadata9 = 1;
    for (int i = 0; i < 9; ++i) metadata9 = json::Value(json::Object{{"a", metadata9}});
    json::Value metadata8 = 1;
    for (int i = 0; i < 8; ++i) metadata8 = json::Value(json::Object{{"a", metadata8}});
    EXPECT_NO_THROW(MapLocationRow::from_mapping(changed(dynamic_row(1), "metadata", metadata8), RESERVE));
    struct Case {
        json::Value row;
        const char* message;
    };
    // The key set is exact in both directions: an unknown key is refused, and so is a missing
    // description, even though a null description is fine.
    json::Value extra = static_row(1);
    extra.as_object().insert_or_assign("color", "red");
    json::Value missing = static_row(1);
    missing.as_object().erase("description");
    // Each row starts valid and breaks one rule. Types are strict: true is no number for reserve
    // or a coordinate, and 1.0 is no integer for an ID. Several values sit just past a bound: 4097
    // characters of name, 65537 of string metadata, a 257-character metadata key, 2147483648 as an
    // item ID and 9223372036854775808, one past the signed 64-bit maximum. The byte 0xFF can't
    // occur in UTF-8, so that define is refused as text.
    const std::vector<Case> cases = {
        {json::Value(json::Array{}), "map location row shape is invalid"},
        {extra, "map location row shape is invalid"},
        {missing, "map location row shape is invalid"},
        {changed(static_row(1), "item_id", 135), "dynamic map location row is invalid"},
        {changed(static_row(1), "define", "LODGE"), "static map location row is invalid"},
        {changed(dynamic_row(1), "define", "TENT02"), "dynamic map location row is invalid"},
        {changed(static_row(1), "reserve", 4), "map location reserve does not match the request"},
        {changed(static_row(1), "reserve", true), "map location reserve is invalid"},
        {changed(static_row(1), "id", -1), "map location ID is invalid"},
        {changed(static_row(1), "id", 1.0), "map location ID is invalid"},
        {changed(static_row(1), "pos", json::parse(R"({"x":1e13,"y":0,"z":0})")), "map location position is invalid"},
        {changed(static_row(1), "pos", json::parse(R"({"x":true,"y":0,"z":0})")), "map location position is invalid"},
        {changed(static_row(1), "pos", json::parse(R"({"x":1,"y":0})")), "map location position is invalid"},
        {changed(static_row(1), "pos", json::parse(R"({"x":1,"y":0,"w":0})")), "map location position is invalid"},
        {changed(static_row(1), "name", std::string("a\0b", 3)), "map location name is invalid"},
        {changed(static_row(1), "name", std::string(4097, 'n')), "map location name is invalid"},
        {changed(static_row(1), "type", 5), "map location type is invalid"},
        {changed(static_row(1), "define", "\xFF"), "map location define is invalid"},
        {changed(static_row(1), "description", 0), "map location description is invalid"},
        {changed(dynamic_row(1), "item_id", 2147483648LL), "map location item ID is invalid"},
        {changed(static_row(1), "metadata", std::string(65537, 'm')), "map location metadata is invalid"},
        {changed(dynamic_row(1), "metadata", metadata9), "map location metadata is invalid"},
        {changed(dynamic_row(1), "metadata", json::parse(R"({"a":1e16})")), "map location metadata is invalid"},
        {changed(dynamic_row(1), "metadata", json::parse(R"({"a":9223372036854775808})")), "map location metadata is invalid"},
        {changed(dynamic_row(1), "metadata", json::parse(R"({"":1})")), "map location metadata is invalid"},
        {changed(dynamic_row(1), "metadata", json::Value(json::Object{{std::string(257, 'k'), 1}})),
         "map location metadata is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The second argument is the reserve that was asked for; a row that carries another valid
        // one, such as 4 against 3, is refused as a mismatch.
        expect_error<MultiplayerMapError>([&] { MapLocationRow::from_mapping(c.row, RESERVE); }, c.message);
    }
    // Texts are checked for nothing more: a tab or a decomposed accent pass.
    EXPECT_NO_THROW(MapLocationRow::from_mapping(changed(static_row(1), "name", "a\tb e\xCC\x81"), RESERVE));
    // A NUL is refused in a name but allowed in string metadata. The explicit length 3 keeps the
    // NUL and the b, which a plain literal would cut off.
    EXPECT_NO_THROW(MapLocationRow::from_mapping(changed(static_row(1), "metadata", std::string("a\0b", 3)), RESERVE));
    EXPECT_NO_THROW(MapLocationRow::from_mapping(changed(static_row(1), "name", ""), RESERVE));
}

TEST(MapLocations, ProjectionBindings) {
    // Kept in a variable because the lookup below is compared by pointer, not by content.
    const auto lodge = selection("spawn.lodge");
    const MapLocationsProjection projection(request(), {static_row(1), dynamic_row(2)},
                                            {MapLocationSelection(1, "LODGE", lodge), MapLocationSelection(2, "TENT", selection("t"))});
    EXPECT_EQ(projection.row_count(), 2u);
    EXPECT_EQ(projection.selection_count(), 2u);
    EXPECT_EQ(projection.requested_reserve(), RESERVE);
    EXPECT_EQ(projection.selection_for(1, "LODGE"), lodge);  // the very same object
    // Lookup needs the exact ID and the exact type, case included. A miss gives null instead of
    // throwing, also when the ID exists under another type, as with 2 and LODGE.
    EXPECT_EQ(projection.selection_for(1, "lodge"), nullptr);
    EXPECT_EQ(projection.selection_for(2, "LODGE"), nullptr);

    // Each payload is a separate deep copy: renaming the first row in one must show neither in the
    // other copy nor in what the projection hands out later.
    json::Value first = projection.payload();
    json::Value second = projection.payload();
    EXPECT_EQ(first, second);
    first.as_array()[0].as_object().insert_or_assign("name", "changed");
    EXPECT_EQ(projection.payload(), second);

    // Static and dynamic rows share one ID space, so the same ID in both kinds is still a
    // duplicate.
    expect_error<MultiplayerMapError>(
        [&] { MapLocationsProjection(request(), {static_row(1), dynamic_row(1)}, {}); }, "map location IDs are duplicated");
    // Row 1 exists, but as LODGE; a selection has to match both the ID and the type of a row in
    // the same projection.
    expect_error<MultiplayerMapError>(
        [&] { MapLocationsProjection(request(), {static_row(1)}, {MapLocationSelection(1, "TENT", lodge)}); },
        "map selection has no exact response row");
    expect_error<MultiplayerMapError>(
        [&] {
            // Even two identical bindings are refused, so one ID and type never leads to more than
            // one selection.
            MapLocationsProjection(request(), {static_row(1)},
                                   {MapLocationSelection(1, "LODGE", lodge), MapLocationSelection(1, "LODGE", lodge)});
        },
        "map selection bindings are duplicated");
    expect_error<MultiplayerMapError>([&] { MapLocationSelection(-1, "LODGE", lodge); }, "map selection start is invalid");
    // The length 2 keeps the trailing NUL in the string; without it this would be the plain type L
    // and the NUL check would go untested.
    expect_error<MultiplayerMapError>([&] { MapLocationSelection(1, std::string("L\0", 2), lodge); },
                                      "map selection location type is invalid");
    expect_error<MultiplayerMapError>([&] { MapLocationSelection(1, "LODGE", nullptr); }, "map launch selection is invalid");
    std::vector<json::Value> too_many;
    // The IDs run from 0 to 4096 and are all different, so the capacity check is the only one
    // these 4097 rows can fail.
    for (int i = 0; i < 4097; ++i) too_many.push_back(static_row(i));
    expect_error<MultiplayerMapError>([&] { MapLocationsProjection(request(), too_many, {}); },
                                      "map location rows exceed capacity");
    // The printed form gives counts only, so logging a projection shows no row content.
    std::ostringstream out;
    out << projection;
    EXPECT_EQ(out.str(), "MapLocationsProjection(row_count=2, selection_count=2, <redacted>)");
}

TEST(MapLocations, AnswerBytesMatchPython) {
    // Picked for the places where JSON writers differ: keys in another order than the answer's, a
    // surrogate pair, negative zero, 1 beside 1.0, small exponents such as 1.5e-7, and
    // 123456789012345678, which a double can't hold exactly. Coordinates of 1e12 in size are
    // accepted here, while RowRefusals has 1e13 refused.
    const std::string rows_json =
        R"([{"id":7,"pos":{"z":-0.0,"x":1,"y":1.0},"name":"H\u00fctte \u2744 \ud83e\udd8c","type":"LODGE","define":"LODGE_A",)"
        R"("reserve":3,"metadata":"caf\u00e9 \"q\" \\ /","description":"Bl\u00e5b\u00e6r"},)"
        R"({"description":null,"metadata":{"n":1e15,"small":1e-05,"neg":-0.0,"int":1,"f":1.0,"list":[true,false,null,"\u00e9"],)"
        R"("deep":{"a":{"b":[1.5e-7,123456789012345678]}}},"item_id":135,"define":"TENT","type":"TENT","reserve":3,"id":8,)"
        R"("name":"Tent","pos":{"x":-1000000000000,"y":1e-05,"z":1000000000000.0}}])";
    const json::Value parsed = json::parse(rows_json);
    const std::vector<json::Value> rows = parsed.as_array();
    const MapLocationsProjection projection(request(), rows, {});

    // Rebuilds each row in the answer's fixed key order, leaving out item_id where a row has none,
    // and puts the coordinates in x, y, z order. Metadata keys keep their input order, so the C++
    // side has to preserve it as well. Printing the bytes as hex keeps the comparison independent
    // of the console encoding and on a single line.
    const std::string oracle = R"(import json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))
order = ["metadata", "pos", "name", "item_id", "description", "reserve", "type", "id", "define"]
out = []
for row in rows:
    o = {k: row[k] for k in order if k in row}
    o["pos"] = {a: row["pos"][a] for a in ("x", "y", "z")}
    out.append(o)
print(json.dumps(out, separators=(",", ":"), ensure_ascii=False).encode("utf-8").hex())
)";
    const auto lines = brackmoor::testing::run_python(oracle, rows_json);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(hex(projection.answer_json()), lines[0]);
    // Python writes 1e15 in full with a trailing .0 and turns to an exponent only from 1e16; this
    // pins that form directly, besides the comparison above.
    EXPECT_NE(projection.answer_json().find("\"n\":1000000000000000.0"), std::string::npos);
}

TEST(MapLocations, AnswerSizeLimit) {
    // Rows whose string metadata fills the answer to exactly the limit.
    const auto build = [](std::size_t extra) {
        std::vector<json::Value> rows;
        // Seventy rows can take 70 × 65,536 = 4,587,520 bytes of metadata. If the limit is ever
        // raised beyond that plus the base size, the rows can't fill the answer and more of them
        // are needed.
        for (int i = 0; i < 70; ++i) rows.push_back(static_row(i, ""));
        // Measures the answer with empty metadata. From there each x adds exactly one byte, since
        // it needs no escape, so the missing length can be computed instead of searched for.
        const std::size_t base = MapLocationsProjection(request(), rows, {}).answer_json().size();
        std::size_t remaining = MAX_MAP_RESPONSE_BYTES - base + extra;
        for (json::Value& row : rows) {
            // 65,536 is the most that one row may carry, as 65,537 is refused. Rows are filled in
            // order until nothing remains; the rest keep empty metadata.
            const std::size_t take = std::min<std::size_t>(remaining, 65'536);
            row.as_object().insert_or_assign("metadata", std::string(take, 'x'));
            remaining -= take;
        }
        return MapLocationsProjection(request(), rows, {});
    };
    EXPECT_EQ(build(0).answer_json().size(), MAX_MAP_RESPONSE_BYTES);
    // A single byte more is refused while the projection is being constructed, before anyone asks
    // for its answer.
    expect_error<MultiplayerMapError>([&] { build(1); }, "map locations response is too large");
}

// --- the service over fakes -------------------------------------------------

struct Lease final : AuthorityLease {};

// Small values of n give distinct identities: 1 yields 32 letters b and 32 bytes of value 1, 2
// yields c and 2. Every call makes a new object with its own lease, so handles from two calls are
// never the same pointer.
AuthorizationHandle authorization(std::uint64_t n, const std::string& source = SOURCE) {
    const MultiplayerPrincipal principal(testing::subject(n), static_cast<std::int64_t>(n), "Hunter", "", 0, "ffffff",
                                         source, "GB", "EU");
    return std::make_shared<const MultiplayerAccountAuthorization>(std::string(32, static_cast<char>('a' + n)),
                                                                   std::string(32, static_cast<char>(n)), source, 2e9,
                                                                   principal, std::make_shared<Lease>());
}

// Stands in for the account session side, with its behaviour held in two replaceable functions.
// Revalidation succeeds by default, but answer starts empty and calling it then throws, so a test
// that reaches authorize_locations has to set it first.
struct FakeAdapter final : MultiplayerMapAccountSessionAdapter {
    int calls = 0;
    std::function<std::shared_ptr<const AuthorizedMapLocations>(const MapLocationsRequest&, const AuthorizationHandle&)>
        answer;
    std::function<bool(const AuthorizationHandle&)> valid = [](const AuthorizationHandle&) { return true; };

    std::shared_ptr<const AuthorizedMapLocations> authorize_locations(std::string_view, std::string_view,
                                                                      const MapLocationsRequest& req,
                                                                      const AuthorizationHandle& owner) override {
        // Counted before the answer runs, so a call that throws is still recorded as made.
        ++calls;
        return answer(req, owner);
    }
    bool revalidate(const AuthorizationHandle& a) override { return valid(a); }
};

// Plays the lobby side. A null host stands for a lobby without one, and matches set to false for a
// lobby that is unknown.
struct FakePlane final : MapLobbyAuthority {
    const void* adapter = nullptr;
    bool matches = true;
    AuthorizationHandle host;
    std::function<bool()> active = [] { return true; };

    AuthorizationHandle map_lobby_host_authorization(std::int64_t, std::int64_t) override { return host; }
    bool map_lobby_matches(std::int64_t, std::int64_t) override { return matches; }
    // The host is compared as a handle, and active runs only if that comparison holds. A test that
    // counts calls of active therefore counts only checks made with the right host.
    bool map_lobby_is_active(std::int64_t, std::int64_t, const AuthorizationHandle& h) override {
        return h == host && active();
    }
    // Compares addresses, so another adapter of the same type doesn't count as the shared one.
    bool uses_account_session_adapter(const void* candidate) const override { return candidate == adapter; }
};

std::string map_body(std::int64_t network = NETWORK) {
    return "oauth_access_token=" + TOKEN + "&network_id=" + std::to_string(network) + "&reserve=3";
}

// Makes a new projection on each call; compare payloads, not handles.
MapProjectionHandle host_rows() {
    return std::make_shared<const MapLocationsProjection>(request(), std::vector<json::Value>{static_row(1), dynamic_row(2)},
                                                          std::vector<MapLocationSelection>{});
}

// A caller and a separate host over fakes that agree with each other. Keep the fixture where it
// was built: the answer function holds its this pointer, so a copy would share the adapter but
// still answer with the first fixture's caller.
struct ServiceFixture {
    std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
    std::shared_ptr<FakePlane> plane = std::make_shared<FakePlane>();
    AuthorizationHandle caller = authorization(1);
    AuthorizationHandle host = authorization(2);

    ServiceFixture() {
        // Without this link the service's constructor throws, because it requires the plane to use
        // the very adapter it is given.
        plane->adapter = adapter.get();
        plane->host = host;
        // The caller is read when the adapter is asked, not when the fixture is built, so a test
        // can replace it afterwards. The owner is handed back unchanged, which is what the service
        // expects.
        adapter->answer = [this](const MapLocationsRequest& req, const AuthorizationHandle& owner) {
            return std::make_shared<const AuthorizedMapLocations>(caller, req, host_rows(), owner);
        };
    }
    MultiplayerMapLocationsService service() const { return MultiplayerMapLocationsService(adapter, plane); }
};

TEST(MapLocationsService, AnswersTheHostsRows) {
    ServiceFixture f;
    const auto service = f.service();
    const auto authorized = service.authorize(map_body(), SOURCE);
    EXPECT_EQ(authorized->owner_authorization(), f.host);
    EXPECT_EQ(authorized->authorization(), f.caller);
    EXPECT_EQ(service.response_payload(map_body(), SOURCE), host_rows()->payload());
    EXPECT_TRUE(service.shares_account_session_adapter(f.plane.get()));
    // The other plane uses the same adapter and is still refused: what counts is the plane the
    // service was built with.
    FakePlane other;
    other.adapter = f.adapter.get();
    EXPECT_FALSE(service.shares_account_session_adapter(&other));
    std::ostringstream out;
    out << *authorized;
    EXPECT_EQ(out.str(), "AuthorizedMapLocations(request=MapLocationsRequest(<redacted>), <redacted>)");
}

TEST(MapLocationsService, WithoutAPlaneTheRowsAreTheCallers) {
    ServiceFixture f;
    // With no plane there is no host to name, so the caller owns the rows.
    MultiplayerMapLocationsService service(f.adapter);
    EXPECT_EQ(service.authorize(map_body(), SOURCE)->owner_authorization(), f.caller);
    // Naming some other owner, when the service asked for none, is refused as a changed lobby
    // owner.
    f.adapter->answer = [&f](const MapLocationsRequest& req, const AuthorizationHandle&) {
        return std::make_shared<const AuthorizedMapLocations>(f.caller, req, host_rows(), f.host);
    };
    expect_error<MultiplayerContractUnavailable>([&] { service.authorize(map_body(), SOURCE); },
                                                 "map locations authority changed the lobby owner");
}

TEST(MapLocationsService, RefusalsAsATable) {
    // One row of the table: arrange spoils a new fixture, act makes the call, and adapter_called
    // tells whether the refusal may come only after the adapter was asked. The first three cases
    // set it to false.
    struct Case {
        const char* what;
        std::function<void(ServiceFixture&)> arrange;
        std::function<void(const MultiplayerMapLocationsService&)> act;
        int status;  // 401 or 503
        const char* message;
        bool adapter_called = true;
    };
    const auto authorize = [](const MultiplayerMapLocationsService& s) { s.authorize(map_body(), SOURCE); };
    // Goes further than authorize: it also fetches the rows, which is where a lobby that closes in
    // the meantime is noticed.
    const auto payload = [](const MultiplayerMapLocationsService& s) { s.response_payload(map_body(), SOURCE); };
    // Failures of the caller's own token or authority give 401. Trouble with the lobby, the host,
    // the client source or the adapter's answer gives 503, so a caller isn't told that the login
    // is bad when the fault lies elsewhere.
    const std::vector<Case> cases = {
        {"unknown lobby", [](ServiceFixture& f) { f.plane->matches = false; }, authorize, 503,
         "map locations lobby is unavailable", false},
        {"lobby without host", [](ServiceFixture& f) { f.plane->host = nullptr; }, authorize, 503,
         "map locations lobby is unavailable", false},
        {"unusable source", [](ServiceFixture&) {}, [](const MultiplayerMapLocationsService& s) { s.authorize(map_body(), "0.0.0.0"); },
         503, "trusted client source is unavailable", false},
        {"null", [](ServiceFixture& f) { f.adapter->answer = [](auto&, auto&) { return nullptr; }; }, authorize, 401,
         "stock token is invalid"},
        {"another request",
         [](ServiceFixture& f) {
             f.adapter->answer = [&f](const MapLocationsRequest&, const AuthorizationHandle& owner) {
                 // Request and projection agree with each other on network 1000000008, so only a
                 // comparison with the request that was sent, for 1000000007, can expose the swap.
                 const MapLocationsRequest other(NETWORK + 1, RESERVE);
                 return std::make_shared<const AuthorizedMapLocations>(
                     f.caller, other,
                     std::make_shared<const MapLocationsProjection>(other, std::vector<json::Value>{}, std::vector<MapLocationSelection>{}),
                     owner);
             };
         },
         authorize, 503, "map locations authority changed the request"},
        {"owner equal in value, another object",
         [](ServiceFixture& f) {
             f.adapter->answer = [&f](const MapLocationsRequest& req, const AuthorizationHandle&) {
                 // Equal in value but at another address. The expectation below proves the
                 // equality, so the refusal can only come from comparing the handles themselves.
                 auto copy = std::make_shared<const MultiplayerAccountAuthorization>(*f.host);
                 EXPECT_EQ(*copy, *f.host);
                 return std::make_shared<const AuthorizedMapLocations>(f.caller, req, host_rows(), copy);
             };
         },
         authorize, 503, "map locations authority changed the lobby owner"},
        {"another source", [](ServiceFixture& f) { f.caller = authorization(1, "10.20.30.41"); }, authorize, 401,
         "multiplayer account source is invalid"},
        {"caller no longer valid",
         [](ServiceFixture& f) { f.adapter->valid = [&f](const AuthorizationHandle& a) { return a != f.caller; }; },
         authorize, 401, "multiplayer account authority is invalid"},
        {"host failing revalidation",
         [](ServiceFixture& f) { f.adapter->valid = [&f](const AuthorizationHandle& a) { return a != f.host; }; },
         authorize, 503, "map locations host authority is invalid"},
        {"provider row error",
         [](ServiceFixture& f) {
             // The return type is spelled out because a lambda that only throws would be deduced
             // as void and wouldn't fit the std::function. The row error's own message is replaced
             // by the general one.
             f.adapter->answer = [](auto&, auto&) -> std::shared_ptr<const AuthorizedMapLocations> {
                 throw MultiplayerMapError("map location IDs are duplicated");
             };
         },
         authorize, 503, "map locations authority is unavailable"},
        {"adapter crash",
         [](ServiceFixture& f) {
             f.adapter->answer = [](auto&, auto&) -> std::shared_ptr<const AuthorizedMapLocations> {
                 throw std::runtime_error("boom");
             };
         },
         authorize, 503, "map locations authority is unavailable"},
        {"adapter authentication error passes",
         [](ServiceFixture& f) {
             // Unlike the other exceptions thrown here, an authentication error reaches the caller
             // as it is, with its own message and a 401.
             f.adapter->answer = [](auto&, auto&) -> std::shared_ptr<const AuthorizedMapLocations> {
                 throw MultiplayerAuthenticationError("stock token is invalid");
             };
         },
         authorize, 401, "stock token is invalid"},
        {"revalidation crash",
         [](ServiceFixture& f) { f.adapter->valid = [](const AuthorizationHandle&) -> bool { throw std::logic_error("x"); }; },
         authorize, 503, "map locations authority is unavailable"},
        {"lobby closed before the rows leave",
         [](ServiceFixture& f) {
             // The counter is shared because std::function may copy the lambda, and the copies
             // have to count together. The first check passes and later ones fail, so the lobby is
             // found open at first and closed by the time the rows would be returned.
             auto checks = std::make_shared<int>(0);
             f.plane->active = [checks] { return ++*checks == 1; };
         },
         payload, 503, "map locations lobby is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps changes from leaking into the next one. It has to
        // outlive the call, since many of the installed lambdas refer to it.
        ServiceFixture f;
        c.arrange(f);
        const auto service = f.service();
        if (c.status == 401) expect_error<MultiplayerAuthenticationError>([&] { c.act(service); }, c.message);
        else expect_error<MultiplayerContractUnavailable>([&] { c.act(service); }, c.message);
        // Tests whether the adapter was reached at all, not how often.
        EXPECT_EQ(f.adapter->calls > 0, c.adapter_called);
    }
}

TEST(MapLocationsService, ConstructionProvesOneAdapter) {
    ServiceFixture f;
    expect_error<std::invalid_argument>([] { MultiplayerMapLocationsService(nullptr); },
                                        "multiplayer map account session adapter is invalid");
    auto other = std::make_shared<FakeAdapter>();
    // The plane is tied to the fixture's adapter, so pairing it with another one fails at
    // construction rather than on the first request.
    expect_error<std::invalid_argument>([&] { MultiplayerMapLocationsService(other, f.plane); },
                                        "multiplayer map control plane authority is invalid");
    // A malformed form is refused before anything is asked.
    const auto service = f.service();
    expect_error<InvalidMultiplayerRequest>([&] { service.authorize("network_id=1", SOURCE); }, "form fields are invalid");
    EXPECT_EQ(f.adapter->calls, 0);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
