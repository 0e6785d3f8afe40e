// The installer download and cache of the native update module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/tuf/errors.hpp"

namespace brackmoor::launcher::native_update {

namespace {

// Downloads the installer into a staging file, proves it against the signed candidate and renames
// it into the cache under a digest-based name; later it proves the cached file again for the
// hand-off. Both paths rest on stable_regular_file, which hashes a file and confirms that its name
// and open descriptor stayed on one unchanged file. A cached copy that still passes is returned
// without touching the network. Failures surface as NativeUpdateError with a fixed sentence, and a
// failed download removes the staging entry it created.
[[noreturn]] void fail(const char* sentence) { throw NativeUpdateError(sentence); }

constexpr std::size_t BLOCK_BYTES = 65536;
constexpr std::string_view STAGING_PREFIX = ".launcher-native.";
constexpr std::string_view STAGING_SUFFIX = ".download";
constexpr std::string_view STAGING_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
// Owner only; the owner may also run it, as the hand-off executes the cached
// file itself.
constexpr mode_t INSTALLER_MODE = 0700;

std::string staging_file_name() {
    std::string name(STAGING_PREFIX);
    for (int i = 0; i < 8; ++i) {
        name.push_back(STAGING_ALPHABET[crypto::random_uniform(0, STAGING_ALPHABET.size() - 1)]);
    }
    return name.append(STAGING_SUFFIX);
}

// Inode numbers are unique only within one device, so both fields must match.
bool same_file(const struct ::stat& a, const struct ::stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Access time is left out because reading the file for its hash may change it.
bool same_content_time(const struct ::stat& a, const struct ::stat& b) noexcept {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Removes the staging entry when it still names the file this call created.
void remove_created(const fs::path& path, const struct ::stat& created) noexcept {
    struct ::stat now {};
    // lstat looks at the name itself, not at a link's destination, and the identity test spares a
    // different file that has since taken the name.
    if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && same_file(now, created)) {
        (void)::unlink(path.c_str());
    }
}

// One write may take only part of the bytes: if 4096 of 65536 are accepted, the loop goes on with
// the remaining 61440. An interrupted call is repeated with nothing consumed.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw files::FileIoError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Looks at the name, opens it, hashes through the descriptor, then looks at both again.
// expected_sha256 must be upper-case hex, since the computed digest is encoded that way. keep is
// written only on success, and the descriptor it receives stands at the end of the file, so a
// reader must seek back first.
bool detail::stable_regular_file(const fs::path& path, std::int64_t expected_length, std::string_view expected_sha256,
                                 files::Fd* keep) {
    try {
        struct ::stat entry_before {};
        // A symbolic link fails the regular-file test here. A second hard link is refused too,
        // because the same bytes could then be changed through another name.
        if (::lstat(path.c_str(), &entry_before) != 0 || !S_ISREG(entry_before.st_mode) ||
            entry_before.st_nlink != 1 || entry_before.st_size != expected_length) {
            return false;
        }
        // Non-blocking: a FIFO swapped in after the first look never stalls the open.
        files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return false;
        struct ::stat handle_before {};
        // Ties the descriptor to the entry examined above; a file swapped in between the two calls
        // has another identity.
        if (::fstat(fd.get(), &handle_before) != 0 || !same_file(handle_before, entry_before)) return false;

        crypto::Sha256 digest;
        std::string block(BLOCK_BYTES, '\0');
        std::int64_t count = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), block.data(), block.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            count += n;
            // Stops a growing file early: with 10 bytes expected, a count of 12 ends the read
            // instead of following the file to its end.
            if (count > expected_length) return false;
            digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        }

        struct ::stat handle_after {}, entry_after {};
        if (::fstat(fd.get(), &handle_after) != 0 || ::lstat(path.c_str(), &entry_after) != 0) return false;
        const std::string actual = crypto::hex_encode(digest.finish(), crypto::HexCase::upper);
        // Identity is compared across name and descriptor, before and after, so a replacement
        // during hashing is noticed. Size and modification time of the descriptor must also be
        // unchanged.
        const bool stable = count == expected_length && crypto::constant_time_equal(actual, expected_sha256) &&
                            S_ISREG(entry_after.st_mode) && entry_after.st_nlink == 1 &&
                            same_file(entry_before, entry_after) && same_file(handle_before, handle_after) &&
                            same_file(handle_after, entry_after) && same_content_time(handle_before, handle_after);
        if (stable && keep != nullptr) *keep = std::move(fd);
        return stable;
    } catch (...) {
        return false;
    }
}

NativeInstallerArtifact::NativeInstallerArtifact(fs::path path, NativeUpdateCandidate candidate)
    : path_(std::move(path)), candidate_(std::move(candidate)) {
    // Tests the member, since the parameter has already been moved from.
    if (!path_.is_absolute()) fail("native installer artifact is invalid");
}

std::string cached_installer_name(const NativeUpdateCandidate& candidate) {
    // The digest in the name keeps different installers apart in one directory. Download URL,
    // cache lookup and hand-off check all build the name here, so they must change together.
    return ascii::to_lower(candidate.sha256()).append(".").append(TARGET_NAME);
}

NativeInstallerArtifact download_native_installer(const NativeUpdateCandidate& candidate, const fs::path& target_dir,
                                                  const std::optional<fs::path>& staging_dir, tuf::Fetcher* fetcher) {
    const fs::path targets = detail::validate_direct_directory(target_dir);
    const fs::path staging = staging_dir ? detail::validate_direct_directory(*staging_dir) : targets;
    // A separate staging directory must be the sibling of the targets: /s/installer-staging goes
    // with /s/targets. The later rename cannot cross file systems.
    if (staging != targets && (staging.parent_path() != targets.parent_path() ||
                               staging.filename() != "installer-staging" || targets.filename() != "targets")) {
        fail("native installer staging directory is invalid");
    }

    const fs::path final_path = targets / cached_installer_name(candidate);
    if (detail::stable_regular_file(final_path, candidate.length(), candidate.sha256())) {
        return NativeInstallerArtifact(final_path, candidate);
    }

    std::unique_ptr<tuf::Fetcher> own_fetcher;
    // own_fetcher keeps the default fetcher alive until the function returns; a fetcher passed in
    // stays the caller's.
    if (fetcher == nullptr) {
        own_fetcher = std::make_unique<StrictNativeHttpsFetcher>();
        fetcher = own_fetcher.get();
    }

    const fs::path staging_path = staging / staging_file_name();
    // O_EXCL makes an existing name, even a symbolic link, an error, so a name collision fails the
    // call instead of overwriting something.
    files::Fd fd(::open(staging_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, INSTALLER_MODE));
    if (fd.get() < 0) fail("native installer could not be cached");
    struct ::stat created {};
    bool staged = true;
    try {
        struct ::stat entry {};
        if (::fstat(fd.get(), &created) != 0) throw files::FileIoError();
        if (::lstat(staging_path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) || !S_ISREG(created.st_mode) ||
            !same_file(entry, created) || created.st_nlink != 1 || entry.st_nlink != 1) {
            fail("native installer staging file is unsafe");
        }
        // The download itself never gets a name: an interrupted one leaves
        // nothing behind.
        tuf::DownloadedFile downloaded = fetcher->download_file(
            target_base_url() + cached_installer_name(candidate), static_cast<std::uint64_t>(candidate.length()), staging);
        const tuf::TargetFile& signed_target = candidate.target();
        // The whole download is checked against the signed length and hashes before a byte is
        // copied into the named staging file.
        tuf::verify_stream_length_and_hashes(
            [&](const std::function<void(std::string_view)>& sink) { downloaded.read(sink); }, signed_target.length,
            signed_target.hashes);

        std::int64_t count = 0;
        downloaded.read([&](std::string_view chunk) {
            // Compares with the room left before adding: at length 100 with 96 written, a chunk of
            // 5 exceeds 4 and is refused unwritten.
            if (static_cast<std::int64_t>(chunk.size()) > candidate.length() - count) {
                fail("native installer exceeded its signed length");
            }
            count += static_cast<std::int64_t>(chunk.size());
            write_all(fd.get(), chunk);
        });
        // The contents are flushed before the rename, so the final name should not outlive a crash
        // with its data missing.
        if (::fsync(fd.get()) != 0) throw files::FileIoError();
        fd.close_checked();
        // Reads the staged file back through its path, which covers the copy as well as the
        // download.
        if (count != candidate.length() ||
            !detail::stable_regular_file(staging_path, candidate.length(), candidate.sha256())) {
            fail("native installer changed while staged");
        }
        if (::rename(staging_path.c_str(), final_path.c_str()) != 0) fail("native installer could not be cached");
        // From here the staging name is gone, so a later failure leaves the final file in place;
        // the next call tests it again and replaces it if it does not match.
        staged = false;
        files::flush_folder_quietly(targets);
        if (staging != targets) files::flush_folder_quietly(staging);
        if (!detail::stable_regular_file(final_path, candidate.length(), candidate.sha256())) {
            fail("cached native installer changed");
        }
        return NativeInstallerArtifact(final_path, candidate);
    } catch (const NativeUpdateError&) {
        // This handler must precede the general one: NativeUpdateError is itself a std::exception,
        // and its specific sentence would be lost there.
        fd.reset();
        if (staged) remove_created(staging_path, created);
        throw;
    } catch (const std::exception&) {
        fd.reset();
        if (staged) remove_created(staging_path, created);
        fail("native installer could not be cached");
    }
}

// The expected path is built from the state root and the candidate, not taken from the artifact,
// so an artifact pointing elsewhere is refused. Both paths are resolved before comparison, which
// lets different spellings of one location match; a missing file fails at that step.
VerifiedInstaller verify_native_installer_artifact_open(const NativeInstallerArtifact& artifact,
                                                        const fs::path& state_root) {
    const NativeUpdateDirectories dirs = validate_native_update_state(state_root);
    const fs::path expected = dirs.targets / cached_installer_name(artifact.candidate());
    std::error_code ec;
    const fs::path resolved_artifact = fs::canonical(artifact.path(), ec);
    if (ec) fail("native installer artifact is unavailable");
    const fs::path resolved_expected = fs::canonical(expected, ec);
    if (ec) fail("native installer artifact is unavailable");
    VerifiedInstaller verified{resolved_expected, files::Fd()};
    if (resolved_artifact != resolved_expected ||
        !detail::stable_regular_file(expected, artifact.candidate().length(), artifact.candidate().sha256(),
                                     &verified.fd)) {
        fail("native installer artifact changed before handoff");
    }
    return verified;
}

fs::path verify_native_installer_artifact(const NativeInstallerArtifact& artifact, const fs::path& state_root) {
    // The open descriptor ends with the temporary result, so the path alone does not hold the file
    // against later replacement.
    return verify_native_installer_artifact_open(artifact, state_root).path;
}

}  // namespace brackmoor::launcher::native_update
