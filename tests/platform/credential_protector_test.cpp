/*
 * Drives the key-file and in-process credential protectors through protect and unprotect and
 * compares exact error messages. A key-file protector creates its key on the first protect, so
 * each test starts in a fresh TempDir and the order of calls matters: unprotect before protect
 * must fail. Failures are caught by message_of as text, while key_state shows how the same file is
 * classified. The two-process test uses forked children that share only the directory.
 */
#include "platform/credential_protector.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/child_process.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace platform = brackmoor::platform;
namespace fs = std::filesystem;
using brackmoor::testing::exited_cleanly;
using brackmoor::testing::fork_child;
using brackmoor::testing::read_all;
using brackmoor::testing::TempDir;

namespace {

std::string message_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<platform::CredentialProtectionError>(action);
}

TEST(CredentialProtector, KeyFileRoundTripAndBinding) {
    TempDir dir;
    const fs::path key = dir / "credential-protection.key";
    platform::KeyFileCredentialProtector protector(key);
    // The blob starts with the same byte as a real one, yet the expected error is about the
    // missing key, not about the blob.
    EXPECT_EQ(message_of([&] { protector.unprotect("\x01xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "e"); }),
              "current-user credential protection is unavailable");
    EXPECT_FALSE(fs::exists(key)) << "unprotect never creates the key";
    EXPECT_EQ(protector.key_state(), platform::CredentialKeyState::absent);

    const std::string blob = protector.protect("secret", "entropy");
    struct stat st {};
    // lstat describes the entry itself, so a link left in place of the key would not pass as a
    // regular file's mode and size.
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(protector.key_state(), platform::CredentialKeyState::usable);
    EXPECT_EQ(blob.front(), '\x01');
    // The 6 is the length of "secret"; the other 1, 12 and 16 bytes are added around it, 35 in
    // all.
    EXPECT_EQ(blob.size(), 1 + 12 + 6 + 16u);
    EXPECT_EQ(protector.unprotect(blob, "entropy"), "secret");
    // A second protector built on the same path has nothing in memory from the first, so success
    // here means the key was read back from the file.
    EXPECT_EQ(platform::KeyFileCredentialProtector(key).unprotect(blob, "entropy"), "secret");

    EXPECT_EQ(message_of([&] { protector.unprotect(blob, "other"); }), "credential decryption failed");
    // With 35 bytes the loop changes offsets 0, 7, 14, 21 and 28. XOR with 0x40 flips one bit, so
    // the byte is sure to differ. Offset 0 is the leading byte, and damage there is reported as a
    // decryption failure too, not as invalid input.
    for (std::size_t i = 0; i < blob.size(); i += 7) {
        std::string changed = blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x40);
        EXPECT_EQ(message_of([&] { protector.unprotect(changed, "entropy"); }), "credential decryption failed") << i;
    }
    // Empty input has its own message in both directions, though a usable key exists by now.
    EXPECT_EQ(message_of([&] { protector.protect("", "e"); }), "credential protection input is invalid");
    EXPECT_EQ(message_of([&] { protector.unprotect("", "e"); }), "credential protection input is invalid");
}

TEST(CredentialProtector, UnsafeKeyFilesAreRefusedAndLeftInPlace) {
    using platform::CredentialKeyState;
    // One bad key location: make builds it at key, with dir for any helper entry, and state is the
    // classification expected from key_state. Each case departs from a good key (32 bytes, mode
    // 0600, one plain file) in one respect, so a failure points at that rule.
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& key)> make;
        // Other users may reach it (what the person is told to narrow), or
        // it is no key of this user's at all.
        CredentialKeyState state;
    };
    const Case cases[] = {
        {"link", [](const fs::path& d, const fs::path& k) {
             // The temporary stream is destroyed at the end of this statement, so the bytes are on
             // file and the handle is closed before the mode is changed.
             std::ofstream(d / "real", std::ios::binary) << std::string(32, 'k');
             ::chmod((d / "real").c_str(), 0600);
             fs::create_symlink(d / "real", k);
         }, CredentialKeyState::unusable},
        {"hard link", [](const fs::path& d, const fs::path& k) {
             std::ofstream(k, std::ios::binary) << std::string(32, 'k');
             ::chmod(k.c_str(), 0600);
             // Content and mode are good; only the second name for the same inode makes this key
             // exposed.
             fs::create_hard_link(k, d / "second");
         }, CredentialKeyState::exposed},
        {"0640", [](const fs::path&, const fs::path& k) {
             std::ofstream(k, std::ios::binary) << std::string(32, 'k');
             ::chmod(k.c_str(), 0640);
         }, CredentialKeyState::exposed},
        {"0604", [](const fs::path&, const fs::path& k) {
             std::ofstream(k, std::ios::binary) << std::string(32, 'k');
             ::chmod(k.c_str(), 0604);
         }, CredentialKeyState::exposed},
        {"31 bytes", [](const fs::path&, const fs::path& k) {
             // One byte short here and one byte over in the next case pin the accepted size to
             // exactly 32.
             std::ofstream(k, std::ios::binary) << std::string(31, 'k');
             ::chmod(k.c_str(), 0600);
         }, CredentialKeyState::unusable},
        {"33 bytes", [](const fs::path&, const fs::path& k) {
             std::ofstream(k, std::ios::binary) << std::string(33, 'k');
             ::chmod(k.c_str(), 0600);
         }, CredentialKeyState::unusable},
        {"directory", [](const fs::path&, const fs::path& k) { fs::create_directory(k); }, CredentialKeyState::unusable},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path key = dir / "credential-protection.key";
        c.make(dir.path(), key);
        // symlink_status doesn't follow links, so the comparison after protect would notice a link
        // or directory that had been replaced by a new key file.
        const auto before = fs::symlink_status(key).type();
        platform::KeyFileCredentialProtector protector(key);
        EXPECT_EQ(protector.key_state(), c.state) << c.name;
        EXPECT_EQ(message_of([&] { protector.protect("x", "e"); }), "current-user credential protection is unavailable")
            << c.name;
        EXPECT_EQ(fs::symlink_status(key).type(), before) << c.name;
        // The link and directory cases skip this check; for the regular files it shows that the
        // refused key was not truncated.
        if (fs::is_regular_file(fs::symlink_status(key))) {
            EXPECT_NE(read_all(key).size(), 0u) << c.name;
        }
    }

    TempDir dir;
    fs::create_directory(dir / "real");
    // Here the key name itself is free and the link is the parent directory. protect must refuse
    // that as well, and the last check shows that no key was written at the far end of the link.
    fs::create_directory_symlink(dir / "real", dir / "linked");
    platform::KeyFileCredentialProtector through_link(dir / "linked" / "credential-protection.key");
    EXPECT_EQ(message_of([&] { through_link.protect("x", "e"); }), "current-user credential protection is unavailable");
    EXPECT_FALSE(fs::exists(dir / "real" / "credential-protection.key"));
}

TEST(CredentialProtector, TwoProcessesCreatingTheKeyShareOne) {
    // Which child creates the key first depends on scheduling, so the race is run five times, each
    // in a new directory.
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        const fs::path key = dir / "credential-protection.key";
        const fs::path out = dir / "blobs";
        fs::create_directory(out);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = fork_child([&] {
                platform::KeyFileCredentialProtector protector(key);
                // Each child writes its own file, numbered 0 or 1, so the parent can test both
                // blobs against the one key left on disk. Had the children used different keys, at
                // least one blob would fail to decrypt.
                std::ofstream(out / std::to_string(i), std::ios::binary) << protector.protect("shared", "e");
            });
            ASSERT_GE(children[i], 0);
        }
        // Both children must have ended before the blobs are read and the entries counted;
        // otherwise a half-written file could be seen.
        for (pid_t child : children) ASSERT_TRUE(exited_cleanly(child));
        platform::KeyFileCredentialProtector reader(key);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(reader.unprotect(read_all(out / std::to_string(i)), "e"), "shared");
        int entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 2) << "the key and the blob folder; no temporary left";
    }
}

TEST(CredentialProtector, InProcessIsDeterministic) {
    platform::InProcessCredentialProtector a;
    platform::InProcessCredentialProtector b;
    const std::string blob = a.protect("value", "e");
    // Two separate instances give identical blobs for the same value and entropy, so output
    // depends on the input alone and tests can compare it directly. The binding to the entropy
    // still holds, as the last check shows.
    EXPECT_EQ(blob, b.protect("value", "e"));
    EXPECT_EQ(b.unprotect(blob, "e"), "value");
    EXPECT_EQ(message_of([&] { b.unprotect(blob, "f"); }), "credential decryption failed");
}

}  // namespace
