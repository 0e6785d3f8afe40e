/*
 * Checks file operations on real temporary folders: guarded reads, durable replacement,
 * create-once files, lock files, folder checks and a component walk. Cases usually set up a folder
 * with plain C++ or POSIX calls, run one operation, then look at the error kind, the bytes and the
 * names left behind. Conditions that would damage the test process, such as a file size limit or
 * sudden death, are produced in forked children. File identity, taken from an open file or from
 * examining a name, links many checks: equal identities mean the same, unmodified file.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <span>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/open_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using brackmoor::files::CreateOptions;
using brackmoor::files::EntryType;
using brackmoor::files::FileError;
using brackmoor::files::FileErrorKind;
using brackmoor::files::LockFile;
using brackmoor::files::LockOptions;
using brackmoor::files::Oversize;
using brackmoor::files::ReadOptions;
using brackmoor::files::ReplaceOptions;
using brackmoor::testing::TempDir;
using brackmoor::testing::exit_code_in_child;
namespace files = brackmoor::files;

// Truncates and rewrites the existing file, so its inode, mode and hard links stay. Tests that
// need a change in place rely on this; going through the replace function would put a new file at
// the name.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat describes the entry itself, not what a link points to. The mask drops the file type and
// keeps the permission and special bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A set makes the comparison independent of listing order. Hidden names are included, so a
// leftover temporary file shows up.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct Failure {
    FileErrorKind kind;
    bool about_folder;
};

// An empty result means the action did not throw. Only FileError is turned into data; any other
// exception passes on to the caller, so an unexpected type is not mistaken for a refusal.
std::optional<Failure> failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const FileError& e) {
        return Failure{e.kind(), e.about_folder()};
    }
    return std::nullopt;
}

// Exit codes that report a FileError kind from a child.
int code_of(const std::function<void()>& action) {
    auto failure = failure_of(action);
    // The offset of 10 keeps a kind whose value is 0 apart from success, and clear of the small
    // exit codes used elsewhere.
    return failure ? 10 + static_cast<int>(failure->kind) : 0;
}
int code_for(FileErrorKind kind) { return 10 + static_cast<int>(kind); }

// Makes every write past `limit` bytes of a file fail with EFBIG (child only).
void limit_file_size(rlim_t limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are set, and an unprivileged process cannot raise the hard
    // one again, so this must not run in the test process. The signal is ignored first because
    // SIGXFSZ would otherwise end the child before the write could return its error.
    struct rlimit rl {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
}

// ---- Guarded read ------------------------------------------------------------

TEST(GuardedRead, RefusesWhatIsNotOneBoundedRegularFile) {
    TempDir dir;
    write_file(dir / "plain", "12345");
    write_file(dir / "shared", "abc");
    fs::create_hard_link(dir / "shared", dir / "shared-2");
    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_directory(dir / "folder");
    // The FIFO has no writer, so a read that opened it in blocking mode would hang instead of
    // refusing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        ReadOptions options;
        std::optional<FileErrorKind> expected;
    };
    // The first number is an inclusive bound: five bytes pass at 5 and are refused at 4. The
    // second field asks for a file with a single name, so "shared" with its two hard links is
    // accepted or refused by that field alone.
    const Case cases[] = {
        {"plain", {5, true, Oversize::refuse}, std::nullopt},
        {"plain", {4, false, Oversize::refuse}, FileErrorKind::too_large},
        {"missing", {5, false, Oversize::refuse}, FileErrorKind::not_found},
        {"link", {5, false, Oversize::refuse}, FileErrorKind::link},
        {"folder", {5, false, Oversize::refuse}, FileErrorKind::not_regular},
        {"fifo", {5, false, Oversize::refuse}, FileErrorKind::not_regular},
        {"shared", {5, false, Oversize::refuse}, std::nullopt},
        {"shared", {5, true, Oversize::refuse}, FileErrorKind::multiple_links},
    };
    for (const Case& c : cases) {
        auto failure = failure_of([&] { files::read_guarded(dir / c.name, c.options); });
        // Turns success and refusal into the same optional type, so one comparison covers rows
        // with and without an expected error.
        EXPECT_EQ(failure ? std::optional(failure->kind) : std::nullopt, c.expected) << c.name;
    }
}

TEST(GuardedRead, GivesBytesAndIdentityOrNothingWhenAbsent) {
    TempDir dir;
    write_file(dir / "doc", "hello");
    auto result = files::read_guarded(dir / "doc", {5});
    EXPECT_EQ(result.bytes, "hello");
    EXPECT_FALSE(result.truncated);
    auto entry = files::examine_entry(dir / "doc");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, EntryType::regular);
    // The read takes its identity from the file it opened, the other call from the name. Their
    // equality lets a caller tell whether a name still refers to what was read.
    EXPECT_EQ(result.identity, entry->identity);

    write_file(dir / "empty", "");
    // A bound of zero still admits an empty file.
    EXPECT_EQ(files::read_guarded(dir / "empty", {0}).bytes, "");
    // Absence is an empty result here, while read_guarded reports it as not_found.
    EXPECT_FALSE(files::read_guarded_if_present(dir / "absent", {5}));
    EXPECT_EQ(files::read_guarded_if_present(dir / "doc", {5})->bytes, "hello");
}

// A file rewritten in place with its size and modification time put back,
// or given another mode, is not the file that was looked at.
TEST(FileIdentity, TellsRewritesThatKeepSizeAndTimeApart) {
    TempDir dir;
    const fs::path path = dir / "doc";
    write_file(path, "aaaa");
    // utimensat takes the access time first and the modification time second, so the file gets a
    // modification time of 1,000,000,000 s and 456 ns.
    const timespec old_times[2] = {{1'000'000'000, 123}, {1'000'000'000, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    // Taken after utimensat, because setting the times itself updates the change time.
    const files::FileIdentity before = files::examine_entry(path)->identity;
    // Wait (without timing anything) until the kernel's coarse clock has
    // moved on, so the next change gets another change time.
    write_file(dir / "probe", "");
    // chmod updates the change time even when the mode stays the same, so the probe shows when the
    // clock has moved on. Without this wait the rewrite could fall into the same tick and carry an
    // identical change time.
    while (files::examine_entry(dir / "probe")->identity.ctime_ns <= before.ctime_ns) {
        ASSERT_EQ(::chmod((dir / "probe").c_str(), 0600), 0);
    }

    write_file(path, "bbbb");
    // Modification time can be put back, but the change time is set by the kernel, so it is what
    // gives the rewrite away.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const files::FileIdentity rewritten = files::examine_entry(path)->identity;
    // same_file stays true because the rewrite kept the inode, whereas full equality also covers
    // the times and must fail.
    EXPECT_TRUE(rewritten.same_file(before));
    EXPECT_EQ(rewritten.size, before.size);
    EXPECT_EQ(rewritten.mtime_ns, before.mtime_ns);
    EXPECT_NE(rewritten, before);

    // Flipping the read bit for others is a change whatever mode the umask produced, and it
    // touches neither content nor modification time.
    ASSERT_EQ(::chmod(path.c_str(), mode_of(path) ^ 0004), 0);
    const files::FileIdentity remoded = files::examine_entry(path)->identity;
    EXPECT_NE(remoded.mode, rewritten.mode);
    EXPECT_NE(remoded, rewritten);
    EXPECT_EQ(files::read_guarded(path, {4}).identity, remoded);
}

TEST(GuardedRead, KeepsHeadOrTailOfAnOversizedFile) {
    TempDir dir;
    write_file(dir / "log", "0123456789");
    struct Case {
        std::size_t max;
        Oversize mode;
        std::string bytes;
        bool truncated;
    };
    // From ten bytes with a bound of four, the head is "0123" and the tail "6789". A bound equal
    // to the size, or above it, returns the whole and does not set the truncated flag.
    const Case cases[] = {
        {4, Oversize::keep_head, "0123", true},
        {4, Oversize::keep_tail, "6789", true},
        {10, Oversize::keep_tail, "0123456789", false},
        {64, Oversize::keep_head, "0123456789", false},
    };
    for (const Case& c : cases) {
        auto result = files::read_guarded(dir / "log", {c.max, false, c.mode});
        EXPECT_EQ(result.bytes, c.bytes) << c.max;
        EXPECT_EQ(result.truncated, c.truncated) << c.max;
        // The identity describes the whole file even when only part of its bytes are returned.
        EXPECT_EQ(result.identity.size, 10);
    }
}

// Kernel files report size 0 yet hold bytes: the read never trusts the size,
// so such a file is refused rather than cut short or taken whole.
TEST(GuardedRead, NeverTrustsTheReportedSize) {
    const fs::path status = "/proc/self/status";
    auto entry = files::examine_entry(status);
    // The two expectations below make sense only if the kernel presents this file as regular and
    // of size 0, so that is asserted first.
    ASSERT_TRUE(entry && entry->type == EntryType::regular && entry->identity.size == 0);
    // The content exceeds 16 bytes, so the bound is hit whatever size was reported.
    EXPECT_EQ(failure_of([&] { files::read_guarded(status, {16}); })->kind, FileErrorKind::too_large);
    // Here the bound is ample, but the bytes read disagree with the reported size of 0, which
    // counts as a change during the read.
    EXPECT_EQ(failure_of([&] { files::read_guarded(status, {1 << 20}); })->kind, FileErrorKind::changed);
}

// ---- Durable replace -----------------------------------------------------------

TEST(DurableReplace, CreatesAndReplacesWithTheGivenMode) {
    TempDir dir;
    const fs::path target = dir / "doc.json";
    files::replace_durably(target, "first\n");
    EXPECT_EQ(read_file(target), "first\n");
    EXPECT_EQ(mode_of(target), 0600u);

    ReplaceOptions options;
    // The mode comes from the options and not from the file being replaced, which was 0600.
    // Turning off the folder flush must not alter the visible result.
    options.mode = 0644;
    options.flush_folder = false;
    files::replace_durably(target, "second\n", options);
    EXPECT_EQ(read_file(target), "second\n");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
}

TEST(DurableReplace, RefusesLinksFoldersAndMissingFolders) {
    TempDir dir;
    write_file(dir / "real", "kept");
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path target;
        FileErrorKind expected;
    };
    // The link is refused although its target is a regular file. Following it, or renaming over
    // it, would change either "real" or the link, and the checks after the loop look at both.
    const Case cases[] = {
        {dir / "link", FileErrorKind::link},
        {dir / "folder", FileErrorKind::not_regular},
        {dir / "nowhere" / "doc", FileErrorKind::not_found},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { files::replace_durably(c.target, "new"); })->kind, c.expected)
            << c.target;
    }
    EXPECT_EQ(read_file(dir / "real"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"real", "link", "folder"}));
}

TEST(DurableReplace, NamesItsTemporaryFileAsTheCallerAsks) {
    TempDir dir;
    struct Case {
        std::string prefix, suffix, expect_prefix, expect_suffix;
    };
    // An empty prefix stands for a dot, the target's name and another dot; a given prefix is used
    // as it is.
    const Case cases[] = {
        {"", ".tmp", ".doc.json.", ".tmp"},
        {"doc.json.", ".tmp", "doc.json.", ".tmp"},
        {".tmp-", ".part", ".tmp-", ".part"},
    };
    for (const Case& c : cases) {
        ReplaceOptions options;
        options.temp_prefix = c.prefix;
        options.temp_suffix = c.suffix;
        std::set<std::string> seen;
        // The hook runs while the temporary file exists under its own name, the only moment at
        // which that name can be seen. From the second round on the old target is listed too,
        // hence the erase below.
        options.before_rename = [&] { seen = names_in(dir.path()); };
        files::replace_durably(dir / "doc.json", "x", options);
        seen.erase("doc.json");
        ASSERT_EQ(seen.size(), 1u);
        const std::string name = *seen.begin();
        // Between prefix and suffix stand 16 hex digits: the first case gives 10 + 16 + 4 = 30
        // characters.
        ASSERT_EQ(name.size(), c.expect_prefix.size() + 16 + c.expect_suffix.size()) << name;
        EXPECT_EQ(name.substr(0, c.expect_prefix.size()), c.expect_prefix);
        EXPECT_EQ(name.substr(name.size() - c.expect_suffix.size()), c.expect_suffix);
        const std::string token = name.substr(c.expect_prefix.size(), 16);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
    }
}

TEST(DurableReplace, FailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "doc.json";
    write_file(target, "old");

    // Not related to FileError, so the test shows that a caller's own exception leaves the call
    // unchanged and still triggers the clean-up.
    struct Refused {};
    ReplaceOptions options;
    options.before_rename = [] { throw Refused{}; };
    EXPECT_THROW(files::replace_durably(target, "new", options), Refused);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});

    // A write that runs out of room (file size limit in a child).
    const std::string big(64 * 1024, 'x');
    // The child writes 64 KiB under a limit of 1024 bytes, so the temporary file fails part way.
    // The parent then inspects the folder, unaffected by the limit.
    EXPECT_EQ(exit_code_in_child([&] {
                  limit_file_size(1024);
                  return code_of([&] { files::replace_durably(target, big); });
              }),
              code_for(FileErrorKind::io));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
}

// Many pieces (more than one gather call takes, empty ones among them) land
// as their concatenation; a gather write that fails part way leaves the old
// file and no temporary.
TEST(DurableReplace, PiecesLandWholeOrNotAtAll) {
    TempDir dir;
    const fs::path target = dir / "doc.json";
    write_file(target, "old");
    std::vector<std::string> texts;
    // Every seventh piece is empty and the others run from 1 to 53 bytes. Linux takes at most 1024
    // pieces in one gather call, so 2500 need several, and even without the empty ones more than
    // 2048 remain.
    for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? std::string() : std::string(1 + i % 53, static_cast<char>('a' + i % 26)));
    // The views point into texts, which must not be changed or resized from here on.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::string joined;
    for (const auto& t : texts) joined += t;

    EXPECT_EQ(exit_code_in_child([&] {
                  // Half of the total lets a good part of the pieces through before the failure,
                  // so the error comes in the middle of the sequence.
                  limit_file_size(joined.size() / 2);
                  return code_of([&] { files::replace_durably(target, std::span<const std::string_view>(views)); });
              }),
              code_for(FileErrorKind::io));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});

    files::replace_durably(target, std::span<const std::string_view>(views));
    EXPECT_EQ(read_file(target), joined);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
}

// Bytes handed over run by run (megabytes of them, so that disk writing
// starts before the end) land as their concatenation; what the filler
// throws part way passes through and leaves the old file and no temporary.
TEST(DurableReplace, StreamedBytesLandWholeOrNotAtAll) {
    TempDir dir;
    const fs::path target = dir / "doc.json";
    write_file(target, "old");
    std::vector<std::string> runs;
    // The lengths run from 100,000 to 100,039, about 4 MB in all. Each length is different, so a
    // miscounted run would show in the totals.
    for (int i = 0; i < 40; ++i) runs.emplace_back(100000 + i, static_cast<char>('a' + i % 26));
    std::string joined;
    for (const auto& run : runs) joined += run;
    const auto fill_until = [&](std::size_t stop) {
        // stop is copied because the returned function outlives the outer call's parameter; runs
        // is captured by reference and lives until the end of the test.
        return [&, stop](files::ReplaceStream& stream) {
            std::uint64_t expected = 0;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                // Throws before writing run number stop. Given runs.size(), the index never
                // reaches it and the stream is filled completely.
                if (i == stop) throw std::length_error("too long");
                const std::string_view view = runs[i];
                stream.write(std::span(&view, 1));
                expected += view.size();
                // The counter must equal the bytes handed over so far after each call, whether or
                // not they have reached the disk.
                ASSERT_EQ(stream.written(), expected);
            }
        };
    };

    // Fails after 25 runs, or 2,500,300 bytes. The std::length_error must arrive as thrown, not
    // wrapped in a FileError.
    EXPECT_THROW(files::replace_durably_streamed(target, fill_until(25)), std::length_error);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});

    files::replace_durably_streamed(target, fill_until(runs.size()));
    EXPECT_EQ(read_file(target), joined);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
}

// Version k of the document: its number, its length, a body of one letter,
// and an end mark; any mix of two versions breaks one of the three.
std::string version_text(int k) {
    // The multiplication and remainder come before the addition, so lengths lie between 100 and
    // 20,099 and jump from one version to the next. Version 7 gives 55,433 % 20,000 + 100 =
    // 15,533.
    const std::size_t length = 100 + static_cast<std::size_t>(k) * 7919 % 20000;
    return "v=" + std::to_string(k) + ";len=" + std::to_string(length) + ";" +
           std::string(length, static_cast<char>('a' + k % 26)) + ";end\n";
}

bool is_whole_version(const std::string& text) {
    int k = 0;
    std::size_t length = 0;
    int used = 0;
    // %n stores how many characters were consumed and is not counted in the result, so a full
    // match returns 2. A positive used shows that the semicolon after the length was reached.
    if (std::sscanf(text.c_str(), "v=%d;len=%zu;%n", &k, &length, &used) != 2 || used <= 0) return false;
    // Rebuilds the text from its number and compares it all, so a cut tail or a body from another
    // version fails even when the header is intact.
    return text == version_text(k);
}

TEST(DurableReplace, SurvivesBeingKilledAtAnyMoment) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    files::replace_durably(target, version_text(0));
    // The fixed seed repeats the delays, though the exact point at which the child dies still
    // depends on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);

    for (int round = 0; round < 30; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            // The child never leaves this loop by itself, so it cannot fall through into the
            // parent's part of the test.
            for (int k = 1;; ++k) {
                // Each round starts at another multiple of 100,000, so versions from different
                // rounds do not share a number in practice.
                files::replace_durably(target, version_text(round * 100000 + k));
                // The byte is sent once the first replacement of the round is complete, so the
                // random delay begins while the child is replacing the file over and over.
                if (k == 1 && ::write(ready[1], "r", 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end by now, so if the child died early this returns
        // 0 and the assertion fails instead of blocking forever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by the signal proves the child was still running, not that it had failed and
        // exited.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const std::string text = files::read_guarded(target, {1 << 20}).bytes;
        ASSERT_TRUE(is_whole_version(text)) << "round " << round << ", " << text.size() << " bytes";
        // Whatever else a kill leaves behind is a temporary of the target.
        for (const std::string& name : names_in(dir.path())) {
            if (name != "state.json") {
                // rfind with position 0 tests for a prefix. A killed process cannot remove its
                // temporary file, so such names are allowed, but nothing else is.
                EXPECT_EQ(name.rfind(".state.json.", 0), 0u) << name;
            }
        }
    }
    // Earlier leftovers must not stand in the way of a later replacement.
    files::replace_durably(target, version_text(7));
    EXPECT_EQ(read_file(target), version_text(7));
}

// ---- Create-new ------------------------------------------------------------------

TEST(CreateNew, WritesANewPrivateFileOnce) {
    TempDir dir;
    const fs::path target = dir / "report.json";
    auto identity = files::create_new(target, "{}\n");
    EXPECT_EQ(read_file(target), "{}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    // The returned identity already matches the name, so it was taken after the last write had
    // settled the size and times.
    EXPECT_EQ(identity, files::examine_entry(target)->identity);
    EXPECT_EQ(identity.size, 3);

    // The name is taken, so the second call must refuse without touching the first content.
    auto again = failure_of([&] { files::create_new(target, "other"); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, FileErrorKind::exists);
    EXPECT_EQ(read_file(target), "{}\n");

    // A dangling link at the name is never followed to create its target.
    fs::create_symlink(dir / "elsewhere", dir / "dangling.json");
    EXPECT_EQ(failure_of([&] { files::create_new(dir / "dangling.json", "x"); })->kind,
              FileErrorKind::exists);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(CreateNew, RefusesBadPathsAndIndirectFolders) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    struct Case {
        fs::path target;
        FileErrorKind kind;
        bool about_folder;
    };
    // The first two rows are refused for the shape of the path, so about_folder is false. In the
    // other two the path is well formed but its folder is a link or missing, and the flag tells
    // the caller where to look.
    const Case cases[] = {
        {"relative/out.json", FileErrorKind::invalid_path, false},
        {dir / "real" / ".." / "out.json", FileErrorKind::invalid_path, false},
        {dir / "alias" / "out.json", FileErrorKind::link, true},
        {dir / "missing" / "out.json", FileErrorKind::not_found, true},
    };
    for (const Case& c : cases) {
        auto failure = failure_of([&] { files::create_new(c.target, "x"); });
        ASSERT_TRUE(failure) << c.target;
        EXPECT_EQ(failure->kind, c.kind) << c.target;
        EXPECT_EQ(failure->about_folder, c.about_folder) << c.target;
    }
    // Nothing was created through the alias either.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(CreateNew, RemovesItsOwnFileWhenTheWriteFails) {
    TempDir dir;
    const std::string big(64 * 1024, 'x');
    // The file is created under its final name before its bytes are complete, so a failed write
    // must remove it. Otherwise a partial file would remain and block the next attempt with
    // exists.
    EXPECT_EQ(exit_code_in_child([&] {
                  limit_file_size(1024);
                  return code_of([&] { files::create_new(dir / "bundle.zip", big); });
              }),
              code_for(FileErrorKind::io));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CreateNew, PublishedByLinkTheFirstWriterWins) {
    TempDir dir;
    const fs::path target = dir / "object.jpg";
    CreateOptions options;
    // The bytes are first written under a temporary name and then linked to the final one. A hard
    // link fails when the name exists, so readers see a whole file or none, and nothing is
    // overwritten.
    options.publish_by_link = true;
    auto identity = files::create_new(target, "first", options);
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(identity, files::examine_entry(target)->identity);
    // One link means the temporary name was removed after publishing.
    EXPECT_EQ(files::examine_entry(target)->links, 1u);

    auto lost = failure_of([&] { files::create_new(target, "second", options); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, FileErrorKind::exists);
    EXPECT_FALSE(lost->about_folder);
    EXPECT_EQ(read_file(target), "first");
    // The temporary name never outlives the call, won or lost.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"object.jpg"});

    // Writers racing on one name: exactly one wins, and the file is whole.
    const fs::path raced = dir / "raced.json";
    // A slot still at -1 would be neither success nor exists, so a writer that never reported
    // makes the counts below fall short.
    std::vector<int> codes(8, -1);
    {
        // The inner block joins the writers when the vector is destroyed, before the codes are
        // read. Each thread writes only its own element, so no lock is needed.
        std::vector<std::jthread> writers;
        for (int i = 0; i < 8; ++i) {
            writers.emplace_back([&, i] {
                codes[static_cast<std::size_t>(i)] =
                    code_of([&] { files::create_new(raced, std::string(4096, static_cast<char>('a' + i)), options); });
            });
        }
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), code_for(FileErrorKind::exists)), 7);
    const std::string bytes = read_file(raced);
    // Each writer uses one letter, so a single repeated letter over 4096 bytes shows that no two
    // writers were mixed.
    EXPECT_EQ(bytes, std::string(4096, bytes.at(0)));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"object.jpg", "raced.json"}));
}

TEST(CreateNew, PublishedByLinkLeavesNothingWhenTheWriteFails) {
    TempDir dir;
    const std::string big(64 * 1024, 'x');
    CreateOptions options;
    options.publish_by_link = true;
    // With publishing by link, the failure comes before the final name exists, and the empty
    // folder shows that the temporary name is gone as well.
    EXPECT_EQ(exit_code_in_child([&] {
                  limit_file_size(1024);
                  return code_of([&] { files::create_new(dir / "object.jpg", big, options); });
              }),
              code_for(FileErrorKind::io));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- Lock file -------------------------------------------------------------------

TEST(LockFile, IsExclusiveAcrossOpensAndProcesses) {
    TempDir dir;
    const fs::path path = dir / "state.json.lock";
    // Tries the lock from another process and returns 0 or the error code. A lock gained there
    // ends with the child, so the attempt leaves nothing behind for the next check.
    auto try_in_child = [&] {
        return exit_code_in_child([&] { return code_of([&] { LockFile::acquire(path); }); });
    };
    {
        LockFile held = LockFile::acquire(path);
        EXPECT_TRUE(held.held());
        EXPECT_EQ(mode_of(path), 0600u);
        // A second open in the same process is refused too. Traditional POSIX record locks would
        // allow it, since they belong to the process and not to the open file.
        EXPECT_EQ(failure_of([&] { LockFile::acquire(path); })->kind, FileErrorKind::locked);
        // Closing another descriptor of the file in this process keeps the lock.
        ::close(::open(path.c_str(), O_RDONLY));
        EXPECT_EQ(try_in_child(), code_for(FileErrorKind::locked));

        LockFile moved = std::move(held);
        // Reading the moved-from object is deliberate: it must know that it no longer holds the
        // lock, or its destructor could release what moved now owns.
        EXPECT_FALSE(held.held());
        EXPECT_EQ(try_in_child(), code_for(FileErrorKind::locked));
        moved.release();
        // Releasing twice must be harmless, because the destructor also runs after an explicit
        // release.
        moved.release();
        EXPECT_EQ(try_in_child(), 0);
    }
    EXPECT_TRUE(LockFile::acquire(path).held());
    // The file stays after release. Deleting it could let one process lock the old file while
    // another locks a new one under the same name.
    EXPECT_TRUE(fs::exists(path));
}

TEST(LockFile, WaitsForItsBoundForAHolderToLetGo) {
    TempDir dir;
    const fs::path path = dir / "store.lock";
    LockOptions waiting;
    // The holder does not let go within this bound, so the wait must end in locked and not hang.
    waiting.wait = std::chrono::milliseconds(50);
    {
        LockFile held = LockFile::acquire(path);
        EXPECT_EQ(failure_of([&] { LockFile::acquire(path, waiting); })->kind, FileErrorKind::locked);
    }
    // Released while another thread, having opened the file, waits for it.
    LockFile held = LockFile::acquire(path);
    // Long enough that the bound should not expire before the release below; the test does not
    // normally take this long.
    waiting.wait = std::chrono::seconds(60);
    // finished is polled while the thread runs and so must be atomic. acquired is read only after
    // the join, which makes a plain bool sufficient.
    std::atomic<bool> finished = false;
    bool acquired = false;
    std::jthread waiter([&] {
        try {
            // The LockFile is a temporary that dies at the end of this statement, so the lock is
            // taken and let go at once.
            acquired = LockFile::acquire(path, waiting).held();
        } catch (const FileError&) {
        }
        finished = true;
    });
    // Waits until the file is open twice, by the holder and by the waiter. Releasing sooner could
    // let the waiter find a free lock and never exercise the wait.
    EXPECT_TRUE(brackmoor::testing::wait_until_open(fs::canonical(path), 2, [&] { return finished.load(); }));
    held.release();
    waiter.join();
    EXPECT_TRUE(acquired);
}

TEST(ResolvedPath, AbsoluteNormalisedAndHomeExpanded) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // The ".." is resolved after "~" has been replaced, so "media" drops out. Nothing here creates
    // these folders, and the result must not depend on them.
    EXPECT_EQ(files::resolved_path("~/media/../trophies"), fs::path(home) / "trophies");
    EXPECT_EQ(files::resolved_path("/srv/a/./b/../c"), fs::path("/srv/a/c"));
    EXPECT_EQ(files::resolved_path("rel"), fs::current_path() / "rel");
}

TEST(LockFile, DiesWithItsHolder) {
    TempDir dir;
    const fs::path path = dir / "update.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LockFile lock = LockFile::acquire(path);
        // Written only after the lock is held, so the parent cannot look too early. The child then
        // sleeps and never releases the lock itself.
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Shows that the child really holds the lock. Without this check the final acquire would prove
    // nothing.
    EXPECT_EQ(failure_of([&] { LockFile::acquire(path); })->kind, FileErrorKind::locked);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // By now the child has been waited for, so its descriptors are closed and the kernel has
    // dropped the lock without any clean-up code having run.
    EXPECT_TRUE(LockFile::acquire(path).held());
}

TEST(LockFile, FillsAnEmptyMarkerAndChecksTheFile) {
    TempDir dir;
    const fs::path marker = dir / "marker";
    { LockFile lock = LockFile::acquire(marker, {.fill_if_empty = true}); }
    // An empty file receives a single zero byte; the next lines show that a file with content
    // keeps it.
    EXPECT_EQ(read_file(marker), std::string(1, '\0'));
    write_file(marker, "ab");
    { LockFile lock = LockFile::acquire(marker, {.fill_if_empty = true}); }
    EXPECT_EQ(read_file(marker), "ab");

    write_file(dir / "empty", "");
    write_file(dir / "one", "x");
    fs::create_hard_link(dir / "empty", dir / "empty-2");
    fs::create_symlink(dir / "one", dir / "link");
    fs::create_directory(dir / "folder");
    // Asks for a file that has one name and no bytes. Each of the first two rows breaks one of
    // these conditions, while the link and the folder are refused even under default options.
    const LockOptions isolated_empty{.single_link = true, .max_size = 0};
    struct Case {
        const char* name;
        LockOptions options;
        FileErrorKind expected;
    };
    const Case cases[] = {
        {"empty", isolated_empty, FileErrorKind::multiple_links},
        {"one", isolated_empty, FileErrorKind::too_large},
        {"link", {}, FileErrorKind::link},
        {"folder", {}, FileErrorKind::not_regular},
    };
    for (const Case& c : cases) {
        auto failure = failure_of([&] { LockFile::acquire(dir / c.name, c.options); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->kind, c.expected) << c.name;
    }
    // A refused file is left as it was found.
    EXPECT_EQ(read_file(dir / "one"), "x");
}

// ---- Folders -----------------------------------------------------------------------

TEST(DirectDirectory, AcceptsOnlyFoldersReachedWithoutLinks) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "file", "x");
    fs::create_directory_symlink(dir / "a", dir / "alias");
    fs::create_directory_symlink(dir / "a" / "b", dir / "a" / "b-link");

    // A successful check returns the folder's identity, so a caller can later tell whether the
    // same folder is still there.
    EXPECT_EQ(*files::check_direct_directory(dir / "a" / "b"), files::examine_entry(dir / "a" / "b")->identity);
    // A "." component and a trailing slash are ignored, while ".." is refused in the table below.
    EXPECT_TRUE(files::check_direct_directory(dir / "a" / "." / "b" / ""));
    // With false as the second argument, a missing folder gives an empty result instead of
    // not_found, even when its parent is missing as well.
    EXPECT_FALSE(files::check_direct_directory(dir / "a" / "none" / "deeper", false));

    struct Case {
        fs::path path;
        FileErrorKind expected;
    };
    // A link is refused both on the way and at the end. A path with ".." is refused even though it
    // names an existing folder, because its meaning can depend on links.
    const Case cases[] = {
        {dir / "alias" / "b", FileErrorKind::link},
        {dir / "a" / "b-link", FileErrorKind::link},
        {dir / "a" / "file", FileErrorKind::not_directory},
        {dir / "a" / "file" / "below", FileErrorKind::not_directory},
        {dir / "a" / "none", FileErrorKind::not_found},
        {"a/b", FileErrorKind::invalid_path},
        {dir / "a" / ".." / "a", FileErrorKind::invalid_path},
    };
    for (const Case& c : cases) {
        auto failure = failure_of([&] { files::check_direct_directory(c.path); });
        ASSERT_TRUE(failure) << c.path;
        EXPECT_EQ(failure->kind, c.expected) << c.path;
    }
    // Links refuse even when the folder is optional.
    EXPECT_EQ(failure_of([&] { files::check_direct_directory(dir / "alias", false); })->kind,
              FileErrorKind::link);
}

TEST(MakeDirectories, CreatesPrivateFoldersButNoLinkAtTheEnd) {
    TempDir dir;
    const fs::path deep = dir / "x" / "y" / "z";
    files::make_directories(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    // The parents created on the way get the same private mode as the last folder.
    EXPECT_EQ(mode_of(dir / "x"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    files::make_directories(deep);  // existing is fine

    fs::create_directory_symlink(deep, dir / "alias");
    // The alias leads to a real folder, yet a link as the final component is not accepted as
    // already existing.
    EXPECT_EQ(failure_of([&] { files::make_directories(dir / "alias"); })->kind, FileErrorKind::link);
    write_file(dir / "file", "x");
    EXPECT_EQ(failure_of([&] { files::make_directories(dir / "file" / "sub"); })->kind,
              FileErrorKind::not_directory);
}


// ---- Component walk ----------------------------------------------------------------

TEST(ComponentWalk, ReportsWhatItMetAndWhere) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "b" / "file", "x");
    fs::create_directory_symlink(dir / "a", dir / "alias");
    fs::create_symlink(dir / "a" / "b" / "file", dir / "a" / "file-link");
    ASSERT_EQ(::mkfifo((dir / "a" / "fifo").c_str(), 0600), 0);

    struct Case {
        fs::path anchor;
        fs::path below;
        files::WalkFinal final;
        files::WalkStop stop;
        std::size_t examined;
        fs::path at;
    };
    // examined counts the anchor and each entry looked at, including the one that stopped the
    // walk: "a/b/file" gives 1 + 3 = 4. Empty and "." components are not counted, so "a/./b//"
    // gives 3. at names the entry where the walk ended, even if nothing is there.
    const Case cases[] = {
        {dir.path(), "a/b/file", files::WalkFinal::regular, files::WalkStop::none, 4, dir / "a" / "b" / "file"},
        {dir.path(), "a/./b//", files::WalkFinal::directory, files::WalkStop::none, 3, dir / "a" / "b"},
        {dir.path(), "", files::WalkFinal::directory, files::WalkStop::none, 1, dir.path()},
        {dir.path(), "a/fifo", files::WalkFinal::any, files::WalkStop::none, 3, dir / "a" / "fifo"},
        {dir.path(), "a/fifo", files::WalkFinal::regular, files::WalkStop::not_regular, 3, dir / "a" / "fifo"},
        {dir.path(), "a/b/file", files::WalkFinal::directory, files::WalkStop::not_directory, 4,
         dir / "a" / "b" / "file"},
        {dir.path(), "a/b/file/x", files::WalkFinal::any, files::WalkStop::not_directory, 4, dir / "a" / "b" / "file"},
        {dir.path(), "alias/b/file", files::WalkFinal::regular, files::WalkStop::link, 2, dir / "alias"},
        {dir.path(), "a/file-link", files::WalkFinal::any, files::WalkStop::link, 3, dir / "a" / "file-link"},
        {dir.path(), "a/none/deeper", files::WalkFinal::any, files::WalkStop::missing, 3, dir / "a" / "none"},
        {dir / "alias", "b", files::WalkFinal::directory, files::WalkStop::link, 1, dir / "alias"},
    };
    for (const Case& c : cases) {
        const files::ComponentWalk walk = files::walk_components(c.anchor, c.below, c.final);
        EXPECT_EQ(walk.stop, c.stop) << c.below;
        EXPECT_EQ(walk.examined, c.examined) << c.below;
        EXPECT_EQ(walk.at, c.at) << c.below;
        // Only a missing component has no entry to show. When a link or a wrong type stops the
        // walk, the entry that caused it is still returned.
        EXPECT_EQ(walk.entry.has_value(), c.stop != files::WalkStop::missing) << c.below;
    }
    EXPECT_EQ(files::walk_components(dir.path(), "a/b", files::WalkFinal::directory).entry->identity,
              files::examine_entry(dir / "a" / "b")->identity);
    // A lower path that is absolute or contains ".." is a mistake by the caller, so it throws
    // instead of being reported as a stop.
    for (const char* bad : {"a/../a", "/a"}) {
        EXPECT_EQ(failure_of([&] { files::walk_components(dir.path(), bad, files::WalkFinal::any); })->kind,
                  FileErrorKind::invalid_path)
            << bad;
    }
}

// ---- Chunked guarded read --------------------------------------------------------

TEST(ChunkedRead, GivesEveryByteInChunksWithTheSameChecks) {
    TempDir dir;
    std::string content(10'000, '\0');
    // The pattern includes NUL and bytes above 127, so handling the content as C text would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(dir / "f", content);

    std::string seen;
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> after;
    files::ChunkedReadOptions options;
    options.chunk_bytes = 4096;
    // The hook receives the running total and not the chunk size, which makes it a convenient
    // place below to change the file during a read.
    options.after_chunk = [&](std::uint64_t so_far) { after.push_back(so_far); };
    const files::FileIdentity identity = files::read_guarded_chunks(dir / "f", options, [&](std::string_view chunk) {
        seen += chunk;
        sizes.push_back(chunk.size());
    });
    EXPECT_EQ(seen, content);
    // 10,000 bytes make two full chunks of 4096 and a last one of 1808; no empty chunk follows.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(after, (std::vector<std::uint64_t>{4096, 8192, 10'000}));
    EXPECT_EQ(identity, files::examine_entry(dir / "f")->identity);

    fs::create_symlink(dir / "f", dir / "link");
    fs::create_directory(dir / "folder");
    auto ignore = [](std::string_view) {};
    struct Case {
        fs::path path;
        files::ChunkedReadOptions options;
        FileErrorKind expected;
    };
    // The last row is one byte below the file's size, so the bound is refused exactly where it
    // should be.
    const Case cases[] = {
        {dir / "none", {}, FileErrorKind::not_found},
        {dir / "link", {}, FileErrorKind::link},
        {dir / "folder", {}, FileErrorKind::not_regular},
        {dir / "f", {.max_bytes = 9'999}, FileErrorKind::too_large},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { files::read_guarded_chunks(c.path, c.options, ignore); })->kind, c.expected)
            << c.path;
    }

    // Grown between two chunks: the read stops one byte past the bound.
    std::uint64_t total = 0;
    files::ChunkedReadOptions grow;
    grow.chunk_bytes = 4096;
    // The bound equals the size at opening, so the file is acceptable at first and only the growth
    // can fail it.
    grow.max_bytes = content.size();
    grow.after_chunk = [&](std::uint64_t so_far) {
        // The temporary stream closes at the end of the statement, so the four added bytes are in
        // the file before the next chunk is read.
        if (so_far == 4096) std::ofstream(dir / "f", std::ios::binary | std::ios::app) << "more";
    };
    EXPECT_EQ(failure_of([&] {
                  files::read_guarded_chunks(dir / "f", grow, [&](std::string_view c) { total += c.size(); });
              })->kind,
              FileErrorKind::changed);
    // The one extra byte proves the growth; the read does not go on to the other three. The
    // receiver has seen bytes of a file that was then refused, so it must not act on them until
    // the call returns.
    EXPECT_EQ(total, content.size() + 1);

    // Rewritten in place with the same size; or truncated.
    write_file(dir / "f", content);
    // The first change keeps the length, so counting bytes cannot reveal it and the identity has
    // to. The second leaves the read short of the size seen at opening.
    for (const std::function<void()>& change :
         std::vector<std::function<void()>>{[&] { write_file(dir / "f", std::string(content.size(), 'x')); },
                                            [&] { fs::resize_file(dir / "f", 100); }}) {
        files::ChunkedReadOptions opts;
        opts.chunk_bytes = 4096;
        opts.after_chunk = [&](std::uint64_t so_far) {
            if (so_far == 4096) change();
        };
        EXPECT_EQ(failure_of([&] { files::read_guarded_chunks(dir / "f", opts, ignore); })->kind,
                  FileErrorKind::changed);
        // Puts the full content back, so the second change starts from the same file as the first.
        write_file(dir / "f", content);
    }

    // before_read sees the open file's identity before any byte and may stop the read.
    files::ChunkedReadOptions refuse;
    // The hook's exception leaves the call as it was thrown, and called below confirms that no
    // chunk was delivered before it.
    refuse.before_read = [&](const files::FileIdentity& id) {
        EXPECT_EQ(id.size, 10'000);
        throw std::runtime_error("stop");
    };
    bool called = false;
    EXPECT_THROW(files::read_guarded_chunks(dir / "f", refuse, [&](std::string_view) { called = true; }),
                 std::runtime_error);
    EXPECT_FALSE(called);
}

}  // namespace

namespace {

TEST(GuardedRead, OwnerSecretIsAPrivateFileOfThisUser) {
    TempDir dir;
    const fs::path key = dir / "key";
    write_file(key, std::string(32, 'k'));
    struct Case {
        mode_t mode;
        std::optional<FileErrorKind> refusal;
    };
    // The owner's bits are free, even 0700 or 0400. A single permission for the group or for
    // others, be it read or execute, makes the file not private.
    const Case cases[] = {{0600, std::nullopt}, {0400, std::nullopt}, {0640, FileErrorKind::not_private},
                          {0604, FileErrorKind::not_private},       {0610, FileErrorKind::not_private},
                          {0700, std::nullopt}};
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        try {
            EXPECT_EQ(brackmoor::files::read_owner_secret(key, 32), std::string(32, 'k')) << std::oct << c.mode;
            // Reached only when the read succeeded, so a row that names a refusal fails here; an
            // unexpected refusal fails in the handler below, where the optional is empty.
            EXPECT_FALSE(c.refusal) << std::oct << c.mode;
        } catch (const FileError& e) {
            EXPECT_EQ(c.refusal, e.kind()) << std::oct << c.mode;
        }
    }
    // Back to a private mode, so that the refusals that follow can come only from size, links or
    // absence.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const auto kind = [](const fs::path& path, std::size_t max) {
        try {
            brackmoor::files::read_owner_secret(path, max);
        } catch (const FileError& e) {
            return std::optional<FileErrorKind>(e.kind());
        }
        return std::optional<FileErrorKind>();
    };
    EXPECT_EQ(kind(key, 31), FileErrorKind::too_large);
    fs::create_symlink(key, dir / "link");
    EXPECT_EQ(kind(dir / "link", 32), FileErrorKind::link);
    fs::create_hard_link(key, dir / "second");
    // The same file that passed before is refused once it has a second name, since that name may
    // be reachable from a less private place.
    EXPECT_EQ(kind(key, 32), FileErrorKind::multiple_links);
    EXPECT_EQ(kind(dir / "missing", 32), FileErrorKind::not_found);
    // Only root can give a file away with chown. Root can also read any file regardless of its
    // bits, so the refusal must come from comparing the owner.
    if (::geteuid() == 0) {
        // Another user's file, even with the right bits.
        const fs::path foreign = dir / "foreign";
        write_file(foreign, std::string(32, 'k'));
        ASSERT_EQ(::chmod(foreign.c_str(), 0600), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(kind(foreign, 32), FileErrorKind::not_private);
    }
}

// The attribute is told only of a regular file at the name itself: a link to
// a protected file is not followed, and a FIFO or a folder at the name is
// neither waited on nor told as protected.
TEST(WriteProtectedAttribute, IsToldOfTheRegularFileAtTheNameOnly) {
    TempDir dir;
    const fs::path file = dir / "lock";
    std::ofstream(file) << "";
    // Opened before the attribute is set and kept open, because the same descriptor is needed to
    // take the attribute off again.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool told = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Keeps the original flags, so that restoring them does not clear others the file system may
    // have set.
    const int plain = flags;
    flags |= FS_IMMUTABLE_FL;
    // Setting this attribute needs a privilege and a file system that supports it. Lacking either,
    // the test is skipped and does not count as a failure.
    if (!told || ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this user may not set a file's immutable attribute here";
    }
    EXPECT_TRUE(brackmoor::files::write_protected_attribute(file));
    fs::create_symlink(file, dir / "link");
    EXPECT_FALSE(brackmoor::files::write_protected_attribute(dir / "link"));
    // Must happen before the folder is removed, since an immutable file cannot be deleted. It also
    // prepares the last check, which expects the attribute to be gone.
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &plain), 0);
    ::close(fd);
    // A FIFO with no writer: an open that waited for one would never return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(brackmoor::files::write_protected_attribute(dir / "fifo"));
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(brackmoor::files::write_protected_attribute(dir / "folder"));
    // An absent name is answered with false and not with an exception.
    EXPECT_FALSE(brackmoor::files::write_protected_attribute(dir / "absent"));
    EXPECT_FALSE(brackmoor::files::write_protected_attribute(file));
}

}  // namespace
