/*
 * Downloads the signed installer from a test server into the cache and checks when a cached copy
 * is used, replaced or refused. SetUp publishes one release and keeps its candidate; download()
 * then runs the function under test with that candidate, and the server's request log shows
 * whether the network was used. The tests spoil the cache file, the served body or the directories
 * and look at what remains on disk. The last test covers the verification that precedes a
 * hand-off.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launcher/shell/native_update.hpp"
#include "native_update_fixture.hpp"

namespace {

using namespace brackmoor::testing;
using nu::NativeUpdateStatus;

// Catches only the updater's own error type; any other exception escapes and fails the test, so a
// refusal has to arrive in that form.
std::string sentence_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const nu::NativeUpdateError& e) {
        return e.what();
    }
    return "";
}

class NativeInstallerCache : public NativeRepositoryFixture {
protected:
    void SetUp() override {
        // The text is 200,021 bytes long: three full blocks of 65,536 bytes and a last one of
        // 3,413, so reading must cope with a partial block at the end.
        installer = "synthetic installer: " + std::string(200'000, 'i');  // several 64 KiB blocks
        publish_release(installer, release(41));
        const nu::NativeUpdateCheck result = check();
        ASSERT_EQ(result.status(), NativeUpdateStatus::UPDATE_AVAILABLE);
        candidate.emplace(*result.candidate());
        name = nu::cached_installer_name(*candidate);
        url_path = std::string(nu::REPOSITORY_PREFIX) + "targets/" + name;
        // The check in SetUp made metadata requests of its own; clearing them lets the tests count
        // from zero.
        server.clear_requests();
    }

    // Builds a new fetcher for each call, so a second download without requests can only be
    // explained by the files on disk.
    nu::NativeInstallerArtifact download() {
        nu::StrictNativeHttpsFetcher fetcher(6.0, opener());
        return nu::download_native_installer(*candidate, targets, installer_staging, &fetcher);
    }

    std::size_t installer_requests() const { return requests_for(name); }

    std::string installer;
    std::optional<nu::NativeUpdateCandidate> candidate;
    std::string name;
    std::string url_path;
};

TEST_F(NativeInstallerCache, DownloadsOnceThenUsesTheCache) {
    const nu::NativeInstallerArtifact artifact = download();
    EXPECT_EQ(artifact.path(), targets / name);
    EXPECT_EQ(slurp(artifact.path()), installer);
    EXPECT_EQ(installer_requests(), 1u);
    EXPECT_TRUE(entries_of(installer_staging).empty());
    // Exactly mode 0700: the owner can run the installer, and group and others get nothing.
    EXPECT_EQ(fs::status(artifact.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);

    // A sound cache: no request at all.
    server.clear_requests();
    EXPECT_EQ(download().path(), targets / name);
    // Counts requests of every kind, so a sound cache file does not even cause a metadata lookup.
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(nu::verify_native_installer_artifact(artifact, state_root), targets / name);
}

TEST_F(NativeInstallerCache, UnsoundCacheFileIsDownloadedAgain) {
    struct Case {
        const char* label;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"one byte changed",
         [&] {
             std::string bytes = installer;
             // One flipped bit leaves the length at 200,021, so only the digest can reveal the
             // change.
             bytes[100] ^= 1;
             spit(targets / name, bytes);
         }},
        {"a second hard link", [&] { fs::create_hard_link(targets / name, tmp.path() / "second-link"); }},
        {"a link to the right bytes",
         [&] {
             // Comparing content alone would accept this case, because the link leads to the right
             // bytes; the kind of directory entry has to be examined too.
             spit(tmp.path() / "elsewhere", installer);
             fs::remove(targets / name);
             fs::create_symlink(tmp.path() / "elsewhere", targets / name);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts a sound cache file in place before each case spoils it, so the request counted
        // later belongs to the repair.
        download();
        c.spoil();
        server.clear_requests();
        const nu::NativeInstallerArtifact artifact = download();
        EXPECT_EQ(installer_requests(), 1u);
        // A regular file with a single link shows that the cache entry itself was replaced,
        // whichever way it had been spoiled.
        const auto entry = brackmoor::files::examine_entry(artifact.path());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, brackmoor::files::EntryType::regular);
        EXPECT_EQ(entry->links, 1u);
        EXPECT_EQ(slurp(artifact.path()), installer);
    }
    // The old file behind the second link was left alone, not written through.
    EXPECT_EQ(slurp(tmp.path() / "second-link"), installer);
}

// The signed metadata stays as it was while the server delivers other bytes, so both length and
// digest must be held against the signed record.
TEST_F(NativeInstallerCache, RefusedBodiesLeaveCacheAndStagingAsTheyWere) {
    std::string other = installer;
    other[5] ^= 1;
    struct Case {
        const char* label;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"one byte over the signed length", installer + "x"},
        {"signed length, another digest", other},
        {"one byte short", installer.substr(1)},
    };
    // A stale cache file of the right name stays untouched by a refused download.
    spit(targets / name, "stale");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server.set_file(url_path, c.body);
        EXPECT_EQ(sentence_of([&] { download(); }), "native installer could not be cached");
        EXPECT_TRUE(entries_of(installer_staging).empty());
        // The cache folder still holds one name, so a refused body leaves no partial file beside
        // the stale one.
        EXPECT_EQ(entries_of(targets), std::vector<std::string>{name});
        EXPECT_EQ(slurp(targets / name), "stale");
    }
    // A file missing on the server ends in the same sentence as a wrong body; callers see one kind
    // of failure.
    server.remove_file(url_path);
    EXPECT_EQ(sentence_of([&] { download(); }), "native installer could not be cached");
    EXPECT_TRUE(entries_of(installer_staging).empty());
}

TEST_F(NativeInstallerCache, DirectoryRulesBeforeAnyRequest) {
    // This folder has the expected name under the wrong parent, while "elsewhere" has the right
    // parent and the wrong name. Both are refused, so a staging folder must satisfy both
    // conditions.
    fs::create_directories(tmp.path() / "other/installer-staging");
    fs::create_directory(update_dir / "elsewhere");
    nu::StrictNativeHttpsFetcher fetcher(6.0, opener());
    const auto with_staging = [&](const fs::path& staging) {
        return sentence_of([&] { nu::download_native_installer(*candidate, targets, staging, &fetcher); });
    };
    EXPECT_EQ(with_staging(update_dir / "elsewhere"), "native installer staging directory is invalid");
    EXPECT_EQ(with_staging(tmp.path() / "other/installer-staging"), "native installer staging directory is invalid");
    // This name would be wrong as well, yet the sentence speaks of an unavailable cache: existence
    // is examined before the name. The linked folder below shows the same for links.
    EXPECT_EQ(with_staging(update_dir / "missing"), "native update cache is unavailable");
    fs::create_directory_symlink(installer_staging, update_dir / "linked-staging");
    EXPECT_EQ(with_staging(update_dir / "linked-staging"), "native update cache is indirect");
    EXPECT_EQ(server.requests().size(), 0u);

    // Without a staging folder the cache folder serves as both.
    const nu::NativeInstallerArtifact artifact = nu::download_native_installer(*candidate, targets, std::nullopt, &fetcher);
    // With one folder for both purposes, the listing also proves that no temporary file stays
    // behind after success.
    EXPECT_EQ(entries_of(targets), std::vector<std::string>{name});
    EXPECT_EQ(slurp(artifact.path()), installer);
}

TEST_F(NativeInstallerCache, VerificationBeforeHandoff) {
    const nu::NativeInstallerArtifact artifact = download();
    // A relative path is refused when the artifact is built, before it can be handed to
    // verification.
    EXPECT_THROW(nu::NativeInstallerArtifact("relative/x", *candidate), nu::NativeUpdateError);

    // A copy with the right bytes outside the cache.
    spit(tmp.path() / "copy.exe", installer);
    // Matching bytes are not enough: the path must be the cache's own, and a copy elsewhere counts
    // as changed.
    EXPECT_EQ(sentence_of([&] {
                  nu::verify_native_installer_artifact(nu::NativeInstallerArtifact(tmp.path() / "copy.exe", *candidate),
                                                       state_root);
              }),
              "native installer artifact changed before handoff");

    // Changed in place after the download.
    std::string changed = installer;
    // Changing the very last byte makes sure that verification reads to the end of the file.
    changed.back() ^= 1;
    spit(targets / name, changed);
    EXPECT_EQ(sentence_of([&] { nu::verify_native_installer_artifact(artifact, state_root); }),
              "native installer artifact changed before handoff");

    fs::remove(targets / name);
    EXPECT_EQ(sentence_of([&] { nu::verify_native_installer_artifact(artifact, state_root); }),
              "native installer artifact is unavailable");

    fs::rename(targets, tmp.path() / "moved-targets");
    // The installer was removed above, yet the sentence is about the directory: the cache folder
    // is examined before the file in it.
    fs::create_directory_symlink(tmp.path() / "moved-targets", targets);
    EXPECT_EQ(sentence_of([&] { nu::verify_native_installer_artifact(artifact, state_root); }),
              "native update cache is indirect");
}

}  // namespace
