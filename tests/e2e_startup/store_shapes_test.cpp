// The account store's shapes that a sign-in could not use, on the installed
// launcher: a hunter whose password verifier is of a work profile the
// launcher never writes signs in again; a launcher folder that cannot keep a
// sign-in spends none at the service and says why; and a folder, a FIFO or
// this user's file at mode 000 at the store's path at the start leaves the
// page up, saying what stands there with the action that fits it.
#include "play_road_fixture.hpp"

#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "support/read_only_folder.hpp"

namespace brackmoor::testing {
namespace {

using json::Value;

// A sign-in from the page's own form posts: its answer's status and message.
std::string sign_in_script(const std::string& password) {
    return "fetch('/_auth/login', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
           "JSON.stringify({username: 'hunter.one', password: '" + password + "'})}).then(function (r) { "
           "return r.json().then(function (b) { return [r.status, b.message || null]; }); })";
}

class StoreShapesEndToEnd : public PlayRoadFixture {
protected:
    fs::path store() const {
        return drive_path(std::string(TEST_RELEASE_LOCALAPPDATA)) / "BrackmoorVeltaneVessaline" / "launcher-web" /
               std::string(launcher::LAUNCHER_STORE_FILE_NAME);
    }
    Value notices() const {
        const Value status = json::parse(page("GET", "/_launch/status").body);
        const Value* said = status.find("notices");
        return said != nullptr ? *said : Value(json::Array{});
    }
    Value sign_in() { return run_in_page(sign_in_script(PLAY_ROAD_PASSWORD)); }

    // The notices the window's page shows at its top.
    Value shown_notices() {
        return run_in_page("[...document.querySelectorAll('#bvx-launcher-notices p')].map(function (p) { "
                           "return p.textContent; })");
    }

    // The launcher started with `make` done to the store's path first: its
    // page comes up and says `said`, and so does the launch status from its
    // first read; once `undo` has taken the action it names, neither does.
    void expect_said_at_start(const std::function<void()>& make, launcher::GateNotice said,
                              const std::function<void()>& undo = {}) {
        fs::create_directories(store().parent_path());
        make();
        const std::unique_ptr<InstalledLauncher> launcher = start_with_page("store shape");
        ASSERT_NE(port, 0) << launcher->standard_error();
        const std::string sentence(launcher::gate_notice_text(said));
        EXPECT_EQ(notices(), Value(json::Array{Value(sentence)}));
        EXPECT_TRUE(eventually_installed([&] { return shown_notices() == Value(json::Array{Value(sentence)}); }))
            << json::to_compact_json(shown_notices());
        const Value refused = sign_in();
        EXPECT_EQ(refused.at(1), Value("Sign-in could not be completed. " + sentence))
            << json::to_compact_json(refused);
        if (undo) {
            undo();
            EXPECT_EQ(notices(), Value(json::Array{}));
            EXPECT_EQ(sign_in().at(0), Value(std::int64_t{200}));
        }
        close_window(*launcher);
    }
};

TEST_F(StoreShapesEndToEnd, AVerifierOfAnotherProfileAndAFolderThatCannotKeepASignIn) {
    const std::unique_ptr<InstalledLauncher> launcher = start_with_page("verifiers");
    ASSERT_NE(port, 0) << launcher->standard_error();
    ASSERT_EQ(sign_in().at(0), Value(std::int64_t{200}));
    int spent = 1;

    // 1. Her verifier rewritten by a tool (every number a float, numbers as
    // text) or with a work factor past the memory ceiling: she signs in
    // again, once each at the service, and her verifier is the launcher's own
    // again.
    for (const Value& n : {Value(16384.0), Value("16384"), Value(std::int64_t{1'048'576})}) {
        Value document = json::parse(read_text(store()));
        document.at("accounts").at("hunter.one").at("password").as_object().insert_or_assign("n", n);
        std::ofstream(store(), std::ios::trunc) << json::to_compact_json(document);
        const Value answer = sign_in();
        EXPECT_EQ(answer.at(0), Value(std::int64_t{200})) << json::to_compact_json(n) << json::to_compact_json(answer);
        ++spent;
        EXPECT_EQ(json::parse(read_text(store())).at("accounts").at("hunter.one").at("password").at("n"),
                  Value(std::int64_t{16384}));
    }
    EXPECT_EQ(notices(), Value(json::Array{}));

    // 2. The launcher's folder read-only (as on a full disk): more sign-ins
    // than the service's share left of eight in fifteen minutes, each refused
    // here with its own sentence; the page says why.
    const std::string unwritable(launcher::gate_notice_text(launcher::GateNotice::store_unwritable));
    const std::string before = read_text(store());
    {
        ReadOnlyFolder read_only(store().parent_path());
        ASSERT_TRUE(read_only.made());
        for (int i = spent; i <= 8; ++i) {
            const Value refused = sign_in();
            ASSERT_EQ(refused.at(0), Value(std::int64_t{503})) << json::to_compact_json(refused);
            EXPECT_EQ(refused.at(1), Value("Sign-in could not be completed. " + unwritable));
        }
        EXPECT_EQ(notices(), Value(json::Array{Value(unwritable)}));
    }
    // Room again: the notice ends before anyone signs in.
    EXPECT_EQ(notices(), Value(json::Array{}));
    EXPECT_EQ(read_text(store()), before);
    // None of them reached the service: her next sign-in is inside her share.
    ASSERT_EQ(sign_in().at(0), Value(std::int64_t{200}));
    EXPECT_EQ(notices(), Value(json::Array{}));
    close_window(*launcher);
}

TEST_F(StoreShapesEndToEnd, AFolderAtTheStorePathAtTheStartLeavesThePageUp) {
    expect_said_at_start([&] { fs::create_directory(store()); }, launcher::GateNotice::store_not_a_file);
}

TEST_F(StoreShapesEndToEnd, AFolderAtTheLockFileIsToldAsTheLockAndEndsOnceMoved) {
    const fs::path lock = store().parent_path() / ".launcher-store.json.lock";
    expect_said_at_start([&] { fs::create_directory(lock); }, launcher::GateNotice::store_lock,
                         [&] { fs::rename(lock, copy.dir.path() / "moved-lock"); });
}

TEST_F(StoreShapesEndToEnd, AFifoAtTheStorePathAtTheStartLeavesThePageUp) {
    expect_said_at_start([&] { ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0); },
                         launcher::GateNotice::store_not_a_file);
}

TEST_F(StoreShapesEndToEnd, AFileItsOwnerMayNotReadAtTheStartLeavesThePageUp) {
    expect_said_at_start(
        [&] {
            std::ofstream(store()) << R"({"schemaVersion": 1, "accounts": {}, "sessions": {}})";
            fs::permissions(store(), fs::perms::none);
        },
        launcher::GateNotice::store_mode);
}

}  // namespace
}  // namespace brackmoor::testing
