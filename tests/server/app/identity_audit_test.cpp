// The start-up audit that keeps the captured identity out of every answer,
// over small corpora written to temp folders and over the demo corpus.
#include "server/app/identity_audit.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/corpus_fixture.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/composition/application.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server {
namespace {

using devdata::CapturedFlow;

// The scheme and host are part of each flow's URL, so the cases can put one path on either host.
const std::string API = "https://api.brackmoor.test";
const std::string GAME = "https://game.brackmoor.test";
const std::string UUID = "5d1c7a52-3e0b-4f59-9a51-0c6f00a1b7de";

// The captured identity: user 77, account 520, handle "capt_hunter", a
// two-character Steam id "ab".
std::string connect_body(const std::string& steam_id = "ab") {
    // The same values recur under several names: 77 is also the network host, and the handle
    // doubles as hostname. A null facebook_id is part of a template that passes the audit.
    return R"({"account":{"handle":"capt_hunter","user_id":77,"hostname":"capt_hunter","account_id":520,)"
           R"("avatar_url":"/avatars/12.png"},"network":{"ip":"198.51.100.7","host":77,"handle":"capt_hunter",)"
           R"("user_id":77},"account_info":{"id":520,"uuid":")" +
           UUID + R"(","email":"c@x.invalid","user_id":77,"steam_id":")" + steam_id +
           R"(","facebook_id":null}})";
}
// Agrees with connect_body on the user id, the uuid, the avatar and the handle; the default
// corpus, which holds both, passes.
std::string me_body() {
    return R"({"id":77,"uuid":")" + UUID +
           R"(","avatar":"/avatars/12.png","handle":"capt_hunter","hostname":"capt_hunter","ems":0.0})";
}

CapturedFlow flow(std::string method, std::string url, std::string body, devdata::HeaderPairs headers = {},
                  std::string extension = ".json") {
    CapturedFlow f{.method = std::move(method), .url = std::move(url), .response_body = std::move(body),
                   .response_headers = std::move(headers), .extension = std::move(extension)};
    // Only a POST gets a request body, an empty JSON object; a GET keeps the field's default.
    if (f.method == "POST") f.request_body = std::string("{}");
    return f;
}

// Writes a corpus of the two templates (unless left out) and `extra`,
// loads it and runs the audit: the refusal's sentence, or "" when it passes.
std::string audit(const std::vector<CapturedFlow>& extra, std::optional<std::string> connect = connect_body(),
                  std::optional<std::string> me = me_body()) {
    // Declared before the writer and the store, so the folder outlives whatever uses it.
    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer(dir / "root");
    std::int64_t sequence = 0;
    const auto add = [&](CapturedFlow f) {
        // Numbers run from 1 in the order of adding. With both templates present, Me/me is 1,
        // connect is 2 and the first extra flow is 3.
        f.sequence = ++sequence;
        writer.add(f);
    };
    if (me) add(flow("POST", API + "/v1/Me/me", *me));
    if (connect) add(flow("POST", GAME + "/json/vur-01-00/Quarn_GameClient/connect", *connect));
    for (const CapturedFlow& f : extra) add(f);
    writer.write_manifest();
    try {
        std::optional<std::string> fallback;
        // Without the Me/me flow the load is handed a 64-character fallback, so that the case
        // reaches the audit and gets its sentence rather than failing earlier. With the flow
        // present the optional stays empty.
        if (!me) fallback = std::string(64, 'A');
        // Load and audit share the try block, but just the audit's own error type becomes a
        // sentence. Another exception leaves the helper and fails the test, so a broken corpus
        // can't pass for a refusal.
        validate_private_identity_contract_boundary(ContractStore::load(writer.root(), fallback));
    } catch (const PrivateIdentityBoundaryError& e) {
        return e.what();
    }
    return "";
}

// Each case adds its flows to the two valid templates, so a sentence other than "" comes from the
// added flow. The pairs differ in one detail, such as host, path, field or JSON type, to pin where
// a projected field ends.
TEST(IdentityAudit, MarkersOutsideProjectedFields) {
    const std::string outside = "captured identity appears outside a projected field";
    const std::string header = "captured identity appears in a response header";
    const std::string opaque = "captured identity appears in an opaque response";
    struct Case {
        const char* name;
        std::vector<CapturedFlow> flows;
        std::string sentence;
    };
    // Matching follows JSON types: the number 77 is refused in a leaderboard, the text "77" is
    // not. The short marker "ab" counts as a whole scalar but not within "abc", nor in a header or
    // script. Exemptions are narrow: Me/poll may carry the captured avatar, yet 77 in its counter
    // is refused, and the launcher token may carry both ids but not the handle. The web root may
    // show the handle even in a header, while /home may not.
    const Case cases[] = {
        {"nothing else", {}, ""},
        {"the user id as a number in a leaderboard",
         {flow("POST", API + "/v1/Leaderboard/list", R"({"rows":[{"user":77}]})")}, outside},
        {"the same digits as text", {flow("POST", API + "/v1/Leaderboard/list", R"({"rows":[{"user":"77"}]})")}, ""},
        {"the account id inside an array", {flow("POST", API + "/v1/Leaderboard/list", "[1,520]")}, outside},
        {"a two-character marker as a scalar", {flow("POST", API + "/v1/Friend/list", R"({"name":"ab"})")}, outside},
        {"a two-character marker inside a text", {flow("POST", API + "/v1/Friend/list", R"({"name":"abc"})")}, ""},
        {"a two-character marker in a header",
         {flow("GET", "https://static.brackmoor.test/a.js", "ab", {{"ETag", "\"ab\""}}, ".js")}, ""},
        {"the handle in a script asset",
         {flow("GET", "https://static.brackmoor.test/a.js", "var who = 'capt_hunter';", {}, ".js")}, opaque},
        {"user/jwt body holding the uuid", {flow("POST", API + "/v1/user/jwt", R"({"token":")" + UUID + "\"}")}, ""},
        {"user/jwt on the game host", {flow("POST", GAME + "/v1/user/jwt", R"({"id":77})")}, ""},
        {"user/jwt header holding the uuid",
         {flow("POST", API + "/v1/user/jwt", R"({"token":"x"})", {{"ETag", UUID}})}, header},
        {"Me/poll avatar equal to the captured avatar",
         {flow("POST", API + "/v1/Me/poll", R"({"avatar":"/avatars/12.png","counter":3})")}, ""},
        {"Me/poll counter equal to the user id",
         {flow("POST", API + "/v1/Me/poll", R"({"avatar":"/a.png","counter":77})")}, outside},
        {"Me/poll under a mixed-case path with a trailing slash",
         {flow("POST", API + "/V1/ME/POLL/", R"({"avatar":"/avatars/12.png"})")}, ""},
        {"launcher token numbers",
         {flow("GET", GAME + "/json/vur-01-00/OrvaneLauncher/token", R"({"account_id":520,"user_id":77})")}, ""},
        {"launcher token with the handle",
         {flow("GET", GAME + "/json/vur-01-00/OrvaneLauncher/token", R"({"user_id":77,"name":"capt_hunter"})")},
         outside},
        {"web home with the handle",
         {flow("GET", "https://www.brackmoor.test/", "<p>capt_hunter</p>", {{"ETag", "capt_hunter"}}, ".html")}, ""},
        {"web page with the handle", {flow("GET", "https://www.brackmoor.test/home", "<p>capt_hunter</p>", {}, ".html")},
         opaque},
    };
    // The case name goes into the failure message, since all cases share this one line.
    for (const Case& c : cases) EXPECT_EQ(audit(c.flows), c.sentence) << c.name;
}

// Three sentences tell apart a template that is absent, one that can't be used as a whole, and one
// that lacks a needed field.
TEST(IdentityAudit, TemplateRefusals) {
    EXPECT_EQ(audit({}, std::nullopt), "private identity template is unavailable");
    EXPECT_EQ(audit({}, connect_body(), std::nullopt), "private identity template is unavailable");
    // A repeated key makes the template invalid; neither copy of "account" is picked.
    EXPECT_EQ(audit({}, R"({"account":{},"account":{}})"), "private identity template is invalid");
    // Well-formed JSON is not enough, because the root has to be an object.
    EXPECT_EQ(audit({}, "[1]"), "private identity template is invalid");
    std::string no_email = connect_body();
    // The 7 characters replaced are the five letters and both quotes, so the body stays valid JSON
    // and only the field name is lost.
    no_email.replace(no_email.find("\"email\""), 7, "\"mail\"");
    EXPECT_EQ(audit({}, no_email), "private identity template field is unavailable");
}

TEST(IdentityAudit, DepthAndNodeBoundsOnePast) {
    // A depth of 2 gives "[[]]", so the count is the number of arrays open at the innermost point.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A count of 3 gives "[0,0,0]". The first zero is written before the loop, which therefore
    // starts at 1.
    const auto zeros = [](std::size_t count) {
        std::string body = "[0";
        for (std::size_t i = 1; i < count; ++i) body += ",0";
        return body + "]";
    };
    const std::string complex = "private identity response is too complex";
    EXPECT_EQ(audit({flow("POST", API + "/v1/deep", nested(128))}), "");
    EXPECT_EQ(audit({flow("POST", API + "/v1/deep", nested(129))}), complex);
    // Far past the limit the answer is the same refusal, not a crash or a parser error of another
    // type.
    EXPECT_EQ(audit({flow("POST", API + "/v1/deep", nested(600))}), complex);
    // The array itself is one node.
    EXPECT_EQ(audit({flow("POST", API + "/v1/wide", zeros(MAX_IDENTITY_AUDIT_NODES - 1))}), "");
    // With the array counted, this body has one node more than the maximum, while the one before
    // it met the maximum exactly.
    EXPECT_EQ(audit({flow("POST", API + "/v1/wide", zeros(MAX_IDENTITY_AUDIT_NODES))}), complex);
}

TEST(IdentityAudit, DemoCorpusPassesBothChecks) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    // Loaded without a fallback, unlike the corpora that leave out Me/me.
    const ContractStore store = ContractStore::load(corpus.root);
    EXPECT_NO_THROW(validate_private_identity_contract_boundary(store));
    EXPECT_NO_THROW(validate_present_reviewed_account_safe_replays(store, testing::demo_reviewed_replays(corpus)));
}

// The same audit seen from the application's constructor: its refusal arrives as an
// ApplicationConstructionError with one general sentence, not the sentence that names the place of
// the marker.
TEST(IdentityAudit, ConstructionStopsOnAnUncoveredMarker) {
    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer(dir / "root");
    std::int64_t sequence = 0;
    // Both templates are valid and the script asset alone holds the handle, so the script is what
    // stops the construction.
    for (CapturedFlow f : {flow("POST", API + "/v1/Me/me", me_body()),
                           flow("POST", GAME + "/json/vur-01-00/Quarn_GameClient/connect", connect_body()),
                           flow("GET", "https://static.brackmoor.test/a.js", "'capt_hunter'", {}, ".js")}) {
        f.sequence = ++sequence;
        writer.add(f);
    }
    writer.write_manifest();
    // Lives until the end of the test, because the service moved out of it below still works on
    // the fixture's database.
    accounts::testing::ServiceFixture accounts;
    ConstructorArguments a;
    a.account_service = std::move(accounts.service);
    a.account_state_registry = std::make_shared<state::AccountGameplayStateRegistry>(dir / "state");
    try {
        CompatibilityApplication app(ContractStore::load(writer.root()), std::move(a));
        // Reached only when the constructor returned, which would mean the marker went unnoticed.
        ADD_FAILURE() << "constructed";
    } catch (const ApplicationConstructionError& e) {
        EXPECT_STREQ(e.what(), "private identity contract boundary is unsafe");
    }
    // Legacy single-subject mode does not run the audit.
    ConstructorArguments legacy;
    // The state is opened with the fingerprint of the very corpus that the application is then
    // given. That corpus still holds the handle in its script, so a clean construction shows that
    // the audit was skipped.
    legacy.inventory_state = std::make_shared<state::GameplayState>(
        dir / "legacy.json", ContractStore::load(writer.root()).subject_fingerprint());
    EXPECT_NO_THROW(CompatibilityApplication(ContractStore::load(writer.root()), std::move(legacy)));
}

}  // namespace
}  // namespace brackmoor::server
