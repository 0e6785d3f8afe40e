/*
 * Checks the validated value types behind the multiplayer HTTP layer: what they accept, how they
 * normalise it, and the exact error text for what they refuse. Form tests start from a valid field
 * list, swap one value, join the list into a request body and hand it to the parser. Constructor
 * tests usually spoil one argument of a valid call instead. Both kinds of refusal go through
 * expect_error, which compares the whole message and the exact exception type, so changed wording
 * or a subclass fails. The fixtures are built afresh on each call, so the tests can run in any
 * order.
 */
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

// Forty lower-case characters pass as a token; the refusal table shows that forty upper-case ones
// do not.
const std::string TOKEN = std::string(40, 'a');

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fourteen fields, each name once. The order matters to StartFormRefusals, which reaches hs_max by
// index 10, so a field inserted before it would make those cases edit the wrong entry. Empty
// hs_min, hs_max and description are valid values here.
Fields start_fields() {
    return {{"oauth_access_token", TOKEN}, {"start", "12"},        {"loctype", "LODGE_2"},   {"reserve", "3"},
            {"time", "540"},               {"name", "Dawn hunt"},  {"description", ""},      {"public_game", "1"},
            {"free_players", "0"},         {"hs_min", ""},         {"hs_max", ""},           {"password", "pw"},
            {"max_players", "4"},          {"loadout_id", "7"}};
}

// Six fields, with an empty password accepted. The network_id sits just above the lowest value
// JoinForm shows to be accepted.
Fields join_fields() {
    return {{"oauth_access_token", TOKEN}, {"start", "12"},          {"loctype", "LODGE_2"},
            {"loadout_id", "7"},           {"network_id", "1000000001"}, {"password", ""}};
}

// Joins the pairs without percent-encoding, so callers pass values already encoded, and can pass
// broken escapes such as %ZZ on purpose.
std::string body(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

// Works on its own copy, so the caller's list stays as it was and calls can be nested. Length and
// order are kept. A name that is not in the list changes nothing and raises no error, so a
// misspelt name would leave a refusal case valid.
Fields with(Fields fields, const std::string& name, const std::string& value) {
    for (auto& [n, v] : fields) {
        if (n == name) v = value;
    }
    return fields;
}

TEST(MultiplayerValues, StartFormAcceptsTheCapturedShape) {
    // Reversing the fields shows that the parser goes by name and not by position.
    Fields shuffled = start_fields();
    std::reverse(shuffled.begin(), shuffled.end());
    const auto form = StartMultiplayerForm::parse(body(with(with(shuffled, "hs_min", "00010"), "name", "Dawn+%C3%A9")));
    // Leading zeros do not count: 00010 is 10. An empty bound, as in hs_max, becomes no value and
    // not zero.
    EXPECT_EQ(form.hs_min, 10);
    EXPECT_EQ(form.hs_max, std::nullopt);
    // The plus sign decodes to a space and %C3%A9 to the two UTF-8 bytes of one accented letter.
    EXPECT_EQ(form.name, "Dawn \xC3\xA9");
    EXPECT_TRUE(form.public_game);
    EXPECT_FALSE(form.free_players);
    EXPECT_EQ(form.max_players, 4);
    EXPECT_EQ(form.time, 540);
    // The stored form blanks the token and the password but keeps the other data, such as the
    // decoded name.
    const auto stored = form.stored();
    EXPECT_EQ(stored.oauth_access_token, "");
    EXPECT_EQ(stored.password, "");
    EXPECT_EQ(stored.name, form.name);

    // One character of four UTF-8 bytes, written as twelve encoded characters. Twenty-five of them
    // decode to 100 bytes and pass, though they take 300 characters in the body; a twenty-sixth
    // makes 104 bytes and is refused.
    const std::string deer = "%F0%9F%A6%8C";
    std::string name25, name26;
    for (int i = 0; i < 25; ++i) name25 += deer;
    name26 = name25 + deer;
    EXPECT_EQ(StartMultiplayerForm::parse(body(with(start_fields(), "name", name25))).name.size(), 100u);
    expect_error<InvalidMultiplayerRequest>([&] { StartMultiplayerForm::parse(body(with(start_fields(), "name", name26))); },
                                            "name is invalid");
}

TEST(MultiplayerValues, StartFormRefusals) {
    struct Case {
        std::string body;
        const char* message;
    };
    // A repeated start makes fifteen segments. That gets past the body check but has the wrong
    // number of fields, so the answer is about invalid fields and not about duplicates.
    Fields fifteen = start_fields();
    fifteen.emplace_back("start", "12");
    Fields missing = start_fields();
    missing.erase(missing.begin() + 10);  // hs_max
    // Overwriting hs_max with a second hs_min keeps the count at fourteen. The duplicate is what
    // gets reported, although hs_max is now missing as well.
    Fields repeated = start_fields();
    repeated[10] = {"hs_min", ""};
    // The early rows fix the order of the stages: splitting and decoding first, then the field
    // count, then duplicates, then single values. Numeric rows often sit just past a limit:
    // 2147483648 is one more than a signed 32-bit integer holds.
    const std::vector<Case> cases = {
        {"", "form body is invalid"},
        {std::string(4097, 'a'), "form body is invalid"},
        {body(start_fields()) + "&", "form body is invalid"},
        {body(start_fields()) + "&x=1&y=2", "form body is invalid"},  // 16 segments
        {body(with(start_fields(), "name", "%ZZ")), "form body is invalid"},
        {body(with(start_fields(), "name", "%C3")), "form body is invalid"},
        {body(with(start_fields(), "name", "a%")), "form body is invalid"},
        {body(start_fields()) + "\xFF", "form body is invalid"},
        {"a&" + body(start_fields()).substr(0, 10), "form body is invalid"},
        {body(fifteen), "form fields are invalid"},
        {body(missing), "form fields are invalid"},
        {body(repeated), "form fields are duplicated"},
        {body(with(start_fields(), "oauth_access_token", std::string(40, 'A'))), "OAuth token is invalid"},
        {body(with(start_fields(), "start", "2147483648")), "start is invalid"},
        {body(with(start_fields(), "start", "+1")), "start is invalid"},
        {body(with(start_fields(), "start", std::string(30, '1'))), "start is invalid"},
        {body(with(start_fields(), "loctype", "lodge")), "loctype is invalid"},
        {body(with(start_fields(), "loctype", "LODGE%0A")), "loctype is invalid"},
        {body(with(start_fields(), "loctype", std::string(33, 'A'))), "loctype is invalid"},
        {body(with(start_fields(), "reserve", "0")), "reserve is invalid"},
        {body(with(start_fields(), "time", "1440")), "time is invalid"},
        {body(with(start_fields(), "name", "")), "name is invalid"},
        {body(with(start_fields(), "name", "a%00b")), "name is invalid"},
        {body(with(start_fields(), "description", std::string(256, 'd'))), "description is invalid"},
        {body(with(start_fields(), "public_game", "true")), "public_game is invalid"},
        {body(with(start_fields(), "free_players", "01")), "free_players is invalid"},
        {body(with(start_fields(), "hs_min", "100000000")), "hunterscore is invalid"},
        {body(with(with(start_fields(), "hs_min", "20"), "hs_max", "19")), "hunterscore range is invalid"},
        {body(with(start_fields(), "password", std::string(21, 'p'))), "password is invalid"},
        {body(with(start_fields(), "max_players", "9")), "max_players is invalid"},
        {body(with(start_fields(), "max_players", "1")), "max_players is invalid"},
        {body(with(start_fields(), "loadout_id", "")), "loadout_id is invalid"},
        // The bounds are checked before every other field.
        {body(with(with(start_fields(), "hs_max", "x"), "oauth_access_token", "bad")), "hunterscore is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<InvalidMultiplayerRequest>([&] { StartMultiplayerForm::parse(c.body); }, c.message);
    }
    // Equal bounds form a valid range of one score, whereas 20 to 19 in the table is refused.
    EXPECT_EQ(StartMultiplayerForm::parse(body(with(with(start_fields(), "hs_min", "20"), "hs_max", "20"))).hs_max, 20);
}

TEST(MultiplayerValues, JoinForm) {
    // Eleven digits, but the value is 1000000000, the lowest accepted. The next check pads
    // 9999999999, the highest accepted, to 36 characters, so the limit is on the value and not on
    // the length.
    const auto form = JoinMultiplayerForm::parse(body(with(join_fields(), "network_id", "01000000000")));
    EXPECT_EQ(form.network_id, 1'000'000'000);
    EXPECT_EQ(JoinMultiplayerForm::parse(body(with(join_fields(), "network_id", std::string(26, '0') + "9999999999")))
                  .network_id,
              9'999'999'999);
    // Thirty digits with the value 1 pass here, while thirty ones are refused in
    // StartFormRefusals.
    EXPECT_EQ(StartMultiplayerForm::parse(body(with(start_fields(), "start", std::string(29, '0') + "1"))).start, 1);
    EXPECT_EQ(form.stored().oauth_access_token, "");
    EXPECT_EQ(JoinMultiplayerForm::parse(body(with(join_fields(), "password", "secret"))).stored().password, "");
    struct Case {
        std::string body;
        const char* message;
    };
    // One field too many gives seven segments and a field error; an eighth segment turns it into a
    // body error. The start form behaves alike at fifteen and sixteen.
    Fields seven = join_fields();
    seven.emplace_back("extra", "1");
    // The values 999999999 and 10000000000 lie one outside each end of the range. The row
    // 0999999999 has ten digits but is still too small.
    const std::vector<Case> cases = {
        {body(with(join_fields(), "network_id", "999999999")), "network_id is invalid"},
        {body(with(join_fields(), "network_id", "0999999999")), "network_id is invalid"},
        {body(with(join_fields(), "network_id", "10000000000")), "network_id is invalid"},
        {body(with(join_fields(), "network_id", std::string(30, '1'))), "network_id is invalid"},
        {body(seven), "form fields are invalid"},
        {body(seven) + "&more=2", "form body is invalid"},
        {body(join_fields()) + "&", "form body is invalid"},
    };
    for (const Case& c : cases) {
        expect_error<InvalidMultiplayerRequest>([&] { JoinMultiplayerForm::parse(c.body); }, c.message);
    }
}

// Both ends of the range are inclusive. The value 18446744073709551626 is 2 to the power 64 plus
// 10, so 64-bit arithmetic that wrapped would give 10 and wrongly land inside 0 to 100.
TEST(MultiplayerValues, DecimalsCompareByValue) {
    EXPECT_EQ(decimal_in_range("00010", 0, 10), 10);
    EXPECT_EQ(decimal_in_range("0", 0, 10), 0);
    EXPECT_EQ(decimal_in_range("0000", 0, 10), 0);
    EXPECT_EQ(decimal_in_range("9223372036854775807", 0, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    // Never wrapped: a huge value is out of range, not some small number.
    EXPECT_EQ(decimal_in_range("18446744073709551626", 0, 100), std::nullopt);
    // One more than the largest signed 64-bit value, so the overflow check has to act before the
    // result is formed.
    EXPECT_EQ(decimal_in_range("9223372036854775808", 0, std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(decimal_in_range(std::string(30, '9'), 0, std::numeric_limits<std::int64_t>::max()), std::nullopt);
    // Only ASCII digits count, and at least one is needed. The last entry is an Arabic-Indic digit
    // one in UTF-8, which a locale-aware or Unicode digit test might let through.
    for (const char* bad : {"", " 1", "1 ", "-1", "+1", "1e3", "\xD9\xA1"}) EXPECT_EQ(decimal_in_range(bad, 0, 10), std::nullopt);
}

// The fingerprint and the colour are upper case on purpose, so that the test can see the
// constructor lower them. The default address must match the one passed to the account
// authorizations below.
MultiplayerPrincipal principal(const std::string& address = "10.1.2.3") {
    return MultiplayerPrincipal(std::string(64, 'A'), 42, "Hunter", "", 100, "A1B2C3", address, "GB", "EU");
}

// Adds nothing to its base; the tests need just a non-null lease and distinct objects to compare.
struct Lease final : AuthorityLease {};

TEST(MultiplayerValues, PrincipalAndAuthorization) {
    const auto p = principal();
    EXPECT_EQ(p.subject_fingerprint(), std::string(64, 'a'));
    EXPECT_EQ(p.color(), "a1b2c3");
    struct Case {
        std::function<void()> build;
        const char* message;
    };
    // Each row changes one argument of an otherwise valid call. The calls are wrapped in lambdas
    // so that the constructor throws inside expect_error and not while the table is being built.
    // The handle with a NUL passes its length, since a plain literal would stop at the a.
    const std::vector<Case> cases = {
        {[] { MultiplayerPrincipal("ab", 1, "h", "", 0, "000000", "10.0.0.1", "GB", "EU"); }, "principal fingerprint is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 0, "h", "", 0, "000000", "10.0.0.1", "GB", "EU"); }, "user ID is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "", "", 0, "000000", "10.0.0.1", "GB", "EU"); }, "principal handle is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, std::string("a\0b", 3), "", 0, "000000", "10.0.0.1", "GB", "EU"); },
         "principal handle is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "h", std::string(4097, 'a'), 0, "000000", "10.0.0.1", "GB", "EU"); },
         "principal avatar is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "h", "", 115'001, "000000", "10.0.0.1", "GB", "EU"); },
         "principal hunterscore is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "h", "", 0, "00000g", "10.0.0.1", "GB", "EU"); }, "principal color is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "h", "", 0, "000000", "0.0.0.0", "GB", "EU"); },
         "principal client address is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "h", "", 0, "000000", "::1", "GB", "EU"); },
         "principal client address is invalid"},
        {[] { MultiplayerPrincipal(std::string(64, 'a'), 1, "h", "", 0, "000000", "10.0.0.1", "gb", "EU"); },
         "principal region code is invalid"},
    };
    for (const Case& c : cases) expect_error<MultiplayerHttpError>(c.build, c.message);

    const auto lease = std::make_shared<Lease>();
    const std::string fp(32, '\x01');
    const MultiplayerAccountAuthorization a(std::string(32, 'b'), fp, "10.1.2.3", 1e9, p, lease);
    const MultiplayerAccountAuthorization b(std::string(32, 'b'), fp, "10.1.2.3", 1e9, p, std::make_shared<Lease>());
    EXPECT_EQ(a, b);  // the lease is identity only
    // The address differs from the one held by the principal. Each is valid alone, so the message
    // says inconsistent and not invalid.
    expect_error<MultiplayerHttpError>(
        [&] { MultiplayerAccountAuthorization(std::string(32, 'b'), fp, "10.1.2.4", 1e9, p, lease); },
        "multiplayer account authorization is inconsistent");
    // Covers an upper-case identifier, a fingerprint of the wrong length, a time of zero, an
    // infinite time and a null lease, which share one message.
    for (auto build : std::vector<std::function<void()>>{
             [&] { MultiplayerAccountAuthorization(std::string(32, 'B'), fp, "10.1.2.3", 1e9, p, lease); },
             [&] { MultiplayerAccountAuthorization(std::string(32, 'b'), "short", "10.1.2.3", 1e9, p, lease); },
             [&] { MultiplayerAccountAuthorization(std::string(32, 'b'), fp, "10.1.2.3", 0.0, p, lease); },
             [&] { MultiplayerAccountAuthorization(std::string(32, 'b'), fp, "10.1.2.3", 1.0 / 0.0, p, lease); },
             [&] { MultiplayerAccountAuthorization(std::string(32, 'b'), fp, "10.1.2.3", 1e9, p, nullptr); },
         }) {
        expect_error<MultiplayerHttpError>(build, "multiplayer account authorization is invalid");
    }
}

TEST(MultiplayerValues, LaunchAnswer) {
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    auto authorization = std::make_shared<const MultiplayerAccountAuthorization>(
        std::string(32, 'b'), std::string(32, '\x01'), "10.1.2.3", 1e9, principal(), std::make_shared<Lease>());
    auto selection = std::make_shared<const launch::FixedLaunchSelection>();
    const MultiplayerLaunch launch(a, "ok", b, c,
                                   MultiplayerLaunch::AccountBinding{authorization, selection, 1'000'000'000, true});
    // Compares the text exactly, so key order counts, and the account binding must not show up in
    // the answer.
    EXPECT_EQ(json::to_answer_json(launch.payload()),
              R"({"access_token":")" + a + R"(","status":"ok","session":")" + b + R"(","refresh_token":")" + c + R"("})");
    EXPECT_EQ(launch, MultiplayerLaunch(a, "ok", b, c));  // metadata takes no part
    expect_error<MultiplayerHttpError>([&] { MultiplayerLaunch(a, "OK", b, c); }, "launch status is invalid");
    // The access token is reused as the session. Each is well formed, so the refusal comes from
    // their being equal.
    expect_error<MultiplayerHttpError>([&] { MultiplayerLaunch(a, "ok", a, c); }, "launch credentials are invalid");
    expect_error<MultiplayerHttpError>([&] { MultiplayerLaunch(a, "ok", b, std::string(40, 'C')); },
                                       "launch credentials are invalid");
    expect_error<MultiplayerHttpError>(
        [&] { MultiplayerLaunch(a, "ok", b, c, MultiplayerLaunch::AccountBinding{authorization, nullptr, 1'000'000'000, true}); },
        "account-bound launch metadata is invalid");
    // The number is one below the value accepted above, and the flag is false as well.
    expect_error<MultiplayerHttpError>(
        [&] { MultiplayerLaunch(a, "ok", b, c, MultiplayerLaunch::AccountBinding{authorization, selection, 999'999'999, false}); },
        "account-bound launch metadata is invalid");
    expect_error<MultiplayerHttpError>([&] { AuthorizedMultiplayerLaunch(authorization, nullptr); },
                                       "authorized multiplayer launch is invalid");
}

TEST(MultiplayerValues, EndpointClaimAndConnectLease) {
    // This GUID is 2 to the power 64 minus 2, the highest accepted; one more is the value RakNet
    // keeps for an unassigned GUID and is refused. The session fingerprint is raised to upper
    // case, the opposite of the principal's.
    const EndpointClaim claim(std::string(64, 'f'), 18'446'744'073'709'551'614ULL, 65535);
    EXPECT_EQ(claim.session_fingerprint(), std::string(64, 'F'));
    expect_error<MultiplayerHttpError>([] { EndpointClaim("f", 1, 1); }, "endpoint claim session is invalid");
    expect_error<MultiplayerHttpError>([] { EndpointClaim(std::string(64, 'f'), 18'446'744'073'709'551'615ULL, 1); },
                                       "RakNet GUID is invalid");
    expect_error<MultiplayerHttpError>([] { EndpointClaim(std::string(64, 'f'), 1, 0); }, "port is invalid");

    json::Value projection = json::parse(R"({"role":"host","members":[1]})");
    // The two leases share the first two arguments and differ in payload, attempt token and last
    // argument, yet they must compare equal.
    const MultiplayerConnectLease first(std::string(40, 'a'), "10.0.0.1", projection,
                                        std::make_shared<ConnectAttemptToken>(), nullptr, std::nullopt);
    const MultiplayerConnectLease second(std::string(40, 'a'), "10.0.0.1", json::Value(json::Object{}),
                                         std::make_shared<ConnectAttemptToken>(), nullptr, 5);
    EXPECT_EQ(first, second);
    // Editing the copy must leave the lease as it was; if copies shared their object storage, the
    // new role would show up in the first lease.
    json::Value copy = first.payload();
    copy.as_object().insert_or_assign("role", "client");
    EXPECT_EQ(first.payload(), projection);
}

TEST(MultiplayerValues, ReserveCatalogEntry) {
    const auto entry = ReserveCatalogEntry::from_value(
        json::parse(R"({"id":3,"name":"Frost Ridge","species":[1,2],"border":[[0,0],[-2147483648,2147483647]],"define":"RESERVE_3"})"));
    EXPECT_EQ(entry.id(), 3);
    // The payload writes its keys in a fixed order of its own, here the reverse of the input. The
    // border values are the two extremes of a signed 32-bit integer, and both are accepted.
    EXPECT_EQ(json::to_answer_json(entry.payload()),
              R"({"define":"RESERVE_3","border":[[0,0],[-2147483648,2147483647]],"species":[1,2],"name":"Frost Ridge","id":3})");
    struct Case {
        const char* json;
        const char* message;
    };
    // Exactly five keys are required. True and 3.0 are refused as an ID, so the JSON reader has to
    // keep booleans, integers and fractions apart. The escapes sit in raw strings and are decoded
    // by that reader; the name with u0301 is a letter plus a combining accent, not the composed
    // form.
    const std::vector<Case> cases = {
        {R"([])", "reserve contract is invalid"},
        {R"({"id":3,"name":"N","species":[],"border":[[0,0]]})", "reserve contract is invalid"},
        {R"({"id":3,"name":"N","species":[],"border":[[0,0]],"define":"D","x":1})", "reserve contract is invalid"},
        {R"({"id":true,"name":"N","species":[],"border":[[0,0]],"define":"D"})", "reserve ID is invalid"},
        {R"({"id":3.0,"name":"N","species":[],"border":[[0,0]],"define":"D"})", "reserve ID is invalid"},
        {R"({"id":0,"name":"N","species":[],"border":[[0,0]],"define":"D"})", "reserve ID is invalid"},
        {R"({"id":3,"name":"N\u0007","species":[],"border":[[0,0]],"define":"D"})", "reserve contract is invalid"},
        {R"({"id":3,"name":"N\u007f","species":[],"border":[[0,0]],"define":"D"})", "reserve contract is invalid"},
        {R"({"id":3,"name":"e\u0301","species":[],"border":[[0,0]],"define":"D"})", "reserve contract is invalid"},
        {R"({"id":3,"name":"","species":[],"border":[[0,0]],"define":"D"})", "reserve contract is invalid"},
        {R"({"id":3,"name":"N","species":[],"border":[],"define":"D"})", "reserve border is invalid"},
        {R"({"id":3,"name":"N","species":[],"border":[[0,0,0]],"define":"D"})", "reserve border is invalid"},
        {R"({"id":3,"name":"N","species":[],"border":[[0,2147483648]],"define":"D"})", "reserve border is invalid"},
        {R"({"id":3,"name":"N","species":[],"border":[[0,true]],"define":"D"})", "reserve border is invalid"},
        {R"({"id":3,"name":"N","species":[-1],"border":[[0,0]],"define":"D"})", "reserve species are invalid"},
        {R"({"id":3,"name":"N","species":[1.0],"border":[[0,0]],"define":"D"})", "reserve species are invalid"},
    };
    for (const Case& c : cases) {
        // Many rows share a message, so the JSON itself is what identifies a failing row.
        SCOPED_TRACE(c.json);
        expect_error<MultiplayerHttpError>([&] { ReserveCatalogEntry::from_value(json::parse(c.json)); }, c.message);
    }
}

TEST(MultiplayerValues, TrustedSourceAndPrintableForms) {
    EXPECT_EQ(require_trusted_source("192.168.0.1"), "192.168.0.1");
    // Covers the unspecified address, multicast, broadcast, IPv6, a leading space and an octet
    // with a leading zero. The exception type differs from the one the constructors throw, and
    // expect_error checks that too.
    for (const char* bad : {"0.0.0.0", "224.0.0.1", "255.255.255.255", "::1", " 10.0.0.1", "10.0.0.01"}) {
        expect_error<MultiplayerContractUnavailable>([&] { require_trusted_source(bad); },
                                                     "trusted client source is unavailable");
    }
    const auto form = StartMultiplayerForm::parse(body(start_fields()));
    std::ostringstream out;
    out << form << principal() << EndpointClaim(std::string(64, 'f'), 1, 1);
    // Comparing the whole output shows that no token, password, address or fingerprint gets into a
    // log through the stream operators.
    EXPECT_EQ(out.str(), "StartMultiplayerForm(<redacted>)MultiplayerPrincipal(<redacted>)EndpointClaim(<redacted>)");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
