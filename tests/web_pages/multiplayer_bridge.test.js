"use strict";
// The multiplayer page script (web/launcher-multiplayer-bridge.js) in jsdom,
// on a synthetic page with stub page modules and a recording fetch.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const path = require("path");
const { JSDOM } = require("jsdom");  // a missing jsdom fails the run

const SCRIPT = fs.readFileSync(path.join(__dirname, "..", "..", "web", "launcher-multiplayer-bridge.js"), "utf8");
const SESSION = "1".repeat(40);
const GENERIC = "The multiplayer game could not be created. Reload the page and try again.";
const NOT_STARTED = "The multiplayer session could not be started.";

// A deferred as the page's API.get gives it: done and fail callbacks,
// settled by the test.
function deferred() {
    const done = [];
    const fail = [];
    const d = {
        done(cb) { done.push(cb); return d; },
        fail(cb) { fail.push(cb); return d; },
        resolve(value) { done.forEach((cb) => cb(value)); },
        reject(value) { fail.forEach((cb) => cb(value)); }
    };
    return d;
}

function page(options = {}) {
    const html = '<!doctype html><html><body><div class="panel"><button class="startGameButtonMP">' +
        "<span>Create Game</span></button></div>" + (options.legend || "") + "</body></html>";
    const dom = new JSDOM(html, { url: "http://127.0.0.1:8080/launcher/", runScripts: "outside-only" });
    const window = dom.window;
    const record = { alerts: [], gets: [], starts: 0, patch: [], fetches: [], popups: [], pageDone: [] };
    const map = {
        selected: { location: options.location === undefined ? { startId: 100, type: "LODGE", reserve: 2 } : options.location },
        markers: { getAll: () => options.markers || [] },
        setLocation(id) {
            record.setLocation = id;
            map.selected.location = { startId: Number(id), type: "LODGE", reserve: 2 };
        },
        defaultStartLocation: options.defaultStartLocation,
        startTime: options.startTime,
        startMultiplayer() {
            record.starts += 1;
            if (options.noRequest) return;
            const d = window.require.modules.app.API.get({ url: "/v1/Launch/start_mp", data: {} });
            d.done((data) => record.pageDone.push(data));
            record.pending = d;
        }
    };
    function JoinMap() {}
    JoinMap.prototype._setup = function () { record.setup = (record.setup || 0) + 1; };
    JoinMap.prototype.createPopups = function (types) { record.popups.push(Array.from(types)); };
    const modules = {
        app: {
            API: { get(opts) { record.gets.push(opts); const d = deferred(); record.lastDeferred = d; return d; } },
            execute(kind, message) { if (kind === "alert") record.alerts.push(message); },
            patchState: { set(key, value) { record.patch.push([key, value]); } }
        },
        constants: (name) => (name === "PATCH_STATE_READY" ? 1 : undefined),
        "map/leafletMap": { map },
        "map/join_map": JoinMap
    };
    window.require = function (names, callback) { callback.apply(null, names.map((n) => modules[n])); };
    window.require.modules = modules;
    window.fetch = function (url, init) {
        record.fetches.push({ url, init });
        if (options.fetchFails) return Promise.reject(new window.TypeError("network"));
        return Promise.resolve({ text: () => Promise.resolve(options.launchAnswer || '{"ok":true,"status":"launching"}') });
    };
    window.Date.now = () => record.now;
    record.now = 1000000;
    if (options.kvlauncher !== false) window.eval("window.kvlauncher = { startGame: function () { window.stockStart = true; } };");
    window.eval(SCRIPT);
    const button = window.document.querySelector(".startGameButtonMP");
    const click = () => button.querySelector("span").dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
    const status = () => {
        const box = window.document.querySelector("[data-bvx-multiplayer-status]");
        return box ? box.textContent : null;
    };
    return { window, record, map, click, status, modules, JoinMap };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

test("a page without kvlauncher is left untouched", () => {
    const p = page({ kvlauncher: false });
    let stockClicks = 0;
    p.window.document.querySelector(".startGameButtonMP").addEventListener("click", () => { stockClicks += 1; });
    p.click();
    assert.strictEqual(stockClicks, 1);
    assert.strictEqual(p.record.starts, 0);
    assert.deepStrictEqual(p.record.patch, []);
    assert.strictEqual(p.window.kvlauncher, undefined);
});

test("ready patch state, lodge popups once, one start hook", () => {
    const p = page();
    assert.deepStrictEqual(p.record.patch, [["state", 1]]);
    new p.JoinMap()._setup({});
    assert.deepStrictEqual(p.record.popups, [["LODGE"]]);
    p.window.eval(SCRIPT);  // a second copy wraps nothing twice
    new p.JoinMap()._setup({});
    assert.deepStrictEqual(p.record.popups, [["LODGE"], ["LODGE"]]);
    p.click();
    p.click();  // the second click is refused before any hook
    assert.strictEqual(p.modules.app.API.get.bvxStartHook, true);
});

test("a click starts once; a second click within 120 s is refused, after it a new start begins", async () => {
    const p = page();
    let stockHandler = 0;
    p.window.document.querySelector(".startGameButtonMP").addEventListener("click", () => { stockHandler += 1; });
    p.click();
    assert.strictEqual(p.record.starts, 1);
    assert.strictEqual(stockHandler, 0);  // the click never reaches the page's own handler
    p.record.now += 119999;
    p.click();
    assert.strictEqual(p.record.starts, 1);
    assert.strictEqual(p.status(), "The multiplayer game is already being created.");
    p.record.now += 1;
    p.click();
    assert.strictEqual(p.record.starts, 2);
    assert.strictEqual(p.status(), "");
    await tick();
    assert.strictEqual(p.status(), "");  // the start request was observed
});

test("location selection: marker, legend, default, two markers", () => {
    const legend = '<a class="lodge-legend-link active" data-lodgeid="303"></a>';
    const cases = [
        { name: "one marker beats the legend", options: { location: null, legend, markers: [{ active: true, location: { id: 101 } }, { active: false, location: { id: 5 } }] }, set: 101, starts: 1 },
        { name: "legend without markers", options: { location: null, legend, markers: [] }, set: "303", starts: 1 },
        { name: "default location", options: { location: null, defaultStartLocation: 7 }, set: 7, starts: 1 },
        { name: "two active markers", options: { location: null, legend, markers: [{ active: true, location: { id: 1 } }, { active: true, location: { id: 2 } }] }, set: undefined, starts: 0 },
        { name: "two markers, already selected", options: { markers: [{ active: true, location: { id: 1 } }, { active: true, location: { id: 2 } }] }, set: undefined, starts: 1 },
        { name: "type empty", options: { location: { startId: 1, reserve: 2, type: "" } }, set: undefined, starts: 0 }
    ];
    for (const c of cases) {
        const p = page(c.options);
        p.click();
        assert.strictEqual(p.record.setLocation, c.set, c.name);
        assert.strictEqual(p.record.starts, c.starts, c.name);
        if (c.starts === 0) {
            assert.strictEqual(p.status(), "The multiplayer map is still loading. Pick a lodge and try again.", c.name);
            assert.deepStrictEqual(p.record.alerts, [p.status()], c.name);
        }
    }
});

test("start time: 09:30 refused, unset becomes 09:00", () => {
    const half = page({ startTime: 570 });
    half.click();
    assert.strictEqual(half.record.starts, 0);
    assert.strictEqual(half.status(), "Choose an hourly start time from 05:00 through 18:00 and try again.");
    for (const minutes of [240, 1140, "540"]) {
        const p = page({ startTime: minutes });
        p.click();
        assert.strictEqual(p.record.starts, 0, String(minutes));
    }
    const unset = page();
    unset.click();
    assert.strictEqual(unset.map.startTime, 540);
    assert.strictEqual(unset.record.starts, 1);
    const frozen = page();
    Object.defineProperty(frozen.map, "startTime", { get: () => undefined, set: () => {} });
    frozen.click();
    assert.strictEqual(frozen.status(), "The multiplayer start time could not be applied. Reload the page and try again.");
});

test("the seam's host error shows the generic message and the page's handler never runs", () => {
    const p = page();
    p.click();
    p.record.pending.resolve({ errorCode: "multiplayer_unavailable", error_message: "The multiplayer request was rejected." });
    assert.strictEqual(p.status(), GENERIC);
    assert.deepStrictEqual(p.record.pageDone, []);
    // Released: the next click starts again at once.
    p.click();
    assert.strictEqual(p.record.starts, 2);
    p.record.pending.resolve({ status: "ok", session: SESSION, access_token: "2".repeat(40), refresh_token: "3".repeat(40) });
    assert.strictEqual(p.record.pageDone.length, 1);
    assert.strictEqual(p.status(), "");
});

test("a failed start request shows only the seam's own texts", () => {
    const cases = [
        [{ error_message: "Sign in again before using multiplayer." }, "Sign in again before using multiplayer."],
        [{ responseJSON: { error_message: "Multiplayer is temporarily unavailable." } }, "Multiplayer is temporarily unavailable."],
        [{ error_message: "Internal error at 10.0.0.5" }, GENERIC],
        [undefined, GENERIC]
    ];
    for (const [failure, shown] of cases) {
        const p = page();
        p.click();
        p.record.pending.reject(failure);
        assert.strictEqual(p.status(), shown);
    }
});

test("a start that never requests is released with the generic message", async () => {
    const p = page({ noRequest: true });
    p.click();
    assert.strictEqual(p.status(), null);
    await tick();
    assert.strictEqual(p.status(), GENERIC);
    const broken = page();
    broken.map.startMultiplayer = () => { throw new Error("boom"); };
    broken.click();
    assert.strictEqual(broken.status(), GENERIC);
});

test("startGame posts the URI once to the launch route", async () => {
    const p = page();
    p.click();
    const uri = "hunt://launch/" + SESSION + "/lang/en_US/access_token/" + "2".repeat(40) + "/refresh_token/" + "3".repeat(40);
    p.window.kvlauncher.startGame(uri);
    assert.strictEqual(p.window.stockStart, undefined);
    assert.strictEqual(p.record.fetches.length, 1);
    // A single-player selection goes on to the startGame the bridge replaced.
    p.window.kvlauncher.startGame({ reserve: "MORVEN_RIDGE", lodge: 1001 });
    assert.strictEqual(p.window.stockStart, true);
    assert.strictEqual(p.record.fetches.length, 1);
    const { url, init } = p.record.fetches[0];
    assert.strictEqual(url, "/_multiplayer/launch");
    assert.deepStrictEqual(JSON.parse(JSON.stringify(init)), {
        method: "POST", credentials: "same-origin", cache: "no-store", redirect: "error",
        headers: { "Content-Type": "text/plain;charset=UTF-8" }, body: uri
    });
    await tick();
    await tick();
    assert.strictEqual(p.status(), null);
    p.click();  // released: a new start begins
    assert.strictEqual(p.record.starts, 2);

    const cases = [
        { name: "513 characters", uri: "x".repeat(513), fetches: 0 },
        { name: "not a string", uri: 42, fetches: 0 },
        { name: "hunt already running", uri, fetches: 1, options: { launchAnswer: '{"ok":false,"status":"busy","message":"A hunt is already running."}' } },
        { name: "not JSON", uri, fetches: 1, options: { launchAnswer: "<html>" } },
        { name: "exchange failed", uri, fetches: 1, options: { fetchFails: true } }
    ];
    for (const c of cases) {
        const q = page(c.options);
        q.click();
        q.window.kvlauncher.startGame(c.uri);
        await tick();
        await tick();
        assert.strictEqual(q.record.fetches.length, c.fetches, c.name);
        assert.strictEqual(q.status(), NOT_STARTED, c.name);
    }
});
