// Synthetic install trees for the launcher's install, Steam and packaged
// resource tests: a drive tree in a temp folder (drive paths "C:\..." map
// under it through the real DriveMapper), a game build with its install
// manifest, Steam's control files, and packaged resource trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/install_verification.hpp"
#include "platform/windows_path.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

inline std::string upper_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes, crypto::HexCase::upper); }

inline void write_host_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("test file could not be written");
}

// A drive tree: <temp>/drive/C is "C:\".
class DriveTree {
public:
    DriveTree() : drives_(dir_.path() / "drive") { std::filesystem::create_directories(dir_.path() / "drive" / "C"); }

    const platform::DriveMapper& drives() const { return drives_; }
    const std::filesystem::path& temp() const { return dir_.path(); }
    std::filesystem::path host(std::string_view drive_path) const { return drives_.to_host(drive_path); }

    void write(std::string_view drive_path, std::string_view bytes) const { write_host_file(host(drive_path), bytes); }
    void make_directory(std::string_view drive_path) const { std::filesystem::create_directories(host(drive_path)); }
    // A symbolic link at the drive path to a host target.
    void link(std::string_view drive_path, const std::filesystem::path& target) const {
        std::filesystem::create_directories(host(drive_path).parent_path());
        std::filesystem::create_symlink(target, host(drive_path));
    }

private:
    TempDir dir_;
    platform::DriveMapper drives_;
};

struct GameFile {
    std::string path;  // relative, forward slashes
    std::string content;
    bool fast = false;
};

// A synthetic game build and its install manifest.
struct GameBuild {
    std::string build_id = "synthetic-51836027";
    std::vector<GameFile> files = {
        {"Brackmoor.exe", "MZ synthetic game executable\n", true},
        {"data/world.pak", "synthetic world data\n", false},
        {"data/ui/strings.txt", "hello hunter\n", true},
        {"empty.cfg", "", false},
    };

    json::Value document() const {
        json::Array records;
        for (const GameFile& file : files) {
            records.push_back(json::Object{{"path", file.path},
                                           {"length", static_cast<std::int64_t>(file.content.size())},
                                           {"sha256", upper_sha256(file.content)},
                                           {"fast", file.fast}});
        }
        return json::Object{{"schema", 1}, {"build_id", build_id}, {"files", std::move(records)}};
    }
    std::string manifest_bytes() const { return json::to_document_json(document()); }
    launcher::InstallManifest manifest() const {
        return launcher::parse_install_manifest(document(), upper_sha256(manifest_bytes()));
    }
    // Writes every file below the game directory (a drive path).
    void install(const DriveTree& tree, std::string_view game_directory) const {
        tree.make_directory(game_directory);
        for (const GameFile& file : files) {
            std::string drive_path(game_directory);
            drive_path += '\\';
            drive_path += file.path;
            tree.write(drive_path, file.content);
        }
    }
};

// libraryfolders.vdf in the newer form (numbered objects with a "path").
inline std::string library_folders_vdf(const std::vector<std::string>& libraries) {
    std::string out = "\"libraryfolders\"\n{\n\t\"contentstatsid\"\t\t\"123\"\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        std::string escaped;
        for (char c : libraries[i]) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        out += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped +
               "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"618404\"\t\t\"1\"\n\t\t}\n\t}\n";
    }
    return out + "}\n";
}

// libraryfolders.vdf in the older form (a numbered key whose value is the path).
inline std::string library_folders_vdf_old(const std::vector<std::string>& libraries) {
    std::string out = "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1\"\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        std::string escaped;
        for (char c : libraries[i]) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        out += "\t\"" + std::to_string(i + 1) + "\"\t\t\"" + escaped + "\"\n";
    }
    return out + "}\n";
}

inline std::string app_manifest_acf(std::string_view install_dir, std::string_view app_id = "618404") {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(app_id) + "\"\n\t\"name\"\t\t\"Synthetic\"\n" +
           "\t\"installdir\"\t\t\"" + std::string(install_dir) + "\"\n}\n";
}

// A Steam installation at `steam_root` whose own library holds the game in
// steamapps\common\<install_dir>\game.
inline std::string install_steam_game(const DriveTree& tree, const GameBuild& build, const std::string& library,
                                      const std::string& install_dir = "Brackmoor") {
    tree.write(library + "\\steamapps\\appmanifest_618404.acf", app_manifest_acf(install_dir));
    const std::string game = library + "\\steamapps\\common\\" + install_dir + "\\game";
    build.install(tree, game);
    return game;
}

}  // namespace brackmoor::testing
