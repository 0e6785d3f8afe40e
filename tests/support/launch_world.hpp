// A synthetic world for the launch tests: a drive tree with a per-user
// LocalAppData, a resource root holding a pinned install manifest, a game
// directory, launch effects pointing at all of it, and (on request) the stub
// game installed as Brackmoor.exe and the stand-in router started from the
// pinned mitmdump path.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_effects.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/eventually.hpp"
#include "support/install_tree.hpp"

namespace brackmoor::testing {

// Builds a launch's surroundings on disk under one temp folder and wires launch effects to them.
// The constructor sets the environment, layout, pins and process scan, then installs a default
// game; tests change the world through its methods and take effects() and config() from it.
// Installing a game or starting the router also rewrites the matching pin in effects_, so a copy
// of the effects taken earlier keeps the old pin. The stub game is steered through files in the
// game directory, the router through its command line. A file that cannot be opened reads as an
// empty string.
inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
}

// The text of the exception an action raises, or "<no error>".
inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// Whether the process runs (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing; it only asks whether the pid exists and may be signalled.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or ')', so the state letter is counted from
    // the last ')': in "42 (stub) S 1" that is index 8, and the state stands at 10. A process gone
    // since the kill check leaves the line empty and counts as ended.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

inline std::string program_path(const std::string& name) { return std::string(BRACKMOOR_BIN_DIR) + "/" + name; }

class LaunchWorld {
public:
    static constexpr const char* LOCAL_APP_DATA = "C:\\Users\\player\\AppData\\Local";
    static constexpr const char* GAME_DIRECTORY = "C:\\Games\\Brackmoor\\game";

    LaunchWorld() : resource_root_(tree_.temp() / "resources") {
        std::filesystem::create_directories(resource_root_);
        tree_.make_directory(LOCAL_APP_DATA);
        environment_ = std::make_shared<platform::MapEnvironment>();
        environment_->set("LOCALAPPDATA", LOCAL_APP_DATA);
        effects_ = launcher::default_launch_effects(tree_.temp() / "drive");
        effects_.environment = environment_;
        // Captured by value below, so the layout function does not refer back to this object.
        const auto root = resource_root_;
        effects_.layout = [root] { return launcher::RuntimeLayout(root, false); };
        effects_.pins.expected_game_sha256.clear();
        effects_.pins.router_sha256.clear();
        scan_own_processes();
        // Comes last because it stores the manifest pin in effects_, which the assignment from
        // default_launch_effects would overwrite.
        install_game(build_);
    }
    // Ends the router while tree_ still exists, since its executable, drive root and log all lie
    // there.
    ~LaunchWorld() { stop_router(); }

    const DriveTree& tree() const { return tree_; }
    launcher::LaunchEffects& effects() { return effects_; }
    platform::MapEnvironment& environment() { return *environment_; }
    const std::filesystem::path& resource_root() const { return resource_root_; }
    std::filesystem::path game_host() const { return tree_.host(GAME_DIRECTORY); }
    std::filesystem::path state_root() const { return tree_.host(LOCAL_APP_DATA) / "BrackmoorVeltaneVessaline"; }
    std::filesystem::path routing_dir() const { return state_root() / "routing"; }

    launcher::LauncherConfig config(std::int64_t port = 18080) const {
        launcher::LauncherConfigFields fields;
        fields.repository_root = resource_root_;
        fields.game_directory = GAME_DIRECTORY;
        fields.compatibility_server_port = port;
        return launcher::LauncherConfig(fields);
    }

    // Installs the build and pins its manifest.
    void install_game(const GameBuild& build) {
        build_ = build;
        build.install(tree_, GAME_DIRECTORY);
        const std::string manifest = build.manifest_bytes();
        write_host_file(resource_root_ / std::string(launcher::BUNDLED_MANIFEST_NAME), manifest);
        // Hashed from the same string that was written, so file and pin agree; a test that edits
        // the manifest afterwards breaks that match.
        effects_.pins.install_manifest_sha256 = upper_sha256(manifest);
    }

    // The stub game as Brackmoor.exe (and the manifest pinning it).
    void install_stub_game() {
        GameBuild build;
        build.files = {{"Brackmoor.exe", read_whole_file(program_path("brackmoor-stub-game")), true},
                       {"data/world.pak", "synthetic world data\n", false}};
        install_game(build);
        std::filesystem::permissions(game_host() / "Brackmoor.exe", std::filesystem::perms::owner_all);
    }
    // The launch's process scan, narrowed to programs run from this world's
    // drive: other tests start games of the same name beside this one.
    void scan_own_processes() {
        // The exe links in /proc hold resolved paths, so the prefix must be resolved too. The
        // closing slash keeps a folder "/tmp/w1" from also matching programs under "/tmp/w10".
        const std::string drive = std::filesystem::weakly_canonical(tree_.temp()).string() + "/";
        effects_.scan_processes = [drive](std::string_view name) {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string pid = entry.path().filename().string();
                // Entries such as "self" or "meminfo" are not processes.
                if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                std::error_code error;
                const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
                // The link cannot be read when the process has just ended or belongs to another
                // user; such entries are passed over instead of failing the scan.
                if (error || !exe.string().starts_with(drive)) continue;
                std::ifstream comm(entry.path() / "comm");
                std::string line;
                std::getline(comm, line);
                // Linux cuts comm to 15 characters. "Brackmoor.exe" has 13 and compares whole, but
                // a name longer than 15 would never match.
                if (line == name) return true;
            }
            return false;
        };
    }
    void set_stub_mode(const std::string& mode) const { write_host_file(game_host() / "stub-game-mode", mode); }
    // In one rename: the waiting stub must never read the file half written.
    void release_stub(const std::string& code = "") const {
        // The ".part" file sits beside its target, so both are on one filesystem, as an atomic
        // rename needs.
        const auto release = game_host() / "stub-game-release";
        write_host_file(release.string() + ".part", code);
        std::filesystem::rename(release.string() + ".part", release);
    }
    std::filesystem::path stub_record() const { return game_host() / "stub-game-record.json"; }

    // Starts the stand-in router from the pinned path; waits until it has
    // published its state.
    void start_router(std::int64_t port, const std::string& mode = "release") {
        const auto router = tree_.host(std::string(launcher::ROUTER_EXECUTABLE_PATH));
        std::filesystem::create_directories(router.parent_path());
        // An executable already at the pinned path is kept, so a later start reuses it, and the
        // pin below is taken from whatever is there.
        if (!std::filesystem::exists(router)) {
            std::filesystem::copy_file(program_path("brackmoor-router-standin"), router);
            std::filesystem::permissions(router, std::filesystem::perms::owner_all);
        }
        effects_.pins.router_sha256 = upper_sha256(read_whole_file(router));
        // A state file left by an earlier router would end the wait below before the new one has
        // published its own.
        std::filesystem::remove(routing_dir() / "routing-state.json");
        router_log_ = tree_.temp() / "router-requests.log";
        router_.emplace(platform::PidfdProcess::spawn(
            {router.string(), "--drive-root", (tree_.temp() / "drive").string(), "--local-app-data", LOCAL_APP_DATA,
             "--port", std::to_string(port), "--request-tag", effects_.pins.reset_request_tag, "--ack-tag",
             effects_.pins.reset_ack_tag, "--mode", mode, "--bind-file", (game_host() / "stub-game-session").string(),
             "--log", router_log_.string()},
            {}));
        // An early exit ends the wait as well, so a router that dies at once does not use up the
        // whole timeout; the poll after it tells the two outcomes apart. On either throw router_
        // stays set, and the destructor still stops it.
        if (!eventually([&] { return std::filesystem::exists(routing_dir() / "routing-state.json") || router_->poll(); })) {
            throw std::runtime_error("router stand-in did not start");
        }
        if (router_->poll()) throw std::runtime_error("router stand-in ended");
    }
    // Does nothing without a router, so a test may call it before the destructor does. The log
    // stays readable afterwards, as only the process handle is dropped.
    void stop_router() {
        if (router_) {
            router_->terminate();
            router_->wait_for(std::chrono::seconds(30));
            router_.reset();
        }
    }
    std::optional<platform::PidfdProcess>& router() { return router_; }
    // Empty until the first start_router, because the log path is not set before then.
    std::string router_requests() const { return read_whole_file(router_log_); }

private:
    // Must stay the first member: resource_root_ is initialised from it, and members are destroyed
    // in reverse order, so it outlives the rest.
    DriveTree tree_;
    std::filesystem::path resource_root_;
    std::shared_ptr<platform::MapEnvironment> environment_;
    launcher::LaunchEffects effects_;
    GameBuild build_;
    std::optional<platform::PidfdProcess> router_;
    std::filesystem::path router_log_;
};

}  // namespace brackmoor::testing
