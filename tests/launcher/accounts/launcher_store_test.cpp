/*
 * Runs LauncherStore against real files in temporary folders and judges it by what is left on disk
 * as much as by what it returns. A test usually opens a store, which loads the file at once,
 * changes something through it, and then reads the raw bytes again, since a refused operation must
 * leave them identical. Failures are compared by sentence and by kind, because several kinds share
 * one sentence. A manual clock drives expiry and lock waits, forked children stand for other
 * launcher processes and restarts, and Python serves as the reference for JSON layout, scrypt and
 * rounding.
 */
#include "launcher/accounts/launcher_store/launcher_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "compat_session_values.hpp"
#include "support/child_process.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = brackmoor::json;
using brackmoor::ManualClock;
using brackmoor::launcher::LauncherStore;
using brackmoor::launcher::LauncherStoreArgumentError;
using brackmoor::launcher::LauncherStoreError;
using brackmoor::launcher::LauncherStoreFailure;
using brackmoor::launcher::LauncherStoreOptions;
using brackmoor::launcher::SessionState;
using brackmoor::testing::exited_cleanly;
using brackmoor::testing::fork_child;
using brackmoor::testing::kill_and_reap;
using brackmoor::testing::message_of;
using brackmoor::testing::read_all;
using brackmoor::testing::start_child;
using brackmoor::testing::TempDir;
using brackmoor::testing::write_all;

namespace {

using namespace brackmoor::testing::compat_session;

// Differs from the shared BEARER so that a test can tell which of two links is in force. The
// length matters: a token of 42 characters is refused as invalid in LifetimesAndStates.
const std::string NEWER_BEARER(43, 'b');

// The order of the members counts: path is built from dir, so dir has to come first. Stores hold
// raw pointers to the clock here, so a fixture must outlive each store opened from it; the tests
// declare it first for that reason.
struct Fixture {
    TempDir dir;
    ManualClock clock;
    fs::path path = dir / "launcher-store.json";
    // The same manual clock tells the time and does the sleeping, so a store that waits for its
    // lock moves this clock forward instead of spending real time. Without a protector the store
    // is opened with a null one.
    LauncherStoreOptions options(std::shared_ptr<brackmoor::platform::CredentialProtector> protector = nullptr) {
        return {.compat_credential_protector = std::move(protector),
                .compat_credential_clock = &clock,
                .clock = &clock,
                .sleeper = &clock};
    }
    // Each call builds a new store over the same path, so calling it again in a test stands for a
    // restart that has nothing but the files to go on.
    std::unique_ptr<LauncherStore> open(std::shared_ptr<brackmoor::platform::CredentialProtector> protector = nullptr) {
        return std::make_unique<LauncherStore>(path, options(std::move(protector)));
    }
};

// The kind of the store error `action` raises; none when it raises nothing.
std::optional<LauncherStoreFailure> kind_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const LauncherStoreError& error) {
        // An exception that is not a LauncherStoreError passes through and fails the calling test,
        // so a wrong type of error is not mistaken for a kind.
        return error.kind();
    }
    // An empty result equals no kind, so an action that wrongly succeeds fails the comparison in
    // the caller.
    return std::nullopt;
}

// Python parses the given bytes and writes them again with an indent of 2. Its defaults keep the
// key order and escape non-ASCII characters, so comparing the result with the input checks layout
// and escaping, not which fields are present.
std::string python_indent2(const std::string& bytes) {
    const auto lines = brackmoor::testing::run_python(
        "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\nsys.stdout.write(json.dumps(d,indent=2))\n",
        bytes);
    std::string joined;
    // The helper returns the output split into lines; a newline goes before each line but the
    // first, so the joined text has none at its end, just as json.dumps writes none.
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    return joined;
}

// ---- File ------------------------------------------------------------------------

TEST(LauncherStoreFile, BytesMatchPythonJson) {
    Fixture f;
    auto store = f.open();
    store->register_account("Åsa", "pw1");
    store->register_account("𝓐lice Ω", "pw2", json::Array{json::parse(R"({"slot":1,"name":"Fält"})")});
    const std::string bytes = read_all(f.path);
    // The expected text is made from the file itself, so this holds whatever random salts the two
    // accounts got.
    EXPECT_EQ(bytes, python_indent2(bytes));
    EXPECT_EQ(bytes.find("Å"), std::string::npos) << "non-ASCII is escaped";
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock file is not empty: it holds a single zero byte. Later tests depend on this, as a
    // lock file that cannot be given its byte is a failure of its own.
    EXPECT_EQ(read_all(f.dir / ".launcher-store.json.lock"), std::string(1, '\0'));
    int entries = 0;
    // The iteration includes names that begin with a dot, so the lock file is counted and a
    // leftover temporary copy would be as well.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.dir.path())) ++entries;
    EXPECT_EQ(entries, 2) << "store and lock file, no temporary";
}

// Taking any of these for an empty store would let the next save wipe the accounts. The sentences
// tell three stages apart: the file as a whole (empty or too large), the JSON (repeated keys at
// any depth, NaN, a number such as 1e999 that overflows a double), and the schema and its records.
TEST(LauncherStoreFile, RefusedFilesAreNeverTakenForEmpty) {
    // A complete empty store. Padded with spaces to 16,777,217 bytes it is still valid JSON, so in
    // that case the size alone, one byte over 16 MiB, causes the refusal.
    const std::string valid = R"({"schemaVersion": 1, "accounts": {}, "sessions": {}})";
    const struct {
        const char* name;
        std::string bytes;
        const char* sentence;
    } cases[] = {
        {"empty", "", "launcher store file is invalid"},
        {"nested repeated key", R"({"schemaVersion":1,"accounts":{"a":{"x":1,"x":2}},"sessions":{}})",
         "launcher store JSON is invalid"},
        {"NaN", R"({"schemaVersion":1,"accounts":{"a":{"x":NaN}},"sessions":{}})", "launcher store JSON is invalid"},
        {"1e999", R"({"schemaVersion":1,"accounts":{"a":{"x":1e999}},"sessions":{}})", "launcher store JSON is invalid"},
        {"schema true", R"({"schemaVersion":true,"accounts":{},"sessions":{}})", "launcher store schema is invalid"},
        {"fourth key", R"({"schemaVersion":1,"accounts":{},"sessions":{},"x":1})", "launcher store schema is invalid"},
        {"16 MiB + 1", valid + std::string(16'777'217 - valid.size(), ' '), "launcher store file is invalid"},
        {"raw sha256 key", R"({"schemaVersion":1,"accounts":{},"sessions":{"sha256:abc":{}}})",
         "launcher store session key is invalid"},
        {"negative wallet", R"({"schemaVersion":1,"accounts":{"a":{"wallet":{"ems":-1}}},"sessions":{}})",
         "launcher store wallet record is invalid"},
        {"compat text", R"({"schemaVersion":1,"accounts":{"a":{"compat":"x"}},"sessions":{}})",
         "launcher store compat record is invalid"},
    };
    // Each is damaged: bytes of the store's own file that are no store.
    for (const auto& c : cases) {
        // A new folder for each case, so that no lock file or changed store is carried over from
        // the one before.
        Fixture f;
        write_all(f.path, c.bytes);
        EXPECT_EQ(message_of([&] { f.open(); }), c.sentence) << c.name;
        EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::damaged) << c.name;
        // Two failed openings have gone before; neither may have repaired, emptied or replaced the
        // file.
        EXPECT_EQ(read_all(f.path), c.bytes) << c.name;
    }
    // An entry that is not the store's own file is refused, but not as damaged.
    {
        Fixture f;
        write_all(f.dir / "elsewhere.json", valid);
        auto store = f.open();  // made while the path is free
        // The target is a valid store, so following the link would succeed. The store has been
        // constructed already, which shows that each operation looks at the path again instead of
        // relying on what the construction found.
        fs::create_symlink(f.dir / "elsewhere.json", f.path);
        EXPECT_EQ(message_of([&] { store->get_by_key("x"); }), "launcher store file is invalid");
        EXPECT_EQ(message_of([&] { store->register_account("x", "y"); }), "launcher store file is invalid");
        // The sentence is the same as for damaged bytes; the kind is what keeps the link from
        // being offered for setting aside.
        EXPECT_EQ(kind_of([&] { store->get_by_key("x"); }), LauncherStoreFailure::link);
        EXPECT_TRUE(fs::is_symlink(f.path));
        EXPECT_EQ(read_all(f.dir / "elsewhere.json"), valid);
    }
    {
        Fixture f;
        // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so
        // a store that opened it that way would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
        EXPECT_EQ(message_of([&] { f.open(); }), "launcher store file is invalid");
        EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::not_a_file);
    }
}

// A damaged store is kept as it is until a person asks: then it moves aside
// under a telling name (never over a kept copy, never past the bound of
// kept copies) and the store starts empty. A readable store, or an entry
// that is not the store's own file, never moves.
TEST(LauncherStoreFile, ADamagedStoreIsSetAsideOnlyWhenAsked) {
    Fixture f;
    // Builds the name the store is expected to pick, the store's path plus .damaged- and a number,
    // so the tests below can plant and check copies by number.
    const auto kept = [&](int n) { return fs::path(f.path.string() + ".damaged-" + std::to_string(n)); };
    LauncherStoreOptions options = f.options();
    // With this set, the constructor accepts a store it cannot use and leaves the failure to the
    // operations. Without it the damaged file further down would already stop the construction.
    options.open_unusable = true;
    auto store = std::make_unique<LauncherStore>(f.path, options);
    EXPECT_EQ(store->set_aside_damaged(), std::nullopt);  // no file at all
    store->register_account("Alice", "pw");
    const std::string readable = read_all(f.path);
    // A readable store gives the same empty result as a missing one: there is nothing to set
    // aside, and that is no error.
    EXPECT_EQ(store->set_aside_damaged(), std::nullopt);
    EXPECT_EQ(read_all(f.path), readable);

    // Opened damaged: every operation says so and nothing is written, until
    // the person's action keeps the bytes aside and an empty store starts.
    const std::string damaged = "{\"not\": a store";
    write_all(f.path, damaged);
    store = std::make_unique<LauncherStore>(f.path, options);
    // The failure is raised anew by each operation, reads and writes alike, and the registration
    // that follows must not replace the damaged bytes with a new store holding only Bob.
    EXPECT_EQ(kind_of([&] { store->verify_readable(); }), LauncherStoreFailure::damaged);
    EXPECT_EQ(kind_of([&] { store->register_account("Bob", "pw"); }), LauncherStoreFailure::damaged);
    EXPECT_EQ(read_all(f.path), damaged);
    EXPECT_EQ(store->set_aside_damaged(), kept(1));
    EXPECT_EQ(read_all(kept(1)), damaged);
    EXPECT_FALSE(fs::exists(f.path));
    // The same store object goes on working after the move; it does not have to be constructed
    // again.
    EXPECT_NO_THROW(store->verify_readable());
    store->register_account("Bob", "pw");
    EXPECT_TRUE(store->authenticate("bob", "pw"));

    // A kept copy is never replaced; another name of the form that is not
    // this user's copy (a folder) is passed by the next number.
    fs::create_directory(kept(2));
    // Different bytes for each damaged file, so the checks can tell which one ended up under which
    // number.
    write_all(f.path, damaged + "2");
    // The highest copy of this user's is 1, so 2 is tried first; a folder holds that name, and the
    // copy lands on 3.
    EXPECT_EQ(store->set_aside_damaged(), kept(3));
    EXPECT_EQ(read_all(kept(1)), damaged);
    EXPECT_EQ(read_all(kept(3)), damaged + "2");

    // One past the bound of kept copies: refused, everything as it was.
    for (int n = 5; n <= 7; ++n) write_all(kept(n), "earlier");
    write_all(f.path, damaged + "3");
    // The files 1, 3, 5, 6 and 7 are five kept copies, and the folder at 2 does not count. A sixth
    // is refused before anything moves, so the damaged store stays at its path and 8 is not made.
    EXPECT_EQ(message_of([&] { store->set_aside_damaged(); }), "launcher store has too many damaged copies");
    EXPECT_EQ(read_all(f.path), damaged + "3");
    EXPECT_FALSE(fs::exists(kept(8)));
    fs::remove(kept(7));
    // With 1, 3, 5 and 6 left there is room for one more. It gets 7, the number after the highest,
    // and not the free 4, so a higher number is always a later copy than the highest one still
    // kept.
    EXPECT_EQ(store->set_aside_damaged(), kept(7));

    // A link at the path is no damaged store of this launcher's: it stays.
    write_all(f.dir / "elsewhere.json", damaged);
    fs::create_symlink(f.dir / "elsewhere.json", f.path);
    // The target holds damaged bytes, which would be moved if the link were followed. The link
    // itself is refused, and that check comes before the bound of kept copies, which is reached
    // again by now.
    EXPECT_EQ(message_of([&] { store->set_aside_damaged(); }), "launcher store file is invalid");
    EXPECT_TRUE(fs::is_symlink(f.path));
    EXPECT_FALSE(fs::exists(kept(8)));

    // Without being asked to open it, a damaged store still fails the construction.
    fs::remove(f.path);
    write_all(f.path, damaged);
    EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::damaged);
}

// Every shape of the store's path that is no usable store of this user's:
// the store opens all the same when asked to (a page can then say why),
// every operation raises the shape's own kind, and the set-aside moves only
// this user's damaged file. A link there is never followed, so nothing
// outside the store's folder is read, written or moved.
TEST(LauncherStoreFile, EachUnusableShapeIsToldByItsOwnKind) {
    const std::string damaged = "{\"not\": a store";
    const std::string valid = R"({"schemaVersion": 1, "accounts": {}, "sessions": {}})";
    using Kind = LauncherStoreFailure;
    // Each row makes one shape at the store's path and may also make a file outside its folder,
    // then names the kind expected from every operation. The rows marked needs_root hand a file to
    // another user, which an ordinary user may not do.
    const struct {
        const char* name;
        std::function<void(const fs::path& store, const fs::path& outside)> make;
        LauncherStoreFailure kind;
        bool needs_root;
    } cases[] = {
        {"a folder", [](const fs::path& store, const fs::path&) { fs::create_directory(store); }, Kind::not_a_file,
         false},
        {"a FIFO", [](const fs::path& store, const fs::path&) { ::mkfifo(store.c_str(), 0600); }, Kind::not_a_file,
         false},
        {"a link to a store outside the folder",
         [&](const fs::path& store, const fs::path& outside) {
             write_all(outside, valid);
             fs::create_symlink(outside, store);
         },
         Kind::link, false},
        {"a link to damaged bytes outside the folder",
         [&](const fs::path& store, const fs::path& outside) {
             write_all(outside, damaged);
             fs::create_symlink(outside, store);
         },
         Kind::link, false},
        {"a link to nothing",
         [](const fs::path& store, const fs::path& outside) { fs::create_symlink(outside, store); }, Kind::link,
         false},
        {"this user's file at mode 000",
         [&](const fs::path& store, const fs::path&) {
             // The contents are a valid store, so the mode alone makes it unusable. The case also
             // runs as root, whom mode 000 does not normally stop from reading, so the kind has to
             // come from the mode bits and not from a failed open.
             write_all(store, valid);
             fs::permissions(store, fs::perms::none);
         },
         Kind::unreadable_mode, false},
        {"another user's damaged file",
         [&](const fs::path& store, const fs::path&) {
             write_all(store, damaged);
             ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
         },
         Kind::foreign, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        Fixture f;
        TempDir elsewhere;
        const fs::path outside = elsewhere / "launcher-store.json";
        c.make(f.path, outside);
        // Empty when the case made no outside file; the checks at the end of the loop use that to
        // decide whether the file should exist.
        const std::string outside_bytes = read_all(outside);
        // Taken without following links, so a link is remembered as a link and not as its target.
        const fs::file_status shape = fs::symlink_status(f.path);
        // The default options refuse the shape at construction, and with the kind that the
        // operations of a store opened anyway give below.
        EXPECT_EQ(kind_of([&] { f.open(); }), c.kind) << c.name;
        LauncherStoreOptions options = f.options();
        options.open_unusable = true;
        std::unique_ptr<LauncherStore> store;
        ASSERT_NO_THROW(store = std::make_unique<LauncherStore>(f.path, options)) << c.name;
        EXPECT_EQ(kind_of([&] { store->verify_writable(); }), c.kind) << c.name;
        EXPECT_EQ(kind_of([&] { store->get_by_key("alice"); }), c.kind) << c.name;
        EXPECT_EQ(kind_of([&] { store->register_account("alice", "pw"); }), c.kind) << c.name;
        // Unlike a missing or readable store, which gives an empty result, these shapes raise an
        // error: something stands there that the store may not move.
        EXPECT_EQ(kind_of([&] { store->set_aside_damaged(); }), c.kind) << c.name;
        EXPECT_EQ(fs::symlink_status(f.path).type(), shape.type()) << c.name;
        // Looking at the name without following it also catches a link moved there whose target
        // does not exist, which a plain exists would report as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.path.string() + ".damaged-1"))) << c.name;
        EXPECT_EQ(read_all(outside), outside_bytes) << c.name;
        EXPECT_EQ(fs::exists(outside), !outside_bytes.empty()) << c.name;
        // The outside folder must hold what the case put there and nothing more, so a lock file or
        // temporary copy made beside a followed link would show up here.
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()),
                  outside_bytes.empty() ? 0 : 1)
            << c.name;
    }
}

// A store that could not keep a change (a read-only folder, a full disk) is
// found by a write it undoes, before any change is asked of it; it is still
// read, and nothing of the write is left behind.
TEST(LauncherStoreFile, AStoreThatCannotKeepAChangeIsFoundBeforeOne) {
    Fixture f;
    auto store = f.open();
    store->register_account("Alice", "pw");
    const std::string before = read_all(f.path);
    // Counts everything in the folder; 2 stands for the store and its lock file, so a trial write
    // that left its copy behind would give 3.
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator());
    };
    EXPECT_NO_THROW(store->verify_writable());
    EXPECT_EQ(entries(), 2) << "store and lock file, no temporary";
    {
        // Room for the store as it is, not for a sign-in more.
        brackmoor::testing::FileSizeLimit full(before.size() + LauncherStore::sign_in_room() - 1);
        // The limit is one byte less than the present file plus the room of a sign-in. The store
        // as it stands would still fit, so a check that merely wrote the same bytes again would
        // miss this.
        EXPECT_EQ(kind_of([&] { store->verify_writable(); }), LauncherStoreFailure::cannot_keep);
    }
    {
        brackmoor::testing::ReadOnlyFolder read_only(f.dir.path());
        ASSERT_TRUE(read_only.made());
        EXPECT_EQ(kind_of([&] { store->verify_writable(); }), LauncherStoreFailure::cannot_keep);
        EXPECT_EQ(kind_of([&] { store->register_account("Bob", "pw"); }), LauncherStoreFailure::cannot_keep);
        // Reading goes on in a read-only folder: the failure belongs to the changes, not to the
        // store as a whole.
        EXPECT_TRUE(store->get_by_key("alice"));
    }
    EXPECT_EQ(read_all(f.path), before);
    EXPECT_EQ(entries(), 2);
    // The earlier failures are not remembered. Once the limit and the read-only folder are gone,
    // the same store object reports itself writable again.
    EXPECT_NO_THROW(store->verify_writable());
}

// The pre-check asks for the room of the writes one sign-in makes, no more:
// with exactly that room the longest sign-in (a new account of the longest
// username, linked with the longest profile, and its browser session) is
// kept; a valid store near the size bound takes a sign-in, and one too near
// it is told as full, not as unreadable; the set-aside then keeps it aside
// as a full copy (one of room enough stays), and an empty store signs in.
TEST(LauncherStoreFile, TheSignInPreCheckAsksForTheRoomOfOneSignIn) {
    // Taken from the store itself, so the sizes below follow if the reserve changes.
    const std::size_t room = LauncherStore::sign_in_room();
    {
        Fixture f;
        auto store = f.open();
        store->register_account("Alice", "pw");
        const std::string before = read_all(f.path);
        // This limit is one byte above the one that fails in the test before, so the two tests
        // together fix the boundary exactly. It stays in force for the three writes that follow.
        brackmoor::testing::FileSizeLimit just_enough(before.size() + room);
        EXPECT_NO_THROW(store->verify_writable());
        const std::string longest(32, 'z');
        std::string display_name;
        for (int i = 0; i < 64; ++i) display_name += "\xf4\x8f\xbf\xbf";  // U+10FFFF, 12 bytes escaped
        store->register_account(longest, "pw");
        store->link_compat(longest, std::string(32, 'f'), longest, display_name);
        (void)store->issue_session(longest, brackmoor::launcher::REMEMBERED_SESSION_TTL_SECONDS);
        // Together with the writes not failing, this checks that the reserve covers the account,
        // the link and the session added up, not just the largest of them.
        EXPECT_LE(read_all(f.path).size(), before.size() + room);
    }
    // A valid store whose account record fills it to `size` bytes.
    const auto store_of_size = [](Fixture& f, std::size_t size) {
        // The account has a single field the store has no rule for, which shows that such a record
        // is accepted; that makes it a simple way to reach a large and still valid store.
        const std::string empty = R"({"schemaVersion": 1, "accounts": {"a": {"pad": ""}}, "sessions": {}})";
        write_all(f.path, R"({"schemaVersion":1,"accounts":{"a":{"pad":")" + std::string(size - empty.size() - 8, 'p') +
                              R"("}},"sessions":{}})");
        auto store = f.open();
        // Shows that the padded store is readable before it is returned, so a failure later in the
        // test comes from missing room and not from the contents.
        store->verify_readable();
        return store;
    };
    const std::size_t bound = brackmoor::launcher::LAUNCHER_STORE_MAX_BYTES;
    {
        Fixture f;
        auto store = store_of_size(f, bound - 32'768);
        EXPECT_NO_THROW(store->verify_writable());
        store->register_account("Alice", "pw");
        EXPECT_TRUE(store->get_by_key("alice"));
    }
    {
        Fixture f;
        // Twice the room is left, so the store is near its bound but not full, and the set-aside
        // must leave it where it is.
        auto store = store_of_size(f, bound - 2 * room);
        EXPECT_NO_THROW(store->verify_writable());
        EXPECT_EQ(store->set_aside_damaged(), std::nullopt);
    }
    {
        Fixture f;
        // Half the room is left: the file is within the bound and can be read, yet one more
        // sign-in might not fit.
        auto store = store_of_size(f, bound - room / 2);  // short of the room of a sign-in
        const std::string full = read_all(f.path);
        EXPECT_EQ(kind_of([&] { store->verify_writable(); }), LauncherStoreFailure::full);
        // A full store gets its own name, .full-1, so that its readable copy is not confused with
        // the damaged ones.
        EXPECT_EQ(store->set_aside_damaged(), fs::path(f.path.string() + ".full-1"));
        EXPECT_EQ(read_all(f.path.string() + ".full-1"), full);
        // The same object starts again from an empty store, as it does after a damaged one was
        // moved.
        EXPECT_NO_THROW(store->verify_writable());
        store->register_account("Alice", "pw");
        EXPECT_TRUE(store->get_by_key("alice"));
    }
}

// Something at the lock file that is no lock file this user can open is told
// by its own kind, never as an unreadable store.
TEST(LauncherStoreFile, ALockFileThatCannotBeOpenedIsToldByItsOwnKind) {
    Fixture f;
    f.open()->register_account("Alice", "pw");
    const fs::path lock = f.dir / ".launcher-store.json.lock";
    fs::remove(lock);
    fs::create_directory(lock);
    // Opening a store takes the lock before it reads, so the accounts file, which is in order
    // throughout this test, is not blamed for what stands at the lock's name.
    EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::lock);
    fs::remove(lock);
    // The target does not exist. Following the link would create the lock file under another name.
    fs::create_symlink(f.dir / "elsewhere", lock);
    EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::lock);
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::lock);
    fs::remove(lock);
    // A second name of a file elsewhere (empty, so a lock would fill it):
    // refused, and that file is left as it was.
    {
        TempDir outside;
        write_all(outside / "kept", "");
        fs::create_hard_link(outside / "kept", lock);
        EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::lock);
        // A lock file gets one zero byte when it is empty, so taking this one as the lock would
        // have changed the file outside the folder.
        EXPECT_EQ(read_all(outside / "kept"), "");
        fs::remove(lock);
    }
    {
        // No lock file and a full disk: the one made cannot be filled, which
        // is the disk's cause (so is the empty one it leaves), not the entry's.
        auto store = f.open();
        fs::remove(lock);
        // Under a limit of zero bytes a file can still be created but not one byte written to it.
        // The store is opened before this, since its construction needs the lock too.
        brackmoor::testing::FileSizeLimit full(0);
        EXPECT_EQ(kind_of([&] { store->verify_readable(); }), LauncherStoreFailure::cannot_keep);
        ASSERT_TRUE(fs::is_regular_file(lock));
        // This second call meets the empty lock file left by the first. It must name the disk
        // again, and not treat the empty file as something foreign at the lock's place.
        EXPECT_EQ(kind_of([&] { store->verify_readable(); }), LauncherStoreFailure::cannot_keep);
    }
    // The limit has ended, so the empty lock file can be used after all; nobody has to remove it
    // by hand.
    EXPECT_TRUE(f.open()->get_by_key("alice"));
}

// Her own lock file that carries the immutable or append-only attribute
// cannot be opened for writing: told as that, not as a read-only folder or a
// full disk, nor as something else standing there.
TEST(LauncherStoreFile, AWriteProtectedLockFileIsToldAsItself) {
    Fixture f;
    f.open()->register_account("Alice", "pw");
    const fs::path lock = f.dir / ".launcher-store.json.lock";
    for (const int attribute : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        // Opened for reading before the attribute is set and kept open until it is cleared again.
        // The attributes are changed through this descriptor, so no later open for writing is
        // needed.
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        // The flags as they were, written back at the end so that other attributes the filesystem
        // had set are not lost.
        const int plain = flags;
        flags |= attribute;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            ::close(fd);
            GTEST_SKIP() << "this user may not set a file's immutable or append-only attribute here";
        }
        EXPECT_TRUE(brackmoor::files::write_protected_attribute(lock));
        EXPECT_EQ(kind_of([&] { f.open(); }), LauncherStoreFailure::lock_protected) << attribute;
        // Has to happen before the next round and before the folder is cleaned up, since a file
        // with either attribute cannot be deleted.
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &plain), 0);
        ::close(fd);
        EXPECT_FALSE(brackmoor::files::write_protected_attribute(lock));
        EXPECT_TRUE(f.open()->get_by_key("alice"));
    }
}

// Damaged copies are numbered from this user's own: a name of the form that
// anything else holds, at any number, is passed over and never counted.
// Only when this user's own copy holds the top number is none left, which
// is told apart from the bound of kept copies.
TEST(LauncherStoreFile, DamagedCopiesAreNumberedFromThisUsersOwn) {
    Fixture f;
    const auto kept = [&](const std::string& n) { return fs::path(f.path.string() + ".damaged-" + n); };
    LauncherStoreOptions options = f.options();
    options.open_unusable = true;
    LauncherStore store(f.path, options);
    const std::string damaged = "{\"not\": a store";
    // A folder at the highest nine-digit number. If foreign names counted, no number would be left
    // for the first copy already.
    fs::create_directory(kept("999999999"));
    if (::geteuid() == 0) {
        write_all(kept("999999997"), "another user's");
        ASSERT_EQ(::chown(kept("999999997").c_str(), 65534, 65534), 0);
    }
    write_all(f.path, damaged);
    // The folder, and as root the other user's file, are not this user's copies, so the numbering
    // starts at 1.
    EXPECT_EQ(store.set_aside_damaged(), kept("1"));

    write_all(kept("999999998"), "this user's, planted");
    write_all(f.path, damaged + "2");
    // The highest own copy is now 999999998. The next number belongs to the folder and none comes
    // after it, so the move is refused. Just two own copies exist, so the bound of kept copies is
    // not the cause, and the kind says so.
    EXPECT_EQ(kind_of([&] { store.set_aside_damaged(); }), LauncherStoreFailure::no_copy_number);
    EXPECT_EQ(read_all(f.path), damaged + "2");
    fs::remove(kept("999999998"));
    // With the planted copy gone, the highest own one is 1 again and the next number is 2.
    EXPECT_EQ(store.set_aside_damaged(), kept("2"));
}

TEST(LauncherStoreFile, MigrationIsSavedInTheLoad) {
    Fixture f;
    // A session key in its old form, the token itself. It mixes lower and upper case, so the hash
    // checked below also shows that the token is hashed as it was written, without changing its
    // case.
    const std::string raw = "0123456789abcdef0123456789ABCDEF";
    write_all(f.path, R"({"schemaVersion":1,"accounts":{"alice":{"id":7,"wallet":{"ems":10,"gms":5},)"
                      R"("purchases":[{"wallet":"GOLD"},{"wallet":"SILVER"},{"wallet":"EM"}],)"
                      R"("compat":{"account_id":")" + ID + R"(","username":"alice","session_token":")" + BEARER +
                          R"(","token_issued":5,"refresh_token":")" + REFRESH + R"(","refresh_issued":5}}},)"
                      R"("sessions":{")" + raw + R"(":{"account_key":"alice","issued":1,"expires":2}}})");
    // The store is opened and dropped at once with no operation called, so whatever has changed in
    // the file was saved by the load.
    f.open();
    const json::Value saved = json::parse(read_all(f.path));
    const json::Value& alice = saved.at("accounts").at("alice");
    // The two balances are added into one: 10 ems and 5 gms become 15.0 ems and 0.0 gms. The
    // purchase rows follow, GOLD and SILVER both becoming EM.
    EXPECT_EQ(alice.at("wallet"), json::parse(R"({"ems":15.0,"gms":0.0})"));
    EXPECT_EQ(alice.at("purchases"), json::parse(R"([{"wallet":"EM"},{"wallet":"EM"},{"wallet":"EM"}])"));
    EXPECT_EQ(alice.at("compat"), json::parse(R"({"account_id":")" + ID + R"(","username":"alice"})"));
    // The key in the file is the SHA-256 of the token in upper-case hex after a prefix, so the
    // file no longer holds a token that could be presented.
    const std::string key = "sha256:" + brackmoor::crypto::sha256_hex(raw, brackmoor::crypto::HexCase::upper);
    ASSERT_EQ(saved.at("sessions").as_object().size(), 1u);
    EXPECT_TRUE(saved.at("sessions").find(key));
    EXPECT_EQ(read_all(f.path).find(BEARER), std::string::npos);

    // Two spellings of one raw token must agree.
    Fixture g;
    write_all(g.path, R"({"schemaVersion":1,"accounts":{},"sessions":{")" + raw +
                          R"(":{"account_key":"a","issued":1,"expires":2},"sha256:)" +
                          brackmoor::crypto::sha256_hex(raw, brackmoor::crypto::HexCase::upper) +
                          R"(":{"account_key":"b","issued":1,"expires":2}}})");
    // Hashing the raw key gives the key of the second row, but the two name different accounts, a
    // and b. Joining them would hand the session to one of the two, so the load fails.
    EXPECT_EQ(message_of([&] { g.open(); }), "launcher store sessions conflict");
}

// ---- Accounts --------------------------------------------------------------------

TEST(LauncherStoreAccounts, KeysFoldAndVerifiersMatchPython) {
    Fixture f;
    auto store = f.open();
    const json::Value tracker = store->register_account("Tracker", "s3cret");
    // Accounts are stored under the case-folded name, so another spelling in capitals is the same
    // account.
    EXPECT_EQ(message_of([&] { store->register_account("TRACKER", "x"); }), "username taken");
    store->register_account("Straße", "pw");
    // Full case folding turns ß into ss, so both spellings give strasse; plain lower-casing would
    // have let the second one in.
    EXPECT_EQ(message_of([&] { store->register_account("STRASSE", "pw"); }), "username taken");
    EXPECT_EQ(message_of([&] { store->register_account(" \t", "pw"); }), "username required");
    EXPECT_EQ(message_of([&] { store->register_account("x", ""); }), "password required");

    EXPECT_EQ(tracker.at("username").as_string(), "Tracker");
    EXPECT_EQ(tracker.at("hostname").as_string(), "tracker");
    EXPECT_EQ(tracker.at("wallet"), json::parse(R"({"ems":1000.0,"gms":0.0})"));
    EXPECT_EQ(tracker.at("compat"), json::parse(R"({"account_id":null,"username":null})"));
    const json::Value& verifier = tracker.at("password");
    // Python computes the hash again from the salt and parameters in the record and compares the
    // 32-byte result, so the stored verifier is standard scrypt and not merely consistent with the
    // store's own check.
    const std::string check = "import hashlib,base64,json,sys\nv=json.load(open(sys.argv[1]))\n"
                              "print(base64.b64encode(hashlib.scrypt(b's3cret',salt=base64.b64decode(v['salt']),"
                              "n=v['n'],r=v['r'],p=v['p'],maxmem=80*1024*1024,dklen=32)).decode()==v['hash'])\n";
    EXPECT_EQ(brackmoor::testing::run_python(check, json::write(verifier, {})).at(0), "True");

    EXPECT_TRUE(store->authenticate("tRACKER", "s3cret"));
    EXPECT_FALSE(store->authenticate("Tracker", "wrong"));
    EXPECT_FALSE(store->authenticate("nobody", "s3cret"));
    EXPECT_TRUE(store->get_by_account_id(json::Value(tracker.at("id").as_int64())));
    // JSON has one number type, so an id that arrives as a double is matched by its value.
    EXPECT_TRUE(store->get_by_account_id(json::Value(static_cast<double>(tracker.at("id").as_int64()))));

    const std::string before = read_all(f.path);
    // An unknown account gives false, not an error, and the comparison after it shows that nothing
    // is saved.
    EXPECT_FALSE(store->replace_password_after_remote_reset("nobody", "new"));
    EXPECT_EQ(read_all(f.path), before);
}

TEST(LauncherStoreAccounts, OnlyTheStoresOwnScryptProfileIsRun) {
    Fixture f;
    f.open()->register_account("Tracker", "s3cret");
    const json::Value original = json::parse(read_all(f.path));
    // The file with Tracker's verifier changed by `edit`.
    auto with_verifier = [&](const std::function<void(json::Object&)>& edit) {
        // Each edit starts from the original document, so the changes of one case do not carry
        // over into the next. The bytes are read back for a comparison after the failed sign-in.
        json::Value document = original;
        edit(document.as_object().at("accounts").at("tracker").at("password").as_object());
        write_all(f.path, json::write(document, {}));
        return read_all(f.path);
    };

    // Parameters left out are the store's own profile.
    with_verifier([](json::Object& v) {
        v.erase("n");
        v.erase("r");
        v.erase("p");
    });
    EXPECT_TRUE(f.open()->authenticate("Tracker", "s3cret"));

    // Any other profile is never run, even one whose hash matches: it
    // verifies false and the file stays as it was, until the password the
    // service confirmed replaces it.
    auto matching = [](std::int64_t n, std::int64_t r, std::int64_t p) {
        // The parameters are captured by value because the returned function runs after matching
        // has returned. It computes the true hash of the right password under them, so a store
        // that ran the stored parameters would accept the password.
        return [=](json::Object& v) {
            const std::string salt = brackmoor::base64::decode(v.at("salt").as_string());
            const std::string hash = brackmoor::crypto::scrypt(
                "s3cret", salt,
                {.n = static_cast<std::uint64_t>(n), .r = static_cast<std::uint64_t>(r),
                 .p = static_cast<std::uint64_t>(p), .length = 32, .max_memory = 67'108'864});
            v.insert_or_assign("n", n);
            v.insert_or_assign("r", r);
            v.insert_or_assign("p", p);
            v.insert_or_assign("hash", brackmoor::base64::encode(hash));
        };
    };
    struct Case {
        const char* label;
        std::function<void(json::Object&)> edit;
    };
    const std::vector<Case> cases = {
        {"a weaker N that matches", matching(1024, 8, 1)},
        {"r 1 that matches", matching(16384, 1, 1)},
        {"p 2 that matches", matching(16384, 8, 2)},
        {"p 3", [](json::Object& v) { v.insert_or_assign("p", 3); }},
        {"N as text", [](json::Object& v) { v.insert_or_assign("n", "16384"); }},
        {"N as a float", [](json::Object& v) { v.insert_or_assign("n", 16384.0); }},
        {"N past the memory ceiling", [](json::Object& v) { v.insert_or_assign("n", 1'048'576); }},
        {"r as a float", [](json::Object& v) { v.insert_or_assign("r", 8.0); }},
    };
    // The profile accepted is n 16384, r 8, p 1, all as integers. The first three cases have a
    // correct hash and fail on the profile alone; the others change a type or a size. With r 8, an
    // n of 1,048,576 would need 128 * n * r = 1 GiB.
    for (const Case& c : cases) {
        const std::string bytes = with_verifier(c.edit);
        auto store = f.open();
        // The refusal looks to the caller like a wrong password: an empty result and no exception.
        EXPECT_EQ(store->authenticate("Tracker", "s3cret"), std::nullopt) << c.label;
        EXPECT_EQ(read_all(f.path), bytes) << c.label;
        EXPECT_TRUE(store->replace_password_after_remote_reset("Tracker", "s3cret")) << c.label;
        EXPECT_TRUE(store->authenticate("Tracker", "s3cret")) << c.label;
        // The replacement writes a whole new verifier in the store's own profile, with n as an
        // integer again, so the account does not stay locked out.
        EXPECT_EQ(json::parse(read_all(f.path)).at("accounts").at("tracker").at("password").at("n"), json::Value(16384))
            << c.label;
    }
}

TEST(LauncherStoreAccounts, PasswordReplacementDropsSessionsAndBearers) {
    Fixture f;
    auto protector = std::make_shared<brackmoor::platform::InProcessCredentialProtector>();
    auto store = f.open(protector);
    store->register_account("alice", "old");
    // After the display name come the session token with its issue time, then the refresh
    // credential with its own issue time.
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0, REFRESH, T0);
    const std::string token = store->issue_session("alice");
    ASSERT_TRUE(store->resolve_authoritative_session(token));
    // Passing the name in capitals shows that the replacement folds it as the other calls do.
    EXPECT_TRUE(store->replace_password_after_remote_reset("ALICE", "new"));
    EXPECT_EQ(store->resolve_authoritative_session_state(token).second, SessionState::missing);
    EXPECT_FALSE(store->get_by_key("alice")->at("compat").find("session_token"));
    EXPECT_FALSE(store->get_by_key("alice")->at("compat").find("refresh_token"));
    // This was the last credential kept, so the file beside the store that held it is removed as
    // well, not left behind empty.
    EXPECT_FALSE(fs::exists(f.dir / "launcher-store.json.compat-credentials.v1"));
    EXPECT_TRUE(store->authenticate("alice", "new"));
    EXPECT_FALSE(store->authenticate("alice", "old"));
}

// A device credential the store drops without the caller having let it go
// (a link replacing it, a password replacement) is kept pending first, so
// the service is told to forget it; one linked since a caller read the
// account survives that caller's forget and renewal.
TEST(LauncherStoreSessions, ADeviceCredentialIsNeverDroppedUnseen) {
    Fixture f;
    auto store = f.open(std::make_shared<brackmoor::platform::InProcessCredentialProtector>());
    // Has the same length as the other credentials but its own letter, so the pending list shows
    // which of the two was dropped.
    const std::string newer_device(43, 'n');
    store->register_account("alice", "pw");
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0, REFRESH, T0);
    EXPECT_TRUE(store->holds_device_credential());
    EXPECT_TRUE(store->pending_forgets().empty());
    // Linked again with its own credential: nothing is replaced.
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0, REFRESH, T0);
    EXPECT_TRUE(store->pending_forgets().empty());
    store->link_compat("alice", ID, "alice", std::nullopt, NEWER_BEARER, T0, newer_device, T0);
    // The new link and the entry for the old credential belong together: without the entry the
    // service would not hear of the replaced one.
    EXPECT_EQ(store->pending_forgets(), std::vector<std::string>{REFRESH});

    // A caller that read the earlier credential neither renews with it nor
    // forgets the account over the newer one.
    EXPECT_EQ(store->refresh_compat_session("alice", ID, BEARER, T0, REFRESH, T0), std::nullopt);
    EXPECT_FALSE(store->forget_compat_authority("alice", ID, REFRESH));
    // An empty credential, from a caller that saw none linked, does not match the newer one
    // either.
    EXPECT_FALSE(store->forget_compat_authority("alice", ID, ""));
    EXPECT_EQ(store->get_by_key("alice")->at("compat").at("refresh_token").as_string(), newer_device);
    // The same renewal with the credential now linked goes through.
    ASSERT_TRUE(store->refresh_compat_session("alice", ID, BEARER, T0, newer_device, T0));

    EXPECT_TRUE(store->replace_password_after_remote_reset("alice", "new"));
    // The replaced password drops the newer credential, which is added after the earlier one; the
    // list keeps the order in which they were dropped.
    EXPECT_EQ(store->pending_forgets(), (std::vector<std::string>{REFRESH, newer_device}));
    EXPECT_FALSE(store->holds_device_credential());

    // The one let go of is forgotten with the account.
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0, REFRESH, T0);
    EXPECT_TRUE(store->forget_compat_authority("alice", ID, REFRESH));
    EXPECT_FALSE(store->holds_device_credential());
    // The caller named the credential it was letting go of, so the store has nothing to add: the
    // list is the same two entries, without a second REFRESH.
    EXPECT_EQ(store->pending_forgets(), (std::vector<std::string>{REFRESH, newer_device}));
}

// A link the store cannot keep (a full disk) changes nothing: the device
// credential it would have replaced stays linked, and is not to be
// forgotten at the service.
TEST(LauncherStoreSessions, ALinkThatCannotBeKeptReleasesNothing) {
    Fixture f;
    auto store = f.open(std::make_shared<brackmoor::platform::InProcessCredentialProtector>());
    store->register_account("alice", "pw");
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0, REFRESH, T0);
    const std::string before = read_all(f.path);
    {
        // A limit of one byte leaves room for the lock file's single byte but for no store file,
        // so the lock is taken and the failure comes from the write itself.
        brackmoor::testing::FileSizeLimit full(1);
        EXPECT_EQ(kind_of([&] {
                      store->link_compat("alice", ID, "alice", std::nullopt, NEWER_BEARER, T0, std::string(43, 'n'), T0);
                  }),
                  LauncherStoreFailure::cannot_keep);
    }
    EXPECT_EQ(read_all(f.path), before);
    // The replaced credential would have been listed as pending. As the link failed it is still in
    // use, and telling the service to forget it would cut off the account.
    EXPECT_TRUE(store->pending_forgets().empty());
    EXPECT_EQ(store->get_by_key("alice")->at("compat").at("refresh_token").as_string(), REFRESH);
    EXPECT_TRUE(store->holds_device_credential());
}

// ---- Lock ------------------------------------------------------------------------

pid_t hold_lock_in_child(const fs::path& lock) {
    // The child reports ready once it holds the lock, so the parent cannot go ahead of it. It then
    // sleeps until it is killed, and the system releases the lock with the process.
    return start_child([&](auto ready) {
        auto held = brackmoor::files::LockFile::acquire(lock, {.mode = 0600, .fill_if_empty = true});
        ready();
        while (true) ::pause();
    });
}

TEST(LauncherStoreLock, ChildHoldsTheLockPastTheWait) {
    TempDir dir;
    const fs::path path = dir / "launcher-store.json";
    // A temporary store that makes the file and releases the lock at the end of the statement.
    LauncherStore(path).register_account("first", "pw");
    const std::string before = read_all(path);
    // Both stores are made while the file is free: construction loads it.
    LauncherStore store(path, {.lock_budget = std::chrono::seconds(1)});
    ManualClock clock;
    // No budget is given, so this store has the default one, measured on the manual clock.
    LauncherStore manual(path, {.clock = &clock, .sleeper = &clock});
    const pid_t child = hold_lock_in_child(dir / ".launcher-store.json.lock");
    ASSERT_GT(child, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { store.register_account("second", "pw"); }), "launcher store is busy");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(1));
    // The upper limit tells the budget of 1 second given above from the default of 10 seconds.
    EXPECT_LT(waited, std::chrono::seconds(10));  // its own budget, not the default one
    EXPECT_EQ(read_all(path), before);

    // The default budget on an injected clock: ten seconds of it.
    const auto manual_start = clock.monotonic();
    EXPECT_EQ(kind_of([&] { manual.get_by_key("first"); }), LauncherStoreFailure::busy);
    // The store sleeps on the same clock it measures with, so ten seconds pass on it without a
    // real wait. Equality means the last sleep is not allowed to run past the budget.
    EXPECT_EQ(clock.monotonic() - manual_start, std::chrono::seconds(10));

    kill_and_reap(child);
    // The lock went with the killed child; the lock file it leaves behind does not block anyone.
    EXPECT_NO_THROW(store.register_account("second", "pw"));
}

TEST(LauncherStoreLock, TwoProcessesRegisterAtOnce) {
    TempDir dir;
    const fs::path path = dir / "launcher-store.json";
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork_child([&] {
            // The budget is generous because each child may have to wait for many of the other's
            // writes, and a busy error would end the child uncleanly.
            LauncherStore store(path, {.lock_budget = std::chrono::seconds(60)});
            for (int i = 0; i < 20; ++i) store.register_account("p" + std::to_string(c) + "-" + std::to_string(i), "pw");
        });
        ASSERT_GE(children[c], 0);
    }
    for (pid_t child : children) ASSERT_TRUE(exited_cleanly(child));
    const json::Value saved = json::parse(read_all(path));
    // Each child adds 20 names of its own, p0-0 to p0-19 and p1-0 to p1-19. If reading and saving
    // were not one step under the lock, one process would overwrite accounts of the other and
    // fewer than 40 would remain.
    EXPECT_EQ(saved.at("accounts").as_object().size(), 40u);
    std::set<std::int64_t> ids;
    for (const auto& [key, account] : saved.at("accounts").as_object()) ids.insert(account.at("id").as_int64());
    // The ids come from the shared file too, so two processes handing out the same id would make
    // this set smaller than the account list.
    EXPECT_EQ(ids.size(), 40u);
}

// ---- Sessions ----------------------------------------------------------------------

TEST(LauncherStoreSessions, LifetimesAndStates) {
    Fixture f;
    auto store = f.open();
    store->register_account("alice", "pw");
    store->link_compat("alice", ID, "alice", "Alice", BEARER, T0, REFRESH, T0);
    const std::string first = store->issue_session("alice");
    EXPECT_EQ(first.size(), 32u);
    const std::string token = store->issue_session("alice");
    // An account has one session at a time: the second issue removed the first. The caller sees it
    // as missing, just like a token that was never issued.
    EXPECT_EQ(store->resolve_authoritative_session_state(first).second, SessionState::missing) << "superseded";
    EXPECT_EQ(store->resolve_authoritative_session_state("").second, SessionState::missing);
    EXPECT_EQ(store->resolve_authoritative_session_state("never issued").second, SessionState::missing);

    // One second short of a day: the session and the access bearer, both dated T0, are still live.
    f.clock.advance(std::chrono::seconds(86'399));
    auto [record, state] = store->resolve_authoritative_session_state(token);
    EXPECT_EQ(state, SessionState::ok);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("compat").at("refresh_token").as_string(), REFRESH);
    EXPECT_TRUE(record->at("compat").find("session_token")) << "live until 86,400 s after its issue";
    f.clock.advance(std::chrono::seconds(1));
    const std::string before = read_all(f.path);
    // Exactly 86,400 seconds after the issue the session has ended, so the last valid second is
    // 86,399.
    EXPECT_EQ(store->resolve_authoritative_session_state(token).second, SessionState::expired);
    EXPECT_NE(read_all(f.path), before) << "the expired row is removed and saved";
    EXPECT_TRUE(store->get_by_key("alice")->at("compat").find("refresh_token")) << "expiry keeps the refresh pair";

    // Access bearer only: once it lapses, authority is gone.
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0 + 86'400);
    const std::string third = store->issue_session("alice");
    f.clock.advance(std::chrono::seconds(86'400));
    store->issue_session("alice");  // keeps the file moving; third is superseded
    const std::string fourth = store->issue_session("alice");
    EXPECT_EQ(store->resolve_authoritative_session_state(third).second, SessionState::missing);
    // Issued at T0 + 172,800, so the session itself is new, but the bearer dated T0 + 86,400
    // lapses in that same second. That gives a state of its own, apart from expired, and it is
    // reported once before the row goes.
    EXPECT_EQ(store->resolve_authoritative_session_state(fourth).second, SessionState::authority_expired);
    EXPECT_EQ(store->resolve_authoritative_session_state(fourth).second, SessionState::missing) << "row removed";

    EXPECT_EQ(message_of([&] { store->link_compat("alice", ID, "a", std::nullopt, std::string(42, 'a'), T0); }),
              "compat session token is invalid");
    // A refresh credential without its issue time is refused, not stored with a made-up one.
    EXPECT_EQ(message_of([&] { store->link_compat("alice", ID, "a", std::nullopt, BEARER, T0, REFRESH); }),
              "compat refresh credential is invalid");
    EXPECT_EQ(message_of([&] { store->link_compat("nobody", ID, "a"); }), "unknown account");
    EXPECT_EQ(message_of([&] { store->issue_session("nobody"); }), "unknown account");
    // The account id has to match the linked one; otherwise the renewal gives an empty result.
    EXPECT_FALSE(store->refresh_compat_session("alice", "ffffffffffffffffffffffffffffffff", BEARER, T0, REFRESH, T0));
}

TEST(LauncherStoreSessions, IssueTimesAtTheRangeEndsNeverOverflow) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    Fixture f;
    auto store = f.open();
    store->register_account("alice", "pw");
    // The issue times come from the account service's answers.
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, top);
    // Adding a lifetime of 86,400 seconds to the largest 64-bit value would overflow. The bearer
    // has to count as live, where a wrapped sum would make it long expired.
    EXPECT_TRUE(store->get_by_key("alice")->at("compat").find("session_token"));
    ASSERT_TRUE(store->refresh_compat_session("alice", ID, BEARER, top, REFRESH, top));
    EXPECT_TRUE(store->get_by_key("alice")->at("compat").find("session_token"));
    ASSERT_TRUE(store->refresh_compat_session("alice", ID, BEARER, bottom, REFRESH, bottom));
    const json::Value alice = *store->get_by_key("alice");
    // The smallest value is in the distant past, and subtracting it from the present would
    // overflow as well. The bearer is dropped as lapsed while the refresh credential with the same
    // date stays.
    EXPECT_FALSE(alice.at("compat").find("session_token"));
    EXPECT_EQ(alice.at("compat").at("refresh_token").as_string(), REFRESH);

    // Session lifetimes saturate rather than wrap.
    const std::string forever = store->issue_session("alice", top);
    // Now plus the largest lifetime stops at the top of the range, so the session is live and not
    // in the past.
    EXPECT_EQ(store->resolve_authoritative_session_state(forever).second, SessionState::ok);
    const std::string never = store->issue_session("alice", bottom);
    // The smallest lifetime is accepted as well; the session has simply ended by the time it is
    // first resolved.
    EXPECT_EQ(store->resolve_authoritative_session_state(never).second, SessionState::expired);
}

TEST(LauncherStoreSessions, RememberedAccountTieKeepsDocumentOrder) {
    Fixture f;
    auto store = f.open();
    store->register_account("first", "pw");
    store->register_account("second", "pw");
    store->link_compat("second", ID, "s", std::nullopt, BEARER, T0, REFRESH, T0);
    store->link_compat("first", ID, "f", std::nullopt, BEARER, T0, std::string(43, 'q'), T0);
    const auto remembered = store->remembered_account();
    ASSERT_TRUE(remembered);
    // Both credentials were issued at T0, and second was linked earlier. The account that comes
    // first in the file wins, so the order of linking does not matter.
    EXPECT_EQ(remembered->at("username").as_string(), "first");
    EXPECT_TRUE(store->forget_compat_authority("first", ID));
    EXPECT_FALSE(store->forget_compat_authority("first", "ffffffffffffffffffffffffffffffff"));
    // Forgetting the first account's link takes it out of the choice, and the other account, still
    // linked, is remembered next.
    EXPECT_EQ(store->remembered_account()->at("username").as_string(), "second");
}

TEST(LauncherStoreSessions, NoBearerInTheStoreFile) {
    Fixture f;
    auto store = f.open(std::make_shared<brackmoor::platform::InProcessCredentialProtector>());
    store->register_account("alice", "pw");
    std::vector<std::string> secrets{BEARER, REFRESH, NEWER_BEARER};
    // Reads the files again after each step and captures the secrets by reference, so the session
    // token added further down is searched for as well. Besides the values it looks for the field
    // names, which would give away a bearer stored in another encoding.
    auto check = [&](const char* step) {
        const std::string bytes = read_all(f.path);
        for (const std::string& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << step;
        for (const char* key : {"session_token", "token_issued", "refresh_token", "refresh_issued"}) {
            EXPECT_EQ(bytes.find(key), std::string::npos) << step << " " << key;
        }
        const json::Value saved = json::parse(bytes);
        for (const auto& [key, account] : saved.at("accounts").as_object()) {
            for (const auto& [field, value] : account.at("compat").as_object()) {
                // A list of the permitted fields, so any field added to the stored link fails here
                // until someone decides that it may be written.
                EXPECT_TRUE(field == "account_id" || field == "username" || field == "display_name") << field;
            }
        }
        for (const auto& [key, row] : saved.at("sessions").as_object()) {
            EXPECT_EQ(row.as_object().size(), 3u);
            EXPECT_TRUE(row.find("account_key") && row.find("issued") && row.find("expires"));
        }
        const fs::path sidecar = f.dir / "launcher-store.json.compat-credentials.v1";
        // The file beside the store need not exist at every step; while it does, it may not hold a
        // secret in readable form.
        if (fs::exists(sidecar)) {
            const std::string side = read_all(sidecar);
            for (const std::string& secret : secrets) EXPECT_EQ(side.find(secret), std::string::npos) << step;
        }
    };
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0 + 11, REFRESH, T0 + 12);
    check("link");
    const std::string token = store->issue_session("alice");
    secrets.push_back(token);
    check("issue");
    EXPECT_TRUE(store->resolve_authoritative_session(token));
    check("resolve");
    EXPECT_TRUE(store->refresh_compat_session("alice", ID, NEWER_BEARER, T0 + 13, REFRESH, T0 + 12));
    check("refresh");
    // Longer than a day, so both the session and the access bearer have lapsed, and the save that
    // removes the row is checked too.
    f.clock.advance(std::chrono::seconds(90'000));
    store->resolve_authoritative_session_state(token);
    check("expiry");
    // The row has already gone with the expiry; revoking the token again must neither fail nor
    // bring anything back.
    store->revoke_session(token);
    check("revoke");
}

TEST(LauncherStoreSessions, RememberedAfterRestart) {
    TempDir dir;
    const fs::path path = dir / "launcher-web" / "launcher-store.json";
    fs::create_directories(path.parent_path());
    const fs::path key = path.parent_path() / "credential-protection.key";
    // The stores here run on the system clock, so the credentials need a current date or they
    // would count as lapsed.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The first launcher runs in a process of its own and ends before the second store opens, so
    // whatever that one finds came from the files: the store, the protected credentials and the
    // key.
    const pid_t child = fork_child([&] {
        LauncherStore store(path, {.compat_credential_protector =
                                       std::make_shared<brackmoor::platform::KeyFileCredentialProtector>(key)});
        store.register_account("alice", "pw");
        store.link_compat("alice", ID, "alice", std::nullopt, BEARER, now, REFRESH, now);
    });
    ASSERT_GE(child, 0);
    ASSERT_TRUE(exited_cleanly(child));
    LauncherStore store(path, {.compat_credential_protector =
                                   std::make_shared<brackmoor::platform::KeyFileCredentialProtector>(key)});
    const auto remembered = store.remembered_account();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->at("compat").at("refresh_token").as_string(), REFRESH);
    EXPECT_EQ(remembered->at("compat").at("refresh_issued").as_int64(), now);
}

TEST(LauncherStoreSessions, NewerRecordOfAnotherProcessSurvives) {
    Fixture f;
    auto protector = std::make_shared<brackmoor::platform::InProcessCredentialProtector>();
    auto store = f.open(protector);
    store->register_account("alice", "pw");
    store->link_compat("alice", ID, "alice", std::nullopt, BEARER, T0);  // this process: access only
    ASSERT_TRUE(store->get_by_key("alice")->at("compat").find("session_token"));

    const pid_t child = fork_child([&] {
        // Moves the child's copy of the clock; after the fork the parent's stays at T0. The
        // protector was copied by the fork too, so the parent can read what the child protects.
        f.clock.advance(std::chrono::seconds(100));
        auto other = f.open(protector);
        other->refresh_compat_session("alice", ID, NEWER_BEARER, T0 + 100, REFRESH, T0 + 100);
    });
    ASSERT_GE(child, 0);
    ASSERT_TRUE(exited_cleanly(child));

    f.clock.advance(std::chrono::seconds(86'400));  // this process's bearer lapsed
    const auto record = store->get_by_key("alice");
    ASSERT_TRUE(record);
    // The parent's own bearer ended at T0 + 86,400, which is now. The child's, dated T0 + 100,
    // lasts until T0 + 86,500, so the parent must take the newer record from disk and not drop the
    // link because its copy in memory lapsed.
    EXPECT_EQ(record->at("compat").at("session_token").as_string(), NEWER_BEARER);
    EXPECT_EQ(record->at("compat").at("refresh_token").as_string(), REFRESH);
}

// A key other users can read (or reach by a second link) is not used, and
// nothing kept is decided on: after a restart the remembered hunter's
// record and browser session stay as they are (her session resolves as no
// session, nothing written), another hunter signs in with the bearer in
// memory only, and once the key is the user's alone she is back.
TEST(LauncherStoreSessions, AKeyOthersCanReachKeepsEveryRecordAndSignsInInMemory) {
    using brackmoor::platform::CredentialKeyState;
    for (const std::string widening : {"0644", "0640", "second link"}) {
        SCOPED_TRACE(widening);
        TempDir dir;
        const fs::path path = dir / "launcher-web" / "launcher-store.json";
        fs::create_directories(path.parent_path());
        const fs::path key = path.parent_path() / "credential-protection.key";
        const fs::path sidecar = path.parent_path() / "launcher-store.json.compat-credentials.v1";
        // Makes a new protector at each call, so the child and the later store share nothing but
        // the key file.
        const auto protector = [&] { return std::make_shared<brackmoor::platform::KeyFileCredentialProtector>(key); };
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const pid_t child = fork_child([&] {
            LauncherStore store(path, {.compat_credential_protector = protector()});
            store.register_account("alice", "pw");
            store.register_account("bryn", "pw");
            store.link_compat("alice", ID, "alice", std::nullopt, BEARER, now, REFRESH, now);
            // The child's memory ends with it, so the session token is handed over through a file
            // outside the store's folder.
            write_all(dir / "token", store.issue_session("alice"));
        });
        ASSERT_GE(child, 0);
        ASSERT_TRUE(exited_cleanly(child));
        const std::string token = read_all(dir / "token");
        // The protected credentials and the store's rows as the first launcher left them; both are
        // compared again while the key is exposed.
        const std::string record = read_all(sidecar);
        const std::string rows = read_all(path);
        if (widening == "second link") {
            // A hard link leaves the mode at what it was, so this case can be noticed only through
            // the number of links.
            fs::create_hard_link(key, dir / "key-copy");
        } else {
            ::chmod(key.c_str(), widening == "0644" ? 0644 : 0640);
        }

        LauncherStore store(path, {.compat_credential_protector = protector()});
        EXPECT_EQ(store.credential_key_state(), CredentialKeyState::exposed);
        // Neither expired nor authority_expired: those states remove the row, and the store cannot
        // know here whether the session is still good.
        EXPECT_EQ(store.resolve_authoritative_session_state(token).second, SessionState::missing);
        EXPECT_EQ(store.remembered_account(), std::nullopt);
        // Has to be checked before bryn signs in, because her session is written to this file.
        EXPECT_EQ(read_all(path), rows);
        store.link_compat("bryn", "fedcba9876543210fedcba9876543210", "bryn", std::nullopt, NEWER_BEARER, now);
        const auto [bryn, state] = store.resolve_authoritative_session_state(store.issue_session("bryn"));
        EXPECT_EQ(state, SessionState::ok);
        ASSERT_TRUE(bryn);
        EXPECT_EQ(bryn->at("compat").at("session_token").as_string(), NEWER_BEARER);
        // Bryn's bearer works but is not saved: the file with alice's record is untouched, neither
        // added to nor encrypted again.
        EXPECT_EQ(read_all(sidecar), record);

        if (widening == "second link") {
            fs::remove(dir / "key-copy");
        } else {
            ::chmod(key.c_str(), 0600);
        }
        // The same store object looks at the key again, so putting the key right takes effect
        // without a restart.
        EXPECT_EQ(store.credential_key_state(), CredentialKeyState::usable);
        const auto [alice, back] = store.resolve_authoritative_session_state(token);
        EXPECT_EQ(back, SessionState::ok);
        ASSERT_TRUE(alice);
        EXPECT_EQ(alice->at("compat").at("refresh_token").as_string(), REFRESH);
    }
}

// A writer killed between its temporary copy and the rename leaves the copy;
// the next start removes the store's own copies (store, sidecar, pending
// forgets) in its own folder, and nothing else: no other name, no link,
// no folder.
TEST(LauncherStoreFile, StaleCopiesOfItsOwnFilesGoAtTheNextStart) {
    Fixture f;
    f.open()->register_account("alice", "pw");
    // Sixteen lower-case hex digits, the form of the random part in the names of the store's
    // temporary copies.
    const std::string hex = "0123456789abcdef";
    const std::vector<std::string> stale = {".launcher-store.json.tmp-" + hex,
                                            ".launcher-store.json.compat-credentials.v1.tmp-" + hex,
                                            ".launcher-store.json.pending-forgets.v1." + hex + ".tmp"};
    // Near misses that must stay: upper-case digits, 17 digits in place of 16, another file's
    // name, and a name without the random part.
    const std::vector<std::string> kept = {".launcher-store.json.tmp-0123456789ABCDEF",
                                           ".launcher-store.json.tmp-" + hex + "0",
                                           ".other.json.tmp-" + hex,
                                           ".launcher-store.json.pending-forgets.v1.tmp"};
    for (const std::string& name : stale) write_all(f.dir / name, "stale");
    for (const std::string& name : kept) write_all(f.dir / name, "kept");
    std::ofstream(f.dir / "target") << "target";
    const std::string linked = ".launcher-store.json.tmp-fedcba9876543210";
    // This name and the folder's below have the right form, since 'a' is a hex digit too. Their
    // type alone keeps them from being removed.
    fs::create_symlink(f.dir / "target", f.dir / linked);
    fs::create_directory(f.dir / (".launcher-store.json.tmp-" + std::string(16, 'a')));

    f.open();
    // Looks at the name itself without following links.
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(f.dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(f.dir / linked));
    EXPECT_EQ(read_all(f.dir / "target"), "target");
    EXPECT_TRUE(fs::is_directory(f.dir / (".launcher-store.json.tmp-" + std::string(16, 'a'))));
    EXPECT_TRUE(f.open()->get_by_key("alice"));
}

// ---- Wallet ------------------------------------------------------------------------

TEST(LauncherStoreWallet, RoundCentsEqualsPython) {
    // A fixed seed, so a value that fails comes up again on the next run.
    std::mt19937_64 random(7);
    // Chosen around halves of a cent. 0.125 is an exact tie and goes to the even 0.12; 2.675 is
    // stored slightly below its decimal value and gives 2.67, where multiplying by 100 and
    // rounding could give 2.68.
    std::vector<double> values{0.125, 2.675, 0.005, 1.005, -0.125, 1e15 + 0.125, 123456.785, 0.0, -0.0};
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    for (int i = 0; i < 2000; ++i) {
        double v = wide(random);
        // Every third value is cut to three decimals, so about one in ten of those ends in 5 and
        // falls close to a tie, which random doubles would hardly ever do.
        if (i % 3 == 0) v = std::round(v * 1000) / 1000;  // near ties
        values.push_back(v);
    }
    std::string input;
    // The shortest text that reads back as the same double, so Python rounds exactly the value
    // that is tested here.
    for (double v : values) input += brackmoor::numbers::python_repr(v) + "\n";
    const auto expected = brackmoor::testing::run_python(
        "import sys\nfor line in open(sys.argv[1]):\n    print(repr(round(float(line), 2)))\n", input);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Comparing the texts also tells -0.0 from 0.0, which would be equal as numbers.
        EXPECT_EQ(brackmoor::numbers::python_repr(brackmoor::launcher::detail::round_cents(values[i])), expected[i])
            << brackmoor::numbers::python_repr(values[i]);
    }
}

json::Value catalogue() {
    // The prices of item 7 round down, 0.125 to 0.12 and 2.675 to 2.67, and a charge shows which
    // was used. Item 9 has no silver price, and the price of item 11 is no number.
    return json::parse(R"({"7":{"name":"Bugle","price":0.125,"silver_price":2.675},"9":{"name":"Decoy","price":5},)"
                       R"("11":{"name":"Odd","price":"x"}})");
}

TEST(LauncherStoreWallet, BuyRecordAndBundle) {
    Fixture f;
    auto store = f.open();
    store->register_account("alice", "pw");
    const json::Value ok = json::parse(R"({"success":true})");
    const json::Value refused = json::parse(R"({"success":false})");
    EXPECT_EQ(store->buy("alice", 7, 1, "gold", catalogue()), ok);
    // The wallet name is accepted in any case. It selects the silver price, but the amount is
    // still taken from the one ems balance.
    EXPECT_EQ(store->buy("alice", 7, 1, "Silver", catalogue()), ok);
    auto alice = *store->get_by_key("alice");
    // Each price is rounded before it is taken off: 1000 - 0.12 - 2.67 = 997.21.
    EXPECT_EQ(alice.at("wallet").at("ems").as_double(), 1000.0 - 0.12 - 2.67);
    EXPECT_EQ(alice.at("wallet").at("ems").as_double(), brackmoor::launcher::detail::round_cents(997.21));
    EXPECT_EQ(alice.at("items").at("7"), json::parse("[2]"));
    EXPECT_EQ(alice.at("purchases").at(0), json::parse(R"({"created":)" + std::to_string(T0) +
                                                      R"(,"item_id":7,"amount":1,"wallet":"EM","price":0.12,"title":"Bugle"})"));

    // Refused inputs write nothing.
    const std::string before = read_all(f.path);
    // Each row has one wrong value: a fraction, a boolean as amount or as item, a zero amount, an
    // unknown wallet, a wallet that is no text. Both calls must refuse it, buy with an answer and
    // record_purchase with false.
    for (const auto& [item, amount, wallet] : std::vector<std::tuple<json::Value, json::Value, json::Value>>{
             {7, 2.5, "GOLD"}, {7, true, "GOLD"}, {true, 1, "GOLD"}, {7, 0, "GOLD"}, {7, 1, "BRONZE"}, {7, 1, 1}}) {
        EXPECT_EQ(store->buy("alice", item, amount, wallet, catalogue()), refused);
        EXPECT_FALSE(store->record_purchase("alice", item, amount, wallet, 1.0, catalogue()));
    }
    // Buying needs a priced catalogue item; the mirror does not.
    EXPECT_EQ(store->buy("alice", 8, 1, "GOLD", catalogue()), refused);
    EXPECT_EQ(store->buy("alice", 11, 1, "GOLD", catalogue()), refused);
    for (const json::Value& price : {json::Value(std::nan("")), json::Value(-1.0), json::Value(true)}) {
        // A charge reported from elsewhere has to be a real number of zero or more; true is not
        // taken for 1.
        EXPECT_FALSE(store->record_purchase("alice", 7, 1, "GOLD", price, catalogue()));
    }
    EXPECT_EQ(store->buy("nobody", 7, 1, "GOLD", catalogue()), refused);
    EXPECT_EQ(read_all(f.path), before);

    // Down to 0.10, then a 0.125 item is unaffordable.
    ASSERT_TRUE(store->record_purchase("alice", 9, 1, "GOLD", 997.11, catalogue()));
    // 997.21 - 997.11 = 0.10. The next purchase costs 0.12 after rounding and is refused, with
    // nothing written.
    EXPECT_EQ(store->get_by_key("alice")->at("wallet").at("ems").as_double(), 0.1);
    const std::string poor = read_all(f.path);
    EXPECT_EQ(store->buy("alice", 7, 1, "GOLD", catalogue()), refused);
    EXPECT_EQ(read_all(f.path), poor);

    // The mirror never refuses for funds; it clamps at zero.
    ASSERT_TRUE(store->record_purchase("alice", 9, 1, "GOLD", 5.0, catalogue()));
    alice = *store->get_by_key("alice");
    // The price of 5.0 is more than the 0.1 left. The purchase is recorded all the same, because
    // it has already been made, and the balance stops at zero instead of going to -4.9.
    EXPECT_EQ(alice.at("wallet").at("ems").as_double(), 0.0);
    EXPECT_EQ(alice.at("items").at("9"), json::parse("[2]"));

    store->record_purchase("alice", 9, 1, "GOLD", -0.0, catalogue());  // a free grant still records
    ASSERT_TRUE(store->record_purchase("alice", 7, 100, "GOLD", 0.0, catalogue()));
    ASSERT_TRUE(store->record_bundle_purchase("alice", json::parse("[7,7,9]"), "GOLD", 12.5, catalogue()));
    alice = *store->get_by_key("alice");
    // Item 7 had 2, then 100, and is in the bundle twice: 104. Item 9 had 2, then the free one,
    // then the one in the bundle: 4.
    EXPECT_EQ(alice.at("items").at("7"), json::parse("[104]"));
    EXPECT_EQ(alice.at("items").at("9"), json::parse("[4]"));
    const json::Array& rows = alice.at("purchases").as_array();
    ASSERT_GE(rows.size(), 3u);
    // A bundle adds one row for each item. The first carries the whole price and the others 0.0,
    // so adding up the rows gives what was paid.
    EXPECT_EQ(rows[rows.size() - 3].at("price").as_double(), 12.5);
    EXPECT_EQ(rows[rows.size() - 2].at("price").as_double(), 0.0);
    EXPECT_EQ(rows[rows.size() - 1].at("item_id").as_int64(), 9);

    const std::string settled = read_all(f.path);
    // Item 8 is not in the catalogue, and that refuses the whole bundle, including the good item 7
    // before it.
    EXPECT_FALSE(store->record_bundle_purchase("alice", json::parse("[7,8]"), "GOLD", 1.0, catalogue()));
    EXPECT_FALSE(store->record_bundle_purchase("alice", json::parse("[7,true]"), "GOLD", 1.0, catalogue()));
    EXPECT_FALSE(store->record_bundle_purchase("alice", json::parse("[]"), "GOLD", 1.0, catalogue()));
    EXPECT_FALSE(store->record_bundle_purchase("alice", json::parse("[7]"), "GOLD", true, catalogue()));
    EXPECT_EQ(read_all(f.path), settled);
}

TEST(LauncherStoreWallet, BadItemCountsStopTheBundleBeforeAnyChange) {
    Fixture f;
    // The stored count of 2.5 does not stop the store from opening; it is found when a purchase
    // has to add to it.
    write_all(f.path, R"({"schemaVersion":1,"accounts":{"alice":{"id":1,"wallet":{"ems":50.0,"gms":0.0},)"
                      R"("items":{"9":[2.5]},"purchases":[]}},"sessions":{}})");
    auto store = f.open();
    const std::string before = read_all(f.path);
    // Item 7 comes first and is in order, so counting it up before looking at item 9 would leave
    // half a bundle. All counts have to be settled before the change is kept.
    EXPECT_EQ(message_of([&] { store->record_bundle_purchase("alice", json::parse("[7,9]"), "GOLD", 1.0, catalogue()); }),
              "launcher store item quantity is invalid");
    // A change the store refuses, not a store that cannot be used.
    EXPECT_EQ(kind_of([&] { store->record_bundle_purchase("alice", json::parse("[7,9]"), "GOLD", 1.0, catalogue()); }),
              LauncherStoreFailure::refused);
    EXPECT_EQ(read_all(f.path), before);
}

TEST(LauncherStoreWallet, CountsPastTheIntegerRangeChangeNothing) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    Fixture f;
    // Item 9 already has the largest 64-bit count, and item 7 has 1.
    write_all(f.path, R"({"schemaVersion":1,"accounts":{"alice":{"id":1,"wallet":{"ems":50.0,"gms":0.0},)"
                      R"("items":{"9":[9223372036854775807],"7":[1]},"purchases":[]}},"sessions":{}})");
    auto store = f.open();
    const std::string before = read_all(f.path);
    const std::vector<std::function<void()>> attempts = {
        [&] { store->record_purchase("alice", 7, top, "GOLD", 0.0, catalogue()); },
        [&] { store->record_purchase("alice", 9, 1, "GOLD", 0.0, catalogue()); },
        [&] { store->record_bundle_purchase("alice", json::parse("[7,9]"), "GOLD", 0.0, catalogue()); },
        [&] { store->buy("alice", 9, 1, "GOLD", json::parse(R"({"9":{"name":"Free","price":0}})")); },
    };
    // Overflow is reached from each way of adding: 1 + max through a large amount, max + 1 through
    // a full count, the same as the second item of a bundle, and through buy. The prices are all
    // zero, so funds play no part.
    for (const auto& attempt : attempts) {
        EXPECT_EQ(message_of(attempt), "launcher store item quantity is invalid");
        EXPECT_EQ(read_all(f.path), before);
    }
    // 1 + (max - 1) is exactly the maximum and still allowed, so the limit is the range itself and
    // not some margin below it.
    ASSERT_TRUE(store->record_purchase("alice", 7, top - 1, "GOLD", 0.0, catalogue()));
    EXPECT_EQ(store->get_by_key("alice")->at("items").at("7"), json::parse("[9223372036854775807]"));
}

TEST(LauncherStoreWallet, BackgroundAndStubs) {
    Fixture f;
    auto store = f.open();
    store->register_account("Alice", "pw");
    EXPECT_FALSE(LauncherStore::profile_background(*store->get_by_key("alice")));
    // A boolean is not taken for the number 1, and an unknown account is refused in the same way.
    EXPECT_FALSE(store->set_profile_background("alice", true));
    EXPECT_FALSE(store->set_profile_background("nobody", 3));
    // Negative numbers are accepted and kept as they are.
    EXPECT_TRUE(store->set_profile_background("alice", -1));
    const json::Value alice = *store->get_by_key("alice");
    EXPECT_EQ(LauncherStore::profile_background(alice), -1);

    // Joins the field names in their order, so one comparison covers a missing field, an extra one
    // and a changed order.
    auto keys = [](const json::Value& v) {
        std::string out;
        for (const auto& [k, value] : v.as_object()) out += k + ",";
        return out;
    };
    EXPECT_EQ(keys(LauncherStore::boot_state(alice)), "id,handle,hostname,ems,gms,items,memberSince,licenseAccepted,");
    EXPECT_EQ(keys(LauncherStore::me_fields(alice)), "handle,hostname,ems,gms,items,");
    EXPECT_EQ(keys(LauncherStore::poll_fields(alice)), "counter,unread_messages,avatar,ems,gms,friend_requests,");
    EXPECT_EQ(LauncherStore::boot_state(alice).at("handle").as_string(), "Alice");
    // A record with no wallet at all must give a balance of 0.0, not fail, since polling may meet
    // such a record.
    EXPECT_EQ(LauncherStore::poll_fields(json::parse(R"({"username":"x"})")).at("ems"), json::Value(0.0));
}

}  // namespace
