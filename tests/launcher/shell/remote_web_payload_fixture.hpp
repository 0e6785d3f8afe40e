// Shared set-up of the signed-repository tests: a real launcher state tree in
// a temp folder, a repository signed at test time and served by the loopback
// HTTPS server under the pinned host, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/web_launcher/state_tree.hpp"
#include "platform/environment.hpp"
#include "support/https_test_server.hpp"
#include "support/launcher_state_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tuf_repository_builder.hpp"
#include "support/web_pack_writer.hpp"

namespace brackmoor::testing {

namespace rwp = launcher::remote_web_payload;
namespace fs = std::filesystem;

// A valid web pack whose content differs by `variant`.
inline std::string web_pack_bytes(int variant) {
    WebPackContent content = sample_web_pack();
    const std::string old_body = "special loadout";
    content.objects.erase(crypto::sha256_hex(old_body, crypto::HexCase::upper));
    content.index.at("specials").as_object().insert_or_assign(
        "loadout", content.record("special loadout " + std::to_string(variant), "application/javascript"));
    content.sync_objects();
    return content.bytes();
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below a folder, by relative path, with its bytes.
inline std::map<std::string, std::string> snapshot_tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    }
    return out;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class RepositoryFixture : public ::testing::Test {
protected:
    RepositoryFixture()
        : tree(tmp.path()),
          clock(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(12)),
          repo(clock.now()),
          server(std::string(rwp::WEB_UI_REPOSITORY.host())),
          env(tree.env),
          drives(tree.drives),
          state_root(tree.state_root) {
        update_dir = state_root / "ui-update";
        bank = update_dir / "metadata";
        staging = update_dir / "metadata-staging";
        targets = update_dir / "targets";
    }

    // Serves the repository's current files (and only those).
    void sync() {
        server.clear_files();
        for (const auto& [path, bytes] : repo.files) server.set_file(std::string(rwp::REPOSITORY_PREFIX) + path, bytes);
    }

    // Publishes `pack` at `ui_version` as the only target and serves it.
    std::string publish_pack(const std::string& pack, std::int64_t ui_version) {
        const std::string digest = repo.put_pack(pack);
        repo.publish(json::Object{{std::string(rwp::TARGET_NAME), TufRepository::pack_target(pack, ui_version)}});
        sync();
        return digest;
    }

    rwp::HttpsOpener opener() const { return rwp::HttpsOpener{server.ca_file(), {server.connect_to()}}; }

    rwp::SelectionOptions options() {
        rwp::SelectionOptions o;
        o.bootstrap_root_provider = [this] { return repo.bootstrap_root(); };
        o.online_fetcher_factory = [this] { return std::make_unique<rwp::StrictHttpsFetcher>(6.0, opener()); };
        o.clock = &clock;
        o.observer = [this](std::string_view sentence) { sentences.emplace_back(sentence); };
        return o;
    }

    std::optional<rwp::RemoteWebPayload> select() {
        sentences.clear();
        return rwp::select_remote_web_payload(state_root, options());
    }

    bool saw(std::string_view sentence) const {
        return std::find(sentences.begin(), sentences.end(), sentence) != sentences.end();
    }

    std::string pack_name(const std::string& lower_digest) const {
        return lower_digest + "." + std::string(rwp::TARGET_NAME);
    }

    TempDir tmp;
    LauncherStateTree tree;
    ManualClock clock;
    TufRepository repo;
    HttpsTestServer server;
    platform::MapEnvironment& env;
    const platform::DriveMapper& drives;
    fs::path state_root, update_dir, bank, staging, targets;
    std::vector<std::string> sentences;
};

}  // namespace brackmoor::testing
