/*
 * Exercises the trophy photo routes against a real media store in a temporary directory. A
 * capability issued for an account and trophy goes into the upload path, the original and
 * thumbnail arrive as separate requests, and the published image is then read back under the
 * SHA-256 of its bytes. The tests pin exact headers and bodies, the order in which some checks win
 * over others, and that refusals publish nothing and do not echo the capability.
 */
#include "server/gameplay/trophy_media_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "server/community/store_fixtures.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/gameplay/route_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace gameplay = brackmoor::server::gameplay;
namespace community = brackmoor::server::community;
namespace t = brackmoor::testing;
using brackmoor::FirstPartyHosts;
using brackmoor::HostRole;
using brackmoor::server::HeaderList;
using brackmoor::server::Response;
using brackmoor::server::testing::error_code;
using brackmoor::server::testing::header;

// Members are built in declaration order, and the store needs both others: its options point at
// the clock and its files live under root. Keep the store last, so that it is also destroyed
// first.
class TrophyMediaRoutes : public ::testing::Test {
protected:
    Response call(std::string_view method, std::string_view host, const std::string& target,
                  const HeaderList& headers = {}, std::string_view body = "") {
        // The handler takes both the full target and the bare path. Cutting at the first "?" or
        // "#" keeps the two consistent, and a target with neither is used whole.
        const std::string path = target.substr(0, target.find_first_of("?#"));
        return gameplay::trophy_media_request(store, hosts(), method, host, target, path, headers, body);
    }
    // The default header is what a well-formed upload sends. Passing {} explicitly means no
    // Content-Type at all, which one refusal case relies on.
    Response upload(const std::string& capability, const std::string& variant, std::string_view body,
                    const HeaderList& headers = {{"Content-Type", "image/jpeg"}}) {
        return call("POST", photo_host(), "/trophy-media/v1/upload/" + capability + "/" + variant, headers, body);
    }
    static const FirstPartyHosts& hosts() { return FirstPartyHosts::defaults(); }
    static const std::string& photo_host() { return hosts().host(HostRole::photo); }

    brackmoor::ManualClock clock;
    t::TempDir root;
    community::TrophyMediaStore store{root.path() / "media", [this] {
                                          community::TrophyMediaStoreOptions o;
                                          o.clock = &clock;
                                          return o;
                                      }()};
};

TEST_F(TrophyMediaRoutes, EitherVariantFirstThenTheImageWithItsETag) {
    const t::Photo photo = t::photo(3);
    const std::string capability = store.issue_upload_capability(t::ACCOUNT_A, 7);
    // Header names are matched without regard to case, and the media type is accepted with
    // surrounding spaces, mixed case and a parameter.
    const Response first = upload(capability, "thumbnail", photo.thumbnail, {{"content-type", " Image/JPEG ; q=1"}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"},
                                         {"Cache-Control", "no-store, max-age=0"},
                                         {"X-Content-Type-Options", "nosniff"}}));
    // The thumbnail's answer has a fixed name and the uploaded size, whereas the original's answer
    // below is named after its hash.
    EXPECT_EQ(first.body, R"({"kind":"storage#object","contentType":"image/jpeg","name":"trophy-media/thumbnail.jpg",)"
                          R"("size":")" + std::to_string(photo.thumbnail.size()) + "\"}");

    // A generic binary type is accepted too, and the answer still reports image/jpeg.
    const Response second = upload(capability, "original", photo.original, {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(second.status, 200) << second.body;
    // With both variants in, the store has a record for trophy 7. The expected name and size are
    // taken from that record, so the test does not require the stored bytes to equal the uploaded
    // ones.
    const auto record = store.find_record(t::ACCOUNT_A, 7);
    ASSERT_TRUE(record);
    EXPECT_EQ(second.body, R"({"kind":"storage#object","contentType":"image/jpeg","name":"trophy-media/)" +
                               record->original.sha256 + R"(.jpg","size":")" +
                               std::to_string(record->original.byte_length) + "\"}");
    // An exact retry of a published variant answers the same.
    EXPECT_EQ(upload(capability, "original", photo.original).body, second.body);

    const std::string image = "/trophy-media/v1/image/" + record->original.sha256 + ".jpg";
    // Image reads do not depend on the host: an unrelated name is served, whereas an upload to the
    // API host is answered 404.
    const Response read = call("GET", "anything.example", image);
    ASSERT_EQ(read.status, 200);
    // The name in the URL is the hash of the bytes served. A given URL can therefore never stand
    // for other content, which is what justifies the one-year immutable caching checked below.
    EXPECT_EQ(brackmoor::crypto::sha256_hex(read.body, brackmoor::crypto::HexCase::lower), record->original.sha256);
    const std::string etag = "\"" + record->original.sha256 + "\"";
    EXPECT_EQ(read.headers, (HeaderList{{"Content-Type", "image/jpeg"},
                                        {"Cache-Control", "public, max-age=31536000, immutable"},
                                        {"ETag", etag},
                                        {"X-Content-Type-Options", "nosniff"},
                                        {"Cross-Origin-Resource-Policy", "cross-origin"}}));
    // Spaces around the tag are ignored when matching. A match gives 304 with an empty body, and
    // the ETag is repeated.
    const Response cached = call("GET", photo_host(), image, {{"If-None-Match", " " + etag + " "}});
    EXPECT_EQ(cached.status, 304);
    EXPECT_TRUE(cached.body.empty());
    EXPECT_EQ(header(cached, "ETag"), etag);
    // Two If-None-Match headers, even with equal values and names differing only in case, are not
    // treated as a match, so the full image is sent.
    EXPECT_EQ(call("GET", photo_host(), image, {{"If-None-Match", etag}, {"if-none-match", etag}}).status, 200);

    // HEAD is not served as a bodiless GET: it is refused, and Allow names the one method accepted
    // for an image.
    const Response head = call("HEAD", photo_host(), image);
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.headers, (HeaderList{{"Allow", "GET"}, {"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(head.body, R"({"error":"method_not_allowed"})");
}

TEST_F(TrophyMediaRoutes, RefusalsMapToTheirStatusAndNeverCarryTheCapability) {
    const t::Photo photo = t::photo(4);
    const std::string capability = store.issue_upload_capability(t::ACCOUNT_A, 8);
    const std::string unknown(43, 'A');
    // Each request is held as a function and runs in the loop below. The lambdas capture by
    // reference, so the photo, capability and path must stay alive until then.
    struct Case {
        std::string name;
        std::function<Response()> call;
        int status;
        std::string code;
    };
    const std::string upload_path = "/trophy-media/v1/upload/" + capability + "/original";
    // All upload cases but the unknown and shortened ones use the same valid capability, so each
    // row has one thing wrong. Where two things are wrong, the row shows which check wins: the API
    // host, query and fragment rows send no Content-Type, yet answer 404 or 400 and not 415.
    const std::vector<Case> cases{
        {"png", [&] { return upload(capability, "original", photo.original, {{"Content-Type", "image/png"}}); }, 415,
         "unsupported_media_type"},
        {"gzip",
         [&] {
             // The type is right here, but an encoded body is refused, since the bytes received
             // would not be the JPEG itself.
             return upload(capability, "original", photo.original,
                           {{"Content-Type", "image/jpeg"}, {"Content-Encoding", "gzip"}});
         },
         415, "unsupported_media_type"},
        {"two types",
         [&] {
             // Two Content-Type headers are refused even when they agree, so there is no choosing
             // between them.
             return upload(capability, "original", photo.original,
                           {{"Content-Type", "image/jpeg"}, {"Content-Type", "image/jpeg"}});
         },
         415, "unsupported_media_type"},
        {"no type", [&] { return upload(capability, "original", photo.original, {}); }, 415,
         "unsupported_media_type"},
        {"api host", [&] { return call("POST", hosts().host(HostRole::api), upload_path, {}, photo.original); }, 404,
         "not_found"},
        {"unknown capability", [&] { return upload(unknown, "original", photo.original); }, 404, "not_found"},
        {"bad variant", [&] { return upload(capability, "Original", photo.original); }, 404, "not_found"},
        {"short capability", [&] { return upload(capability.substr(1), "original", photo.original); }, 404,
         "not_found"},
        {"not a jpeg", [&] { return upload(capability, "original", "not a jpeg"); }, 400, "invalid_upload"},
        {"query", [&] { return call("POST", photo_host(), upload_path + "?x=1", {}, photo.original); }, 400,
         "invalid_request"},
        {"fragment", [&] { return call("POST", photo_host(), upload_path + "#x", {}, photo.original); }, 400,
         "invalid_request"},
        {"upper case prefix",
         [&] { return call("POST", photo_host(), "/Trophy-Media/v1/upload/" + capability + "/original"); }, 404,
         "not_found"},
        {"other path", [&] { return call("GET", photo_host(), "/trophy-media/v1/other"); }, 404, "not_found"},
        {"unknown image", [&] { return call("GET", photo_host(), "/trophy-media/v1/image/" + std::string(64, 'a') + ".jpg"); },
         404, "not_found"},
        {"upper hex image",
         [&] { return call("GET", photo_host(), "/trophy-media/v1/image/" + std::string(64, 'A') + ".jpg"); }, 404,
         "not_found"},
        {"get upload", [&] { return call("GET", photo_host(), upload_path); }, 405, "method_not_allowed"},
    };
    for (const Case& c : cases) {
        const Response response = c.call();
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(error_code(response), c.code) << c.name;
        // The capability in the path is all an upload presents, so repeating it in an answer could
        // pass on the right to upload.
        for (const auto& [name, value] : response.headers) EXPECT_EQ(value.find(capability), std::string::npos);
        EXPECT_EQ(response.body.find(capability), std::string::npos) << c.name;
    }
    // None of the refusals above published a record, and the valid upload at the end shows that
    // they did not use up the capability either.
    EXPECT_FALSE(store.find_record(t::ACCOUNT_A, 8));

    // An account whose image quota is spent: 507, nothing published.
    community::TrophyMediaStoreOptions one_image;
    one_image.clock = &clock;
    // With a limit of one image, the first trophy's original spends the quota even though its
    // thumbnail has not arrived. The second trophy's upload then has no room.
    one_image.limits.max_images_per_account = 1;
    community::TrophyMediaStore small(root.path() / "small", one_image);
    const std::string first = small.issue_upload_capability(t::ACCOUNT_B, 1);
    ASSERT_FALSE(small.store_upload_variant(first, "original", photo.original));
    const std::string second = small.issue_upload_capability(t::ACCOUNT_B, 2);
    // Calls the handler directly because call() is tied to the fixture's store. Target and path
    // are the same string here, as there is no query.
    const Response full = gameplay::trophy_media_request(
        small, hosts(), "POST", photo_host(), "/trophy-media/v1/upload/" + second + "/original",
        "/trophy-media/v1/upload/" + second + "/original", {{"Content-Type", "image/jpeg"}}, t::photo(6).original);
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(error_code(full), "storage_quota_exceeded");
    EXPECT_FALSE(small.find_record(t::ACCOUNT_B, 2));

    // Different bytes for a staged variant conflict.
    ASSERT_EQ(upload(capability, "original", photo.original).status, 200);
    // Photo 5 differs from the photo 4 just accepted for this variant. Equal bytes would count as
    // a retry and answer 200, as the first test shows.
    const Response conflict = upload(capability, "original", t::photo(5).original);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(error_code(conflict), "upload_conflict");
}

}  // namespace
