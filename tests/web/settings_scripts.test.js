"use strict";
// The settings page scripts the launcher serves (web/), run in jsdom
// against a recording server in another process.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const path = require("path");
const http = require("http");
const { spawn } = require("child_process");
const { JSDOM } = require("jsdom");  // a missing jsdom fails the run

const WEB = path.join(__dirname, "..", "..", "web");
const METHODS = fs.readFileSync(path.join(WEB, "launcher-settings-methods.js"), "utf8");
const BORDERLESS = fs.readFileSync(path.join(WEB, "launcher-borderless-settings.js"), "utf8");

const FALLBACK = {
    borderless: false,
    fullscreen: false,
    vsync: true,
    display_mode: 1,
    scene_complexity: 2,
    texture_quality: 2,
    shadow_quality: 1,
    msaa: 0,
    anisotropic_filtering: 0,
    contextual_help: true,
    ext_audio_mem: false
};

function startServer() {
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [path.join(__dirname, "recording_server.js")], {
            stdio: ["ignore", "pipe", "inherit"]
        });
        let output = "";
        child.stdout.on("data", (chunk) => {
            output += chunk.toString();
            const match = /listening (\d+)\n/.exec(output);
            if (match) resolve({ child, port: Number(match[1]) });
        });
        child.on("exit", () => reject(new Error("recording server ended")));
    });
}

// Each control request has a connection of its own: a synchronous
// XMLHttpRequest blocks this event loop for as long as its worker takes to
// start, and a pooled idle connection may be closed by the server's
// keep-alive timer meanwhile, so the next request would be written on a
// connection that is already gone.
function control(port, method, route, body) {
    return new Promise((resolve, reject) => {
        const request = http.request({ host: "127.0.0.1", port, method, path: route, agent: false }, (response) => {
            let text = "";
            response.on("data", (chunk) => { text += chunk; });
            response.on("end", () => resolve(text ? JSON.parse(text) : null));
        });
        request.on("error", reject);
        request.end(body === undefined ? undefined : JSON.stringify(body));
    });
}

// A page whose bootstrap holds the methods fragment in place of the empty
// stock methods, served from the recording server's origin.
function page(port, html) {
    const dom = new JSDOM(html || "<!doctype html><html><body></body></html>", {
        url: "http://127.0.0.1:" + port + "/launcher/",
        runScripts: "outside-only"
    });
    dom.window.eval("window.kvlauncher = {\n" + METHODS + "};");
    return dom;
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

let server;
test.before(async () => { server = await startServer(); });
test.after(() => { server.child.kill("SIGTERM"); });

async function fresh(script) {
    await control(server.port, "POST", "/__control/script", script);
    const before = (await control(server.port, "GET", "/__control/requests")).length;
    return async () => (await control(server.port, "GET", "/__control/requests")).slice(before);
}

function current(values) {
    return Object.assign({}, FALLBACK, values);
}

test("getSettings lists the six option label lists", () => {
    const dom = page(server.port);
    const labels = dom.window.kvlauncher.getSettings();
    assert.deepStrictEqual(Object.keys(labels), ["display_mode", "scene_complexity", "texture_quality",
        "shadow_quality", "msaa", "anisotropic_filtering"]);
    assert.deepStrictEqual(Array.from(labels.anisotropic_filtering), ["off", "1x", "2x", "4x", "8x", "16x"]);
    assert.notStrictEqual(dom.window.kvlauncher.getSettings(), labels);
});

test("a failed read gives the fallback, with one GET", async () => {
    for (const status of [500, 403]) {
        const sent = await fresh({ GET: { status, body: JSON.stringify(current({ msaa: 3 })) } });
        const dom = page(server.port);
        assert.deepStrictEqual({ ...dom.window.kvlauncher.getCurrentSettings() }, FALLBACK);
        dom.window.kvlauncher.getCurrentSettings();
        const requests = await sent();
        assert.strictEqual(requests.length, 1);
        assert.strictEqual(requests[0].method, "GET");
        assert.strictEqual(requests[0].url, "/_settings/current");
    }
});

test("a refused connection gives the fallback", async () => {
    const closed = await new Promise((resolve) => {
        const probe = http.createServer();
        probe.listen(0, "127.0.0.1", () => {
            const port = probe.address().port;
            probe.close(() => resolve(port));
        });
    });
    const dom = page(closed);
    assert.deepStrictEqual({ ...dom.window.kvlauncher.getCurrentSettings() }, FALLBACK);
});

test("the stored values are read once, normalised and copied", async () => {
    const stored = current({ display_mode: 2, msaa: 3, borderless: true, vsync: false, scene_complexity: 7,
        texture_quality: 1.5, shadow_quality: "2" });
    const sent = await fresh({ GET: { status: 200, body: JSON.stringify(stored) } });
    const dom = page(server.port);
    const first = dom.window.kvlauncher.getCurrentSettings();
    assert.deepStrictEqual({ ...first }, current({ display_mode: 2, msaa: 3, borderless: true, vsync: false }));
    first.msaa = 0;
    assert.strictEqual(dom.window.kvlauncher.getCurrentSettings().msaa, 3);
    assert.strictEqual((await sent()).length, 1);

    // An answer that is no plain object gives the fallback.
    await fresh({ GET: { status: 200, body: "[1,2]" } });
    assert.deepStrictEqual({ ...page(server.port).window.kvlauncher.getCurrentSettings() }, FALLBACK);
    await fresh({ GET: { status: 200, body: "not json" } });
    assert.deepStrictEqual({ ...page(server.port).window.kvlauncher.getCurrentSettings() }, FALLBACK);
});

test("a string is refused and nothing is sent", async () => {
    const sent = await fresh({ GET: { status: 200, body: "{}" } });
    const dom = page(server.port);
    assert.strictEqual(dom.window.kvlauncher.setCurrentSettings("msaa=2"), false);
    assert.strictEqual(dom.window.kvlauncher.setCurrentSettings(null), false);
    assert.strictEqual(dom.window.kvlauncher.setCurrentSettings([1]), false);
    assert.deepStrictEqual(await sent(), []);
});

test("a save posts the normalised object; msaa 9 keeps the current value", async () => {
    const sent = await fresh({
        GET: { status: 200, body: JSON.stringify(current({ msaa: 2 })) },
        POST: { status: 200, body: "{}" }
    });
    const dom = page(server.port);
    assert.strictEqual(dom.window.kvlauncher.setCurrentSettings({ msaa: 9, vsync: false, display_mode: 0, extra: 1 }),
        true);
    const requests = await sent();
    assert.deepStrictEqual(requests.map((r) => r.method), ["GET", "POST"]);
    const post = requests[1];
    assert.strictEqual(post.url, "/_settings/current");
    assert.strictEqual(post.headers["content-type"], "application/json");
    assert.strictEqual(post.headers["x-brackmoor-settings-action"], "save-graphics-v1");
    assert.strictEqual(post.body, JSON.stringify(current({ msaa: 2, vsync: false, display_mode: 0 })));
    assert.deepStrictEqual({ ...dom.window.kvlauncher.getCurrentSettings() },
        current({ msaa: 2, vsync: false, display_mode: 0 }));
    assert.strictEqual((await sent()).length, 2);
});

test("a failed save answers false and keeps the cache", async () => {
    const sent = await fresh({
        GET: { status: 200, body: JSON.stringify(current({ texture_quality: 0 })) },
        POST: { status: 500, body: "{}" }
    });
    const dom = page(server.port);
    assert.strictEqual(dom.window.kvlauncher.setCurrentSettings({ texture_quality: 2 }), false);
    assert.deepStrictEqual({ ...dom.window.kvlauncher.getCurrentSettings() }, current({ texture_quality: 0 }));
    assert.deepStrictEqual((await sent()).map((r) => r.method), ["GET", "POST"]);
});

const SETTINGS_PAGE = "<!doctype html><html><body><form id=\"settingsform\">" +
    "<div class=\"setting-container\" id=\"first\"><label for=\"fullscreen\">Fullscreen</label>" +
    "<p class=\"setting\"><input type=\"checkbox\" id=\"fullscreen\" name=\"fullscreen\"></p></div>" +
    "<div class=\"setting-container\" id=\"second\"><label for=\"vsync\">VSync</label></div>" +
    "</form></body></html>";

function decorated(html, borderlessStored) {
    const dom = new JSDOM(html, { runScripts: "outside-only" });
    const window = dom.window;
    window.kvlauncher = { getCurrentSettings: () => ({ borderless: borderlessStored }) };
    const added = [];
    const original = window.HTMLInputElement.prototype.addEventListener;
    window.HTMLInputElement.prototype.addEventListener = function (type, listener, options) {
        added.push([this.id, type]);
        return original.call(this, type, listener, options);
    };
    window.eval(BORDERLESS);
    return { dom, window, document: window.document, added };
}

test("the checkbox is inserted once, right after the fullscreen container", async () => {
    const { window, document, added } = decorated(SETTINGS_PAGE, true);
    window.eval(BORDERLESS);  // a second copy of the script does nothing
    await tick();
    const boxes = document.querySelectorAll("#borderless");
    assert.strictEqual(boxes.length, 1);
    const container = boxes[0].closest(".setting-container");
    assert.strictEqual(document.getElementById("first").nextElementSibling, container);
    assert.strictEqual(container.nextElementSibling.id, "second");
    assert.strictEqual(container.querySelector("label").getAttribute("for"), "borderless");
    assert.strictEqual(container.querySelector("label").textContent, "Borderless Fullscreen");
    assert.strictEqual(boxes[0].parentNode.className, "setting");
    assert.strictEqual(boxes[0].type, "checkbox");
    assert.strictEqual(boxes[0].name, "borderless");
    assert.strictEqual(boxes[0].checked, true);
    assert.strictEqual(boxes[0].dataset.bvxBound, "1");
    assert.strictEqual(boxes[0].getAttribute("data-bvx-bound"), "1");
    assert.deepStrictEqual(added, [["borderless", "change"], ["fullscreen", "change"]]);
});

test("only a stored true checks the box; an exception leaves it unchecked", async () => {
    assert.strictEqual(decorated(SETTINGS_PAGE, "true").document.getElementById("borderless").checked, false);
    const dom = new JSDOM(SETTINGS_PAGE, { runScripts: "outside-only" });
    dom.window.kvlauncher = { getCurrentSettings: () => { throw new Error("offline"); } };
    dom.window.eval(BORDERLESS);
    assert.strictEqual(dom.window.document.getElementById("borderless").checked, false);
});

test("an existing box stays and a foreign label is renamed", async () => {
    const html = SETTINGS_PAGE.replace("<div class=\"setting-container\" id=\"second\">",
        "<div class=\"setting-container\" id=\"mine\"><label for=\"borderless\">Borderless</label>" +
        "<p class=\"setting\"><input type=\"checkbox\" id=\"borderless\"></p></div>" +
        "<div class=\"setting-container\" id=\"second\">");
    const { document } = decorated(html, true);
    await tick();
    assert.strictEqual(document.querySelectorAll("#borderless").length, 1);
    assert.strictEqual(document.getElementById("borderless").closest(".setting-container").id, "mine");
    assert.strictEqual(document.querySelector("label[for=borderless]").textContent, "Borderless Fullscreen");
    assert.strictEqual(document.getElementById("borderless").checked, false);  // the page's own box is left as it is
});

test("a later change of the page is decorated again, bound once", async () => {
    const bare = "<!doctype html><html><body><div id=\"view\"></div></body></html>";
    const { window, document, added } = decorated(bare, false);
    assert.strictEqual(document.getElementById("borderless"), null);
    document.getElementById("view").innerHTML = SETTINGS_PAGE.replace(/^.*<body>|<\/body>.*$/g, "");
    await tick();
    assert.strictEqual(document.querySelectorAll("#borderless").length, 1);
    // The view redraws its labels: the name is set again.
    document.querySelector("label[for=borderless]").textContent = "Randlos";
    await tick();
    assert.strictEqual(document.querySelector("label[for=borderless]").textContent, "Borderless Fullscreen");
    // The box is removed by a re-render: inserted again; the fullscreen box stays bound once.
    document.getElementById("borderless").closest(".setting-container").remove();
    await tick();
    assert.strictEqual(document.querySelectorAll("#borderless").length, 1);
    assert.deepStrictEqual(added.filter(([id]) => id === "fullscreen"), [["fullscreen", "change"]]);
    assert.strictEqual(added.filter(([id]) => id === "borderless").length, 2);  // two different boxes, once each
    assert.ok(window.__bvxBorderlessSettingsV1);
});

test("the two boxes exclude each other", async () => {
    const { window, document } = decorated(SETTINGS_PAGE, false);
    const fullscreen = document.getElementById("fullscreen");
    const borderless = document.getElementById("borderless");
    fullscreen.checked = true;
    borderless.checked = true;
    borderless.dispatchEvent(new window.Event("change"));
    assert.strictEqual(fullscreen.checked, false);
    fullscreen.checked = true;
    fullscreen.dispatchEvent(new window.Event("change"));
    assert.strictEqual(borderless.checked, false);
    // Unchecking one leaves the other alone.
    borderless.checked = false;
    borderless.dispatchEvent(new window.Event("change"));
    assert.strictEqual(fullscreen.checked, true);
});

test("a reset posts its own action and caches the settings the launcher saved", async () => {
    const sent = await fresh({
        GET: { status: 200, body: JSON.stringify(current({ msaa: 2 })) },
        "POST /_settings/reset": { status: 500, body: "{}" }
    });
    const dom = page(server.port);
    dom.window.kvlauncher.getCurrentSettings();
    // Refused: false, and the cache stays as it was.
    assert.strictEqual(dom.window.kvlauncher.resetCurrentSettings(), false);
    assert.deepStrictEqual({ ...dom.window.kvlauncher.getCurrentSettings() }, current({ msaa: 2 }));
    // Done: the answer's values, normalised against the defaults.
    await control(server.port, "POST", "/__control/script", {
        "POST /_settings/reset": { status: 200, body: JSON.stringify(current({ display_mode: 0, msaa: 7 })) }
    });
    assert.strictEqual(dom.window.kvlauncher.resetCurrentSettings(), true);
    assert.deepStrictEqual({ ...dom.window.kvlauncher.getCurrentSettings() }, current({ display_mode: 0 }));
    const requests = await sent();
    assert.deepStrictEqual(requests.map((r) => [r.method, r.url]), [["GET", "/_settings/current"],
        ["POST", "/_settings/reset"], ["POST", "/_settings/reset"]]);
    for (const post of requests.slice(1)) {
        assert.strictEqual(post.headers["content-type"], "application/json");
        assert.strictEqual(post.headers["x-brackmoor-settings-action"], "reset-graphics-v1");
        assert.strictEqual(post.body, "{}");
    }
});

test("the settings form gets one reset button that says what the reset did", async () => {
    const { window, document } = decorated(SETTINGS_PAGE, true);
    // The page methods as the launcher serves them answer the reset.
    let answer = false;
    let stored = { borderless: true, fullscreen: false };
    window.kvlauncher.resetCurrentSettings = () => {
        if (answer) stored = { borderless: false, fullscreen: false };
        return answer;
    };
    window.kvlauncher.getCurrentSettings = () => stored;
    const clicks = [];
    const original = window.HTMLButtonElement.prototype.addEventListener;
    window.HTMLButtonElement.prototype.addEventListener = function (type, listener, options) {
        clicks.push([this.id, type]);
        return original.call(this, type, listener, options);
    };
    document.getElementById("settingsform").appendChild(document.createElement("span"));  // a redraw
    await tick();
    const buttons = document.querySelectorAll("#bvx-reset-settings");
    assert.strictEqual(buttons.length, 1);
    const button = buttons[0];
    assert.strictEqual(button.type, "button");  // never submits the form
    assert.strictEqual(button.textContent, "Reset display settings");
    assert.strictEqual(button.closest(".setting-container").parentNode.id, "settingsform");
    assert.strictEqual(document.getElementById("borderless").checked, true);

    // Refused: said so, and the boxes keep what they showed.
    button.click();
    const said = () => document.getElementById("bvx-reset-settings-said");
    assert.strictEqual(said().getAttribute("role"), "status");
    assert.strictEqual(said().textContent, "The display settings could not be reset.");
    assert.strictEqual(document.getElementById("borderless").checked, true);

    // Done: said so, and the boxes show the saved values.
    answer = true;
    document.getElementById("fullscreen").checked = true;
    button.click();
    assert.strictEqual(said().textContent, "The display settings were reset to the defaults.");
    assert.strictEqual(document.getElementById("borderless").checked, false);
    assert.strictEqual(document.getElementById("fullscreen").checked, false);

    // A re-render drops the button: it comes back, bound once.
    button.closest(".setting-container").remove();
    await tick();
    assert.strictEqual(document.querySelectorAll("#bvx-reset-settings").length, 1);
    assert.notStrictEqual(document.getElementById("bvx-reset-settings"), button);
    assert.deepStrictEqual(clicks, [["bvx-reset-settings", "click"]]);
});

test("the page actions the launch status names stand at the top of a page without a settings form", async () => {
    const sent = await fresh({
        "POST /_store/set-aside": { status: 200, body: JSON.stringify({ ok: true, message: "Kept aside." }) }
    });
    const dom = page(server.port);
    const window = dom.window;
    const document = window.document;
    let reads = 0;
    window.kvlauncher.getLaunchStatus = () => { reads += 1; };
    window.eval(BORDERLESS);
    assert.strictEqual(reads, 1);  // the status is read once the script runs
    const announce = (detail) => window.dispatchEvent(new window.CustomEvent("bvx-launch-status", { detail }));
    const buttons = () => [...document.querySelectorAll("#bvx-launcher-remedies button")].map((b) =>
        [b.id, b.textContent, b.type]);
    // A notice that names no button is said at the top of the page too, and
    // goes once the status no longer lists it.
    const lines = () => [...document.querySelectorAll("#bvx-launcher-notices p")].map((p) => p.textContent);
    announce(null);
    assert.strictEqual(document.getElementById("bvx-launcher-remedies"), null);
    announce({ status: "idle", notices: ["Something."] });
    assert.strictEqual(document.body.firstChild.id, "bvx-launcher-remedies");
    assert.deepStrictEqual(lines(), ["Something."]);
    assert.deepStrictEqual(buttons(), []);
    announce(null);
    assert.deepStrictEqual(lines(), []);

    const both = { status: "idle", remedies: ["set-aside-damaged-store", "unknown", "reset-display-settings"] };
    announce(both);
    announce(both);  // shown once
    assert.strictEqual(document.body.firstChild.id, "bvx-launcher-remedies");
    assert.deepStrictEqual(buttons(), [
        ["bvx-remedy-reset-settings", "Reset display settings", "button"],
        ["bvx-remedy-set-aside-store", "Set the damaged account store aside", "button"]
    ]);
    const said = () => document.getElementById("bvx-launcher-remedies-said");
    document.getElementById("bvx-remedy-set-aside-store").click();
    assert.strictEqual(said().textContent, "Kept aside.");
    assert.strictEqual(said().getAttribute("role"), "status");
    assert.strictEqual(reads, 2);  // read again after the action
    const posted = (await sent()).filter((r) => r.url === "/_store/set-aside");
    assert.strictEqual(posted.length, 1);
    assert.strictEqual(posted[0].method, "POST");
    assert.strictEqual(posted[0].headers["content-type"], "application/json");
    assert.strictEqual(posted[0].headers["x-brackmoor-store-action"], "set-aside-damaged-store-v1");
    assert.strictEqual(posted[0].body, "{}");

    // A remedy no longer named goes; what the action did stays said.
    announce({ status: "idle", remedies: ["reset-display-settings"] });
    assert.deepStrictEqual(buttons().map((b) => b[0]), ["bvx-remedy-reset-settings"]);
    assert.strictEqual(said().textContent, "Kept aside.");

    // A refusal says the launcher's sentence; an answer without one, the
    // page's own.
    for (const [answer, sentence] of [
        [{ status: 409, body: JSON.stringify({ ok: false, message: "Nothing was set aside." }) },
            "Nothing was set aside."],
        [{ status: 500, body: "" }, "The damaged account store could not be set aside."]
    ]) {
        await control(server.port, "POST", "/__control/script", { "POST /_store/set-aside": answer });
        announce(both);
        document.getElementById("bvx-remedy-set-aside-store").click();
        assert.strictEqual(said().textContent, sentence);
    }
});
