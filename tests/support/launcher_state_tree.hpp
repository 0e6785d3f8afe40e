// A launcher state tree made and locked for real in a temp folder: a drive
// tree with LocalAppData, a resource root and a game root, as the signed
// repository tests need it.
#pragma once

#include <filesystem>
#include <memory>

#include "launcher/shell/web_launcher/state_tree.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::testing {

struct LauncherStateTree {
    explicit LauncherStateTree(const std::filesystem::path& temp) : drives(temp / "drive") {
        const std::filesystem::path local = temp / "drive/C/Users/hunter/AppData/Local";
        resource_root = temp / "drive/C/Program Files/Vessaline/_internal";
        game_root = temp / "drive/C/Steam/steamapps/common/Brackmoor";
        for (const std::filesystem::path& p : {local, resource_root, game_root}) std::filesystem::create_directories(p);
        env.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
        auto [root, held] = launcher::detail::resolve_launcher_state_root_and_lease(env, drives, resource_root, game_root);
        state_root = root;
        lease = std::make_unique<launcher::LockedDirectoryTree>(std::move(held));
    }

    platform::MapEnvironment env;
    platform::DriveMapper drives;
    std::filesystem::path resource_root, game_root, state_root;
    std::unique_ptr<launcher::LockedDirectoryTree> lease;
};

}  // namespace brackmoor::testing
