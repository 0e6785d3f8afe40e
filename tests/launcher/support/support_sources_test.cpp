// Support bundle sources on real trees: the game logs' availability words,
// bounded reads of a file that changes, crash reports in UTF-16 and the
// dumps beside them, and the folder rules.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/writer.hpp"
#include "launcher/support/support_bundle/sources.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::write_all;

// Nanoseconds, the unit of the file times in these tests. 1,700,000,000 seconds make 1.7e18, well
// within 64 signed bits.
constexpr std::int64_t SECOND = 1'000'000'000;

// Negative times must be whole seconds: -SECOND splits into {-1, 0}, but -1 would split into {0,
// -1}, and utimensat does not take a negative nanosecond part.
void set_mtime(const fs::path& path, std::int64_t ns) {
    const timespec times[2] = {{ns / SECOND, ns % SECOND}, {ns / SECOND, ns % SECOND}};
    // With AT_SYMLINK_NOFOLLOW a link would get the time itself and its target would keep its own.
    // A failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The time is set last because writing the content moves it to the present. The default is
// 2023-11-14T22:13:20Z.
void write_file(const fs::path& path, const std::string& bytes, std::int64_t mtime_ns = 1'700'000'000 * SECOND) {
    fs::create_directories(path.parent_path());
    write_all(path, bytes);
    set_mtime(path, mtime_ns);
}

// Holds for ASCII input only, where a UTF-16 unit is the character followed by a zero byte: "A"
// becomes 41 00. The number of NUL bytes thus equals the number of characters, which the tests of
// unmarked UTF-16 rely on.
std::string utf16le(std::string_view ascii, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (const char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Returns a reference into `logs`, so the array has to outlive it. A kind that is not there ends
// the test with an exception.
const json::Value& log_of(const json::Array& logs, std::string_view kind) {
    for (const json::Value& record : logs) {
        if (record.at("kind").as_string() == kind) return record;
    }
    throw std::runtime_error("no record");
}

std::string word(const json::Value& record) { return record.at("availability").as_string(); }

TEST(SupportSources, GameLogWords) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::map<std::string, std::string> words;  // kind -> availability
    };
    // A name that matches in two spellings is unsafe, as there is no telling which one is meant.
    // Links, folders and files with a second hard link are unsafe too, though they could be read.
    // Network logs may have any stem, so a link among them is passed over when a real one exists
    // and gives "unsafe" only when it is alone.
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {},
         {{"console", "absent"}, {"debug", "absent"}, {"netlog", "absent"}}},
        {"console in two cases",
         [](const fs::path& g) {
             write_file(g / "console.log", "a\n");
             write_file(g / "Console.log", "b\n");
         },
         {{"console", "unsafe"}, {"debug", "absent"}, {"netlog", "absent"}}},
        {"debug a link",
         [](const fs::path& g) {
             // The link's target is an ordinary readable file in the same folder, so being a link
             // is the only thing wrong with debug.log.
             write_file(g / "elsewhere.txt", "x\n");
             fs::create_symlink(g / "elsewhere.txt", g / "debug.log");
         },
         {{"console", "absent"}, {"debug", "unsafe"}, {"netlog", "absent"}}},
        {"debug with a second hard link",
         [](const fs::path& g) {
             write_file(g / "DEBUG.LOG", "x\n");
             fs::create_hard_link(g / "DEBUG.LOG", g / "copy.txt");
         },
         {{"console", "absent"}, {"debug", "unsafe"}, {"netlog", "absent"}}},
        {"console a folder", [](const fs::path& g) { fs::create_directory(g / "console.log"); },
         {{"console", "unsafe"}, {"debug", "absent"}, {"netlog", "absent"}}},
        {"the only netlog a link",
         [](const fs::path& g) {
             write_file(g / "x.txt", "x\n");
             fs::create_symlink(g / "x.txt", g / "a.netlog");
         },
         {{"console", "absent"}, {"debug", "absent"}, {"netlog", "unsafe"}}},
        {"a link beside a real netlog",
         [](const fs::path& g) {
             write_file(g / "x.txt", "x\n");
             fs::create_symlink(g / "x.txt", g / "z.netlog");
             write_file(g / "a.NetLog", "net\n");
         },
         {{"console", "absent"}, {"debug", "absent"}, {"netlog", "available"}}},
        {"one entry past the listing limit",
         [](const fs::path& g) {
             write_file(g / "console.log", "c\n");
             // Together with console.log this makes MAX_DIRECTORY_ENTRIES + 1 entries. All three
             // kinds become unsafe, console.log included, because a listing that was cut short
             // cannot rule out a second spelling.
             for (std::size_t i = 1; i <= MAX_DIRECTORY_ENTRIES; ++i) {
                 // The temporary stream creates an empty file and closes it at the end of the
                 // statement, so open descriptors do not pile up.
                 std::ofstream(g / ("f" + std::to_string(i)));
             }
         },
         {{"console", "unsafe"}, {"debug", "unsafe"}, {"netlog", "unsafe"}}},
        {"every log there",
         [](const fs::path& g) {
             write_file(g / "Console.log", "c\n");
             write_file(g / "debug.log", "d\n");
             write_file(g / "1.netlog", "n\n");
         },
         {{"console", "available"}, {"debug", "available"}, {"netlog", "available"}}},
    };
    for (const Case& c : cases) {
        // A new folder for each row, since the words depend on everything the folder holds.
        testing::TempDir dir;
        const fs::path game = dir / "game";
        fs::create_directory(game);
        c.make(game);
        const json::Array logs = collect_game_logs(game, SensitiveValues());
        // Three records are expected even for an empty folder: a missing log has a record that
        // says so, and the order of the kinds is fixed.
        ASSERT_EQ(logs.size(), 3u) << c.name;
        EXPECT_EQ(logs[0].at("kind").as_string(), "console");
        EXPECT_EQ(logs[1].at("kind").as_string(), "debug");
        EXPECT_EQ(logs[2].at("kind").as_string(), "netlog");
        for (const auto& [kind, expected] : c.words) EXPECT_EQ(word(log_of(logs, kind)), expected) << c.name << " " << kind;
    }
}

TEST(SupportSources, AvailableLogRecords) {
    testing::TempDir dir;
    const fs::path game = dir / "game";
    // 70,000 bytes whose first line runs past the 65,536 read from the end:
    // that line is dropped even though its tail end was read.
    std::string big = std::string(10'000, 'p') + "\n";
    while (big.size() < 70'000) big += "line " + std::to_string(big.size()) + "\n";
    // The loop can overshoot, so the text is cut to size and its last byte made a line feed again.
    // The last 65,536 bytes start at offset 4,464, inside the run of 10,000 p's, so 5,536 of them
    // are read and then have to be dropped.
    big.resize(70'000);
    big.back() = '\n';
    // Just short of the next second: the record must still say 22:13:20, so the fraction is cut
    // off and not rounded.
    write_file(game / "console.log", big, 1'700'000'000 * SECOND + 999'999'999);
    // No byte order mark here, so the text has to be recognized by its NUL bytes. The 20 blanks
    // bring it to 38 characters and as many NULs, past the 32 that are not enough, and the blank
    // line they form is left out of the tail.
    write_file(game / "debug.log", utf16le("user=alice\r\nfine\r\n" + std::string(20, ' '), false), -SECOND);
    // Two network logs of the same time: the greater folded name is used.
    write_file(game / "b.netlog", "from b\n", 5 * SECOND);
    write_file(game / "A.netlog", "from a\n", 5 * SECOND);
    // The greatest name of the three but one second older, so it shows that the time is compared
    // before the name.
    write_file(game / "old.netlog", "from old\n", 4 * SECOND);

    const json::Array logs = collect_game_logs(game, SensitiveValues({"alice"}));
    const json::Value& console = logs[0];
    EXPECT_EQ(console.at("sourceTruncated"), json::Value(true));
    EXPECT_EQ(console.at("sourceSizeBand").as_string(), "64-kib-to-1-mib");
    EXPECT_EQ(console.at("modifiedUtc").as_string(), "2023-11-14T22:13:20Z");
    const json::Array& tail = console.at("tail").as_array();
    ASSERT_FALSE(tail.empty());
    // The complete lines read "line" and a number and contain no p, so any p found here would come
    // from the cut first line.
    for (const json::Value& line : tail) EXPECT_EQ(line.as_string().find('p'), std::string::npos);
    // The whole record is compared as text, which pins the key order as well. The identity is
    // replaced after decoding; in the file's raw bytes "alice" has a NUL after every letter and
    // would not be found.
    EXPECT_EQ(json::to_compact_json(logs[1]),
              "{\"availability\":\"available\",\"kind\":\"debug\",\"modifiedUtc\":\"1969-12-31T23:59:59Z\","
              "\"sourceSizeBand\":\"under-64-kib\",\"sourceTruncated\":false,"
              "\"tail\":[\"user=<redacted-identity>\",\"fine\"]}");
    EXPECT_EQ(logs[2].at("tail"), json::Value(json::Array{"from b"}));
}

TEST(SupportSources, SnapshotOfAChangingFile) {
    testing::TempDir dir;
    const fs::path log = dir / "debug.log";
    write_file(log, "first\n");

    // A writer thread appends whenever it is asked, and says when it has.
    std::mutex mutex;
    // One condition variable serves both directions, request and answer, so every wait has a
    // predicate and every signal is notify_all.
    std::condition_variable changed;
    // All three are shared under the mutex. The writer has work while `asked` is ahead of `done`,
    // and equal counts mean that every request has been carried out.
    int asked = 0, done = 0;
    bool stop = false;
    // Declared after the state it uses, so it is joined before that state is destroyed. The
    // function takes no stop token and ends only on `stop`, which must therefore be set before the
    // join.
    std::jthread writer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || asked > done; });
            if (stop) return;
            // The temporary stream is flushed and closed at the end of this statement, so the
            // bytes are in the file before `done` tells the reader to go on.
            std::ofstream(log, std::ios::app) << "more\n";
            ++done;
            changed.notify_all();
        }
    });
    // Makes a callback that appends on its first `times` calls and does nothing afterwards.
    // `times` is captured by value because the parameter is gone once this outer lambda returns.
    const auto grow_times = [&](int times) {
        return [&, times] {
            std::unique_lock lock(mutex);
            if (asked >= times) return;
            ++asked;
            changed.notify_all();
            // Waits until the line is written, so the change always falls within the read and the
            // result does not depend on thread timing.
            changed.wait(lock, [&] { return done == asked; });
        };
    };

    // Grown once: the immediate second attempt reads the grown file.
    const SourceRead once = read_source_snapshot(log, 1'024, ReadFrom::end, grow_times(1));
    EXPECT_EQ(once.word, SOURCE_AVAILABLE);
    ASSERT_TRUE(once.snapshot);
    // Exactly one "more": the second call of the callback found asked at 1 and returned without
    // appending, so the second attempt saw a quiet file.
    EXPECT_EQ(once.snapshot->data, "first\nmore\n");

    // Grown during both attempts: unstable.
    asked = done = 0;
    write_file(log, "first\n");
    // Two appends use up both attempts. No snapshot may come back then, not even the bytes of the
    // last attempt.
    const SourceRead twice = read_source_snapshot(log, 1'024, ReadFrom::end, grow_times(2));
    EXPECT_EQ(twice.word, SOURCE_UNSTABLE);
    EXPECT_FALSE(twice.snapshot);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so that the writer cannot miss the signal between testing its
        // predicate and going to sleep.
        stop = true;
        changed.notify_all();
    }

    // Removed during the read: unstable at once, without a second attempt.
    int attempts = 0;
    // A file that grew may settle, but one that is gone is not tried again, hence the count of
    // calls.
    const SourceRead gone = read_source_snapshot(log, 1'024, ReadFrom::end, [&] {
        ++attempts;
        fs::remove(log);
    });
    EXPECT_EQ(gone.word, SOURCE_UNSTABLE);
    EXPECT_EQ(attempts, 1);

    // Bounds: from the start and from the end.
    write_file(log, "0123456789");
    EXPECT_EQ(read_source_snapshot(log, 4, ReadFrom::start).snapshot->data, "0123");
    const SourceRead end = read_source_snapshot(log, 4, ReadFrom::end);
    EXPECT_EQ(end.snapshot->data, "6789");
    EXPECT_TRUE(end.snapshot->truncated);
    // The size of the whole file, not of the four bytes that were read.
    EXPECT_EQ(end.snapshot->source_size, 10);
    // A limit equal to the file's size reads all ten bytes, so nothing was cut off.
    EXPECT_FALSE(read_source_snapshot(log, 10, ReadFrom::end).snapshot->truncated);
    // A file in a folder reached through a link is unsafe.
    fs::create_directory_symlink(dir.path(), dir / "linked");
    // `linked` leads back to the same folder, and this is the file just read without trouble, so
    // only the way it is reached differs.
    EXPECT_EQ(read_source_snapshot(dir / "linked" / "debug.log", 4, ReadFrom::end).word, SOURCE_UNSAFE);
}

// Signature names and values are separate lines joined by their index. Extra lines go last, which
// lets a test repeat a key or add a further signature and see which one counts. The result has a
// byte order mark, so it is read as UTF-16 whatever its length.
std::string game_report(const std::string& app_name, const std::vector<std::string>& extra_lines = {}) {
    std::string text = "Version=1\r\nEventType=APPCRASH\r\nAppName=" + app_name +
                       "\r\nIsFatal=1\r\nSig[0].Name=Application Name\r\nSig[0].Value=" + app_name +
                       "\r\nSig[1].Name=Application Version\r\nSig[1].Value=1.0.0.40\r\n"
                       "Sig[3].Name=Fault Module Name\r\nSig[3].Value=C:\\Games\\Brackmoor\\engine.dll\r\n"
                       "Sig[6].Name=Exception Code\r\nSig[6].Value=0xc0000005\r\n"
                       "Sig[7].Name=Exception Offset\r\nSig[7].Value=000000000001a2b3\r\n"
                       "DynamicSig[1].Name=OS Version\r\nDynamicSig[1].Value=10.0.19045.2.0.0.256.48\r\n"
                       "DynamicSig[2].Name=Locale ID\r\nDynamicSig[2].Value=1033\r\n";
    for (const std::string& line : extra_lines) text += line + "\r\n";
    return utf16le(text, true);
}

TEST(SupportSources, CrashReportSelection) {
    testing::TempDir dir;
    const fs::path root = dir / "ReportArchive";
    // Newest: another program in another folder, skipped.
    write_file(root / "AppCrash_other.exe_99" / "Report.wer", game_report("other.exe"), 30 * SECOND);
    // Next: the game by its name, in a folder named after another program.
    write_file(root / "AppCrash_tool.exe_12" / "report.WER",
               game_report("brackmoor.exe", {"IsFatal=yes", "Sig[4].Name=Fault Module Version",
                                             "Sig[4].Value=10.0/19041"}),
               20 * SECOND);
    // At 20 seconds this is newer than the dump that is reported at 19, so it shows that a .hdmp
    // file is not the one picked.
    write_file(root / "AppCrash_tool.exe_12" / "memory.hdmp", "MDMP", 20 * SECOND);
    write_file(root / "AppCrash_tool.exe_12" / "any-name.dmp", std::string("MDMP\x93\xa7", 6) + std::string(70'000, 'd'),
               19 * SECOND);
    // The newest dump of all, lying in the root under the game's name, but its first bytes are
    // wrong. The content has to be checked before a dump is chosen.
    write_file(root / "brackmoor_crash.dmp", "NOTMDMP", 25 * SECOND);

    const auto metadata = collect_crash_metadata(normalize_crash_roots(std::vector<fs::path>{root},
                                                                       platform::MapEnvironment(),
                                                                       platform::DriveMapper(std::nullopt)),
                                                 true);
    // The time of 20 seconds shows that the newer report of other.exe was passed over. The added
    // IsFatal=yes does not replace the earlier 1, the module keeps only the last part of its path,
    // and "10.0/19041" becomes null because of its slash. One bad field does not cost the record
    // its others.
    EXPECT_EQ(json::to_compact_json(metadata.wer),
              "{\"availability\":\"available\",\"modifiedUtc\":\"1970-01-01T00:00:20Z\",\"eventType\":\"APPCRASH\","
              "\"applicationName\":\"brackmoor.exe\",\"applicationVersion\":\"1.0.0.40\","
              "\"faultModule\":\"engine.dll\",\"faultModuleVersion\":null,\"exceptionCode\":\"0xc0000005\","
              "\"exceptionOffset\":\"000000000001a2b3\",\"osVersion\":\"10.0.19045.2.0.0.256.48\","
              "\"locale\":\"1033\",\"fatal\":true}");
    // The newest dump is not a minidump; one of any name in the report's folder is.
    EXPECT_EQ(json::to_compact_json(metadata.dump),
              "{\"availability\":\"available\",\"format\":\"windows-minidump\","
              "\"modifiedUtc\":\"1970-01-01T00:00:19Z\",\"sourceSizeBand\":\"64-kib-to-1-mib\",\"rawIncluded\":false}");

    const auto without_dumps = collect_crash_metadata({root}, false);
    // The dumps are still on disk. "omitted" tells a reader of the bundle that they were not asked
    // for, which "absent" would not.
    EXPECT_EQ(json::to_compact_json(without_dumps.dump), "{\"availability\":\"omitted\",\"rawIncluded\":false}");
}

TEST(SupportSources, CrashReportFields) {
    struct Case {
        const char* name;
        std::string folder;
        std::string bytes;
        std::map<std::string, json::Value> expected;
    };
    // A report counts as the game's by its application name or by its folder's name. Of repeated
    // keys the first wins, but of two signatures with the same name the later index wins. The "32
    // NULs" text has 19 + 13 = 32 characters; taken as UTF-8 it yields no usable name. In the
    // odd-length row the literal is split after \xFE so that the A is not read as a further hex
    // digit.
    const Case cases[] = {
        {"another program in the game's crash folder", "AppCrash_brackmoor.exe_1a2b", game_report("other.exe"),
         {{"applicationName", "other.exe"}, {"fatal", true}}},
        {"another program elsewhere", "AppCrash_other.exe_1", game_report("other.exe"), {{"availability", "absent"}}},
        {"fatal neither 1 nor 0, later pairs never win", "x",
         game_report("Brackmoor Veltane.exe", {"IsFatal=0", "AppName=other.exe"}),
         {{"applicationName", "Brackmoor Veltane.exe"}, {"fatal", true}}},
        {"UTF-16LE without a mark", "x", utf16le("AppName=BRACKMOOR\r\nIsFatal=yes\r\nEventType=\r\n", false),
         {{"applicationName", "BRACKMOOR"}, {"fatal", nullptr}, {"eventType", nullptr}}},
        // 32 NUL bytes are not enough to be taken as UTF-16.
        {"32 NULs read as UTF-8", "x", utf16le("AppName=BRACKMOOR\r\nIsFatal=yes\r\n", false),
         {{"availability", "absent"}}},
        {"UTF-8 with its mark, a path as the name", "x",
         "\xEF\xBB\xBFNsAppName=C:\\Program Files\\Brackmoor\\brackmoorveltane.exe\nEventType=bad type!\n",
         {{"applicationName", "brackmoorveltane.exe"}, {"eventType", nullptr}}},
        {"a later signature name wins", "x",
         utf16le("AppName=brackmoor\r\nsig[2].name=Exception Code\r\nsig[2].value=0x1\r\n"
                 "Sig[02].Name=exception code\r\nSig[02].Value=0x2\r\n",
                 true),
         {{"exceptionCode", "0x2"}}},
        {"a code of 17 digits and one with 0X", "x",
         utf16le("AppName=brackmoor\r\nSig[6].Name=Exception Code\r\nSig[6].Value=0x12345678901234567\r\n"
                 "Sig[7].Name=Exception Offset\r\nSig[7].Value=0X1\r\n",
                 true),
         {{"exceptionCode", nullptr}, {"exceptionOffset", nullptr}}},
        {"a secret-shaped module name is dropped", "x",
         utf16le("AppName=brackmoor\r\nSig[3].Name=Fault Module Name\r\n"
                 "Sig[3].Value=abcdef0123456789abcdef0123456789.dll\r\n",
                 true),
         {{"faultModule", nullptr}}},
        {"an odd UTF-16 length gives no text", "AppCrash_other_1", std::string("\xFF\xFE" "A\0p\0p", 7),
         {{"availability", "absent"}}},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        write_file(dir / c.folder / "Report.wer", c.bytes);
        // The folder that holds the crash folder is passed as the root, so the report lies one
        // level below it, as in a real archive.
        const auto metadata = collect_crash_metadata({dir.path()}, false);
        for (const auto& [key, value] : c.expected) {
            const json::Value* got = metadata.wer.find(key);
            // A missing key and a null value are different results: a row that expects null still
            // requires the key to be in the record.
            ASSERT_NE(got, nullptr) << c.name << " " << key;
            EXPECT_EQ(*got, value) << c.name << " " << key;
        }
    }
}

// The module fields keep only a path's last segment, so what reaches the
// record must be a module file name and nothing that could be part of a
// secret.
TEST(SupportSources, ModuleFieldForms) {
    // 32 bytes in standard base64 (43 characters, unpadded): too short for
    // the long-token pass as a whole, and its slashes cut it into runs far
    // below 43, so no secret pass sees it.
    const std::string blob = "Qm9yZ2Vz+aB3/kLm7Pq2Rt+Yb4N/Gf6Ds1Ke5Ua+Wj0";
    // A path is kept only if its last part has an extension, so "engine" behind a folder is
    // refused while a bare "unknown" passes. Folders count too: one token-like folder spoils a
    // path that ends in engine.dll. The accepted rows guard the other side, since real module
    // names mix cases and digits, and package folders end in a long suffix.
    const struct {
        const char* name;
        std::string value;
        json::Value expected;
    } cases[] = {
        {"a blob with slashes and short runs, after a drive", "C:\\x\\" + blob, nullptr},
        {"a blob with slashes and short runs, alone", blob, nullptr},
        {"the same blob padded", "C:\\x\\" + blob + "=", nullptr},
        {"a blob whose last segment reads as a word", "Qm9yZ2Vz+aB3/kLm7Pq2Rt+Yb4N/engine", nullptr},
        {"a blob's last segment as a file name", "Qm9yZ2Vz+aB3/kLm7Pq2Rt+Yb4Np7Hc/Gf6Ds1Ke5Ua.dll", nullptr},
        {"a token-like last segment", "C:\\Games\\Brackmoor\\aZ3kQ9xP0mB7vL2", nullptr},
        {"a token-like name with an extension", "C:\\Games\\aZ3kQ9xP0mB7vL2.dll", nullptr},
        {"a token-like bare name", "aZ3kQ9xP0mB7vL2", nullptr},
        {"a hex name of 16 digits", "0123456789abcdef.dll", nullptr},
        {"a token-like folder", "D:/Hunts/Qx7Rb2Lp9Kd4Wz8/engine.dll", nullptr},
        {"a path ending in a name without an extension", "C:\\Games\\Brackmoor\\engine", nullptr},
        {"a path ending in a url-safe piece", "x/abc_DEF-ghi", nullptr},
        {"a bare name with base64's plus", "ab+cd", nullptr},
        {"a name that starts with a dot", "C:\\x\\.dll", nullptr},
        {"an empty extension", "game.", nullptr},
        {"a genuine module path", "C:\\Windows\\System32\\ntdll.dll", "ntdll.dll"},
        {"a genuine POSIX path", "/usr/lib/libfoo.so", "libfoo.so"},
        {"a versioned shared object", "libstdc++.so.6", "libstdc++.so.6"},
        {"a bare executable", "game.exe", "game.exe"},
        {"a camel-case name with digits", "C:\\Program Files (x86)\\Steam\\GameOverlayRenderer64.dll",
         "GameOverlayRenderer64.dll"},
        {"a short mixed name", "D3D12Core.dll", "D3D12Core.dll"},
        {"a package folder", "C:\\Program Files\\WindowsApps\\Brackmoor_1.0.0.40_x64__8wekyb3d8bbwe\\game.exe",
         "game.exe"},
        {"a name with a space", "Brackmoor Veltane.exe", "Brackmoor Veltane.exe"},
        {"an unknown module", "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        // The folder carries the game's name, so the report is selected even when its application
        // name is refused or belongs to another program. game_report() already gives engine.dll as
        // the fault module; Sig[9] replaces it because a later signature of the same name wins.
        write_file(dir / "AppCrash_brackmoor.exe_1" / "Report.wer",
                   game_report(c.value, {"Sig[9].Name=Fault Module Name", "Sig[9].Value=" + c.value}));
        const auto metadata = collect_crash_metadata({dir.path()}, false);
        EXPECT_EQ(metadata.wer.at("faultModule"), c.expected) << c.name;
        // The same text went in as the application name, so both fields must follow one rule.
        EXPECT_EQ(metadata.wer.at("applicationName"), c.expected) << c.name;
    }
}

TEST(SupportSources, CrashRoots) {
    // The trailing backslash of the first value must not lead to an empty path component.
    platform::MapEnvironment environment({{"LOCALAPPDATA", "C:\\Users\\ada\\AppData\\Local\\"},
                                          {"PROGRAMDATA", "C:\\ProgramData"}});
    const platform::DriveMapper drives(fs::path("/drives"));
    // The order is part of the result: the dump folder comes first, then the user's report
    // archive, then the machine's.
    EXPECT_EQ(default_windows_crash_roots(environment, drives),
              (std::vector<fs::path>{"/drives/C/Users/ada/AppData/Local/CrashDumps",
                                     "/drives/C/Users/ada/AppData/Local/Microsoft/Windows/WER/ReportArchive",
                                     "/drives/C/ProgramData/Microsoft/Windows/WER/ReportArchive"}));
    // The same folder through both variables, in another case, is listed once;
    // a relative value is ignored.
    platform::MapEnvironment same({{"LOCALAPPDATA", "c:\\programdata"}, {"PROGRAMDATA", "C:\\ProgramData"}});
    // Three folders are formed, and the two report archives differ only in case, so one of them is
    // dropped and two remain.
    EXPECT_EQ(default_windows_crash_roots(same, drives).size(), 2u);
    platform::MapEnvironment relative({{"LOCALAPPDATA", "AppData"}, {"PROGRAMDATA", ""}});
    EXPECT_TRUE(default_windows_crash_roots(relative, drives).empty());

    testing::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directory_symlink(dir / "a", dir / "linked");
    const std::vector<fs::path> given = {dir / "a", dir / "missing", dir / "linked", "relative", dir / "a",
                                         dir / "b" / ".." / "a"};
    // Unusable entries are dropped without an error: the missing folder, the link, the relative
    // path and the one with a parent component. The second copy of `a` is merged with the first.
    EXPECT_EQ(normalize_crash_roots(given, environment, drives), std::vector<fs::path>{dir / "a"});
    // The limit of 16 applies to the list as it was given. These 17 entries are one and the same
    // folder and would have shrunk to a single root.
    EXPECT_EQ(refusal<SupportBundleError>(
                  [&] { normalize_crash_roots(std::vector<fs::path>(17, dir / "a"), environment, drives); }),
              "too many crash roots");
    EXPECT_EQ(normalize_crash_roots(std::vector<fs::path>(16, dir / "a"), environment, drives).size(), 1u);
}

TEST(SupportSources, Directories) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    write_file(dir / "file", "x");
    struct Case {
        const char* name;
        fs::path path;
        bool required;
        std::string expected;
    };
    // Being optional excuses only a missing folder. A relative path, a parent component or a link
    // on the way is refused even then, and `linked` / x is refused although x does not exist.
    const Case cases[] = {
        {"direct", dir / "real", true, "accepted"},
        {"relative", "real", false, "support bundle directory is invalid"},
        {"a parent component", dir / "real" / ".." / "real", false, "support bundle directory is invalid"},
        {"through a link, not required", dir / "linked" / "x", false, "support bundle directory is indirect"},
        {"a file", dir / "file", true, "support bundle directory is indirect"},
        {"missing, required", dir / "missing", true, "support bundle directory is unavailable"},
        {"missing, optional", dir / "missing", false, "accepted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal<SupportBundleError>([&] { check_support_directory(c.path, c.required); }), c.expected)
            << c.name;
    }
    // False means an optional folder that is not there, so a caller can tell it from a usable one
    // without catching an error.
    EXPECT_FALSE(check_support_directory(dir / "missing", false));
    EXPECT_EQ(coerce_support_directory(dir / "real", true), dir / "real");
    // Here an optional path that check_support_directory() would refuse gives no value instead of
    // an exception. If the folder is required, the error is thrown, as for the empty path below.
    EXPECT_FALSE(coerce_support_directory("relative", false));
    EXPECT_FALSE(coerce_support_directory(fs::path(std::string("/tmp/a\0b", 8)), false));
    EXPECT_EQ(refusal<SupportBundleError>([] { coerce_support_directory("", true); }),
              "support bundle directory is invalid");

    // Each band starts at its lower limit: 65,535 is still under 64 KiB and 65,536 is not. Empty
    // files have a band of their own.
    EXPECT_EQ(source_size_band(0), "empty");
    EXPECT_EQ(source_size_band(65'535), "under-64-kib");
    EXPECT_EQ(source_size_band(65'536), "64-kib-to-1-mib");
    EXPECT_EQ(source_size_band(1'048'576), "1-to-16-mib");
    EXPECT_EQ(source_size_band(16'777'216), "16-mib-or-more");
    // The smallest 64-bit count of nanoseconds must not overflow on its way to a date.
    EXPECT_EQ(source_utc_time(INT64_MIN), "1677-09-21T00:12:43Z");
    // One nanosecond before 1970 belongs to the second before it. Plain integer division rounds
    // toward zero and would give 1970-01-01T00:00:00Z.
    EXPECT_EQ(source_utc_time(-1), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace brackmoor::launcher
