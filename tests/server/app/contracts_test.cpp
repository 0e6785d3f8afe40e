/*
 * Checks how captured HTTP flows become a ContractStore and what the store replays. Tables cover
 * the host, path and Location rules first. The load tests then edit the flows of a CorpusFixture
 * in memory, write the manifest, load the root, and look either at the stored responses or at the
 * exact error text. Edits to the manifest take effect only if they come before write_manifest,
 * while body files can be changed on disk directly. The last test combines several roots and
 * checks that they agree on one account subject.
 */
#include "server/app/contracts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <functional>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "server/corpus_fixture.hpp"
#include "devdata/demo_corpus.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;
using testing::CorpusFixture;
using testing::get_flow;
using testing::me_flow;

// Folds both outcomes into one string, so a load that wrongly succeeds shows up as "(loaded)" in
// the comparison. Exceptions of other types are not caught and fail the test.
std::string load_error(const std::function<void()>& load) {
    try {
        load();
    } catch (const ContractLoadError& error) {
        return error.what();
    }
    return "(loaded)";
}

// Binary mode keeps the bytes exact, which matters where lengths and digests are checked. The
// stream closes on return, so the file is complete before a load reads it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// An empty result means "not a usable host". "API.Brackmoor.Test.:8443" loses its port and one
// trailing dot and is lower-cased. An empty port, a bracketed IPv6 address, an underscore, a
// non-ASCII byte or an empty label gives the empty result. Labels may have 63 characters but not
// 64.
TEST(ContractHostForms, NormalizeHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"API.Brackmoor.Test.:8443", "api.brackmoor.test"},
        {"  api.brackmoor.test  ", "api.brackmoor.test"},
        {"api.brackmoor.test", "api.brackmoor.test"},
        {"api.brackmoor.test:", ""},
        {"[::1]:8080", ""},
        {"a:b:1", ""},
        {"api brackmoor.test", ""},
        {"api..brackmoor.test", ""},
        {"-api.brackmoor.test", ""},
        {"api-.brackmoor.test", ""},
        {std::string(64, 'a') + ".test", ""},
        {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test"},
        {"192.0.2.1:80", "192.0.2.1"},
        {"...", ""},
        {"h\xc3\xa9.test", ""},
        {"\xff", ""},
        {"host_name.test", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_host(input), expected) << input;
}

// Drops scheme, authority, query and fragment but otherwise leaves the path alone: "%2F", "..",
// double slashes and a trailing slash all survive. "//other.host/v1/x" loses other.host because a
// leading double slash introduces an authority. Without a path the result is "/".
TEST(ContractHostForms, NormalizePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/v1/Me/me?x=1#f", "/v1/Me/me"},
        {"v1/a", "/v1/a"},
        {"https://api.brackmoor.test/v1/A%2Fb/../c?q", "/v1/A%2Fb/../c"},
        {"https://api.brackmoor.test", "/"},
        {"//other.host/v1/x", "/v1/x"},
        {"/a//b/", "/a//b/"},
        {"?only=query", "/"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_path(input), expected) << input;
    // An unclosed bracket throws instead of falling back to "/", which would make a broken URL
    // look like a request for the root.
    EXPECT_THROW(normalize_path("http://[api.brackmoor.test/x"), UrlSplitError);
}

// A subdomain counts only at a dot: "evilbrackmoor.test" ends in the right letters but is a
// different domain, and the domain followed by a further label does not match either.
TEST(ContractHostForms, FirstPartyHosts) {
    EXPECT_TRUE(is_first_party_host("brackmoor.test"));
    EXPECT_TRUE(is_first_party_host("api.brackmoor.test"));
    EXPECT_TRUE(is_first_party_host("static.brackmoor-beta.test"));
    EXPECT_FALSE(is_first_party_host("evilbrackmoor.test"));
    EXPECT_FALSE(is_first_party_host("brackmoor.test.example"));
    EXPECT_FALSE(is_first_party_host(""));
}

TEST(ContractHostForms, LocationRule) {
    const FirstPartyHosts& hosts = FirstPartyHosts::defaults();
    // The port may be left out or reach 65535, but 65536 and an empty port fail. A percent sign
    // needs two hex digits, so "%20" passes while "%2" and "%zz" do not. Spaces at either end,
    // control characters, backslashes and the non-breaking space are refused too.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/home?from=root", true},
        {"/", true},
        {"https://www.brackmoor.test/home", true},
        {"HTTP://API.brackmoor.test:8080/x", true},
        {"https://static.brackmoor-beta.test/a%20b", true},
        {"https://www.brackmoor.test:65535/", true},
        {"https://www.brackmoor.test:65536/", false},
        {"https://www.brackmoor.test:/", false},
        {"https://user@www.brackmoor.test/", false},
        {"https://user:pw@www.brackmoor.test/", false},
        {"//www.brackmoor.test/x", false},
        {"home", false},
        {"ftp://www.brackmoor.test/x", false},
        {"https://example.invalid/x", false},
        {"https://[::1]/x", false},
        {"https://[www.brackmoor.test/x", false},
        {"", false},
        {" /home", false},
        {"/home ", false},
        {"/home\xc2\xa0", false},
        {"/a\tb", false},
        {"/a\x7f", false},
        {"/a\\b", false},
        {"/a%2", false},
        {"/a%zz", false},
        {"https:///x", false},
    };
    for (const auto& [value, kept] : cases) {
        EXPECT_EQ(detail::location_is_replayable(value, hosts), kept) << value;
    }
}

// The demo corpus round trip: what the generator says it captured is what
// the store replays, headers filtered as the generator expects.
TEST(ContractStoreLoad, DemoCorpusReplaysFilteredResponses) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    const ContractStore store = ContractStore::load(corpus.root);

    EXPECT_EQ(store.subject_fingerprint(), corpus.subject_fingerprint);
    // Recomputes the fingerprint from its parts, a fixed tag and the decimal account id as text,
    // so generator and store cannot both be wrong in the same way unnoticed.
    EXPECT_EQ(store.subject_fingerprint(),
              crypto::tagged_sha256_hex("brackmoor-veltane-account-v1", "4100123", crypto::HexCase::upper));
    // Equal counts, together with a successful lookup of each expected route below, rule out extra
    // responses in the store.
    ASSERT_EQ(store.count(), corpus.replayed.size());
    EXPECT_EQ(store.routes().size(), corpus.replayed.size());
    for (const devdata::DemoRoute& route : corpus.replayed) {
        const ContractResponse* response = store.get(route.method, route.host, route.target);
        ASSERT_NE(response, nullptr) << route.target;
        EXPECT_EQ(response->status, route.status);
        EXPECT_EQ(response->path, route.path);
        EXPECT_EQ(response->headers, route.kept_headers) << route.target;
        // Compares against the file itself rather than a copy held by the generator; binary mode
        // prevents newline translation on platforms that do it.
        std::ifstream in(route.body_file, std::ios::binary);
        const std::string file_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(response->body, file_bytes);
    }
    EXPECT_GT(fs::file_size(corpus.large_route.body_file), 18'000u);
    EXPECT_EQ(store.get("GET", "api.brackmoor.test", "/v1/retired/feature"), nullptr);
    // The text form gives counts only, so root paths and the subject fingerprint stay out of
    // anything that prints a store.
    const std::string text = store.to_string();
    EXPECT_EQ(text, "ContractStore(roots=1, responses=" + std::to_string(corpus.replayed.size()) + ")");
}

TEST(ContractStoreLoad, LookupNormalisesMethodHostAndTargetButNotPathCase) {
    CorpusFixture fixture;
    fixture.writer.write_manifest();
    const ContractStore store = ContractStore::load(fixture.root());
    // Everything but the path is written differently here: lower-case method, upper-case host with
    // trailing dot and port, and an added query. The request still finds the captured response.
    EXPECT_NE(store.get("post", "API.BRACKMOOR.TEST.:443", "/v1/Me/me?locale=en"), nullptr);
    EXPECT_EQ(store.get("POST", "api.brackmoor.test", "/v1/me/me"), nullptr);
    EXPECT_EQ(store.get("POST", "api.brackmoor.test", "/v1/Me/me/"), nullptr);
    // normalize_path throws for a target like this; get reports it as not found instead, so a
    // malformed request does not raise an exception in the caller.
    EXPECT_EQ(store.get("GET", "api.brackmoor.test", "http://[bad/v1/thing"), nullptr);
}

TEST(ContractStoreLoad, SequenceAndRootOrderDecideTheKeptResponse) {
    CorpusFixture fixture;
    // Query strings differ only: one key. Highest sequence wins; on a tie the
    // later flow in the array.
    fixture.writer.add(get_flow(9, "https://api.brackmoor.test/v1/list?page=1", "nine"));
    // Added after sequence 9 although it is lower, so a store that simply kept the last flow would
    // answer "five" and fail.
    fixture.writer.add(get_flow(5, "https://api.brackmoor.test/v1/list?page=2", "five"));
    fixture.writer.add(get_flow(3, "https://api.brackmoor.test/v1/tie", "first"));
    fixture.writer.add(get_flow(3, "https://api.brackmoor.test/v1/tie?x", "second"));
    fixture.writer.write_manifest();

    devdata::CorpusWriter later(fixture.dir / "later");
    // Sequence 1 is below the 9 in the first root, yet this response wins: sequences are compared
    // only within a root, and between roots the later one decides.
    later.add(get_flow(1, "https://api.brackmoor.test/v1/list", "later root"));
    later.write_manifest();

    const ContractStore one = ContractStore::load(fixture.root());
    EXPECT_EQ(one.get("GET", "api.brackmoor.test", "/v1/list")->body, "nine");
    EXPECT_EQ(one.get("GET", "api.brackmoor.test", "/v1/tie")->body, "second");

    const std::vector<fs::path> roots = {fixture.root(), later.root()};
    const ContractStore both = ContractStore::load_many(roots);
    EXPECT_EQ(both.get("GET", "api.brackmoor.test", "/v1/list")->body, "later root");
    // Roots are merged key by key, so a route that the later root does not have still comes from
    // the earlier one.
    EXPECT_EQ(both.get("GET", "api.brackmoor.test", "/v1/thing")->body, "{\"thing\":1}");
    EXPECT_EQ(both.roots().size(), 2u);
    // With several roots, root() names the last one, the same root whose responses take
    // precedence.
    EXPECT_EQ(both.root(), later.root());
}

// The status 500 flow and the flow on a foreign host have no body file, yet the load succeeds with
// just the fixture's two responses, so bodies are read only for flows that will be replayed.
TEST(ContractStoreLoad, UnreplayableFlowsNeedNoBodyButCountTowardsTheBudget) {
    CorpusFixture fixture;
    devdata::CapturedFlow missing = get_flow(3, "https://api.brackmoor.test/v1/err", "x");
    missing.status = 500;
    missing.write_response_body = false;
    fixture.writer.add(missing);
    devdata::CapturedFlow outside = get_flow(4, "https://cdn.example.invalid/a.js", "x");
    outside.write_response_body = false;
    fixture.writer.add(outside);
    fixture.writer.write_manifest();
    EXPECT_EQ(ContractStore::load(fixture.root()).count(), 2u);

    // Declared lengths of skipped flows still have to be valid and still count.
    for (json::Value& flow : fixture.writer.flows()) {
        if (flow.at("sequence").as_int64() >= 3) flow.at("response").at("bodyLength") = MAX_CONTRACT_BODY_BYTES;
    }
    // Two flows already declare the maximum length, and seven copies of the last one bring that to
    // nine times the maximum. None of the nine would be replayed, so only the declared lengths can
    // break the budget.
    for (int i = 0; i < 7; ++i) fixture.writer.flows().push_back(fixture.writer.flows().back());
    fixture.writer.write_manifest();
    EXPECT_EQ(load_error([&] { ContractStore::load(fixture.root()); }),
              "private contract manifest exceeds the body safety budget");
}

// These two statuses are replayable although they never carry content. The failure table below
// covers the opposite case, where a body was captured for them.
TEST(ContractStoreLoad, BodilessStatusesLoadWithAnEmptyBody) {
    CorpusFixture fixture;
    for (int status : {204, 304}) {
        devdata::CapturedFlow flow = get_flow(status, "https://api.brackmoor.test/v1/s" + std::to_string(status), "");
        flow.status = status;
        fixture.writer.add(flow);
    }
    fixture.writer.write_manifest();
    const ContractStore store = ContractStore::load(fixture.root());
    EXPECT_EQ(store.get("GET", "api.brackmoor.test", "/v1/s204")->status, 204);
    EXPECT_EQ(store.get("GET", "api.brackmoor.test", "/v1/s304")->body, "");
}

TEST(ContractStoreLoad, CapturedHeadersAreFiltered) {
    CorpusFixture fixture;
    // Index 1 is the fixture's /v1/thing flow; the writer's flows are edited in place, before the
    // manifest is written.
    json::Value& headers = fixture.writer.flows().at(1).at("response").at("headers");
    // Four entries survive, in their captured order and spelling. Names are matched without regard
    // to case, so "CACHE-CONTROL" and "location" are kept. Entries that are not a pair of strings
    // are dropped, as are values with line breaks or other control characters, Set-Cookie,
    // Content-Length, and the Location that points to another host. A tab and bytes above ASCII
    // are allowed in a value.
    headers = json::Array{
        json::Array{"Content-Type", "text/plain"},
        json::Array{"X-Only-Name"},
        json::Value("not a pair"),
        json::Array{"ETag", 5},
        json::Array{"Vary", "Origin\r\nSet-Cookie: a=b"},
        json::Array{"X-Bad\nName", "v"},
        // Only what the listener can write: no control character but a tab.
        json::Array{"ETag", std::string("\"a\0b\"", 5)},
        json::Array{"Content-Language", "en\x01"},
        json::Array{"Expires", "0\x7F"},
        json::Array{"Content-Disposition", "inline;\tfilename=\"a\xC3\xA9\""},
        json::Array{"Location", "//elsewhere.invalid/x"},
        json::Array{"Set-Cookie", "a=b"},
        json::Array{"Content-Length", "9"},
        json::Array{"location", "/next?a=1"},
        json::Array{"Access-Control-Allow-Credentials", "true", "extra"},
        json::Array{"CACHE-CONTROL", "no-store"},
    };
    fixture.writer.add(get_flow(3, "https://api.brackmoor.test/v1/object-headers", "x"));
    // Headers given as an object instead of a list of pairs do not fail the load; the response
    // simply has none.
    fixture.writer.flows().at(2).at("response").at("headers") = json::Object{};
    fixture.writer.write_manifest();
    const ContractStore store = ContractStore::load(fixture.root());
    EXPECT_EQ(store.get("GET", "api.brackmoor.test", "/v1/thing")->headers,
              (HeaderList{{"Content-Type", "text/plain"},
                          {"Content-Disposition", "inline;\tfilename=\"a\xC3\xA9\""},
                          {"location", "/next?a=1"},
                          {"CACHE-CONTROL", "no-store"}}));
    EXPECT_TRUE(store.get("GET", "api.brackmoor.test", "/v1/object-headers")->headers.empty());
}

// One way to break a sound fixture. The mutation runs before the manifest is written, and the
// message must match in full, not just in part.
struct RootFailure {
    const char* name;
    std::function<void(CorpusFixture&)> mutate;
    std::string message;
};

// Index 0 is the account flow with sequence 1 and index 1 is /v1/thing with sequence 2, which is
// where the sequence numbers in the messages below come from. Returns a reference so that edits
// reach the manifest.
json::Value& flow(CorpusFixture& f, std::size_t index) { return f.writer.flows().at(index); }

TEST(ContractStoreLoad, RootFailuresHaveTheirFixedSentences) {
    // A length must be a non-negative integer: true, 1.5 and -1 all fail, and so does one byte
    // over the maximum. The size of a body is checked separately from its digest: {"thing":2} has
    // the same 11 bytes as the original and fails verification, while a shorter or longer file has
    // the wrong length.
    const std::vector<RootFailure> cases = {
        {"length true", [](CorpusFixture& f) { flow(f, 1).at("response").at("bodyLength") = true; },
         "private contract manifest has an invalid body length"},
        {"length fraction", [](CorpusFixture& f) { flow(f, 1).at("response").at("bodyLength") = 1.5; },
         "private contract manifest has an invalid body length"},
        {"length negative", [](CorpusFixture& f) { flow(f, 0).at("request").at("bodyLength") = -1; },
         "private contract manifest has an invalid body length"},
        {"length too large",
         [](CorpusFixture& f) { flow(f, 1).at("response").at("bodyLength") = MAX_CONTRACT_BODY_BYTES + 1; },
         "private contract manifest has an invalid body length"},
        {"flipped byte",
         [](CorpusFixture& f) { write_file(f.file(f.thing_file), "{\"thing\":2}"); },
         "contract response body for sequence 2 failed verification"},
        {"empty digest", [](CorpusFixture& f) { flow(f, 1).at("response").at("bodySha256") = ""; },
         "contract response body for sequence 2 failed verification"},
        {"shorter file", [](CorpusFixture& f) { write_file(f.file(f.thing_file), "{}"); },
         "contract response body for sequence 2 has the wrong length"},
        {"longer file", [](CorpusFixture& f) { write_file(f.file(f.thing_file), "{\"thing\":1}  "); },
         "contract response body for sequence 2 has the wrong length"},
        {"missing body", [](CorpusFixture& f) { fs::remove(f.file(f.thing_file)); },
         "contract response body for sequence 2 is unavailable"},
        {"body is a folder",
         [](CorpusFixture& f) {
             // The file has to go first, since a directory cannot be created under a name that is
             // taken.
             fs::remove(f.file(f.thing_file));
             fs::create_directory(f.file(f.thing_file));
         },
         "contract response body for sequence 2 is unavailable"},
        {"absolute body path",
         [](CorpusFixture& f) { flow(f, 1).at("response").at("bodyFile") = f.file(f.thing_file).string(); },
         "contract body path escapes its private fixture root"},
        {"parent body path",
         [](CorpusFixture& f) {
             // The outside file holds the same bytes as the captured body, so length and digest
             // would match and only its location can be the reason for the refusal.
             write_file(f.dir / "outside.json", "{\"thing\":1}");
             flow(f, 1).at("response").at("bodyFile") = "../outside.json";
         },
         "contract body path escapes its private fixture root"},
        {"link to outside",
         [](CorpusFixture& f) {
             write_file(f.dir / "outside.json", "{\"thing\":1}");
             fs::remove(f.file(f.thing_file));
             // The path in the manifest still looks local. Catching this case needs the link to be
             // resolved before the path is compared with the root.
             fs::create_symlink(f.dir / "outside.json", f.file(f.thing_file));
         },
         "contract body path escapes its private fixture root"},
        {"nul in body path", [](CorpusFixture& f) { flow(f, 1).at("response").at("bodyFile") = std::string("a\0b", 3); },
         "contract response body path is invalid"},
        {"schema", [](CorpusFixture& f) { f.writer.manifest().at("schemaVersion") = 2; },
         "unsupported private contract manifest schema"},
        {"schema as text", [](CorpusFixture& f) { f.writer.manifest().at("schemaVersion") = "1"; },
         "unsupported private contract manifest schema"},
        {"no flow list", [](CorpusFixture& f) { f.writer.manifest().at("flows") = json::Object{}; },
         "private contract manifest has no flow list"},
        {"too many flows",
         [](CorpusFixture& f) {
             // Two fixture flows and 4095 more make 4097. The added entries are plain numbers, so
             // getting this message rather than the one for an invalid flow shows that the count
             // is checked before the entries are.
             for (int i = 0; i < 4095; ++i) f.writer.flows().emplace_back(1);
         },
         "private contract manifest has too many flows"},
        {"flow not object", [](CorpusFixture& f) { f.writer.flows().emplace_back(1); },
         "private contract manifest contains an invalid flow"},
        {"flow without response", [](CorpusFixture& f) { flow(f, 1).as_object().erase("response"); },
         "private contract manifest contains an incomplete flow"},
        {"flow without url", [](CorpusFixture& f) { flow(f, 1).at("request").as_object().erase("url"); },
         "private contract manifest contains malformed metadata"},
        {"sequence as text", [](CorpusFixture& f) { flow(f, 1).at("sequence") = "2"; },
         "private contract manifest contains malformed metadata"},
        {"unsplittable url", [](CorpusFixture& f) { flow(f, 1).at("request").at("url") = "https://[api/x"; },
         "private contract manifest contains malformed metadata"},
        {"nothing replayable",
         [](CorpusFixture& f) {
             // A flow with status 404 is skipped without an error, but a root in which every flow
             // is skipped leaves nothing to serve and is refused.
             for (json::Value& each : f.writer.flows()) each.at("response").at("statusCode") = 404;
         },
         "private contract manifest has no replayable responses"},
        {"two subjects",
         [](CorpusFixture& f) { f.writer.add(me_flow(5, testing::FIXTURE_SUBJECT_ID + 1)); },
         "a private contract root contains different account subjects"},
        {"subject not json",
         [](CorpusFixture& f) {
             devdata::CapturedFlow me = me_flow(5);
             // Many JSON parsers would accept a repeated key and keep one value. Here it is an
             // error, since the id decides which account the corpus belongs to.
             me.response_body = "{\"id\":77,\"id\":77}";
             f.writer.add(me);
         },
         "authenticated account response is not unambiguous UTF-8 JSON"},
        {"subject not object",
         [](CorpusFixture& f) {
             devdata::CapturedFlow me = me_flow(5);
             // Valid JSON, so parsing succeeds and the shape check is what refuses it.
             me.response_body = "[77]";
             f.writer.add(me);
         },
         "authenticated account response is not an object"},
        {"subject id zero", [](CorpusFixture& f) { f.writer.add(me_flow(5, 0)); },
         "authenticated account response has no valid numeric id"},
        {"subject id fraction",
         [](CorpusFixture& f) {
             devdata::CapturedFlow me = me_flow(5);
             // 77.0 equals 77 as a number but is not written as an integer. The fingerprint is
             // made from the id's decimal text, so only the integer form is accepted.
             me.response_body = "{\"id\":77.0}";
             f.writer.add(me);
         },
         "authenticated account response has no valid numeric id"},
        {"subject id boolean",
         [](CorpusFixture& f) {
             devdata::CapturedFlow me = me_flow(5);
             // A boolean must not pass as the number 1.
             me.response_body = "{\"id\":true}";
             f.writer.add(me);
         },
         "authenticated account response has no valid numeric id"},
        {"subject without request body",
         [](CorpusFixture& f) { flow(f, 0).at("request").as_object().erase("bodySha256"); },
         "authenticated account request has malformed body metadata"},
        {"subject request tampered",
         [](CorpusFixture& f) {
             // "[]" is as long as the captured "{}", so the length check passes and the digest has
             // to catch the change. For the account flow the request body is verified as well as
             // the response.
             write_file(f.file(flow(f, 0).at("request").at("bodyFile").as_string()), "[]");
         },
         "contract request body for sequence 1 failed verification"},
        {"subject request escapes",
         [](CorpusFixture& f) { flow(f, 0).at("request").at("bodyFile") = "/etc/hostname"; },
         "contract request body path escapes its fixture root"},
        {"body on 204",
         [](CorpusFixture& f) {
             // A 204 response has no content by definition, so even one captured byte makes the
             // root invalid instead of being dropped.
             devdata::CapturedFlow flow = get_flow(9, "https://api.brackmoor.test/v1/empty", "x");
             flow.status = 204;
             f.writer.add(flow);
         },
         "contract response body for sequence 9 is not allowed for its status"},
        {"body on 304",
         [](CorpusFixture& f) {
             devdata::CapturedFlow flow = get_flow(10, "https://api.brackmoor.test/v1/cached", "x");
             flow.status = 304;
             f.writer.add(flow);
         },
         "contract response body for sequence 10 is not allowed for its status"},
        {"body on 1xx",
         [](CorpusFixture& f) {
             devdata::CapturedFlow flow = get_flow(11, "https://api.brackmoor.test/v1/early", "x");
             flow.status = 103;
             // No body file exists, yet the message is not the one for an unavailable body: the
             // status is checked against the declared body before the file is opened.
             flow.write_response_body = false;
             f.writer.add(flow);
         },
         "contract response body for sequence 11 is not allowed for its status"},
        {"bad binding shape",
         [](CorpusFixture& f) { f.writer.manifest().as_object().insert_or_assign("sourceBinding", json::Array{}); },
         "derived contract source binding has an unsupported shape"},
    };
    for (const RootFailure& failure : cases) {
        // A new fixture for each case keeps one mutation from showing up in the next.
        CorpusFixture fixture;
        failure.mutate(fixture);
        fixture.writer.write_manifest();
        EXPECT_EQ(load_error([&] { ContractStore::load(fixture.root()); }), failure.message) << failure.name;
    }
}

// These failures concern the manifest file itself, so most of the files are written by hand
// instead of through the corpus writer.
TEST(ContractStoreLoad, ManifestFailures) {
    brackmoor::testing::TempDir dir;
    EXPECT_EQ(load_error([&] { ContractStore::load(dir / "absent"); }), "private contract manifest was not found");

    fs::create_directory(dir / "dup");
    // The repeated "flows" key makes the whole manifest unreadable, even though both lists are the
    // same.
    write_file(dir / "dup" / "manifest.private.json", "{\"schemaVersion\":1,\"flows\":[],\"flows\":[]}");
    EXPECT_EQ(load_error([&] { ContractStore::load(dir / "dup"); }), "private contract manifest could not be read");

    fs::create_directory(dir / "linked");
    write_file(dir / "elsewhere.json", "{\"schemaVersion\":1,\"flows\":[]}");
    // The link leads to a readable manifest, so the refusal is due to the link and not to what it
    // points at.
    fs::create_symlink(dir / "elsewhere.json", dir / "linked" / "manifest.private.json");
    EXPECT_EQ(load_error([&] { ContractStore::load(dir / "linked"); }), "private contract manifest path is invalid");

    fs::create_directory(dir / "big");
    // One byte over the limit. The message is the same as for a manifest that cannot be parsed.
    write_file(dir / "big" / "manifest.private.json", std::string(MAX_CONTRACT_MANIFEST_BYTES + 1, ' '));
    EXPECT_EQ(load_error([&] { ContractStore::load(dir / "big"); }), "private contract manifest could not be read");
}

// A derived corpus binds to the source identity of the root it came from.
json::Object binding_of(const std::string& manifest_bytes) {
    json::Object binding;
    binding.insert_or_assign("schemaVersion", 1);
    // The digest covers the manifest file as written, so the source manifest must not be written
    // again once a binding has been made. It is stored in lower-case hex, the two body digests in
    // upper case.
    binding.insert_or_assign("sourceManifestSha256", crypto::sha256_hex(manifest_bytes, crypto::HexCase::lower));
    // "{}" and the account JSON below must stay byte for byte what the fixture's account flow
    // contains; a change there breaks every binding made here.
    binding.insert_or_assign("sourceCredentialRequestSha256", crypto::sha256_hex("{}", crypto::HexCase::upper));
    binding.insert_or_assign(
        "sourceAccountResponseSha256",
        crypto::sha256_hex("{\"id\":77,\"handle\":\"fixture\"}", crypto::HexCase::upper));
    binding.insert_or_assign("sourceSubjectSha256", subject_fingerprint_of("77"));
    return binding;
}

// Sets up four kinds of root: a source with an account, a derived root bound to it, a stranger
// with account id 78, and an anonymous root with neither account nor binding.
TEST(ContractStoreLoadMany, RootSetFailures) {
    CorpusFixture source;
    source.writer.write_manifest();
    // Read back from disk, because the binding needs the digest of the exact bytes in the file.
    std::ifstream in(source.root() / "manifest.private.json", std::ios::binary);
    const std::string manifest_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    devdata::CorpusWriter derived(source.dir / "derived");
    derived.add(get_flow(1, "https://api.brackmoor.test/v1/extra", "extra"));
    derived.manifest().as_object().insert_or_assign("sourceBinding", binding_of(manifest_bytes));
    derived.write_manifest();

    devdata::CorpusWriter stranger(source.dir / "stranger");
    stranger.add(me_flow(1, 78));
    stranger.write_manifest();

    devdata::CorpusWriter anonymous(source.dir / "anonymous");
    anonymous.add(get_flow(1, "https://api.brackmoor.test/v1/anon", "anon"));
    anonymous.write_manifest();

    // The source comes first and the derived root after it. The derived root has no account flow
    // of its own and relies on the source for its subject.
    const std::vector<fs::path> source_then_derived = {source.root(), derived.root()};
    const ContractStore bound = ContractStore::load_many(source_then_derived);
    // Two responses from the source and one from the derived root.
    EXPECT_EQ(bound.count(), 3u);
    EXPECT_EQ(bound.subject_fingerprint(), subject_fingerprint_of("77"));

    const std::string lower_subject = subject_fingerprint_of("90");
    std::string lower = lower_subject;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A fallback in lower-case hex is accepted, and the store reports it in upper case, so
    // fingerprints can be compared as plain strings.
    EXPECT_EQ(ContractStore::load(anonymous.root(), lower).subject_fingerprint(), lower_subject);
    // A fallback is also allowed when the root has its own account, as long as the two agree; the
    // table below holds the case where they differ.
    EXPECT_EQ(ContractStore::load(source.root(), subject_fingerprint_of("77")).count(), 2u);

    struct Case {
        std::vector<fs::path> roots;
        std::optional<std::string> fallback;
        std::string message;
    };
    // The derived root fails both alone and after a stranger, since neither selection contains its
    // source. A fallback must be 64 hex digits: 63 letters are too few, and 64 times 'g' has the
    // right length but is not hex. 33 roots are one too many.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "at least one private contract root is required"},
        {std::vector<fs::path>(33, source.root()), std::nullopt, "too many private contract roots were selected"},
        {{derived.root()}, std::nullopt, "a derived contract corpus does not match its selected account source"},
        {{stranger.root(), derived.root()}, std::nullopt,
         "a derived contract corpus does not match its selected account source"},
        {{source.root(), stranger.root()}, std::nullopt, "private contract roots describe different account subjects"},
        {{anonymous.root()}, std::nullopt,
         "private contracts have no authenticated account subject; a deterministic fallback is required for "
         "synthetic fixtures"},
        {{anonymous.root()}, std::string(63, 'a'), "explicit subject binding is not a SHA-256 fingerprint"},
        {{anonymous.root()}, std::string(64, 'g'), "explicit subject binding is not a SHA-256 fingerprint"},
        {{source.root()}, subject_fingerprint_of("78"),
         "explicit subject binding does not match the captured account subject"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_error([&] { ContractStore::load_many(c.roots, c.fallback); }), c.message) << c.message;
    }
    // Exactly 32 roots are allowed. Repeating the same root adds nothing, because its keys replace
    // themselves and the count stays at 2.
    EXPECT_EQ(ContractStore::load_many(std::vector<fs::path>(32, source.root())).count(), 2u);
}

}  // namespace
}  // namespace brackmoor::server
