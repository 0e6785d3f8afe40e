// The layout of the synthetic release that brackmoor-test-release writes and
// the packaged end-to-end tests read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "launcher/shell/mirror_runtime/server.hpp"
#include "support/test_release_profile_page.hpp"
#include "support/web_pack_writer.hpp"

namespace brackmoor::testing {

// The release the packaged build is (its compiled-in native release record).
inline constexpr std::int64_t TEST_RELEASE_SEQUENCE = 40;
inline constexpr std::string_view TEST_RELEASE_DATE = "20260827";
inline constexpr std::string_view TEST_RELEASE_LOCALAPPDATA = "C:\\Users\\hunter\\AppData\\Local";
inline constexpr std::string_view TEST_RELEASE_PROGRAMFILES = "C:\\Program Files";
// Where `cmake --install` puts the launcher, inside the release's drive tree.
inline constexpr std::string_view TEST_RELEASE_INSTALL_PREFIX = "C:\\Games\\BrackmoorVeltaneVessaline";
inline constexpr std::string_view TEST_RELEASE_INSTALL_RELATIVE = "drive/C/Games/BrackmoorVeltaneVessaline";

// The stock page bootstrap of the release's pack: the page bridge object
// with its empty settings methods and its start-button click shim.
inline constexpr std::string_view TEST_RELEASE_BOOTSTRAP =
    "window.kvlauncher = {\n"
    "    getSettings: function () { return {}; },\n"
    "    getCurrentSettings: function () { return {}; },\n"
    "    setCurrentSettings: function () {},\n"
    "    startGame: function () {}\n"
    "};\n"
    "document.addEventListener(\"click\", function (e) {\n"
    "    var t = e.target;\n"
    "    var button = t && t.closest ? t.closest(\".startGameButton\") : null;\n"
    "    if (!button) { return; }\n"
    "    e.preventDefault();\n"
    "    window.kvlauncher.startGame(JSON.parse(button.getAttribute(\"data-selection\")));\n"
    "});\n"
    "window.__stockStartButtons = function () { return document.querySelectorAll(\".startGameButton\"); };\n";

// A stock bootstrap whose start-button shim the launcher no longer finds:
// the bridge object alone.
inline constexpr std::string_view TEST_RELEASE_UNBOUNDED_BOOTSTRAP =
    "window.kvlauncher = {\n"
    "    getSettings: function () { return {}; },\n"
    "    getCurrentSettings: function () { return {}; },\n"
    "    setCurrentSettings: function () {},\n"
    "    startGame: function () {}\n"
    "};\n";

// The release's page: a sign-in form posting to the gate's sign-in route, a
// display-mode choice saved through the bridge object's settings methods,
// one single-player start button per selection the launch tests play (a
// lodge offered, a placed tent, a lodge not offered), and the last answer
// of each shown in an <output> that counts the answers it has shown. The
// profile and support views follow it (TEST_RELEASE_PROFILE_PAGE).
inline constexpr std::string_view TEST_RELEASE_PAGE = R"js((function () {
    function output(id) {
        var o = document.createElement("output");
        o.id = id;
        o.setAttribute("data-count", "0");
        document.body.appendChild(o);
        return o;
    }
    function report(o, answer) {
        o.textContent = JSON.stringify(answer);
        o.setAttribute("data-count", String(Number(o.getAttribute("data-count")) + 1));
    }
    function field(id, type) {
        var i = document.createElement("input");
        i.id = id;
        i.name = id;
        i.type = type;
        return i;
    }
    var form = document.createElement("form");
    form.id = "sign-in";
    form.appendChild(field("username", "text"));
    form.appendChild(field("password", "password"));
    var submit = document.createElement("button");
    submit.id = "sign-in-button";
    submit.type = "submit";
    submit.textContent = "Sign in";
    form.appendChild(submit);
    document.body.appendChild(form);
    var signedIn = output("sign-in-reply");
    form.addEventListener("submit", function (e) {
        e.preventDefault();
        window.fetch("/_auth/login", {
            method: "POST",
            credentials: "same-origin",
            cache: "no-store",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ username: form.elements.username.value, password: form.elements.password.value })
        }).then(function (r) {
            return r.text().then(function (text) {
                var body = null;
                try { body = JSON.parse(text); } catch (notJson) { body = null; }
                report(signedIn, { status: r.status, body: body });
            });
        }, function () {
            report(signedIn, { status: 0, body: null });
        });
    });

    var kv = window.kvlauncher;
    var mode = document.createElement("select");
    mode.id = "display-mode";
    var labels = kv.getSettings().display_mode || [];
    for (var m = 0; m < labels.length; m += 1) {
        var option = document.createElement("option");
        option.value = String(m);
        option.textContent = labels[m];
        mode.appendChild(option);
    }
    document.body.appendChild(mode);
    var save = document.createElement("button");
    save.id = "save-settings";
    save.textContent = "Save";
    document.body.appendChild(save);
    var saved = output("settings-reply");
    save.addEventListener("click", function () {
        var settings = kv.getCurrentSettings();
        settings.display_mode = Number(mode.value);
        report(saved, kv.setCurrentSettings(settings));
    });

    function add(id, selection) {
        var b = document.createElement("button");
        b.id = id;
        b.className = "startGameButton startGameButtonSP";
        b.textContent = "Play";
        b.setAttribute("data-selection", JSON.stringify(selection));
        document.body.appendChild(b);
    }
    add("play-lodge", { reserve: "MORVEN_RIDGE", lodge: 1001 });
    add("play-tent", { worldItem: { guid: 7001, define: "tent" } });
    add("play-not-offered", { reserve: "ALDERHOLM", lodge: 1 });
    var played = output("play-reply");
    window.addEventListener("bvx-play-reply", function (e) { report(played, e.detail); });
}());
)js";

// The next pack's page marks its document with its UI version, so a test
// sees which pack the window shows.
inline constexpr std::string_view TEST_RELEASE_NEXT_PAGE_MARK =
    "document.documentElement.setAttribute(\"data-ui-version\", \"2\");\n";

// The release's web UI pack: the sample pack with a community shell whose
// rewritten site has one script route (the page), and the stock bootstrap,
// as the render gate serves them. `next`: the pack published later (UI
// version 2), its page marked.
inline std::string test_release_pack_bytes(bool next = false,
                                           std::string_view bootstrap = TEST_RELEASE_BOOTSTRAP) {
    const std::string script_url = "https://assets.example.test/app.js";
    const std::string script = std::string(TEST_RELEASE_PAGE) + std::string(TEST_RELEASE_PROFILE_PAGE) +
                               (next ? std::string(TEST_RELEASE_NEXT_PAGE_MARK) : std::string());
    WebPackContent pack = sample_web_pack();
    pack.objects.erase(crypto::sha256_hex("special bootstrapBefore", crypto::HexCase::upper));
    pack.index.as_object().at("specials").as_object().insert_or_assign(
        "bootstrapBefore", pack.record(std::string(bootstrap), "application/javascript"));
    const std::string lower = crypto::sha256_hex(script, crypto::HexCase::lower);
    json::Array rows{json::Object{{"url", script_url},
                                  {"bodyLength", static_cast<std::int64_t>(script.size())},
                                  {"bodySha256", ascii::to_upper(lower)},
                                  {"objectPath", "objects/sha256/" + lower + ".body"},
                                  {"contentType", "application/javascript; charset=utf-8"},
                                  {"sourceClass", "captured-page"},
                                  {"servingDisposition", "candidate-static-asset"}}};
    const std::string manifest = json::to_document_json(
        json::Object{{"schema", std::string(launcher::mirror_runtime::PRIVATE_MANIFEST_SCHEMA)},
                     {"schemaVersion", 1},
                     {"routeBodies", std::move(rows)},
                     {"inventoryBodies", json::Array{}},
                     {"generator", "brackmoor-test-release"}});
    json::Object& index = pack.index.as_object();
    json::Array routes = index.at("routes").as_array();
    json::Object route = pack.record(script, "application/javascript; charset=utf-8");
    route.insert_or_assign("url", script_url);
    routes.push_back(std::move(route));
    std::sort(routes.begin(), routes.end(),
              [](const json::Value& a, const json::Value& b) { return a.at("url").as_string() < b.at("url").as_string(); });
    index.insert_or_assign("routes", std::move(routes));
    json::Object shell;
    shell.insert_or_assign("rewriteManifest", pack.record(manifest, "application/json"));
    shell.insert_or_assign("includeSourceUrls", json::Array{script_url});
    index.insert_or_assign("shell", std::move(shell));
    pack.sync_objects();
    return pack.bytes();
}

}  // namespace brackmoor::testing
