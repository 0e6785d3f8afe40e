/*
 * Exercises the trophy media store in one process against a temporary folder and a clock that the
 * tests move by hand. An upload follows a fixed path: issue a capability for an account and kill,
 * stage either variant in a draft, and publish a record when the second one arrives. The tests
 * follow that path with its quotas, retries, expiry, lock and refusals, then look at the files
 * themselves, at deletion and at how construction collects, repairs or refuses a tree. Python
 * scripts and shell commands give independent answers for derived ids, capabilities and the stored
 * JSON.
 */
#include "server/community/trophy_media_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json_oracle.hpp"
#include "store_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = brackmoor::testing;
using brackmoor::server::community::profile_camera_media_id;
using brackmoor::server::community::PROFILE_CAMERA_MEDIA_ID_BASE;
using brackmoor::server::community::PublicTrophyMedia;
using brackmoor::server::community::sanitize_jpeg;
using brackmoor::server::community::SanitizedJpeg;
using brackmoor::server::community::TrophyMediaCapabilityError;
using brackmoor::server::community::TrophyMediaConflictError;
using brackmoor::server::community::TrophyMediaLimits;
using brackmoor::server::community::TrophyMediaNotFoundError;
using brackmoor::server::community::TrophyMediaQuotaError;
using brackmoor::server::community::TrophyMediaRecord;
using brackmoor::server::community::TrophyMediaStoreError;
using brackmoor::server::community::TrophyMediaStoreOptions;
using brackmoor::server::community::TrophyMediaValidationError;
using brackmoor::server::community::TrophyMediaVariant;
using Store = brackmoor::server::community::TrophyMediaStore;
using brackmoor::ManualClock;
using t::ACCOUNT_A;
using t::ACCOUNT_B;

// The error's class (by what it can be caught as) and its sentence.
std::string outcome(const std::function<void()>& action) {
    // Handlers are tried in the order written, so a class derived from a later one has to stand
    // before it, or it would be reported under the wrong prefix. An exception of another type is
    // not caught here and fails the calling test.
    try {
        action();
    } catch (const TrophyMediaCapabilityError& e) {
        return std::string("capability: ") + e.what();
    } catch (const TrophyMediaConflictError& e) {
        return std::string("conflict: ") + e.what();
    } catch (const TrophyMediaQuotaError& e) {
        return std::string("quota: ") + e.what();
    } catch (const TrophyMediaNotFoundError& e) {
        return std::string("not found: ") + e.what();
    } catch (const TrophyMediaStoreError& e) {
        return std::string("store: ") + e.what();
    } catch (const TrophyMediaValidationError& e) {
        return std::string("validation: ") + e.what();
    }
    return "ok";
}

// The fixture has the same name as the class under test, and inside this namespace that name means
// the fixture; the store itself is reached through the alias Store.
class TrophyMediaStore : public ::testing::Test {
protected:
    TrophyMediaStoreOptions options(TrophyMediaLimits limits = {}) {
        TrophyMediaStoreOptions o;
        o.limits = limits;
        // The store gets a pointer to the fixture's clock, which must outlive it; the stores here
        // are locals of a test body, so they are gone first.
        o.clock = &clock;
        return o;
    }
    fs::path root() const { return dir.path() / "media"; }
    // Holds the names of regular files, so comparing two trees detects added and removed files but
    // not changed contents or empty folders.
    std::set<std::string> tree() const {
        std::set<std::string> names;
        for (const auto& p : t::files_under(root())) names.insert(fs::relative(p, root()).string());
        return names;
    }
    // The first variant gives no record because the pair is incomplete, and the second gives one.
    // Calling this twice for the same pair would fail the first check, since a retry after
    // publication returns the record.
    std::string publish(Store& store, const std::string& account, std::int64_t kill,
                        const t::Photo& p = t::photo()) {
        const std::string capability = store.issue_upload_capability(account, kill);
        EXPECT_FALSE(store.store_upload_variant(capability, "original", p.original));
        EXPECT_TRUE(store.store_upload_variant(capability, "thumbnail", p.thumbnail));
        return capability;
    }

    t::TempDir dir;
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
};

TEST_F(TrophyMediaStore, CapabilityIsDerivedAndNeverStored) {
    Store store(root(), options());
    EXPECT_EQ(t::mode_bits(root() / "capability.key"), 0600u);
    EXPECT_EQ(fs::file_size(root() / "capability.key"), 32u);
    const std::string capability = store.issue_upload_capability(ACCOUNT_A, 7);
    // Python derives the same text from the key file, so a change of label, separators or encoding
    // in the store shows up here.
    EXPECT_EQ(capability, t::python_capability(root(), ACCOUNT_A, 7));
    EXPECT_EQ(capability.size(), 43u);
    EXPECT_EQ(store.issue_upload_capability(ACCOUNT_A, 7), capability);
    EXPECT_NE(store.issue_upload_capability(ACCOUNT_A, 8), capability);
    EXPECT_NE(store.issue_upload_capability(ACCOUNT_B, 7), capability);

    const t::Photo p = t::photo();
    store.store_upload(capability, p.original, p.thumbnail);
    EXPECT_EQ(store.issue_upload_capability(ACCOUNT_A, 7), capability);
    // A second store on the same tree has to use the existing key file; a new key would change the
    // capabilities already handed out.
    Store second(root(), options());
    EXPECT_EQ(second.issue_upload_capability(ACCOUNT_A, 7), capability);

    // The draft keeps only its fingerprint; the text is nowhere on disk.
    const std::string draft = t::read_all(root() / "drafts" / ACCOUNT_A / "7.json");
    EXPECT_NE(draft.find(brackmoor::crypto::sha256_hex(capability, brackmoor::crypto::HexCase::lower)),
              std::string::npos);
    // grep exits with 1 when nothing matched and with 2 on an error, so the expected text rules
    // out both a match and a failed search. The -- is needed because a capability may begin with a
    // hyphen.
    EXPECT_EQ(t::shell("grep -rF -l -- '" + capability + "' '" + root().string() + "'; echo $?"), "1\n");
}

TEST_F(TrophyMediaStore, PendingQuotaCountsOneDay) {
    Store store(root(), options());
    std::vector<std::string> capabilities;
    // No limit is set, so the default of 128 pending capabilities applies, and this loop uses it
    // up.
    for (std::int64_t kill = 1; kill <= 128; ++kill) capabilities.push_back(store.issue_upload_capability(ACCOUNT_A, kill));
    const std::string full = "quota: trophy media pending capability quota is exhausted";
    EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_A, 129); }), full);
    // Kill 5 already has a pending capability, so asking again returns the same text and takes no
    // new place, even with the quota full.
    EXPECT_EQ(store.issue_upload_capability(ACCOUNT_A, 5), capabilities[4]);
    EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_B, 129); }), "ok");

    // A day is 86,400 seconds. At 86,399 the pending capabilities still count; one second later
    // they have expired and kill 129 fits.
    clock.advance(std::chrono::seconds(86'399));
    EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_A, 129); }), full);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_A, 129); }), "ok");
    EXPECT_EQ(outcome([&] { store.store_upload_variant(capabilities[0], "original", t::photo().original); }),
              "capability: trophy media upload capability is invalid");
    // Issuing again for an expired pair gives the same capability, freshly.
    EXPECT_EQ(store.issue_upload_capability(ACCOUNT_A, 1), capabilities[0]);
    EXPECT_EQ(outcome([&] { store.store_upload_variant(capabilities[0], "original", t::photo().original); }), "ok");
}

TEST_F(TrophyMediaStore, ExpiredStagedDraftStopsCountingAgainstTheImageLimit) {
    TrophyMediaLimits limits;
    // With room for two images, the first draft has to expire before a third photograph is
    // accepted. The first is staged at second 0 and the second at 50,000; after another 36,400 the
    // first is 86,400 seconds old and the second 36,400, so one place is free.
    limits.max_images_per_account = 2;
    Store store(root(), options(limits));
    const t::Photo p1 = t::photo(1), p2 = t::photo(2), p3 = t::photo(3);
    const std::string a = store.issue_upload_capability(ACCOUNT_A, 1);
    ASSERT_FALSE(store.store_upload_variant(a, "original", p1.original));
    clock.advance(std::chrono::seconds(50'000));
    const std::string b = store.issue_upload_capability(ACCOUNT_A, 2);
    ASSERT_FALSE(store.store_upload_variant(b, "original", p2.original));
    const std::string c = store.issue_upload_capability(ACCOUNT_A, 3);
    EXPECT_EQ(outcome([&] { store.store_upload_variant(c, "original", p3.original); }),
              "quota: trophy media image quota is exhausted");
    clock.advance(std::chrono::seconds(36'400));  // a's draft is a day old
    EXPECT_EQ(outcome([&] { store.store_upload_variant(c, "original", p3.original); }), "ok");
    EXPECT_EQ(outcome([&] { store.store_upload_variant(a, "thumbnail", p1.thumbnail); }),
              "capability: trophy media upload capability is invalid");
    // Collection removes the expired draft and the object only it named.
    Store reopened(root(), options(limits));
    EXPECT_FALSE(fs::exists(root() / "drafts" / ACCOUNT_A / "1.json"));
    EXPECT_EQ(outcome([&] { reopened.read_public_digest(sanitize_jpeg(p1.original).sha256); }),
              "not found: trophy media object was not found");
    // A digest read finds nothing for an image that was staged and not published, so the file
    // itself is checked too. Objects lie under the first two digits of their digest.
    EXPECT_FALSE(fs::exists(root() / "objects" / sanitize_jpeg(p1.original).sha256.substr(0, 2) /
                            (sanitize_jpeg(p1.original).sha256 + ".jpg")));
}

TEST_F(TrophyMediaStore, UploadsInEitherOrderPublishOnceAndServe) {
    Store store(root(), options());
    const t::Photo p = t::photo();
    // The store keeps the sanitized bytes, so digests, lengths and data are compared with the
    // sanitizer's output and not with the uploaded file.
    const SanitizedJpeg original = sanitize_jpeg(p.original);
    const SanitizedJpeg thumbnail = sanitize_jpeg(p.thumbnail);
    const std::string capability = store.issue_upload_capability(ACCOUNT_A, 42);

    // Thumbnail first: staged, no record, nothing served.
    EXPECT_FALSE(store.store_upload_variant(capability, "thumbnail", p.thumbnail));
    // Sending a staged variant again is accepted and still gives no record, so a client may retry
    // before the pair is complete.
    EXPECT_FALSE(store.store_upload_variant(capability, "thumbnail", p.thumbnail));
    EXPECT_FALSE(store.find_record(ACCOUNT_A, 42));
    EXPECT_EQ(outcome([&] { store.read_public_digest(thumbnail.sha256); }),
              "not found: trophy media object was not found");

    // Moves the clock between the two uploads, so that created_at shows the moment of publication:
    // 1,800,000,005, five seconds after the capability was issued.
    clock.advance(std::chrono::seconds(5));
    const auto record = store.store_upload_variant(capability, "original", p.original);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->account_id, ACCOUNT_A);
    EXPECT_EQ(record->kill_id, 42);
    EXPECT_EQ(record->created_at, 1'800'000'005);
    EXPECT_EQ(record->original, (TrophyMediaVariant{original.sha256, static_cast<std::int64_t>(original.byte_length()),
                                                    64, 48, "image/jpeg"}));
    EXPECT_EQ(record->thumbnail.sha256, thumbnail.sha256);
    EXPECT_EQ(record->thumbnail.width, 32);
    EXPECT_EQ(record->original.etag(), "\"" + original.sha256 + "\"");
    EXPECT_EQ(store.find_record(ACCOUNT_A, 42), record);

    // Exact retries, and a retry that differs only in metadata, give the record.
    EXPECT_EQ(store.store_upload_variant(capability, "original", p.original), record);
    // Sanitizing removes the EXIF data, which leaves the digest as it was, so the store sees the
    // picture it already has.
    EXPECT_EQ(store.store_upload_variant(capability, "thumbnail", t::with_exif(p.thumbnail)), record);
    EXPECT_EQ(outcome([&] { store.store_upload_variant(capability, "original", t::photo(9).original); }),
              "conflict: trophy media already exists for this kill");

    const PublicTrophyMedia served = store.read_public_digest(original.sha256);
    EXPECT_EQ(served.data, original.data);
    EXPECT_EQ(served.variant, "original");
    EXPECT_EQ(served.etag, record->original.etag());
    EXPECT_EQ(served.byte_length, record->original.byte_length);
    EXPECT_EQ(served.media_type, "image/jpeg");

    // The same bytes as another record's thumbnail: stored once, first name kept.
    const std::string other = store.issue_upload_capability(ACCOUNT_B, 1);
    // The larger original, 128 x 96, leaves room for the 64 x 48 picture as a thumbnail, which may
    // not exceed its original.
    const t::Photo big = t::photo(1, 128, 96);
    store.store_upload_variant(other, "original", big.original);
    const auto shared = store.store_upload_variant(other, "thumbnail", p.original);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->thumbnail.sha256, original.sha256);
    EXPECT_EQ(store.read_public_digest(original.sha256).variant, "original");
    // Read through a record, the same object carries that record's own variant name, so account B
    // gets it as a thumbnail.
    const PublicTrophyMedia as_thumbnail = store.read_public(ACCOUNT_B, 1, "thumbnail", original.sha256);
    EXPECT_EQ(as_thumbnail.variant, "thumbnail");
    EXPECT_EQ(as_thumbnail.data, original.data);
    // The digest belongs to this record, but as its thumbnail. A wrong variant, a kill without a
    // record and an unknown variant name give the same sentence, so the answer does not tell which
    // part failed to match.
    EXPECT_EQ(outcome([&] { store.read_public(ACCOUNT_B, 1, "original", original.sha256); }),
              "not found: trophy media object was not found");
    EXPECT_EQ(outcome([&] { store.read_public(ACCOUNT_B, 2, "original", original.sha256); }),
              "not found: trophy media object was not found");
    EXPECT_EQ(outcome([&] { store.read_public(ACCOUNT_B, 1, "poster", original.sha256); }),
              "not found: trophy media object was not found");

    const auto records = store.records_for_account(ACCOUNT_A);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], *record);
    std::size_t objects = 0;
    for (const auto& path : t::files_under(root() / "objects")) objects += path.extension() == ".jpg";
    // Two pairs make four images, but the shared one is stored once: 128 x 96, 64 x 48 and 32 x
    // 24.
    EXPECT_EQ(objects, 3u);
}

TEST_F(TrophyMediaStore, RefusalsBeforePublicationWriteNothing) {
    TrophyMediaLimits limits;
    // A limit of 40 lets the 40 x 20 thumbnail below pass the size check, so that it fails later
    // against the 32-wide original, while 41 x 10 fails at once.
    limits.max_thumbnail_dimension = 40;
    Store store(root(), options(limits));
    const t::Photo p = t::photo();
    const std::string capability = store.issue_upload_capability(ACCOUNT_A, 1);
    const auto before = tree();
    const std::string wide_thumbnail = t::make_jpeg(40, 20);   // wider than a 32 x 48 original
    const std::string narrow_original = t::make_jpeg(32, 48);
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string expected;
    };
    // The malformed capability has 42 characters, the unknown one 43 that were issued for no pair;
    // both get the same sentence. Account ids and document epochs need 32 lower-case hexadecimal
    // digits, so upper case and a missing digit are refused, as is kill id 0.
    const std::vector<Case> cases = {
        {"variant name", [&] { store.store_upload_variant(capability, "poster", p.original); },
         "validation: trophy media upload variant is invalid"},
        {"malformed capability", [&] { store.store_upload_variant(capability.substr(1), "original", p.original); },
         "capability: trophy media upload capability is invalid"},
        {"unknown capability",
         [&] { store.store_upload_variant(std::string(43, 'A'), "original", p.original); },
         "capability: trophy media upload capability is invalid"},
        {"not a JPEG", [&] { store.store_upload_variant(capability, "original", "GIF89a........"); },
         "validation: trophy media JPEG is invalid"},
        {"thumbnail over its dimension limit",
         [&] { store.store_upload_variant(capability, "thumbnail", t::make_jpeg(41, 10)); },
         "validation: trophy media JPEG dimensions exceed limits"},
        {"account id", [&] { store.issue_upload_capability("0123456789ABCDEF0123456789ABCDEF", 1); },
         "validation: trophy media account ID is invalid"},
        {"kill id", [&] { store.issue_upload_capability(ACCOUNT_A, 0); }, "validation: trophy media kill ID is invalid"},
        {"document epoch in upper case", [&] { store.issue_upload_capability(ACCOUNT_A, 2, std::string(32, 'A')); },
         "validation: trophy media document epoch is invalid"},
        {"document epoch one digit short", [&] { store.issue_upload_capability(ACCOUNT_A, 2, std::string(31, 'a')); },
         "validation: trophy media document epoch is invalid"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.action), c.expected) << c.name;
    EXPECT_EQ(tree(), before);

    // A thumbnail larger than the staged original, and the other way round.
    ASSERT_FALSE(store.store_upload_variant(capability, "original", narrow_original));
    const auto staged = tree();
    // A width of 40 exceeds 32, although the height of 20 is within 48: both sides have to fit.
    EXPECT_EQ(outcome([&] { store.store_upload_variant(capability, "thumbnail", wide_thumbnail); }),
              "validation: trophy media thumbnail exceeds original dimensions");
    // Before publication a different picture for a staged variant is said to differ; after
    // publication the same attempt gets the sentence that media already exists for the kill.
    EXPECT_EQ(outcome([&] { store.store_upload_variant(capability, "original", p.original); }),
              "conflict: trophy media upload variant already differs");
    EXPECT_EQ(tree(), staged);
    const std::string second = store.issue_upload_capability(ACCOUNT_A, 2);
    ASSERT_FALSE(store.store_upload_variant(second, "thumbnail", wide_thumbnail));
    EXPECT_EQ(outcome([&] { store.store_upload_variant(second, "original", narrow_original); }),
              "validation: trophy media thumbnail exceeds original dimensions");
}

TEST_F(TrophyMediaStore, ARefusalAtPublicationKeepsTheStagedPairForARetry) {
    Store store(root(), options());
    const t::Photo p = t::photo();
    const std::string thumbnail_digest = sanitize_jpeg(p.thumbnail).sha256;
    const fs::path planted = root() / "public" / thumbnail_digest.substr(0, 2) / (thumbnail_digest + ".json");
    fs::create_directories(planted.parent_path());
    // A file that parses as JSON but lacks the expected content now stands where publication puts
    // the thumbnail's index.
    std::ofstream(planted) << "{}\n";
    const std::string capability = store.issue_upload_capability(ACCOUNT_A, 1);
    ASSERT_FALSE(store.store_upload_variant(capability, "original", p.original));
    EXPECT_EQ(outcome([&] { store.store_upload_variant(capability, "thumbnail", p.thumbnail); }),
              "store: trophy media public index is corrupt");
    // The refused call still stored its variant. The draft holds both images, and the null receipt
    // marks the pair as unpublished.
    const std::string draft = t::read_all(root() / "drafts" / ACCOUNT_A / "1.json");
    EXPECT_NE(draft.find("\"thumbnail\":{"), std::string::npos) << draft;
    EXPECT_NE(draft.find("\"receipt\":null"), std::string::npos) << draft;

    fs::remove(planted);
    // The original is already staged, yet sending it again publishes, because the draft is
    // complete and needs no more than another try.
    const auto record = store.store_upload_variant(capability, "original", p.original);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->thumbnail.sha256, thumbnail_digest);
    EXPECT_EQ(store.read_public_digest(thumbnail_digest).variant, "thumbnail");
    EXPECT_NE(t::read_all(root() / "drafts" / ACCOUNT_A / "1.json").find("\"receipt\":{"), std::string::npos);
}

TEST_F(TrophyMediaStore, AWriterWaitsForStoreLockOnlyForItsBound) {
    auto waiting = options();
    // Bounds the wait for the lock at 50 ms, so the calls below come back with a refusal instead
    // of blocking while the lock is held.
    waiting.lock_wait = std::chrono::milliseconds(50);
    // Built before the lock is taken, because construction needs the lock as well; the second
    // store below fails for that reason.
    Store store(root(), waiting);
    brackmoor::files::LockFile held = brackmoor::files::LockFile::acquire(root() / "store.lock");
    EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_A, 1); }), "store: trophy media write is unavailable");
    EXPECT_FALSE(store.delete_account(ACCOUNT_A));
    EXPECT_EQ(outcome([&] { Store second(root(), waiting); }), "store: trophy media write is unavailable");
    held.release();
    EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_A, 1); }), "ok");
}

TEST_F(TrophyMediaStore, QuotasOnePast) {
    const t::Photo p = t::photo();
    // The byte quota counts sanitized sizes, so the limit is worked out from those; one byte less
    // refuses the thumbnail, and the exact sum lets the pair through.
    const std::int64_t pair_bytes = static_cast<std::int64_t>(sanitize_jpeg(p.original).byte_length() +
                                                              sanitize_jpeg(p.thumbnail).byte_length());
    {
        TrophyMediaLimits limits;
        limits.max_account_bytes = pair_bytes - 1;
        Store store(root() / "bytes", options(limits));
        const std::string capability = store.issue_upload_capability(ACCOUNT_A, 1);
        ASSERT_FALSE(store.store_upload_variant(capability, "original", p.original));
        EXPECT_EQ(outcome([&] { store.store_upload_variant(capability, "thumbnail", p.thumbnail); }),
                  "quota: trophy media byte quota is exhausted");
    }
    {
        TrophyMediaLimits limits;
        limits.max_account_bytes = pair_bytes;
        Store store(root() / "bytes-exact", options(limits));
        EXPECT_EQ(outcome([&] { store.store_upload(store.issue_upload_capability(ACCOUNT_A, 1), p.original, p.thumbnail); }),
                  "ok");
    }
    {
        TrophyMediaLimits limits;
        // One image means one pair: publishing the original and the thumbnail of kill 1 fits a
        // limit of 1 and fills it.
        limits.max_images_per_account = 1;
        limits.max_pending_capabilities_per_account = 1;
        Store store(root() / "images", options(limits));
        publish(store, ACCOUNT_A, 1);
        // Published pairs are not pending: a second capability is issued.
        const std::string second = store.issue_upload_capability(ACCOUNT_A, 2);
        // Kill 2 now holds the single pending place, which kill 1 gave up when it was published.
        EXPECT_EQ(outcome([&] { store.issue_upload_capability(ACCOUNT_A, 3); }),
                  "quota: trophy media pending capability quota is exhausted");
        EXPECT_EQ(outcome([&] { store.store_upload_variant(second, "original", t::photo(2).original); }),
                  "quota: trophy media image quota is exhausted");
        EXPECT_FALSE(fs::exists(root() / "images" / "objects" / sanitize_jpeg(t::photo(2).original).sha256.substr(0, 2) /
                                (sanitize_jpeg(t::photo(2).original).sha256 + ".jpg")));
        EXPECT_EQ(outcome([&] { publish(store, ACCOUNT_B, 1); }), "ok");
    }
}

TEST_F(TrophyMediaStore, CameraIdsMatchPython) {
    struct Shot {
        std::string session;
        std::int64_t hash;
    };
    // The hash is a signed 32-bit number, so both ends of that range are included; 2,147,483,648
    // further down is one too large.
    const std::vector<Shot> shots = {{t::SESSION, 0}, {t::SESSION, -5}, {t::SESSION, 2'147'483'647},
                                     {t::SESSION, -2'147'483'648}, {std::string(40, 'f'), 123'456}};
    std::string input;
    for (const auto& s : shots) input += s.session + " " + std::to_string(s.hash) + "\n";
    // The id is 2^52 plus the low 52 bits of the first eight digest bytes, which puts it between
    // 2^52 and 2^53 - 1. The hash enters the digest as four signed big-endian bytes, so -5 becomes
    // ff ff ff fb.
    const auto expected = t::run_python(
        "import hashlib, sys\n"
        "for line in open(sys.argv[1]).read().splitlines():\n"
        "    session, h = line.split()\n"
        "    d = hashlib.sha256(b'brackmoor-veltane-profile-camera-media-id/v1\\0' + session.encode()\n"
        "                       + int(h).to_bytes(4, 'big', signed=True)).digest()\n"
        "    print(2**52 + (int.from_bytes(d[:8], 'big') & (2**52 - 1)))\n",
        input);
    ASSERT_EQ(expected.size(), shots.size());
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const std::int64_t id = profile_camera_media_id(shots[i].session, shots[i].hash);
        EXPECT_EQ(std::to_string(id), expected[i]);
        EXPECT_GE(id, PROFILE_CAMERA_MEDIA_ID_BASE);
        EXPECT_EQ(profile_camera_media_id(shots[i].session, shots[i].hash), id);
    }
    // The session is hashed as text, so the same digits in upper case would give another id; they
    // are refused instead.
    std::string upper = t::SESSION;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(outcome([&] { profile_camera_media_id(upper, 1); }), "validation: profile camera hunt session is invalid");
    EXPECT_EQ(outcome([&] { profile_camera_media_id(t::SESSION, 2'147'483'648); }),
              "validation: profile camera hash is invalid");

    Store store(root(), options());
    // expected[1] belongs to the shot with hash -5. The media id then serves as an ordinary kill
    // id, which is why the plain call gives the same capability.
    const auto [media_id, capability] = store.issue_profile_camera_upload_capability(ACCOUNT_A, t::SESSION, -5);
    EXPECT_EQ(std::to_string(media_id), expected[1]);
    EXPECT_EQ(capability, store.issue_upload_capability(ACCOUNT_A, media_id));
}

TEST_F(TrophyMediaStore, RecordsAreCanonicalPrivateAndOnePerPairUnderThreads) {
    Store store(root(), options());
    const t::Photo p = t::photo();
    const std::string capability = store.issue_upload_capability(ACCOUNT_A, 9);
    // Three threads send the original and three the thumbnail, each writing its own element, so
    // results needs no lock. The jthreads join at the end of the block below, before results is
    // read.
    std::vector<std::optional<TrophyMediaRecord>> results(6);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&, i] {
                results[i] = i % 2 == 0 ? store.store_upload_variant(capability, "original", p.original)
                                        : store.store_upload_variant(capability, "thumbnail", p.thumbnail);
            });
        }
    }
    // Which calls return the record depends on the order of the threads: the one that completes
    // the pair and those after it have it, earlier ones have none. Those that have it must agree.
    std::optional<TrophyMediaRecord> published;
    for (const auto& r : results) {
        if (r && !published) published = r;
        if (r) {
            EXPECT_EQ(*r, *published);
        }
    }
    ASSERT_TRUE(published);
    EXPECT_EQ(t::files_under(root() / "accounts").size(), 1u);
    publish(store, ACCOUNT_B, 3, t::photo(4));
    // Adds a draft and a capability index with no manifest, which is why the count below has three
    // of those and two manifests.
    store.issue_profile_camera_upload_capability(ACCOUNT_B, t::SESSION, 77);

    // Every record as python3 writes it back, byte for byte.
    std::string list;
    std::size_t records = 0;
    for (const auto& path : t::files_under(root())) {
        if (path.extension() != ".json") continue;
        list += path.string() + "\n";
        ++records;
    }
    // Twelve records together. The four public indexes need four different digests, so account B
    // uses photo 4.
    EXPECT_EQ(records, 2u /*manifests*/ + 3u /*drafts*/ + 3u /*capability indexes*/ + 4u /*public indexes*/);
    // The canonical form has sorted keys, no spaces and one newline at the end; a file that
    // differs prints its path, so the failure names it. The list is split at white space, so the
    // paths must contain none.
    const auto verdicts = t::run_python(
        "import json, sys\n"
        "for p in open(sys.argv[1]).read().split():\n"
        "    raw = open(p, 'rb').read()\n"
        "    d = json.loads(raw)\n"
        "    print('same' if (json.dumps(d, sort_keys=True, separators=(',', ':')) + '\\n').encode() == raw else p)\n",
        list);
    EXPECT_EQ(verdicts, std::vector<std::string>(records, "same"));
    EXPECT_EQ(t::shell("find '" + root().string() + "' -perm /077"), "");
}

TEST_F(TrophyMediaStore, DeletionRemovesOnlyWhatNothingElseNames) {
    Store store(root(), options());
    // Kill 1 of both accounts uses the same two images, so those objects have a second owner; the
    // images of kill 2 belong to account A alone.
    const t::Photo shared = t::photo(1);
    publish(store, ACCOUNT_A, 1, shared);
    publish(store, ACCOUNT_A, 2, t::photo(2));
    publish(store, ACCOUNT_B, 1, shared);
    const std::string pending = store.issue_upload_capability(ACCOUNT_A, 3);
    EXPECT_TRUE(store.delete_account("00000000000000000000000000000000"));
    EXPECT_EQ(outcome([&] { store.delete_account("nope"); }), "validation: trophy media account ID is invalid");

    // A foreign name stops the deletion before anything is removed.
    std::ofstream(root() / "accounts" / ACCOUNT_A / "notes.txt") << "x";
    const auto before = tree();
    // The false comes with an unchanged set of files, so a caller can remove the obstacle and call
    // again, as happens below.
    EXPECT_FALSE(store.delete_account(ACCOUNT_A));
    EXPECT_EQ(tree(), before);
    fs::remove(root() / "accounts" / ACCOUNT_A / "notes.txt");

    EXPECT_TRUE(store.delete_account(ACCOUNT_A));
    EXPECT_FALSE(fs::exists(root() / "accounts" / ACCOUNT_A));
    EXPECT_FALSE(fs::exists(root() / "drafts" / ACCOUNT_A));
    EXPECT_FALSE(store.find_record(ACCOUNT_A, 1));
    // Drafts and capability indexes go with the account, so the pending capability stops working
    // before its day is over.
    EXPECT_EQ(outcome([&] { store.store_upload_variant(pending, "original", shared.original); }),
              "capability: trophy media upload capability is invalid");
    EXPECT_EQ(store.read_public_digest(sanitize_jpeg(shared.original).sha256).data, sanitize_jpeg(shared.original).data);
    EXPECT_EQ(outcome([&] { store.read_public_digest(sanitize_jpeg(t::photo(2).original).sha256); }),
              "not found: trophy media object was not found");
    EXPECT_EQ(store.records_for_account(ACCOUNT_B).size(), 1u);
    // Only account B's pair remains: 2 objects, 2 public indexes, 1 capability index.
    std::size_t capability_indexes = t::files_under(root() / "capabilities").size();
    EXPECT_EQ(t::files_under(root() / "objects").size(), 2u);
    EXPECT_EQ(t::files_under(root() / "public").size(), 2u);
    EXPECT_EQ(capability_indexes, 1u);
}

TEST_F(TrophyMediaStore, ConstructionCleansLeftoversAndRepairsIndexes) {
    std::string digest;
    {
        // The block ends the first store, so the damage is done to a tree at rest and met by a
        // fresh construction.
        Store store(root(), options());
        publish(store, ACCOUNT_A, 1);
        digest = store.find_record(ACCOUNT_A, 1)->original.sha256;
    }
    const fs::path prefix = root() / "objects" / digest.substr(0, 2);
    std::ofstream(prefix / ".tmp-0123456789abcdef.part") << "half";
    std::ofstream(root() / "drafts" / ACCOUNT_A / ".tmp-0123456789abcdef.part") << "half";
    // The name has a digest's 64 digits and lies in the folder of its first two, since a misplaced
    // digest makes construction refuse the tree and not clean it.
    const std::string orphan(64, 'e');
    fs::create_directories(root() / "objects" / "ee");
    std::ofstream(root() / "objects" / "ee" / (orphan + ".jpg")) << "orphan";
    // The manifest still names this digest, so the index can be rebuilt from it, including the
    // variant name checked at the end.
    fs::remove(root() / "public" / digest.substr(0, 2) / (digest + ".json"));

    Store store(root(), options());
    EXPECT_FALSE(fs::exists(prefix / ".tmp-0123456789abcdef.part"));
    EXPECT_FALSE(fs::exists(root() / "drafts" / ACCOUNT_A / ".tmp-0123456789abcdef.part"));
    EXPECT_FALSE(fs::exists(root() / "objects" / "ee"));
    EXPECT_EQ(store.read_public_digest(digest).variant, "original");
}

TEST_F(TrophyMediaStore, ConstructionRefusesAnUnsafeOrCorruptTree) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const std::string&)> damage;
        std::string expected;
    };
    // The sentence depends on where the fault lies: a key with wider permissions, a second link or
    // a symbolic link is unsafe, while one of 33 bytes is unavailable. A FIFO in place of an
    // object is unsafe, but in place of a manifest it makes the manifest corrupt.
    const std::vector<Case> cases = {
        {"key readable by others", [](const fs::path& r, const std::string&) { fs::permissions(r / "capability.key", fs::perms::others_read, fs::perm_options::add); },
         "store: trophy media file is unsafe"},
        {"key with a second link", [](const fs::path& r, const std::string&) { fs::create_hard_link(r / "capability.key", r / "key-copy"); },
         "store: trophy media file is unsafe"},
        {"key is a link",
         [](const fs::path& r, const std::string&) {
             fs::rename(r / "capability.key", r / "real.key");
             fs::create_symlink(r / "real.key", r / "capability.key");
         },
         "store: trophy media file is unsafe"},
        {"key of the wrong size", [](const fs::path& r, const std::string&) { std::ofstream(r / "capability.key", std::ios::app) << "x"; },
         "store: trophy media file is unavailable"},
        {"object is a link",
         [](const fs::path& r, const std::string& d) {
             const fs::path object = r / "objects" / d.substr(0, 2) / (d + ".jpg");
             fs::rename(object, r / "moved.jpg");
             fs::create_symlink(r / "moved.jpg", object);
         },
         "store: trophy media file is unsafe"},
        {"object is a FIFO",
         [](const fs::path& r, const std::string& d) {
             const fs::path object = r / "objects" / d.substr(0, 2) / (d + ".jpg");
             fs::remove(object);
             // Opening a FIFO for reading normally blocks until a writer comes, so the store has
             // to turn it away without waiting; otherwise this test would hang.
             ASSERT_EQ(::mkfifo(object.c_str(), 0600), 0);
         },
         "store: trophy media file is unsafe"},
        {"manifest is a FIFO",
         [](const fs::path& r, const std::string&) {
             const fs::path manifest = r / "accounts" / t::ACCOUNT_A / "1.json";
             fs::remove(manifest);
             ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
         },
         "store: trophy media manifest is corrupt"},
        {"misplaced digest",
         [](const fs::path& r, const std::string& d) {
             fs::create_directories(r / "objects" / "00");
             fs::rename(r / "objects" / d.substr(0, 2) / (d + ".jpg"), r / "objects" / "00" / (d + ".jpg"));
         },
         "store: trophy media index is corrupt"},
        {"corrupt manifest",
         [](const fs::path& r, const std::string&) { std::ofstream(r / "accounts" / t::ACCOUNT_A / "1.json") << "{\"x\":1}\n"; },
         "store: trophy media manifest is corrupt"},
        {"duplicate key in a draft",
         [](const fs::path& r, const std::string&) {
             const fs::path draft = r / "drafts" / t::ACCOUNT_A / "1.json";
             std::string text = t::read_all(draft);
             // Position 1 is just behind the opening brace. A lenient parser would keep one of the
             // two values and go on, so the store's reader has to notice the repeat.
             text.insert(1, "\"killId\":1,");
             std::ofstream(draft, std::ios::trunc) << text;
         },
         "store: trophy media draft is corrupt"},
        {"foreign account folder", [](const fs::path& r, const std::string&) { fs::create_directories(r / "accounts" / "Mixed"); },
         "store: trophy media directory is corrupt"},
        {"foreign file in drafts", [](const fs::path& r, const std::string&) { std::ofstream(r / "drafts" / t::ACCOUNT_A / "01.json") << "{}"; },
         "store: trophy media drafts are corrupt"},
    };
    for (const Case& c : cases) {
        t::TempDir place;
        const fs::path r = place.path() / "media";
        std::string digest;
        {
            Store store(r, options());
            publish(store, ACCOUNT_A, 1);
            digest = store.find_record(ACCOUNT_A, 1)->original.sha256;
        }
        c.damage(r, digest);
        // Folders are listed too, unlike in tree(), so the comparison also notices one that was
        // created or removed.
        const std::set<std::string> before = [&] {
            std::set<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(r)) names.insert(e.path().string());
            return names;
        }();
        EXPECT_EQ(outcome([&] { Store again(r, options()); }), c.expected) << c.name;
        std::set<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(r)) after.insert(e.path().string());
        // A refusal has to leave the names as they were, with no collection or repair half done.
        EXPECT_EQ(after, before) << c.name;
    }
}

TEST_F(TrophyMediaStore, LimitsAndClockAreCheckedInOrder) {
    struct Case {
        std::function<void(TrophyMediaLimits&)> set;
        const char* message;
    };
    // The original limit is tried on both sides of its range, with 127 and with 67,108,865, which
    // is 64 MiB plus one. The last case breaks two limits at once and expects the sentence for the
    // original bytes, which fixes the order of those checks.
    const std::vector<Case> cases = {
        {[](auto& l) { l.max_original_bytes = 127; }, "trophy media original byte limit is invalid"},
        {[](auto& l) { l.max_original_bytes = 67'108'865; }, "trophy media original byte limit is invalid"},
        {[](auto& l) { l.max_thumbnail_bytes = 8'388'609; }, "trophy media thumbnail byte limit is invalid"},
        {[](auto& l) { l.max_dimension = 65'536; }, "trophy media dimension limit is invalid"},
        {[](auto& l) { l.max_pixels = 0; }, "trophy media pixel limit is invalid"},
        {[](auto& l) { l.max_thumbnail_dimension = 16'385; }, "trophy media thumbnail dimension limit is invalid"},
        {[](auto& l) { l.max_images_per_account = 1'000'001; }, "trophy media account image limit is invalid"},
        {[](auto& l) { l.max_account_bytes = 255; }, "trophy media account byte limit is invalid"},
        {[](auto& l) { l.max_pending_capabilities_per_account = 100'001; }, "trophy media pending capability limit is invalid"},
        {[](auto& l) { l.max_pixels = 0; l.max_original_bytes = 0; }, "trophy media original byte limit is invalid"},
    };
    for (const Case& c : cases) {
        TrophyMediaLimits limits;
        c.set(limits);
        EXPECT_EQ(outcome([&] { Store store(root(), options(limits)); }), std::string("validation: ") + c.message);
    }
    auto no_clock = options();
    no_clock.clock = nullptr;
    EXPECT_EQ(outcome([&] { Store store(root(), no_clock); }), "validation: trophy media clock is invalid");
    // Limits and clock are checked before the root folder is made, so none of the refused
    // constructions leaves one behind.
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
