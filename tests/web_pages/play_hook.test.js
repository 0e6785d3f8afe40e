"use strict";
// The Play hook (web/launcher-play.js) in jsdom, after a stock bootstrap
// whose click shim calls kvlauncher.startGame, with a recording fetch.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const path = require("path");
const { JSDOM } = require("jsdom");  // a missing jsdom fails the run

const SCRIPT = fs.readFileSync(path.join(__dirname, "..", "..", "web", "launcher-play.js"), "utf8");
const ORIGIN = "http://127.0.0.1:8080";
const STOCK =
    "window.kvlauncher = { startGame: function () {} };\n" +
    "document.addEventListener('click', function (e) {\n" +
    "    var button = e.target.closest('.startGameButtonSP');\n" +
    "    if (button) { window.kvlauncher.startGame(JSON.parse(button.getAttribute('data-selection'))); }\n" +
    "});\n";

// answer(body) gives the route's text, or throws to fail the request.
function page(answer) {
    const dom = new JSDOM("<!doctype html><html><body>" +
        "<button class='startGameButton startGameButtonSP' id='lodge' data-selection='{\"reserve\":\"MORVEN_RIDGE\",\"lodge\":1001}'>Play</button>" +
        "<button class='startGameButton startGameButtonSP' id='tent' data-selection='{\"worldItem\":{\"guid\":7001}}'>Play</button>" +
        "</body></html>", { url: ORIGIN + "/", runScripts: "outside-only" });
    const window = dom.window;
    const calls = [];
    window.fetch = function (url, init) {
        calls.push({ url, init });
        return Promise.resolve().then(() => answer(JSON.parse(init.body))).then((text) => ({ text: () => Promise.resolve(text) }));
    };
    window.eval(STOCK);
    window.eval(SCRIPT);
    const replies = [];
    window.addEventListener("bvx-play-reply", (e) => replies.push(e.detail));
    return { window, calls, replies };
}

// The page's objects belong to its own realm: compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

async function settle(window) {
    for (let i = 0; i < 4; i += 1) {
        await new Promise((resolve) => window.setTimeout(resolve, 10));
    }
}

test("a Play click posts the selection and keeps the launcher's reply", async () => {
    const p = page(() => '{"ok":true,"status":"launching","message":"Starting the hunt..."}');
    p.window.document.getElementById("lodge").click();
    await settle(p.window);
    assert.strictEqual(p.calls.length, 1);
    const { url, init } = p.calls[0];
    assert.deepStrictEqual([url, init.method, init.credentials, init.redirect, init.headers["Content-Type"]],
        ["/_launch/play", "POST", "same-origin", "error", "application/json"]);
    assert.deepStrictEqual(JSON.parse(init.body), { reserve: "MORVEN_RIDGE", lodge: 1001 });
    const launching = { ok: true, status: "launching", message: "Starting the hunt..." };
    assert.deepStrictEqual(plain(p.window.kvlauncher.lastPlayReply), launching);
    assert.deepStrictEqual(plain(p.replies), [launching]);

    p.window.document.getElementById("tent").click();
    await settle(p.window);
    assert.deepStrictEqual(JSON.parse(p.calls[1].init.body), { worldItem: { guid: 7001 } });
});

test("a refusal is shown as given; anything else is the generic failure", async () => {
    const refused = page(() => '{"ok":false,"status":"unavailable","message":"That hunt is not offered right now."}');
    const answer = await refused.window.kvlauncher.startGame({ reserve: "ALDERHOLM", lodge: 1 });
    assert.deepStrictEqual(plain(answer), { ok: false, status: "unavailable", message: "That hunt is not offered right now." });

    const generic = { ok: false, status: "error", message: "The preserved game could not be started." };
    for (const text of ["<html>", '{"ok":"yes"}', "[]"]) {
        const p = page(() => text);
        assert.deepStrictEqual(plain(await p.window.kvlauncher.startGame({ reserve: 1, lodge: 0 })), generic, text);
    }
    const down = page(() => { throw new Error("offline"); });
    assert.deepStrictEqual(plain(await down.window.kvlauncher.startGame({ reserve: 1, lodge: 0 })), generic);
    // No selection object: nothing is sent.
    const none = page(() => "{}");
    assert.deepStrictEqual(plain(await none.window.kvlauncher.startGame("hunt://x")), generic);
    assert.strictEqual(none.calls.length, 0);
});

test("the launch status is read from the launcher and kept with its latest record", async () => {
    const status = '{"status":"done","message":"The previous hunt has finished.",' +
        '"latest":{"message":"Latest community launch: the native process exited in under 10 seconds with a zero ' +
        'return code. Private-session cleanup completed.","tone":"warning"}}';
    const read = (text) => {
        const p = page(() => "{}");
        p.window.fetch = function (url, init) {
            p.calls.push({ url, init });
            return text === null ? Promise.reject(new Error("offline"))
                : Promise.resolve({ text: () => Promise.resolve(text) });
        };
        const shown = [];
        p.window.addEventListener("bvx-launch-status", (e) => shown.push(e.detail));
        return { p, shown };
    };
    const ok = read(status);
    const answer = await ok.p.window.kvlauncher.getLaunchStatus();
    assert.deepStrictEqual(plain(answer), JSON.parse(status));
    assert.deepStrictEqual(plain(ok.p.window.kvlauncher.lastLaunchStatus), JSON.parse(status));
    assert.deepStrictEqual(plain(ok.shown), [JSON.parse(status)]);
    const { url, init } = ok.p.calls[0];
    assert.deepStrictEqual([url, init.method, init.credentials, init.redirect], ["/_launch/status", undefined, "same-origin", "error"]);

    // A failed launch's cause is kept with its record; nothing else is.
    const failed = '{"status":"idle","message":"The exact-PID remote game launch failed safely.",' +
        '"latest":{"message":"No community native-launch observation has been recorded yet.","tone":"neutral",' +
        '"detail":"The exact game lifetime job could not be created."}}';
    assert.deepStrictEqual(plain(await read(failed).p.window.kvlauncher.getLaunchStatus()), JSON.parse(failed));
    const extra = JSON.parse(status);
    extra.latest.note = "x";
    extra.latest.detail = "";
    assert.deepStrictEqual(plain(await read(JSON.stringify(extra)).p.window.kvlauncher.getLaunchStatus()),
        JSON.parse(status));
    // The page actions the notices name are kept (only their texts).
    const named = JSON.parse(status);
    named.notices = ["The store is damaged."];
    named.remedies = ["set-aside-damaged-store", 3, ""];
    const kept = plain(await read(JSON.stringify(named)).p.window.kvlauncher.getLaunchStatus());
    assert.deepStrictEqual(kept.remedies, ["set-aside-damaged-store"]);
    assert.deepStrictEqual(kept.notices, ["The store is damaged."]);

    // No answer, or one without the latest record's sentence and tone: null.
    for (const text of [null, "<html>", '{"status":"idle","message":"No hunt has been started."}',
                        '{"status":"idle","message":"x","latest":{"message":"","tone":"info"}}']) {
        const bad = read(text);
        assert.strictEqual(await bad.p.window.kvlauncher.getLaunchStatus(), null, String(text));
        assert.deepStrictEqual(bad.shown, [null], String(text));
    }
});

// A page whose Play and status routes answer from `routes` (a route's value:
// its text, null for a failed request).
function routed(routes) {
    const p = page(() => "{}");
    p.window.fetch = function (url, init) {
        p.calls.push({ url, init });
        const text = routes[url];
        return text === null ? Promise.reject(new Error("offline"))
            : Promise.resolve({ text: () => Promise.resolve(text) });
    };
    return p;
}

const alertOf = (window) => {
    const alert = window.document.getElementById("bvx-play-failed");
    return alert === null ? null : [alert.getAttribute("role"), alert.textContent];
};

test("a failed Play's cause is shown in an alert until the next successful launch", async () => {
    const refusedPlay = '{"ok":false,"status":"error","message":"Local routing is not ready."}';
    const latest = '"latest":{"message":"Latest community launch: the native process ran for at least 10 seconds ' +
        'before exit with a zero return code. Private-session cleanup completed.","tone":"success"';
    const cases = [
        // Refused before any session: its own attempt's detail, never the
        // earlier launch's record; the launcher's notices after it.
        ['{"status":"idle","message":"Local routing is not ready.",' + latest + ',"detail":"stale"},' +
         '"attempt":{"message":"The latest Play was refused before a private game session was issued.",' +
         '"tone":"error","detail":"The routing state file is missing."},"notices":["The saved display settings ' +
         'could not be read.",7,""]}',
         "Local routing is not ready. The routing state file is missing. The saved display settings could not be read."],
        // Failed after its session: the latest record is its own.
        ['{"status":"idle","message":"Local routing is not ready.",' + latest +
         ',"detail":"The game process could not be started."}}',
         "Local routing is not ready. The game process could not be started."],
        // A status of another failure: its detail is not this Play's.
        ['{"status":"idle","message":"The game window never opened.",' + latest +
         ',"detail":"The held game could not be created."},"notices":["The store could not be read."]}',
         "Local routing is not ready. The store could not be read."],
        // A detail that repeats the reply is said once.
        ['{"status":"idle","message":"Local routing is not ready.",' + latest + '},"attempt":{"message":"m",' +
         '"tone":"error","detail":"Local routing is not ready."}}', "Local routing is not ready."],
        // A status that is missing, not JSON or not the launcher's: the reply alone.
        [null, "Local routing is not ready."],
        ["<html>secret</html>", "Local routing is not ready."],
        ['{"status":"idle","message":"x","attempt":{"detail":"hidden"}}', "Local routing is not ready."],
    ];
    for (const [status, said] of cases) {
        const p = routed({ "/_launch/play": refusedPlay, "/_launch/status": status });
        const answer = await p.window.kvlauncher.startGame({ reserve: "MORVEN_RIDGE", lodge: 1001 });
        assert.deepStrictEqual(plain(answer), JSON.parse(refusedPlay));
        assert.deepStrictEqual(alertOf(p.window), ["alert", said], String(status));
        assert.strictEqual(p.window.document.querySelectorAll("#bvx-play-failed").length, 1);
    }

    // A malformed Play reply: the fixed sentence; a second failure replaces
    // the first; a launch that starts removes the alert.
    const p = routed({ "/_launch/play": '{"ok":1}', "/_launch/status": null });
    await p.window.kvlauncher.startGame({ reserve: "MORVEN_RIDGE", lodge: 1001 });
    assert.deepStrictEqual(alertOf(p.window), ["alert", "The preserved game could not be started."]);
    p.window.fetch = function () {
        return Promise.resolve({ text: () => Promise.resolve(refusedPlay) });
    };
    await p.window.kvlauncher.startGame({ reserve: "MORVEN_RIDGE", lodge: 1001 });
    assert.strictEqual(p.window.document.querySelectorAll("#bvx-play-failed").length, 1);
    assert.deepStrictEqual(alertOf(p.window), ["alert", "Local routing is not ready."]);
    p.window.fetch = function () {
        return Promise.resolve({ text: () => Promise.resolve('{"ok":true,"status":"launching","message":"Starting the hunt..."}') });
    };
    const started = await p.window.kvlauncher.startGame({ reserve: "MORVEN_RIDGE", lodge: 1001 });
    assert.strictEqual(started.ok, true);
    assert.strictEqual(alertOf(p.window), null);
});

test("a failed Play's alert follows the launch status: a notice whose condition ended leaves it", async () => {
    const refusedPlay = '{"ok":false,"status":"error","message":"Sign in before starting a hunt."}';
    const status = (notices) => JSON.stringify({ status: "idle", message: "No hunt has been started.",
        latest: { message: "m", tone: "success" }, notices });
    const damaged = "The store is damaged: choose \"Set the damaged account store aside\".";
    const routes = { "/_launch/play": refusedPlay, "/_launch/status": status([damaged]) };
    const p = routed(routes);
    await p.window.kvlauncher.startGame({ reserve: "MORVEN_RIDGE", lodge: 1001 });
    assert.deepStrictEqual(alertOf(p.window), ["alert", "Sign in before starting a hunt. " + damaged]);
    // The page's action set the store aside: the next status read no
    // longer names it, and neither does the alert.
    routes["/_launch/status"] = status(undefined);
    await p.window.kvlauncher.getLaunchStatus();
    assert.deepStrictEqual(alertOf(p.window), ["alert", "Sign in before starting a hunt."]);
    // A status that is not the launcher's leaves the alert as it is.
    routes["/_launch/status"] = null;
    await p.window.kvlauncher.getLaunchStatus();
    assert.deepStrictEqual(alertOf(p.window), ["alert", "Sign in before starting a hunt."]);
});
