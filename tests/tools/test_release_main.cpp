// brackmoor-test-release --out DIR: a synthetic launcher release for the
// packaged end-to-end build. It makes fresh keys, signs both repositories and
// writes:
//   packaging.conf          the release's pinned inputs, resource tree and roots
//   resource-tree/          installed under _internal (payload, router runtime,
//                           install manifest)
//   roots/                  the published roots of both repositories
//   repositories/ui/        the web UI repository with one pack
//   repositories/ui-next/   the same repository once the next pack (UI
//                           version 2) is published: served over ui/ during
//                           a run, it is the live update a window picks up
//   repositories/ui-unbounded/   the same repository once a pack whose page
//                           bootstrap lacks its start-button shim (UI
//                           version 3) is published
//   repositories/native-current/   the native repository naming this release
//   repositories/native-41/        ... naming release 41, whose installer is
//                           the test installer beside this program
//   drive/                  a drive tree with the game at the launcher-owned
//                           root under Program Files, verified by the
//                           synthetic install manifest
//   launcher.env            LOCALAPPDATA, PROGRAMFILES and BRACKMOOR_DRIVE_ROOT
//                           as shell assignments
// Repository folders hold each file at its path below the repository prefix.
// The keys live only in this process: a new release is a new run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/install_verification.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/packaging_self_test.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "platform/process_info.hpp"
#include "support/install_tree.hpp"
#include "support/native_release_target.hpp"
#include "support/packaged_tree.hpp"
#include "support/test_release.hpp"
#include "support/tuf_repository_builder.hpp"
#include "support/web_pack_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackmoor;
using namespace brackmoor::testing;

// The first line of every packaging.conf this program writes.
constexpr std::string_view RELEASE_MARKER = "# Synthetic release made by brackmoor-test-release.";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_repository(const fs::path& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) write_host_file(dir / path, bytes);
}

void put_installer(TufRepository& repo, std::string_view installer) {
    repo.files["targets/" + crypto::sha256_hex(installer, crypto::HexCase::lower) + "." +
               std::string(launcher::native_update::TARGET_NAME)] = std::string(installer);
}

// Shell single quotes around a value that holds none.
std::string quoted(const std::string& value) {
    if (value.find('\'') != std::string::npos) throw std::runtime_error("a path holds a single quote");
    return "'" + value + "'";
}

int make_release(const fs::path& out, const fs::path& programs) {
    const fs::path installer_program = programs / "brackmoor-test-installer";
    // A new run replaces an earlier release, and nothing else: an existing
    // folder must be empty or hold one made by this program.
    const fs::file_status status = fs::symlink_status(out);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) throw std::runtime_error("--out names something that is not a folder");
        if (!fs::is_empty(out)) {
            std::ifstream conf(out / "packaging.conf");
            std::string first;
            std::getline(conf, first);
            if (first != RELEASE_MARKER) throw std::runtime_error("--out names a folder that is not a test release");
        }
        fs::remove_all(out);
    }
    fs::create_directories(out);
    const fs::path resource = out / "resource-tree";
    const auto now = std::chrono::system_clock::now();

    // Package payload: the thirteen roles; the remote route's three sources
    // under the names the route reads them by.
    PayloadTree payload;
    for (PayloadEntry& e : payload.entries) {
        if (e.role == "public-remote-relay-policy") e.path = "tools/remote_route_policy.py";
        if (e.role == "public-remote-relay-addon") e.path = "tools/mitm_remote_route.py";
        if (e.role == "public-remote-relay-controller") {
            e.path = "tools/" + std::string(launcher::UNINSTALL_CONTROLLER_NAME);
            // The stand-in controller, which the PowerShell stand-in runs.
            e.content = read_all(fs::path(BRACKMOOR_SOURCE_DIR) / "tests/support/scripts/remote-routing-controller.ps1");
        }
    }
    std::sort(payload.entries.begin(), payload.entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const PayloadEntry& e : payload.entries) write_host_file(resource / e.path, e.content);
    const fs::path payload_manifest = resource / "launcher" / std::string(launcher::PACKAGE_PAYLOAD_MANIFEST_NAME);
    write_host_file(payload_manifest, json::to_document_json(payload.document()));

    // Router runtime, packaged under router/bin: its mitmdump.exe is the
    // stand-in router, which the launch tests start from the pinned path.
    RouterTree router;
    router.mitmdump = read_all(programs / "brackmoor-router-standin");
    for (auto& f : router.files) {
        if (f.path == "mitmdump.exe") f.content = router.mitmdump;
    }
    // The redirector and its driver, which the elevated route holds to the
    // install boundary with the rest of the runtime.
    router.files.push_back({"_internal/mitmproxy_windows/windows-redirector.exe", "MZ synthetic redirector\n"});
    router.files.push_back({"_internal/mitmproxy_windows/WinDivert64.sys", "MZ synthetic packet driver\n"});
    router.install(resource / "router" / "bin");
    const fs::path router_manifest = resource / std::string(launcher::ROUTER_RUNTIME_MANIFEST);
    write_host_file(router_manifest, json::to_document_json(router.document()));

    // The game at the launcher-owned root, and its install manifest: its
    // Brackmoor.exe is the stub game, so a launch starts a real process.
    GameBuild game;
    for (GameFile& f : game.files) {
        if (f.path == "Brackmoor.exe") f.content = read_all(programs / "brackmoor-stub-game");
    }
    const fs::path install_manifest = resource / std::string(launcher::BUNDLED_MANIFEST_NAME);
    write_host_file(install_manifest, game.manifest_bytes());
    const fs::path drive = out / "drive";
    fs::create_directories(drive / "C");
    const platform::DriveMapper drives(drive);
    // The launcher-owned root under Program Files: one below LocalAppData
    // would overlap the launcher's own state, which start-up refuses.
    const std::string game_dir = std::string(TEST_RELEASE_PROGRAMFILES) + "\\Brackmoor Veltane Vessaline\\game";
    for (const GameFile& f : game.files) write_host_file(drives.to_host(game_dir + "\\" + f.path), f.content);
    fs::permissions(drives.to_host(game_dir + "\\Brackmoor.exe"), fs::perms::owner_all);
    fs::create_directories(drives.to_host(TEST_RELEASE_INSTALL_PREFIX).parent_path());
    fs::create_directories(drives.to_host(TEST_RELEASE_LOCALAPPDATA));

    // Both repositories, each with its own keys.
    TufRepository ui(now);
    TufRepository native(now);
    write_host_file(out / "roots" / "ui-root.json", ui.bootstrap_root());
    write_host_file(out / "roots" / "native-root.json", native.bootstrap_root());

    const std::string pack = test_release_pack_bytes();
    ui.put_pack(pack);
    ui.publish(json::Object{{std::string(launcher::remote_web_payload::TARGET_NAME), TufRepository::pack_target(pack, 1)}});
    write_repository(out / "repositories" / "ui", ui.files);
    write_host_file(out / "repositories" / "ui-pack.sha256", crypto::sha256_hex(pack, crypto::HexCase::lower) + "\n");
    // Signed now: the keys are gone once this program ends.
    const std::string next_pack = test_release_pack_bytes(true);
    ui.put_pack(next_pack);
    ui.publish(
        json::Object{{std::string(launcher::remote_web_payload::TARGET_NAME), TufRepository::pack_target(next_pack, 2)}});
    write_repository(out / "repositories" / "ui-next", ui.files);
    write_host_file(out / "repositories" / "ui-next-pack.sha256",
                    crypto::sha256_hex(next_pack, crypto::HexCase::lower) + "\n");
    const std::string unbounded_pack = test_release_pack_bytes(false, TEST_RELEASE_UNBOUNDED_BOOTSTRAP);
    ui.put_pack(unbounded_pack);
    ui.publish(json::Object{
        {std::string(launcher::remote_web_payload::TARGET_NAME), TufRepository::pack_target(unbounded_pack, 3)}});
    write_repository(out / "repositories" / "ui-unbounded", ui.files);

    const std::string current_installer = "synthetic installer of this release\n";
    put_installer(native, current_installer);
    const std::string date(TEST_RELEASE_DATE);
    native.publish(json::Object{{std::string(launcher::native_update::TARGET_NAME),
                                 installer_target(current_installer, release(TEST_RELEASE_SEQUENCE, date))}});
    write_repository(out / "repositories" / "native-current", native.files);
    native.files.clear();
    native.files["metadata/1.root.json"] = native.bootstrap_root();
    const std::string next_installer = read_all(installer_program);
    put_installer(native, next_installer);
    native.publish(json::Object{{std::string(launcher::native_update::TARGET_NAME),
                                 installer_target(next_installer, release(TEST_RELEASE_SEQUENCE + 1, date))}});
    write_repository(out / "repositories" / "native-41", native.files);

    // The pinned inputs, relative to this folder.
    std::string conf = std::string(RELEASE_MARKER) + "\n";
    conf += "install-manifest = " + fs::relative(install_manifest, out).string() + "\n";
    conf += "package-payload-manifest = " + fs::relative(payload_manifest, out).string() + "\n";
    conf += "router-runtime-manifest = " + fs::relative(router_manifest, out).string() + "\n";
    conf += "mitmdump = resource-tree/router/bin/mitmdump.exe\n";
    // The supported game executable, as a pinned input of its own.
    fs::create_directories(out / "inputs");
    fs::copy_file(drives.to_host(game_dir + "\\Brackmoor.exe"), out / "inputs" / "Brackmoor.exe");
    conf += "game-executable = inputs/Brackmoor.exe\n";
    conf += "remote-controller = resource-tree/tools/" + std::string(launcher::UNINSTALL_CONTROLLER_NAME) + "\n";
    for (const PayloadEntry& e : payload.entries) {
        if (e.role == "public-remote-relay-policy") conf += "remote-policy = resource-tree/" + e.path + "\n";
        if (e.role == "public-remote-relay-addon") conf += "remote-addon = resource-tree/" + e.path + "\n";
    }
    conf += "resource-tree = resource-tree\n";
    conf += "ui-tuf-root = roots/ui-root.json\n";
    conf += "native-tuf-root = roots/native-root.json\n";
    write_host_file(out / "packaging.conf", conf);

    write_host_file(out / "launcher.env", "LOCALAPPDATA=" + quoted(std::string(TEST_RELEASE_LOCALAPPDATA)) +
                                               "\nPROGRAMFILES=" + quoted(std::string(TEST_RELEASE_PROGRAMFILES)) +
                                               "\nBRACKMOOR_DRIVE_ROOT=" + quoted(fs::absolute(drive).string()) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 2 || args[0] != "--out" || args[1].empty()) {
        std::cerr << "usage: brackmoor-test-release --out DIR\n";
        return 2;
    }
    try {
        const std::optional<fs::path> self = platform::current_executable();
        if (!self) throw std::runtime_error("the program's own path is unavailable");
        return make_release(fs::absolute(args[1]), self->parent_path());
    } catch (const std::exception& e) {
        std::cerr << "brackmoor-test-release: " << e.what() << "\n";
        return 1;
    }
}
