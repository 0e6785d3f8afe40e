// Pieces the Play-road suites share: JSON comparison, the window's record,
// the page's counted answers, and closing the window at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/native_update.hpp"
#include "launcher/private_api/client.hpp"
#include "launcher/remote_web_payload/selection.hpp"
#include "support/demo_data_rewrite.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing {

// The service in `folder` with the demo data and a lodge the page's lodge
// tables know, and the whole catalogue folder as `make run` serves it (the
// store sells a tent, and a pitched tent becomes its owner's spawn); the
// hunter's account; both repositories of the release on `repositories`.
// Its port is 0 when it did not start.
inline std::unique_ptr<RunningService> start_play_road_service(const fs::path& folder, const std::string& password,
                                                               HttpsTestServer& repositories) {
    const fs::path demo = folder / "demo";
    write_demo_data(demo.string());
    demo_data::offer_production_lodge_ids(demo);
    demo_data::rebind_testing_policy(demo);
    auto service = std::make_unique<RunningService>(std::vector<std::string>{
        "--corpus", demo.string(), "--data-dir", (folder / "data").string(), "--catalogues",
        (demo / "catalogues").string()});
    if (service->port == 0) return service;
    const launcher::PrivateServerClient client(
        launcher::PrivateServerEndpoint("http://127.0.0.1:" + std::to_string(service->port)));
    client.register_account("hunter.one", password, "Hunter One");
    serve_repository(repositories, launcher::remote_web_payload::REPOSITORY_PREFIX, "ui");
    serve_repository(repositories, launcher::native_update::REPOSITORY_PREFIX, "native-current");
    return service;
}

// Equal JSON; a failure shows the answer as JSON.
inline ::testing::AssertionResult same_json(const json::Value& actual, std::string_view expected) {
    if (actual == json::parse(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << json::to_compact_json(actual) << " is not " << expected;
}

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

// A page script settling on the `count`th answer shown in <output id>.
inline std::string shown_script(const std::string& id, int count) {
    return "new Promise(function (done) { var o = document.getElementById('" + id +
           "'); function check() { if (Number(o.getAttribute('data-count')) < " + std::to_string(count) +
           ") { return false; } done(JSON.parse(o.textContent)); return true; } if (!check()) { new "
           "MutationObserver(check).observe(o, { attributes: true }); } })";
}

// The browser's window closes: the launcher ends with 0, and nothing but
// `keep` is left of what the test started.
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
