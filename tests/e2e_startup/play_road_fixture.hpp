// What the suites that drive the installed launcher's window share: the
// window's record, the gate's port from it, and the window's close.
#pragma once

#include <signal.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installed_release.hpp"

namespace brackmoor::testing {

inline std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The render gate's port, once the window has loaded its page.
inline std::optional<int> loaded_gate_port(const fs::path& webview_record) {
    const std::string prefix = "loaded http://127.0.0.1:";
    for (const std::string& line : lines_of(webview_record)) {
        if (!line.starts_with(prefix) || line.find("/?payload=") == std::string::npos) continue;
        return std::stoi(line.substr(prefix.size()));
    }
    return std::nullopt;
}

// The browser's window closes: the launcher ends with 0, and nothing it
// started is left (beside the test's own `keep`).
inline void close_launcher_window(InstalledLauncher& launcher, const std::set<pid_t>& keep) {
    std::set<pid_t> browsers;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(e.path() / "stat");
        const std::string parent = " " + std::to_string(launcher.pid()) + " ";
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(chromium") == std::string::npos) continue;
        if (stat.compare(close + 3, parent.size(), parent) == 0) browsers.insert(std::stoi(name));
    }
    ASSERT_EQ(browsers.size(), 1u);
    ::kill(*browsers.begin(), SIGTERM);
    EXPECT_EQ(launcher.wait(), 0) << launcher.standard_error();
    EXPECT_TRUE(eventually_installed([&] { return own_children(keep).empty(); }, std::chrono::seconds(60)))
        << own_children(keep).size() << " processes left";
}

}  // namespace brackmoor::testing
