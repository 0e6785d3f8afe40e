// Shared set-up of the native update tests: a real launcher state tree in a
// temp folder, a native repository signed at test time and served by the
// loopback HTTPS server under the pinned host, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/web_launcher/state_tree.hpp"
#include "platform/environment.hpp"
#include "support/https_test_server.hpp"
#include "support/launcher_state_tree.hpp"
#include "support/native_release_target.hpp"
#include "support/temp_dir.hpp"
#include "support/tuf_repository_builder.hpp"

namespace brackmoor::testing {

namespace nu = launcher::native_update;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an exception, so an empty result
// does not prove that the file exists. Binary mode keeps the bytes exact for digest comparisons.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content of an existing file. The parent folder must exist, because an output
// stream creates no folders.
inline void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted because directory iteration has no defined order. The listing is one level deep, includes
// subfolder names, and throws when the folder is missing.
inline std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class NativeRepositoryFixture : public ::testing::Test {
protected:
    NativeRepositoryFixture()
        : tree(tmp.path()),
          clock(std::chrono::sys_days(std::chrono::year(2026) / 9 / 1) + std::chrono::hours(12)),
          repo(clock.now()),
          server(std::string(nu::NATIVE_REPOSITORY.host())),
          resource_root(tree.resource_root),
          game_root(tree.game_root),
          state_root(tree.state_root) {
        // These lines only compose paths; they create nothing on disk.
        update_dir = state_root / "native-update";
        bank = update_dir / "metadata";
        staging_bank = update_dir / "metadata-staging";
        targets = update_dir / "targets";
        installer_staging = update_dir / "installer-staging";
    }

    // Serves the repository's current files (and only those).
    void sync() {
        // Clearing first drops files that a test has taken out of repo.files. A test that edits
        // repo.files afterwards must call this again before the server shows the change.
        server.clear_files();
        for (const auto& [path, bytes] : repo.files) server.set_file(std::string(nu::REPOSITORY_PREFIX) + path, bytes);
    }

    // Adds the installer under its hash-prefixed name; gives its lower-case digest.
    std::string put_installer(std::string_view installer) {
        // The name has the form targets/<digest>.<TARGET_NAME>. This only fills repo.files; the
        // server gets the installer at the next sync.
        const std::string digest = crypto::sha256_hex(installer, crypto::HexCase::lower);
        repo.files["targets/" + digest + "." + std::string(nu::TARGET_NAME)] = std::string(installer);
        return digest;
    }

    // Publishes the one target entry and serves the repository.
    void publish(const json::Object& entry, const json::Object& extra_members = json::Object{}) {
        repo.publish(json::Object{{std::string(nu::TARGET_NAME), entry}}, PublishVersions{}, extra_members);
        sync();
    }

    // The installer goes in first because publish ends with the sync, which serves only what
    // repo.files holds at that moment.
    void publish_release(std::string_view installer, const nu::NativeReleaseIdentity& identity) {
        put_installer(installer);
        publish(installer_target(installer, identity));
    }

    launcher::remote_web_payload::HttpsOpener opener() const { return {server.ca_file(), {server.connect_to()}}; }

    // The running release is 40, so release(41) counts as an update and release(40) as current.
    // The callbacks and the clock pointer refer to this fixture, so the options must not outlive
    // it.
    nu::CheckOptions options() {
        nu::CheckOptions o;
        o.current = release(40);
        o.bootstrap_root_provider = [this] { return repo.bootstrap_root(); };
        o.fetcher_factory = [this] { return std::make_unique<nu::StrictNativeHttpsFetcher>(6.0, opener()); };
        o.clock = &clock;
        o.observer = [this](std::string_view sentence) { sentences.emplace_back(sentence); };
        return o;
    }

    // Clearing the sentences first means that saw() answers for the latest check alone.
    nu::NativeUpdateCheck check() {
        sentences.clear();
        return nu::check_native_update(state_root, options());
    }

    // Compares whole sentences, so a fragment does not match.
    bool saw(std::string_view sentence) const {
        return std::find(sentences.begin(), sentences.end(), sentence) != sentences.end();
    }

    std::size_t requests_for(std::string_view suffix) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target.ends_with(suffix) ? 1 : 0;
        return n;
    }

    // Declaration order matters: C++ initialises members in this order, and tree needs tmp, repo
    // needs clock, and the paths need tree. Destruction runs in reverse, so the server goes before
    // the repository and the temp folder.
    TempDir tmp;
    LauncherStateTree tree;
    ManualClock clock;
    TufRepository repo;
    HttpsTestServer server;
    fs::path resource_root, game_root, state_root, update_dir, bank, staging_bank, targets, installer_staging;
    std::vector<std::string> sentences;
};

}  // namespace brackmoor::testing
