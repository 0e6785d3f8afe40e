/*
 * Runs the update check against signed repositories served by a test server and compares the
 * resulting status and the reported sentences. A case publishes metadata or damages local files,
 * calls check(), then inspects the status, the candidate, the two metadata banks and the request
 * log. The check tries the staging bank first and falls back to the main bank. Other tests cover
 * the release and target records, the update lock shared between processes, and the rule that the
 * native and web UI roots may not share keys.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "common/base64.hpp"
#include "launcher/shell/tuf/metadata.hpp"
#include "native_update_fixture.hpp"

namespace {

using namespace brackmoor::testing;
namespace json = brackmoor::json;
namespace rwp = brackmoor::launcher::remote_web_payload;
using nu::NativeUpdateStatus;

const std::string INSTALLER = "synthetic installer bytes for release 41";

// The sequence, the id and the version describe one release three times, and the record is refused
// unless they agree.
TEST(NativeReleaseIdentityRecord, TextFormsAndSequence) {
    // The sequence is compared as an integer; the id copies the digits as written.
    const nu::NativeReleaseIdentity padded(40, std::string(nu::RELEASE_ID_PREFIX) + "20260827-r040",
                                           "0.0.0-internal-alpha.20260827.040");
    EXPECT_EQ(padded.release_sequence(), 40);

    struct Case {
        std::int64_t sequence;
        std::string id;
        std::string version;
    };
    const std::string p(nu::RELEASE_ID_PREFIX);
    const std::vector<Case> refused = {
        {41, p + "20260827-r40", "0.0.0-internal-alpha.20260827.40"},     // sequence differs from S
        {40, p + "20260827-r040", "0.0.0-internal-alpha.20260827.40"},    // id not built from S as written
        {40, p + "20260827-r40", "0.0.0-internal-alpha.2026082.40"},      // D of 7 digits
        {40, p + "20260827-r40", "0.0.0-internal-alpha.20260827.40\n"},   // trailing line break
        {40, p + "20260827-r40", "0.0.0-internal-beta.20260827.40"},
        {0, p + "20260827-r0", "0.0.0-internal-alpha.20260827.0"},         // sequence below 1
        {40, p + "20260827-r40", "123456.0.0-internal-alpha.20260827.40"},  // A of 6 digits
    };
    for (const Case& c : refused) {
        EXPECT_THROW(nu::NativeReleaseIdentity(c.sequence, c.id, c.version), nu::NativeUpdateError) << c.version;
    }
    // The first three values are valid together, so the refusal is due to the fourth argument
    // being zero.
    EXPECT_THROW(nu::NativeReleaseIdentity(40, p + "20260827-r40", "0.0.0-internal-alpha.20260827.40", 0),
                 nu::NativeUpdateError);
    EXPECT_FALSE(nu::is_release_id("Brackmoor"));
    // Ids may have at most 96 characters; the two lengths test both sides of that limit.
    EXPECT_FALSE(nu::is_release_id(std::string(97, 'a')));
    EXPECT_TRUE(nu::is_release_id(std::string(96, 'a')));
}

TEST(NativeTargetRecord, FractionIsNotAnInteger) {
    // Canonical signed metadata cannot carry a fraction; the record rule
    // refuses one all the same.
    brackmoor::launcher::tuf::TargetFile target;
    target.path = std::string(nu::TARGET_NAME);
    target.length = 10;
    target.hashes = {{"sha256", std::string(64, 'a')}};
    const auto r41 = release(41);
    // These nine keys are the full set a target carries; the table further down adds a tenth and
    // expects a refusal.
    json::Object custom{{"appVersion", r41.app_version()},
                        {"channel", "stable"},
                        {"installLayout", json::Object{{"max", 1}, {"min", 1}}},
                        {"installerFormat", "inno-full-v1"},
                        {"platform", "windows-x86_64"},
                        {"releaseId", r41.release_id()},
                        {"releaseSequence", 41},
                        {"schema", "brackmoor-vessaline-launcher-native/v1"},
                        {"updaterProtocol", json::Object{{"max", 1}, {"min", 1}}}};
    target.unrecognized = json::Object{{"custom", custom}};
    // The unchanged record passes first, so the refusal below can only stem from the fraction
    // type.
    EXPECT_EQ(nu::validate_native_target(target).identity(), r41);
    // 41.0 equals 41 in value, but it is stored as a floating-point number, and the rule looks at
    // the type.
    custom.insert_or_assign("releaseSequence", 41.0);
    // The target was given its custom data before the change, so it has to be assigned again.
    target.unrecognized = json::Object{{"custom", custom}};
    EXPECT_THROW(nu::validate_native_target(target), nu::NativeUpdateError);
}

class NativeUpdateCheck : public NativeRepositoryFixture {};

// Status alone would not show why a target was refused, so most cases also name the sentence that
// must have been reported.
TEST_F(NativeUpdateCheck, SignedReleasesAndRefusedTargets) {
    const auto r41 = release(41);
    struct Case {
        const char* label;
        std::function<void()> publish;
        NativeUpdateStatus status;
        const char* sentence;  // seen when the status is UNAVAILABLE
    };
    // Begins with a valid target for release 41 and replaces or adds one custom member, so that
    // member is the only possible cause of a refusal.
    const auto with_custom = [&](const char* key, json::Value value) {
        json::Object t = installer_target(INSTALLER, r41);
        t.at("custom").as_object().insert_or_assign(key, std::move(value));
        return t;
    };
    // The current release is 40, so 39 and 40 need no update and 41 is newer. The case that stops
    // the server stands last, because nothing here starts it again.
    const std::vector<Case> cases = {
        {"older release", [&] { publish_release(INSTALLER, release(39)); }, NativeUpdateStatus::CURRENT, nullptr},
        {"this release", [&] { publish_release(INSTALLER, release(40)); }, NativeUpdateStatus::CURRENT, nullptr},
        {"same sequence, another id", [&] { publish_release(INSTALLER, release(40, "20260901")); },
         NativeUpdateStatus::UNAVAILABLE, "native release sequence has an equivocal identity"},
        {"newer, protocol 2 to 3",
         [&] { publish(installer_target(INSTALLER, r41, json::Object{{"max", 3}, {"min", 2}})); },
         NativeUpdateStatus::INCOMPATIBLE, nullptr},
        {"newer, layout 2 to 2",
         [&] {
             // The protocol range of 1 to 1 is acceptable, so the result depends on the layout
             // range alone.
             publish(installer_target(INSTALLER, r41, json::Object{{"max", 1}, {"min", 1}},
                                      json::Object{{"max", 2}, {"min", 2}}));
         },
         NativeUpdateStatus::INCOMPATIBLE, nullptr},
        {"tenth custom key", [&] { publish(with_custom("notes", "x")); }, NativeUpdateStatus::UNAVAILABLE,
         "native TUF target custom data is invalid"},
        {"upper-case release id", [&] { publish(with_custom("releaseId", "Brackmoor-r41")); },
         NativeUpdateStatus::UNAVAILABLE, "native TUF target is incompatible"},
        {"sequence as a boolean", [&] { publish(with_custom("releaseSequence", true)); },
         NativeUpdateStatus::UNAVAILABLE, "native TUF target is incompatible"},
        {"another channel", [&] { publish(with_custom("channel", "beta")); }, NativeUpdateStatus::UNAVAILABLE,
         "native TUF target is incompatible"},
        {"inverted protocol range", [&] { publish(with_custom("updaterProtocol", json::Object{{"max", 1}, {"min", 2}})); },
         NativeUpdateStatus::UNAVAILABLE, "native target updater protocol range is invalid"},
        {"layout range with a third key",
         [&] { publish(with_custom("installLayout", json::Object{{"max", 1}, {"min", 1}, {"x", 1}})); },
         NativeUpdateStatus::UNAVAILABLE, "native target install layout range is invalid"},
        {"identity not matching its version", [&] { publish(with_custom("releaseSequence", 42)); },
         NativeUpdateStatus::UNAVAILABLE, "native release identity is invalid"},
        {"length one past the limit",
         [&] {
             json::Object t = installer_target(INSTALLER, r41);
             // The largest accepted length is 805,306,368 bytes, which is 768 MiB; this value is
             // one more.
             t.insert_or_assign("length", std::int64_t{805'306'369});
             publish(t);
         },
         NativeUpdateStatus::UNAVAILABLE, "native TUF target is invalid"},
        {"a second hash algorithm",
         [&] {
             json::Object t = installer_target(INSTALLER, r41);
             // The text has the proper 128 digits for SHA-512, so the refusal concerns the extra
             // algorithm and not a malformed hash.
             t.at("hashes").as_object().insert_or_assign("sha512", std::string(128, 'a'));
             publish(t);
         },
         NativeUpdateStatus::UNAVAILABLE, "native TUF target is invalid"},
        {"a second target",
         [&] {
             // The second target is as valid as the first; the role is refused for holding more
             // than the one installer.
             repo.publish(json::Object{{std::string(nu::TARGET_NAME), installer_target(INSTALLER, r41)},
                                       {"other.exe", installer_target(INSTALLER, r41)}});
             sync();
         },
         NativeUpdateStatus::UNAVAILABLE, "native TUF targets role exceeds its fixed authority"},
        {"a delegations member",
         [&] {
             publish(installer_target(INSTALLER, r41),
                     json::Object{{"delegations", json::Object{{"keys", json::Object{}}, {"roles", json::Array{}}}}});
         },
         NativeUpdateStatus::UNAVAILABLE, nullptr},
        {"no installer target",
         [&] {
             repo.publish(json::Object{});
             sync();
         },
         // The fixed authority is exactly the one installer: an empty role breaks it first.
         NativeUpdateStatus::UNAVAILABLE, "native TUF targets role exceeds its fixed authority"},
        {"a redirect from the origin",
         [&] {
             publish_release(INSTALLER, r41);
             server.set_redirect("/launcher-native/tuf/metadata/timestamp.json", 302,
                                 "https://updates.brackmoor-veltane.test/launcher-native/tuf/metadata/x");
         },
         NativeUpdateStatus::UNAVAILABLE, "native TUF server returned an HTTP error"},
        {"origin unreachable", [&] { server.clear_files(); server.stop(); }, NativeUpdateStatus::UNAVAILABLE,
         "native TUF HTTPS request failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from empty banks, as a first start would.
        for (const fs::path& b : {bank, staging_bank}) {
            for (const auto& e : fs::directory_iterator(b)) {
                if (e.path().filename() != "root_history") fs::remove(e.path());
            }
            for (const auto& e : fs::directory_iterator(b / "root_history")) fs::remove(e.path());
        }
        c.publish();
        const nu::NativeUpdateCheck result = check();
        EXPECT_EQ(result.status(), c.status) << (sentences.empty() ? "" : sentences.back());
        // Holds for each status in this table: a newer but incompatible release does not hand out
        // a candidate either.
        EXPECT_FALSE(result.candidate().has_value());
        // A null sentence means that only the status is asserted.
        if (c.sentence != nullptr) {
            EXPECT_TRUE(saw(c.sentence)) << c.sentence;
        }
        // An unavailable result means that both banks failed, which is reported in addition to the
        // specific cause.
        if (c.status == NativeUpdateStatus::UNAVAILABLE) {
            EXPECT_TRUE(saw("native TUF metadata banks are unavailable"));
        }
    }
}

TEST_F(NativeUpdateCheck, UpdateAvailableCarriesTheSignedCandidate) {
    publish_release(INSTALLER, release(41));
    const nu::NativeUpdateCheck result = check();
    // Has to stop the test on failure, since the next line dereferences the candidate.
    ASSERT_EQ(result.status(), NativeUpdateStatus::UPDATE_AVAILABLE) << (sentences.empty() ? "" : sentences.back());
    const nu::NativeUpdateCandidate& c = *result.candidate();
    EXPECT_EQ(c.identity(), release(41));
    // The candidate gives the digest in upper-case hex, so the expected value is made in the same
    // form.
    EXPECT_EQ(c.sha256(), brackmoor::crypto::sha256_hex(INSTALLER, brackmoor::crypto::HexCase::upper));
    EXPECT_EQ(c.length(), static_cast<std::int64_t>(INSTALLER.size()));
    EXPECT_EQ(c.target().path, nu::TARGET_NAME);
    // Metadata only: the installer is never fetched by the check.
    EXPECT_EQ(requests_for(std::string(nu::TARGET_NAME)), 0u);
    // The staging bank answered; the main bank was not touched.
    EXPECT_EQ(entries_of(bank), std::vector<std::string>{"root_history"});
    EXPECT_TRUE(fs::exists(staging_bank / "timestamp.json"));
    for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, nu::USER_AGENT);
}

TEST_F(NativeUpdateCheck, RefusedStagingBankFallsBackToMainBank) {
    publish_release(INSTALLER, release(41));
    // A linked root copy in the staging bank makes the client refuse it.
    fs::create_symlink(tmp.path(), staging_bank / "root.json");
    const nu::NativeUpdateCheck result = check();
    EXPECT_EQ(result.status(), NativeUpdateStatus::UPDATE_AVAILABLE);
    // The failure of the first bank is still reported although the check as a whole succeeds
    // through the second.
    EXPECT_TRUE(saw("TUF compatibility root is indirect"));
    EXPECT_TRUE(fs::exists(bank / "timestamp.json"));
}

// Local files are examined before the network is used, so each damaged state must end the check
// without a single request.
TEST_F(NativeUpdateCheck, UnsafeLocalStateIsUnavailable) {
    publish_release(INSTALLER, release(41));
    struct Case {
        const char* label;
        std::function<void()> damage;
        std::function<void()> repair;
        const char* sentence;
    };
    const fs::path lock = update_dir / "update.lock";
    const std::vector<Case> cases = {
        {"lock file of two bytes", [&] { spit(lock, std::string(2, '\0')); }, [&] { fs::remove(lock); },
         "native update lock is unsafe"},
        {"lock file with a second link",
         [&] {
             // One byte is the accepted size, as the test with the locking child also relies on,
             // so here only the link count is wrong.
             spit(lock, std::string(1, '\0'));
             fs::create_hard_link(lock, tmp.path() / "lock-link");
         },
         [&] {
             fs::remove(tmp.path() / "lock-link");
             fs::remove(lock);
         },
         "native update lock is unsafe"},
        {"linked installer cache",
         [&] {
             // The folder's content is still reachable through the link; the check refuses it
             // because the path is no longer a real directory.
             fs::rename(targets, tmp.path() / "moved-targets");
             fs::create_directory_symlink(tmp.path() / "moved-targets", targets);
         },
         [&] {
             // Removing a symbolic link deletes the link and not its target, so the moved folder
             // can then return to its old name.
             fs::remove(targets);
             fs::rename(tmp.path() / "moved-targets", targets);
         },
         "native update cache is indirect"},
        {"missing installer staging folder", [&] { fs::remove(installer_staging); },
         [&] { fs::create_directory(installer_staging); }, "native update cache is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.damage();
        EXPECT_EQ(check().status(), NativeUpdateStatus::UNAVAILABLE);
        EXPECT_TRUE(saw(c.sentence));
        EXPECT_EQ(server.requests().size(), 0u);
        // The repair must restore everything, or the next case would fail for the wrong reason.
        // The successful check after the loop confirms that it did.
        c.repair();
        server.clear_requests();
    }
    auto relative = options();
    EXPECT_EQ(nu::check_native_update("relative/launcher-web", relative).status(), NativeUpdateStatus::UNAVAILABLE);
    EXPECT_EQ(check().status(), NativeUpdateStatus::UPDATE_AVAILABLE);
    // The same folder written with a final separator is the same tree.
    EXPECT_EQ(nu::validate_native_update_state(state_root.string() + "/").targets, targets);
}

// A child process holds the lock while the parent checks. Two pipes fix the order: one reports
// that the lock is held, the other tells the child to let go.
TEST_F(NativeUpdateCheck, LockHeldByAnotherProcessIsUnavailableAtOnce) {
    publish_release(INSTALLER, release(41));
    spit(update_dir / "update.lock", std::string(1, '\0'));
    int ready[2], release_pipe[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open((update_dir / "update.lock").c_str(), O_RDWR);
        // The child cannot use test assertions usefully, so it sends one letter: 'y' for a held
        // lock, 'n' if opening or locking failed. It then blocks on the read, which keeps the lock
        // held, and leaves through _exit to skip the parent's inherited cleanup.
        char byte = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        (void)::read(release_pipe[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Waits until the child has tried to take the lock; checking earlier could find it free.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    // The child lets go only after this call has returned, so a check that waited for the lock
    // would hang here instead of reporting failure.
    EXPECT_EQ(check().status(), NativeUpdateStatus::UNAVAILABLE);
    EXPECT_TRUE(saw("another native launcher update is active"));
    EXPECT_EQ(server.requests().size(), 0u);
    (void)::write(release_pipe[1], "x", 1);
    // Reaping the child guarantees that its descriptor is closed and the lock released before the
    // second check runs.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release_pipe[0], release_pipe[1]}) ::close(fd);
    EXPECT_EQ(check().status(), NativeUpdateStatus::UPDATE_AVAILABLE);
}

// Removes the current identity and lets the root come from the frozen loader with its default
// arguments, as when running from source; a published newer release must not change the outcome.
TEST_F(NativeUpdateCheck, SourceModeHasNoIdentityOrRoot) {
    publish_release(INSTALLER, release(41));
    nu::CheckOptions o = options();
    o.current.reset();
    o.bootstrap_root_provider = [] { return nu::load_frozen_native_tuf_root(); };
    EXPECT_EQ(nu::check_native_update(state_root, o).status(), NativeUpdateStatus::UNAVAILABLE);
    // The inner block compares the message and throws again, because the surrounding macro has to
    // see the exception to confirm its type.
    EXPECT_THROW(
        {
            try {
                nu::load_frozen_native_release_identity(false);
            } catch (const nu::NativeUpdateError& e) {
                EXPECT_STREQ(e.what(), "native release identity is unavailable in source mode");
                throw;
            }
        },
        nu::NativeUpdateError);
    EXPECT_EQ(nu::load_frozen_native_release_identity(true), release(40));
}

TEST_F(NativeUpdateCheck, CompiledInRootPinsAndSeparateAuthorities) {
    const std::string native_root = repo.bootstrap_root();
    // A second repository with keys of its own stands for the web UI's authority.
    TufRepository ui_repo(clock.now());
    const std::string ui_root = ui_repo.bootstrap_root();
    const std::string native_b64 = brackmoor::base64::encode(native_root);
    const std::string native_pin = brackmoor::crypto::sha256_hex(native_root, brackmoor::crypto::HexCase::upper);
    const std::string ui_b64 = brackmoor::base64::encode(ui_root);
    const std::string ui_pin = brackmoor::crypto::sha256_hex(ui_root, brackmoor::crypto::HexCase::upper);
    // A record holds the root as base64 text, the upper-case SHA-256 of the decoded bytes as its
    // pin, and their length. The cases below spoil one of these at a time.
    const rwp::TufRootRecord native{native_b64, native_pin, static_cast<std::int64_t>(native_root.size())};
    const rwp::TufRootRecord ui{ui_b64, ui_pin, static_cast<std::int64_t>(ui_root.size())};

    EXPECT_EQ(nu::load_frozen_native_tuf_root(true, native, ui), native_root);
    EXPECT_EQ(nu::validate_distinct_trust_roots(native_root, ui_root), 1);

    const auto sentence_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    // Replaces the first digit with "A", or with "B" if it already was "A". The pin thus always
    // differs but remains well-formed, which leads to "does not match" instead of "is invalid".
    const std::string flipped_pin = std::string(native_pin).replace(0, 1, native_pin[0] == 'A' ? "B" : "A");
    // Both records are valid here, so the false flag alone causes the refusal.
    EXPECT_EQ(sentence_of([&] { nu::load_frozen_native_tuf_root(false, native, ui); }),
              "native TUF root is unavailable in source mode");
    EXPECT_EQ(sentence_of([&] { nu::load_frozen_native_tuf_root(true, std::nullopt, ui); }),
              "native frozen module is invalid");
    EXPECT_EQ(sentence_of([&] {
                  // The stated length of 0 contradicts the decoded root, although text and pin are
                  // right.
                  nu::load_frozen_native_tuf_root(true, rwp::TufRootRecord{native_b64, native_pin, 0}, ui);
              }),
              "native TUF root pin is invalid");
    EXPECT_EQ(sentence_of([&] {
                  // "!" does not belong to the base64 alphabet, so the text cannot be decoded
                  // strictly; pin and length are correct.
                  nu::load_frozen_native_tuf_root(true, rwp::TufRootRecord{native_b64 + "!", native_pin, native.root_json_length},
                                                  ui);
              }),
              "native TUF root pin is invalid");
    EXPECT_EQ(sentence_of([&] {
                  nu::load_frozen_native_tuf_root(
                      true, rwp::TufRootRecord{native_b64, flipped_pin, native.root_json_length}, ui);
              }),
              "native TUF root pin does not match");
    // The same root for both, and a failing web UI root.
    EXPECT_EQ(sentence_of([&] { nu::load_frozen_native_tuf_root(true, native, native); }),
              "native and UI TUF trust authorities are not separate");
    // The native record is valid, but without a web UI root the two cannot be compared, so the
    // native root is not returned either.
    EXPECT_EQ(sentence_of([&] { nu::load_frozen_native_tuf_root(true, native, std::nullopt); }),
              "native TUF root could not be loaded");

    // One shared key id is enough to refuse them.
    RootKeys shared = RootKeys::generate();
    // The other roles keep freshly generated keys and only the timestamp key is taken from the web
    // UI. Moving it out of ui_repo does no harm to ui_root, which was copied out as text before.
    shared.timestamp = std::move(ui_repo.keys.timestamp);
    TufRepository mixed(clock.now());
    mixed.rotate_root_keys(std::move(shared));
    // Uses root version 2, the one made by the rotation; the shared key came in only with that
    // step.
    EXPECT_EQ(sentence_of([&] { nu::validate_distinct_trust_roots(mixed.root_bytes(2), ui_root); }),
              "native and UI TUF trust authorities are not separate");
    // "{}" parses as JSON but has none of a root's content, so it gets a sentence of its own and
    // is not taken for a separate authority.
    EXPECT_EQ(sentence_of([&] { nu::validate_distinct_trust_roots("{}", ui_root); }), "TUF trust roots are invalid");
}

}  // namespace
