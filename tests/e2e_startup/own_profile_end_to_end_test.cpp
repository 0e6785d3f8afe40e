// The installed launcher with the service on the same machine, its gameplay
// state in the launcher's own account-state folder, and the relay stand-in
// in front of it: hunters sign in by clicks on the window's page (headless
// Chromium), one hunts through the service's heartbeat, and the page's
// profile tabs and support views show what each hunter may see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "support/https_test_server.hpp"
#include "support/hunt_road.hpp"
#include "support/relay_stand_in.hpp"
#include "support/service_process.hpp"
#include "webview_page.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
namespace nu = launcher::native_update;
using json::Value;

// A Windows path of the release under this copy's drive tree.
fs::path on_drive(const InstalledCopy& copy, std::string_view windows_path) {
    std::string relative(windows_path.substr(3));  // after "C:\"
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return copy.drive / std::string(1, windows_path[0]) / relative;
}

// The gate's port from the window's load record; 0 before it loaded.
int gate_port(const fs::path& record) {
    const std::string prefix = "loaded http://127.0.0.1:";
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) return std::atoi(line.c_str() + prefix.size());
    }
    return 0;
}

const std::string PASSWORD = "correct horse battery";

struct Hunter {
    std::string name;
    std::string display;
    std::string bearer;  // the hunter's own sign-in at the service (the game's)
    std::int64_t user_id = 0;
};

// What one view of the page shows: its headings, paragraphs, notes and
// table rows (cell texts).
struct View {
    std::vector<std::string> headings, paragraphs, notes;
    std::vector<std::vector<std::string>> rows;
    std::string json;  // as read, for failure messages
};
std::ostream& operator<<(std::ostream& out, const View& view) { return out << view.json; }

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const Value& item : list.as_array()) out.push_back(item.is_string() ? item.as_string() : "?");
    return out;
}

View view_of(const Value& read) {
    View view;
    view.json = json::to_compact_json(read);
    if (!read.is_object() || read.find("rows") == nullptr) return view;
    view.headings = texts(read.at("headings"));
    view.paragraphs = texts(read.at("paragraphs"));
    view.notes = texts(read.at("notes"));
    for (const Value& row : read.at("rows").as_array()) view.rows.push_back(texts(row));
    return view;
}

using Rows = std::vector<std::vector<std::string>>;
using Texts = std::vector<std::string>;

class OwnProfileEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    std::set<pid_t> service_children;
    void TearDown() override {
        launcher.reset();
        reap_orphans(service_children);
    }

    // The service with the launcher's account-state folder as its gameplay
    // state root, as the README tells a player running both to start it; the
    // launcher's window reading its actions.
    void start() {
        std::vector<std::string> arguments = hunt_road::hunt_arguments(copy.dir.path() / "service");
        arguments.insert(arguments.end(), {"--trusted-proxy", RELAY_SOURCE_ADDRESS, "--trophy-lodge-enabled",
                                           "--profiles-enabled", "--gameplay-state-root", state_folder().string()});
        service = std::make_unique<RunningService>(arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        relay = std::make_unique<RelayStandIn>("127.0.0.1", service->port);
        service_children = own_children();
        serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
        serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");

        ASSERT_EQ(::mkfifo(page.actions().c_str(), 0600), 0);
        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = page.actions().string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = server.ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] = server.connect_to();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(service->port);
        env["BRACKMOOR_LAUNCHER_TEST_RELAY_ORIGIN"] = relay->origin();
        launcher = std::make_unique<InstalledLauncher>(copy.executable, std::vector<std::string>{}, env,
                                                       copy.dir.path(), "profile");
        ASSERT_TRUE(eventually_installed([&] { return gate_port(webview_record) != 0 || launcher->poll(); }));
        ASSERT_FALSE(launcher->poll()) << launcher->standard_error();
        ASSERT_TRUE(page.loaded());
    }

    fs::path state_root() const {
        return on_drive(copy, TEST_RELEASE_LOCALAPPDATA) / "BrackmoorVeltaneVessaline" / "launcher-web";
    }
    fs::path state_folder() const { return state_root() / "account-state"; }
    fs::path game_folder() const {
        return on_drive(copy, std::string(TEST_RELEASE_PROGRAMFILES) + "\\Brackmoor Veltane Vessaline\\game");
    }

    // Registered at the service, with the game's own sign-in there.
    Hunter sign_up(const std::string& name, const std::string& display) {
        Hunter hunter{name, display, "", 0};
        const std::string credentials = R"({"username":")" + name + R"(","password":")" + PASSWORD + "\"";
        EXPECT_EQ(hunt_road::private_call(service->port, "/vessaline/v1/register",
                                          credentials + R"(,"display_name":")" + display + "\"}")
                      .status,
                  201);
        const WireResponse login = hunt_road::private_call(service->port, "/vessaline/v1/login", credentials + "}");
        EXPECT_EQ(login.status, 200) << login.body;
        hunter.bearer = json::parse(login.body).at("session_token").as_string();
        return hunter;
    }

    std::int64_t game_user_id(const Hunter& hunter) {
        const std::string session = hunt_road::launch(service->port, hunter.bearer);
        return hunt_road::connect(service->port, session).at("account").at("user_id").as_int64();
    }

    // The launcher record's own id, set as another account's id at the
    // service would be.
    void set_local_id(const std::string& name, std::int64_t id) {
        const fs::path file = state_root() / "launcher-store.json";
        Value document = json::parse(read_text(file));
        document.as_object().at("accounts").as_object().at(name).as_object().insert_or_assign("id", id);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_compact_json(document);
    }

    // The `count`th answer the page's <output id> shows.
    Value output(const std::string& id, int count) { return page.shown(id, count); }
    // What the element at `selector` shows once `ready` (a condition over
    // it, `v`) holds.
    View view(const std::string& selector, const std::string& ready) {
        return view_of(page.run(
            "new Promise(function (done) { var v = document.querySelector(" + WebviewPage::quoted(selector) +
            "); function text(n) { return n.textContent.trim(); } function all(s) { return "
            "Array.prototype.map.call(v.querySelectorAll(s), text); } var seen = new MutationObserver(check); "
            "function check() { if (!(" + ready +
            ")) { return false; } seen.disconnect(); done({ html: v.innerHTML, headings: all('h2,h3'), "
            "paragraphs: all('p'), notes: all('.alert'), rows: Array.prototype.map.call(v.querySelectorAll('tbody "
            "tr'), function (r) { return Array.prototype.map.call(r.cells, text); }) }); return true; } if "
            "(!check()) { seen.observe(v, { attributes: true, childList: true, subtree: true, characterData: true "
            "}); } })"));
    }
    // A support view once it has shown its `count`th answer.
    View support_view(const std::string& id, int count) {
        return view("#" + id, "Number(v.getAttribute('data-count')) >= " + std::to_string(count));
    }

    // Signed in through the page's own form.
    void sign_in(const Hunter& hunter) {
        page.type("username", hunter.name);
        page.type("password", PASSWORD);
        page.click("sign-in-button");
        EXPECT_EQ(output("sign-in-reply", ++sign_ins), json::parse(R"({"status":200,"body":{"ok":true}})"));
    }

    struct Tabs {
        std::string handle;
        View history, best, expedition, achievements;
    };
    // The hunter's own profile, opened from the page and each tab clicked:
    // the history and best tabs drawn by the community pages' script, the
    // expedition once that script has asked for its photographs too.
    Tabs own_tabs(const std::string& handle) {
        Tabs tabs;
        const std::string base = "#profile/" + handle + "/statistics";
        const auto tab = [&](const std::string& hash, const std::string& marks) {
            return view("#ajax_content .statistics-content",
                        "window.location.hash === " + WebviewPage::quoted(hash) + " && " + marks);
        };
        const std::string records = "v.getAttribute('data-bvx-records') === window.location.hash";
        const std::string drawn = "v.getAttribute('data-page-view') === window.location.hash";
        page.click("open-profile");
        tabs.history = tab(base + "/history", records);
        tabs.handle = page.run("document.getElementById('profile-handle').textContent").as_string();
        page.click("tab-best");
        tabs.best = tab(base + "/best", records);
        page.click("tab-expedition");
        tabs.expedition = tab(base, drawn + " && v.getAttribute('data-bvx-expedition-media') === window.location.hash");
        page.click("tab-achievements");
        tabs.achievements = tab("#profile/" + handle + "/achievements", drawn);
        return tabs;
    }

    InstalledCopy copy;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    fs::path webview_record = copy.dir.path() / "webview.record";
    WebviewPage page{copy.dir.path() / "webview.actions", webview_record};
    int sign_ins = 0;
    std::unique_ptr<RunningService> service;
    std::unique_ptr<RelayStandIn> relay;
    std::unique_ptr<InstalledLauncher> launcher;
};

TEST_F(OwnProfileEndToEnd, ProfileTabsAndSupportOfASignedInHunter) {
    start();
    Hunter alice = sign_up("alice", "Alice of Fenmarch");
    Hunter bob = sign_up("bob", "Bob Underbank");
    const std::int64_t bob_user = game_user_id(bob);

    // A guest's support home.
    page.click("open-support");
    const View guest = support_view("support-home", 1);
    ASSERT_FALSE(guest.headings.empty()) << guest;
    EXPECT_EQ(guest.headings[0], "Welcome to the vessaline launcher") << guest;

    // Alice signs in on the page; her launcher record id names Bob at the
    // service.
    sign_in(alice);
    set_local_id("alice", bob_user);

    // Alice hunts once, through the service's heartbeat.
    const std::string session = hunt_road::launch(service->port, alice.bearer);
    alice.user_id = hunt_road::connect(service->port, session).at("account").at("user_id").as_int64();
    hunt_road::heartbeat_ok(service->port, session, hunt_road::hunt_body());
    hunt_road::heartbeat_ok(service->port, session, hunt_road::harvest_body());
    hunt_road::heartbeat_ok(service->port, session, "{}");
    ASSERT_NE(alice.user_id, bob_user);

    // Her profile's tabs show her hunt: the demo data's Marsh Stag.
    const Tabs mine = own_tabs("alice");
    EXPECT_EQ(mine.handle, "alice");
    ASSERT_EQ(mine.history.rows.size(), 1u) << mine.history;
    EXPECT_TRUE(mine.history.notes.empty()) << mine.history;
    ASSERT_EQ(mine.history.rows[0].size(), 6u) << mine.history;
    EXPECT_EQ(mine.history.rows[0][0], "#1") << mine.history;
    EXPECT_EQ(mine.history.rows[0][3], "Marsh Stag") << mine.history;
    EXPECT_NE(mine.history.rows[0][4], "Not recorded") << mine.history;
    ASSERT_EQ(mine.best.rows.size(), 1u) << mine.best;
    EXPECT_EQ(mine.best.rows[0][0], "Marsh Stag") << mine.best;
    EXPECT_EQ(mine.expedition.rows, (Rows{{"#1", "Marsh Stag", "yes"}})) << mine.expedition;
    EXPECT_FALSE(mine.achievements.rows.empty()) << mine.achievements;
    for (const auto& row : mine.achievements.rows) EXPECT_NE(row.back(), "0") << mine.achievements;

    // The document-backed bodies, as the page asks for them, read the
    // co-located folder.
    EXPECT_EQ(page.run("Promise.all(['/_bridge/health', '/_profile/hunt-history'].map(function (route) { return "
                       "window.fetch(route, { credentials: 'same-origin', cache: 'no-store' }).then(function (r) { "
                       "return r.json(); }); })).then(function (a) { return { stateFolder: a[0].state_folder, "
                       "harvests: a[1].totals.harvests }; })"),
              json::parse(R"({"stateFolder":true,"harvests":1})"));

    // Alice chooses a background from the pack's document: her boot model
    // and her profile show it.
    const std::string read = "function (route) { return window.fetch(route, { credentials: 'same-origin', cache: "
                             "'no-store' }).then(function (r) { return r.json(); }); }";
    const json::Value chosen = page.run("window.fetch('/game/user/backgrounds', { method: 'POST', credentials: 'same-origin', "
                       "cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: '{\"id\": 3}' })"
                       ".then(function () { return Promise.all(['/_bridge/boot', '/game/user/" +
                       std::to_string(alice.user_id) + "/profile'].map(" + read +
                       ")); }).then(function (a) { return { chosen: a[0].profileBackground, handle: "
                       "a[0].boot.handle, background: a[1].background }; })");
    EXPECT_EQ(chosen,
              json::parse(R"({"chosen":3,"handle":"alice","background":"https://www.example.test/img/fenmarch-dawn.jpg"})"))
        << json::to_compact_json(chosen);

    // Support: the signed-in home, and a bundle whose game log names Alice
    // and holds a bearer, neither of which the unpacked bundle holds.
    page.click("open-support");
    const View home = support_view("support-home", 2);
    ASSERT_FALSE(home.headings.empty()) << home;
    EXPECT_EQ(home.headings[0], "Welcome back, " + alice.display) << home;
    std::ofstream(game_folder() / "console.log", std::ios::binary)
        << "hunter alice joined as " << alice.display << "\nPOST /v1/Me/me Authorization: Bearer " << alice.bearer
        << "\n\xff\xfe\x01 ALICE \xc3\n";
    page.click("make-support-bundle");
    const View made = support_view("support-bundle", 1);
    ASSERT_EQ(made.paragraphs.size(), 1u) << made;
    const std::string filename = made.paragraphs[0];
    std::optional<fs::path> bundle;
    for (const auto& e : fs::recursive_directory_iterator(copy.drive)) {
        if (e.is_regular_file() && e.path().filename() == filename) bundle = e.path();
    }
    ASSERT_TRUE(bundle) << filename;
    const fs::path unpacked = copy.dir.path() / "unpacked";
    const std::string command =
        "python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" + bundle->string() +
        "' '" + unpacked.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string everything;
    for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
        if (e.is_regular_file()) everything += read_text(e.path());
    }
    ASSERT_NE(everything.find("gameLogs"), std::string::npos);
    const std::string folded = ascii::to_lower(everything);
    for (const std::string& secret :
         {std::string("alice"), ascii::to_lower(alice.display), ascii::to_lower(alice.bearer)}) {
        EXPECT_EQ(folded.find(secret), std::string::npos) << secret << "\n" << everything;
    }

    // Alice signs out; Bob, whose service id is Alice's launcher id, signs
    // in on the same page and sees only his own: no hunt.
    page.click("sign-out-button");
    EXPECT_EQ(output("sign-out-reply", 1), json::parse(R"({"status":204})"));
    sign_in(bob);
    const Tabs theirs = own_tabs("bob");
    EXPECT_EQ(theirs.handle, "bob");
    // (his one connect left a hunt of his own without harvests)
    EXPECT_TRUE(theirs.history.rows.empty()) << theirs.history;
    EXPECT_TRUE(theirs.history.notes.empty()) << theirs.history;
    EXPECT_TRUE(theirs.best.rows.empty()) << theirs.best;
    EXPECT_EQ(theirs.best.notes, Texts{"No personal bests recorded yet."}) << theirs.best;
    EXPECT_TRUE(theirs.expedition.rows.empty()) << theirs.expedition;
    EXPECT_EQ(theirs.expedition.notes, Texts{"No expedition recorded yet."}) << theirs.expedition;
    EXPECT_EQ(theirs.achievements.notes, Texts{"No achievements yet."}) << theirs.achievements;
    page.click("open-support");
    const View bobs_home = support_view("support-home", 3);
    ASSERT_FALSE(bobs_home.headings.empty()) << bobs_home;
    EXPECT_EQ(bobs_home.headings[0], "Welcome back, " + bob.display) << bobs_home;
}

}  // namespace
}  // namespace brackmoor::testing
