// What the web pages send to the multiplayer routes, checked before any
// network call.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/web_multiplayer/validation.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::launcher {
namespace {

using namespace detail;

// Checks how request text from the web pages becomes typed multiplayer input. The parser merges
// query and body into one set of named fields, a route rule then decides which names may be
// present, and readers convert single values to numbers or booleans. Further tests turn a
// signed-in account record into a context, and match host fields against a launch catalogue to
// obtain a selector. Refusals are compared by their LauncherError message, so a row also shows
// which stage refused it.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<LauncherError>(action, "<no error>");
}

const char* FORM = "application/x-www-form-urlencoded";
// Malformed text, repeated names and a wrong set of fields share this message. Size, method and
// content type problems have messages of their own.
const char* INVALID = "The multiplayer request is invalid.";

// The body comes first here because most rows have no query, while browser_fields takes the query
// before the body.
BrowserFields post(std::string_view body, std::string_view query = "") {
    return browser_fields("POST", query, body, std::string(FORM));
}

TEST(WebMultiplayerFields, FormParser) {
    // Both + and %20 decode to a space, while %2b gives a literal plus sign, so decoding must not
    // run twice. A name with nothing after its equals sign is kept with an empty value.
    EXPECT_EQ(post("a=1+2&b=&c=%C3%A9%2b", "q=x%20y"),
              (BrowserFields{{"q", "x y"}, {"a", "1 2"}, {"b", ""}, {"c", "\xc3\xa9+"}}));
    std::string fields32, fields33;
    // The remainder test leaves out the ampersand at index 0, so fields32 runs from f0=v to f31=v
    // and holds exactly the permitted number of fields.
    for (int i = 0; i < 33; ++i) (i < 32 ? fields32 : fields33) += (i % 32 ? "&f" : "f") + std::to_string(i) + "=v";
    // The query gets 17 fields and the body 16. Each is under the limit of 32 alone, but the sum
    // of 33 is not, which shows that the limit applies to both parts together.
    std::string query17, body16;
    for (int i = 0; i < 17; ++i) query17 += (i ? "&q" : "q") + std::to_string(i) + "=v";
    for (int i = 0; i < 16; ++i) body16 += (i ? "&b" : "b") + std::to_string(i) + "=v";

    // Several rows sit on either side of a limit. A name may have 64 characters but not 65, and
    // two bytes of "a=" plus 4095 of value make the 4097 that is too large. In %C3%28 both escapes
    // are valid hex, but 28 cannot continue the UTF-8 sequence that C3 begins.
    const struct {
        const char* name;
        std::string method;
        std::string query;
        std::string body;
        // An absent content type and an empty one are different inputs, and an empty POST accepts
        // both. It still refuses text/plain, so the type is checked even when there is no body.
        std::optional<std::string> type;
        std::string expected;
    } cases[] = {
        {"32 fields", "POST", "", fields32, FORM, "<no error>"},
        {"33 fields in one part", "POST", "", fields32 + "&f32=v", FORM, INVALID},
        {"33 across both parts", "POST", query17, body16, FORM, INVALID},
        {"empty pair", "POST", "", "a=1&&b=2", FORM, INVALID},
        {"trailing ampersand", "POST", "", "a=1&", FORM, INVALID},
        {"pair without equals", "POST", "", "a=1&b", FORM, INVALID},
        {"percent non-hex", "POST", "", "a=%G1", FORM, INVALID},
        {"percent cut short", "POST", "", "a=%4", FORM, INVALID},
        {"escape not UTF-8", "POST", "", "a=%C3%28", FORM, INVALID},
        {"same name in query and body", "POST", "a=1", "a=2", FORM, INVALID},
        {"same name twice in body", "POST", "", "a=1&a=2", FORM, INVALID},
        {"name starting with a digit", "POST", "", "1a=1", FORM, INVALID},
        {"name of 65 characters", "POST", "", std::string(65, 'n') + "=1", FORM, INVALID},
        {"name of 64 characters", "POST", "", std::string(64, 'n') + "=1", FORM, "<no error>"},
        {"body byte above 127", "POST", "", "a=\xc3\xa9", FORM, INVALID},
        {"body of 4097 bytes", "POST", "", "a=" + std::string(4095, 'v'), FORM, "The multiplayer request is too large."},
        {"query of 4097 bytes", "GET", "a=" + std::string(4095, 'v'), "", std::nullopt, "The multiplayer request is too large."},
        {"empty POST, text/plain", "POST", "", "", "text/plain", "The multiplayer request metadata is invalid."},
        {"empty POST, no type", "POST", "", "", std::nullopt, "<no error>"},
        {"empty POST, empty type", "POST", "", "", "", "<no error>"},
        {"body with text/plain", "POST", "", "a=1", "text/plain", "The multiplayer request metadata is invalid."},
        {"form type with charset, any case", "POST", "", "a=1", " Application/X-WWW-Form-Urlencoded ; charset=UTF-8", "<no error>"},
        {"GET with a body", "GET", "", "a=1", FORM, "The multiplayer request body is invalid."},
        {"PUT", "PUT", "", "", std::nullopt, "The multiplayer request method is invalid."},
        {"query not UTF-8", "GET", "a=\xff", "", std::nullopt, INVALID},
    };
    for (const auto& c : cases) {
        // The parsed fields are dropped, since these rows test acceptance alone; decoded values
        // are compared at the top of the test.
        EXPECT_EQ(error_of([&] { browser_fields(c.method, c.query, c.body, c.type); }), c.expected) << c.name;
    }
    EXPECT_TRUE(plain_text_content_type("text/plain; charset=utf-8"));
    EXPECT_FALSE(plain_text_content_type(std::nullopt));
    // The type must match as a whole: one extra letter after the form type is enough to refuse it,
    // so a prefix comparison would be wrong.
    EXPECT_FALSE(form_content_type("application/x-www-form-urlencodedx"));
}

TEST(WebMultiplayerFields, RouteFieldSetsAndReaders) {
    // This is a full set of host fields. Optional settings are sent with empty values instead of
    // being left out.
    const std::string start_fields =
        "name=n&time=540&start=100&hs_max=&hs_min=&loctype=LODGE&reserve=2&password=&loadout_id=0&description="
        "&max_players=8&public_game=1&free_players=0";
    // Each route has its own set of names. The list and start rows show that oauth_access_token
    // and _ may be added, while an unrelated name such as network_id is refused. The accepted join
    // row carries a time, and the refused one lacks the password field.
    const struct {
        const char* route;
        std::string body;
        std::string expected;
    } cases[] = {
        {"/v1/Network/list", "", "<no error>"},
        {"/v1/Network/list", "oauth_access_token=x&_=1", "<no error>"},
        {"/v1/Network/list", "network_id=1", INVALID},
        {"/v1/Map/locations", "network_id=1000000000&reserve=2", "<no error>"},
        {"/v1/Map/locations", "network_id=1000000000", INVALID},
        {"/v1/Launch/start_mp", start_fields, "<no error>"},
        {"/v1/Launch/start_mp", start_fields + "&_=9&oauth_access_token=t", "<no error>"},
        {"/v1/Launch/start_mp", start_fields + "&network_id=1", INVALID},
        {"/v1/Launch/join", "start=1&loctype=LODGE&password=&loadout_id=0&network_id=1&time=540", "<no error>"},
        {"/v1/Launch/join", "start=1&loctype=LODGE&loadout_id=0&network_id=1", INVALID},
        {"/v1/Other", "", INVALID},
    };
    for (const auto& c : cases) {
        // An empty body skips the parser and gives an empty field set, so the row tests the route
        // rule by itself.
        EXPECT_EQ(error_of([&] { require_route_fields(c.body.empty() ? BrowserFields{} : post(c.body), c.route); }),
                  c.expected)
            << c.route << " " << c.body;
    }

    const BrowserFields fields = post("lead=01&ok=1000000000&big=99999999999999999999&neg=-1&empty=&t=1&f=0&yes=true");
    const char* NUMERIC = "The multiplayer numeric field is invalid.";
    // A leading zero is refused although 01 lies within the range, so one number has one accepted
    // spelling.
    EXPECT_EQ(error_of([&] { decimal_field(fields, "lead", 0, 9'999'999'999); }), NUMERIC);
    EXPECT_EQ(decimal_field(fields, "ok", 1'000'000'000, 9'999'999'999), 1'000'000'000);
    // The same text passes with a larger upper bound in the line above, so here the range is what
    // refuses it.
    EXPECT_EQ(error_of([&] { decimal_field(fields, "ok", 0, 999'999'999); }), NUMERIC);
    // Twenty nines do not fit in a signed 64-bit integer. Even with the widest upper bound, the
    // reader must report an error and not a wrapped number.
    EXPECT_EQ(error_of([&] { decimal_field(fields, "big", 0, INT64_MAX); }), NUMERIC);
    // The range would admit -1, so this shows that a minus sign is refused as text, before any
    // bound matters.
    EXPECT_EQ(error_of([&] { decimal_field(fields, "neg", -5, 5); }), NUMERIC);
    EXPECT_EQ(error_of([&] { decimal_field(fields, "empty", 0, 5); }), NUMERIC);
    // The nullable reader differs in how it treats an empty value; the next check shows that a
    // leading zero is still an error.
    EXPECT_EQ(nullable_decimal_field(fields, "empty", 0, 5), std::nullopt);
    EXPECT_EQ(error_of([&] { nullable_decimal_field(fields, "lead", 0, 5); }), NUMERIC);
    EXPECT_TRUE(boolean_field(fields, "t"));
    EXPECT_FALSE(boolean_field(fields, "f"));
    // Booleans are spelled 1 and 0. The word true is refused, and an absent field is an error as
    // well, not false.
    EXPECT_EQ(error_of([&] { boolean_field(fields, "yes"); }), "The multiplayer boolean field is invalid.");
    EXPECT_EQ(error_of([&] { boolean_field(fields, "absent"); }), "The multiplayer boolean field is invalid.");
}

// The token is 43 characters long and includes an underscore and a hyphen, so both must be allowed
// by the session check.
const std::string TOKEN = "Tk_-" + std::string(39, 'a');
const std::string ACCOUNT_ID(32, 'b');

// The id is passed as raw JSON text so that a row can choose its type: "\"7\"" gives a string and
// "7" a number. Extra members go inside compat and must start with a comma.
json::Value web_account(const std::string& id_json, const std::string& compat_extra = "") {
    return json::parse(R"({"id":)" + id_json + R"(,"compat":{"session_token":")" + TOKEN + R"(","account_id":")" +
                       ACCOUNT_ID + R"(","username":"hunter_1")" + compat_extra + "}}");
}

TEST(WebMultiplayerFields, AccountRecords) {
    const MultiplayerAccountContext context = account_context(web_account("\"7\""));
    // The binding is a hash of the id, a zero byte and the account id. The explicit length of 2
    // keeps the zero byte, which a plain C string constructor would cut off.
    EXPECT_EQ(context.binding, crypto::sha256_hex(std::string("7\0", 2) + ACCOUNT_ID, crypto::HexCase::lower));
    EXPECT_EQ(context.session.account().display_name(), "hunter_1");  // absent display name: the username
    // A numeric 7 and the text "7" must yield the same binding, or one user could be treated as
    // two accounts.
    EXPECT_EQ(account_context(web_account("7")).binding, context.binding);
    EXPECT_EQ(account_context(web_account("7", R"(,"display_name":"Ann Hunter")")).session.account().display_name(),
              "Ann Hunter");
    // An empty display name is handled like an absent one and falls back to the username.
    EXPECT_EQ(account_context(web_account("7", R"(,"display_name":"")")).session.account().display_name(), "hunter_1");

    const char* ACCOUNT = "The signed-in multiplayer account is invalid.";
    // The messages separate three stages. A bad id or a missing compat object blames the account
    // record, a missing or short token blames the session, and a malformed account id blames the
    // profile. An id of 128 characters is accepted and one of 129 is not.
    const struct {
        const char* name;
        json::Value record;
        std::string expected;
    } cases[] = {
        {"boolean id", web_account("true"), ACCOUNT},
        {"leading space", web_account("\" 7\""), ACCOUNT},
        {"inner space", web_account("\"a b\""), ACCOUNT},
        {"empty id", web_account("\"\""), ACCOUNT},
        {"129 characters", web_account("\"" + std::string(129, 'i') + "\""), ACCOUNT},
        {"128 characters", web_account("\"" + std::string(128, 'i') + "\""), "<no error>"},
        {"fraction id", web_account("7.0"), ACCOUNT},
        {"no compat", json::parse(R"({"id":7})"), ACCOUNT},
        {"not an object", json::parse("[]"), ACCOUNT},
        {"no session token", json::parse(R"({"id":7,"compat":{"account_id":")" + ACCOUNT_ID + R"(","username":"hunter_1"}})"),
         "The private server returned an invalid account session."},
        {"short token", json::parse(R"({"id":7,"compat":{"session_token":"abc","account_id":")" + ACCOUNT_ID +
                                    R"(","username":"hunter_1"}})"),
         "The private server returned an invalid account session."},
        {"bad account id", json::parse(R"({"id":7,"compat":{"session_token":")" + TOKEN +
                                       R"(","account_id":"B","username":"hunter_1"}})"),
         "The private server returned an invalid account profile."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { account_context(c.record); }), c.expected) << c.name;
}

// The service's tent rule, restated for the test's deriver.
std::string tent_spawn(const std::string& account_id, std::int64_t guid) {
    // The label has 43 characters, and the length of 44 includes its closing zero byte. A second
    // zero byte separates the account id from the decimal guid, so the two cannot run together and
    // give the same hash for different pairs.
    return "spawn.account-tent." +
           crypto::sha256_hex(std::string("brackmoor-veltane-private-tent-selection-v1\0", 44) + account_id + '\0' +
                                  std::to_string(guid),
                              crypto::HexCase::lower);
}

TEST(WebMultiplayerFields, HostSelectors) {
    const AccountSession session(TOKEN, Account(ACCOUNT_ID, "hunter_1", "hunter_1"));
    // The guid 5 matches start=5 in the tent rows below, so the deriver and the catalogue agree on
    // this spawn id.
    const std::string tent = tent_spawn(ACCOUNT_ID, 5);
    const auto catalog_with = [&](std::vector<ReserveOption> reserves, std::string build = "preserved-build-1") {
        return LaunchCatalog(std::move(build), std::move(reserves), {{"loadout.last-used", "Last", "loadout"}},
                             {{"time.0900", "9", "time"}, {"time.1500", "15", "time"}});
    };
    // The first reserve offers a fixed lodge and the owned tent, which lets one catalogue serve
    // both kinds of row.
    const LaunchCatalog catalog = catalog_with(
        {ReserveOption("reserve.community-base", "Base", {{"spawn.main-lodge", "Main", "spawn"}, {tent, "Tent", "spawn"}}),
         ReserveOption("reserve.community-test.01", "One", {{"spawn.community-test.lodge.0", "L0", "spawn"}})});
    // The same tent id appears under two reserves, so finding it in the requested reserve is not
    // enough; it has to be unique in the catalogue.
    const LaunchCatalog tent_twice = catalog_with(
        {ReserveOption("reserve.community-base", "Base", {{tent, "Tent", "spawn"}}),
         ReserveOption("reserve.community-test.01", "One", {{tent, "Tent", "spawn"}})});
    // Here the tent exists, but under a reserve other than the one that reserve=2 stands for.
    const LaunchCatalog tent_elsewhere =
        catalog_with({ReserveOption("reserve.community-test.01", "One", {{tent, "Tent", "spawn"}})});
    const LaunchCatalog other_build =
        catalog_with({ReserveOption("reserve.community-base", "Base", {{tent, "Tent", "spawn"}})}, "b2");
    const TentSpawnDeriver deriver = [](const std::string& account, std::int64_t guid) { return tent_spawn(account, guid); };
    // An exception from the deriver must come out as the ordinary selector error and not escape
    // with its own type.
    const TentSpawnDeriver failing = [](const std::string&, std::int64_t) -> std::string { throw std::runtime_error("x"); };
    // This deriver returns a spawn the catalogue really offers, so a lookup alone would accept it.
    // The tent row must still be refused because the id is not a tent's.
    const TentSpawnDeriver wrong = [](const std::string&, std::int64_t) { return std::string("spawn.main-lodge"); };

    const char* SELECTOR = "invalid multiplayer host selector";
    const auto fields = [](std::string start, std::string reserve, std::string time, std::string loctype,
                           std::string loadout) {
        return post("start=" + start + "&reserve=" + reserve + "&time=" + time + "&loctype=" + loctype +
                    "&loadout_id=" + loadout);
    };
    // Time is given in minutes after midnight: 540 is 09:00 and 900 is 15:00. A value of 541 is in
    // range but matches no offered time, whereas 1440 is already refused by the numeric reader and
    // so has a different message.
    const struct {
        const char* name;
        BrowserFields fields;
        const LaunchCatalog* catalog;
        // A null entry makes an empty function, which the code must detect before calling it for a
        // tent.
        TentSpawnDeriver deriver;
        std::string expected;
    } cases[] = {
        {"row 1 at 09:00", fields("100", "2", "540", "LODGE", "0"), &catalog, deriver, "<no error>"},
        {"row 1 at 15:00", fields("100", "2", "900", "LODGE", "0"), &catalog, deriver, "<no error>"},
        {"time 541", fields("100", "2", "541", "LODGE", "0"), &catalog, deriver, SELECTOR},
        {"time 1140", fields("100", "2", "1140", "LODGE", "0"), &catalog, deriver, SELECTOR},
        {"time 1440", fields("100", "2", "1440", "LODGE", "0"), &catalog, deriver, "The multiplayer numeric field is invalid."},
        {"row not in catalogue", fields("200", "3", "540", "LODGE", "0"), &catalog, deriver,
         "Select a reserve from the private-server catalog."},
        {"owned tent", fields("5", "2", "540", "TENT01", "0"), &catalog, deriver, "<no error>"},
        {"tent, no deriver", fields("5", "2", "540", "TENT01", "0"), &catalog, nullptr, SELECTOR},
        {"tent, failing deriver", fields("5", "2", "540", "TENT01", "0"), &catalog, failing, SELECTOR},
        {"tent, deriver gives a lodge", fields("5", "2", "540", "TENT01", "0"), &catalog, wrong, SELECTOR},
        {"loctype TENT1", fields("5", "2", "540", "TENT1", "0"), &catalog, deriver, SELECTOR},
        {"LODGE with no row", fields("5", "2", "540", "LODGE", "0"), &catalog, deriver, SELECTOR},
        {"loadout 1", fields("5", "2", "540", "TENT01", "1"), &catalog, deriver, SELECTOR},
        {"reserve 13", fields("5", "13", "540", "TENT01", "0"), &catalog, deriver, SELECTOR},
        {"tent published twice", fields("5", "2", "540", "TENT01", "0"), &tent_twice, deriver, SELECTOR},
        {"tent on another reserve", fields("5", "2", "540", "TENT01", "0"), &tent_elsewhere, deriver, SELECTOR},
        {"tent, other build", fields("5", "2", "540", "TENT01", "0"), &other_build, deriver, SELECTOR},
    };
    int fetches = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] {
                      browser_host_selector(session, c.fields, "en_US", c.deriver, [&](const AccountSession& s) {
                          // The catalogue has to be fetched for the same session that was handed
                          // in, so that one account never gets a selector built from another's
                          // catalogue.
                          EXPECT_EQ(s, session);
                          ++fetches;
                          return *c.catalog;
                      });
                  }),
                  c.expected)
            << c.name;
    }
    // The session check sits inside the callback and would pass unnoticed if the callback never
    // ran, so at least one call is required.
    EXPECT_GT(fetches, 0);

    const auto fetch = [&](const AccountSession&) { return catalog; };
    StaticHostSelectorFields row1 = STATIC_HOST_SELECTORS[0].fields();
    // The table entry is copied and then changed to 15:00. The label and the minutes must change
    // together, while the other fields stay those of the table.
    row1.launcher_time_id = "time.1500", row1.time = 900;
    EXPECT_EQ(browser_host_selector(session, fields("100", "2", "900", "LODGE", "0"), "en_US", deriver, fetch).fields(), row1);
    // The tent selector combines three sources: the spawn id comes from the deriver, the build and
    // labels match the catalogue, and the numbers 2, 5, 540 and 0 come from the request.
    EXPECT_EQ(browser_host_selector(session, fields("5", "2", "540", "TENT01", "0"), "en_US", deriver, fetch).fields(),
              (StaticHostSelectorFields{"preserved-build-1", "reserve.community-base", tent, "loadout.last-used", "time.0900",
                                        "en_US", 2, 5, "TENT01", 540, 0}));
}

}  // namespace
}  // namespace brackmoor::launcher
