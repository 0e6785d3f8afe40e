"use strict";
// The friendship and profile records page script
// (web/launcher-friendship-bridge.js) in jsdom, on synthetic community pages
// with a recording fetch.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const path = require("path");
const { JSDOM } = require("jsdom");  // a missing jsdom fails the run

const SCRIPT = fs.readFileSync(path.join(__dirname, "..", "..", "web", "launcher-friendship-bridge.js"), "utf8");
const ORIGIN = "http://127.0.0.1:8080";
const IMAGE = ORIGIN + "/trophy-media/v1/image/" + "ab".repeat(32) + ".jpg";
const THUMB = "/trophy-media/v1/image/" + "cd".repeat(32) + ".jpg";

// answers: route -> function(fields) giving a value, or a promise; a thrown
// value or a status answer fails the request.
function page(body, answers, hash) {
    const dom = new JSDOM("<!doctype html><html><head></head><body>" + body + "</body></html>", {
        url: ORIGIN + "/launcher/" + (hash || ""),
        runScripts: "outside-only"
    });
    const window = dom.window;
    const calls = [];
    window.fetch = function (url, init) {
        const fields = Object.fromEntries(new URLSearchParams(init.body));
        calls.push({ url, init, fields });
        const answer = answers[url];
        if (!answer) return Promise.resolve({ status: 404, json: () => Promise.resolve({}) });
        return Promise.resolve().then(() => answer(fields)).then((value) => {
            if (value && value.failStatus) return { status: value.failStatus, json: () => Promise.resolve({}) };
            return { status: 200, json: () => Promise.resolve(value) };
        });
    };
    window.eval(SCRIPT);
    const $ = (selector) => window.document.querySelector(selector);
    const $$ = (selector) => Array.from(window.document.querySelectorAll(selector));
    return { window, calls, $, $$ };
}

async function settle(window) {
    for (let i = 0; i < 6; i += 1) {
        await new Promise((resolve) => window.setTimeout(resolve, 30));
    }
}

function user(id) {
    return () => ({ id, hunterscore: 4242 });
}

test("own request button goes once identity arrives; clicks before that are swallowed", async () => {
    let release;
    const identity = new Promise((resolve) => { release = resolve; });
    const p = page('<button class="friend-request" data-id="7">Add</button><button class="friend-request" data-id="8">Add</button>',
        { "/v1/Me/friends": () => identity });
    let clicks = 0;
    p.$$(".friend-request").forEach((b) => b.addEventListener("click", () => { clicks += 1; }));
    p.$$(".friend-request").forEach((b) => b.click());
    assert.strictEqual(clicks, 0);
    release({ selfHandle: "Me", selfUserId: 7 });
    await settle(p.window);
    assert.strictEqual(p.$$(".friend-request").length, 1);
    assert.strictEqual(p.$(".friend-request").dataset.bvxSelfGuard, "other");
    p.$(".friend-request").click();
    assert.strictEqual(clicks, 1);
    assert.strictEqual(p.calls.filter((c) => c.url === "/v1/Me/friends").length, 1);
    const init = p.calls[0].init;
    assert.deepStrictEqual([init.method, init.credentials, init.headers["Content-Type"], init.body],
        ["POST", "same-origin", "application/x-www-form-urlencoded; charset=UTF-8", ""]);

    const down = page('<button class="friend-request" data-id="7">Add</button>', { "/v1/Me/friends": () => ({ failStatus: 503 }) });
    await settle(down.window);
    let downClicks = 0;
    down.$(".friend-request").addEventListener("click", () => { downClicks += 1; });
    down.$(".friend-request").click();
    assert.strictEqual(down.$(".friend-request").dataset.bvxSelfGuard, "unavailable");
    assert.strictEqual(downClicks, 1);
});

test("accept and decline become icons", () => {
    const p = page('<button class="accept-friendrequest">Accept request</button><button class="decline-friendrequest">No</button>', {});
    assert.strictEqual(p.$(".accept-friendrequest").textContent, "");
    assert.strictEqual(p.$(".accept-friendrequest i.icon-ok").getAttribute("aria-hidden"), "true");
    assert.strictEqual(p.$(".accept-friendrequest").getAttribute("aria-label"), "Accept");
    assert.strictEqual(p.$(".decline-friendrequest i.icon-remove").parentNode.title, "Decline");
});

test("search results get one lookup per handle in any letter case", async () => {
    const row = (handle) => '<div class="friend"><span class="handle"><a href="#profile/' + handle + '">' + handle +
        '</a></span><div class="buttons"><button>x</button></div></div>';
    const p = page('<div id="friends-container"><h4>Search results for "bob"</h4><div class="friends-list">' + row("Bob") +
        '</div><h4>Friends</h4><div class="friends-list">' + row("Carl") + "</div></div>",
    { "/v1/Public_user/getByHostname": user(12) });
    await settle(p.window);
    const score = p.$(".bvx-hunter-score");
    assert.strictEqual(score.textContent, " Dedazi Rivud 4242");
    assert.strictEqual(score.nextElementSibling.className, "buttons");
    assert.strictEqual(p.$$(".bvx-hunter-score").length, 1);  // not in the friends list
    // The same search again, in another letter case.
    p.$("#friends-container .friends-list").innerHTML = row("BOB");
    await settle(p.window);
    assert.strictEqual(p.$$(".bvx-hunter-score").length, 1);
    assert.deepStrictEqual(p.calls.filter((c) => c.url === "/v1/Public_user/getByHostname").map((c) => c.fields), [{ hostname: "Bob" }]);
});

const HISTORY = {
    hunts: [
        { id: 31, harvests: [
            { photo: IMAGE, photo_thumbnail: THUMB, species: "Red deer", scored_at: 1700000000, score_text: "201.5", distance_m: 87.456 },
            { photo: "javascript:alert(1)", species: "Roe deer", scored_at: 0, score_text: "", distance_m: null },
            { photo: "http://user:pw@127.0.0.1:8080/trophy-media/v1/image/" + "ef".repeat(32) + ".jpg", species: "Boar" }
        ], collectables: [{ id: 5, category: "ANTLER", species: "Red deer", type: "left", score_text: "12", collected_at: 1700000100 }] },
        { id: 32, harvests: [], collectables: [
            { id: 6, category: "FEATHER", name: "Feather", score_text: "", collected_at: -1 },
            { id: 7, category: "ANTLER", species: "", name: "Old antler", type: "" }
        ] },
        { id: 33, harvests: [{ photo: "https://images.example.org/trophy-media/v1/image/" + "ab".repeat(32) + ".jpg", species: "Elk" }] }
    ]
};

test("history tab: hunt numbers, dates, media and collectables", async () => {
    const p = page('<div id="ajax_content"><div class="statistics-content">stock</div></div>',
        { "/v1/Public_user/getByHostname": user(12), "/v1/Public_user/hunt_history": () => HISTORY },
        "#profile/Bob%20Two/statistics/history/");
    await settle(p.window);
    const rows = p.$$(".bvx-hunt-history table.bvx-profile-records tbody tr").map((tr) => Array.from(tr.cells).map((td) => td.textContent));
    const dated = new p.window.Date(1700000000 * 1000).toLocaleString();
    assert.deepStrictEqual(rows.map((r) => [r[0], r[3], r[4], r[5]]), [
        ["#31", "Red deer", "201.5", "87.46 m"],
        ["", "Roe deer", "Not recorded", "Not recorded"],
        ["", "Boar", "Not recorded", "Not recorded"],
        ["", "Red deer Shed", "12", "left shed"],
        ["#32", "Feather", "Not recorded", "Collected"],
        ["", "Old antler", "Not recorded", "Not recorded"],
        ["#33", "Elk", "Not recorded", "Not recorded"]
    ]);
    assert.strictEqual(rows[0][2], dated);
    assert.strictEqual(rows[1][2], "Not recorded");
    assert.strictEqual(p.$(".bvx-expedition-date-link").getAttribute("href"), "#profile/Bob%20Two/expedition/31");
    assert.strictEqual(p.$(".bvx-antler-date-link").getAttribute("href"), "#profile/Bob%20Two/antler/5");
    const trophyCells = p.$$(".bvx-profile-records tbody tr").map((tr) => tr.cells[1]);
    const image = trophyCells[0].querySelector("img.bvx-trophy-thumbnail");
    assert.strictEqual(image.getAttribute("src"), ORIGIN + THUMB);
    assert.strictEqual(trophyCells[0].querySelector("a").getAttribute("href"), IMAGE);
    assert.strictEqual(trophyCells[0].querySelector("a").rel, "noopener noreferrer");
    assert.strictEqual(image.alt, "Red deer trophy");
    assert.strictEqual(trophyCells[0].querySelector(".bvx-trophy-placeholder").hidden, true);
    // Another scheme, a user name and a foreign host all show the placeholder.
    for (const i of [1, 2, 6]) {
        assert.strictEqual(trophyCells[i].querySelector("img"), null, String(i));
        assert.strictEqual(trophyCells[i].querySelector(".bvx-trophy-placeholder").textContent, "No image");
    }
    // A failed image load puts the placeholder in the link's place.
    image.dispatchEvent(new p.window.Event("error"));
    assert.strictEqual(trophyCells[0].querySelector("a"), null);
    assert.strictEqual(trophyCells[0].querySelector(".bvx-trophy-placeholder").hidden, false);
    const historyCall = p.calls.find((c) => c.url === "/v1/Public_user/hunt_history");
    assert.deepStrictEqual(historyCall.fields, { user_id: "12", season_no: "0" });
    assert.deepStrictEqual(p.calls.find((c) => c.url === "/v1/Public_user/getByHostname").fields, { hostname: "Bob Two" });
});

test("switching tabs while a lookup is in flight draws nothing stale", async () => {
    let releaseHistory;
    const history = new Promise((resolve) => { releaseHistory = resolve; });
    const p = page('<div id="ajax_content"><div class="statistics-content"></div></div>', {
        "/v1/Public_user/getByHostname": user(12),
        "/v1/Public_user/hunt_history": () => history,
        "/v1/Leaderboard/personal": () => ({ records: [{ species: "Red deer", best_score: 200, longest_shot_m: 120.5, distance_at: 1700000000 }] })
    }, "#profile/bob/statistics/history");
    await settle(p.window);
    p.window.location.hash = "#profile/bob/statistics/best";
    await settle(p.window);
    releaseHistory(HISTORY);
    await settle(p.window);
    assert.strictEqual(p.$(".bvx-hunt-history"), null);
    const cells = Array.from(p.$(".bvx-profile-records tbody tr").cells).map((td) => td.textContent);
    assert.deepStrictEqual(cells.slice(0, 3), ["Red deer", "200.00", "120.50 m"]);
    assert.strictEqual(cells[3], new p.window.Date(1700000000 * 1000).toLocaleString());
    assert.strictEqual(p.calls.filter((c) => c.url === "/v1/Leaderboard/personal").length, 1);
});

test("records unavailable, and empty history and bests", async () => {
    const cases = [
        { answers: { "/v1/Public_user/getByHostname": () => ({ hunterscore: 1 }) }, hash: "history", text: "Profile records are temporarily unavailable." },
        { answers: { "/v1/Public_user/getByHostname": user(1), "/v1/Public_user/hunt_history": () => ({ hunts: [] }) }, hash: "history", text: "No recorded hunts yet." },
        { answers: { "/v1/Public_user/getByHostname": user(1), "/v1/Leaderboard/personal": () => ({ records: [] }) }, hash: "best", text: "No personal bests recorded yet." }
    ];
    for (const c of cases) {
        const p = page('<div id="ajax_content"><div class="statistics-content"></div></div>', c.answers, "#PROFILE/bob/Statistics/" + c.hash);
        await settle(p.window);
        assert.strictEqual(p.$(".statistics-content .alert.alert-info").textContent, c.text);
    }
});

test("expedition photographs by score link, by position, never from a foreign address", async () => {
    const cells = '<div class="harvest_image"><a href="/score/k%201">s</a></div>' +
        '<div class="harvest_image"><a href="/score/missing">s</a></div>' +
        '<div class="harvest_image"></div><div class="harvest_image"></div>';
    const p = page('<div id="ajax_content"><div class="statistics-content"><div class="statistics-main"></div>' + cells + "</div></div>", {
        "/v1/Public_user/getByHostname": user(12),
        "/v1/Public_user/expedition": () => ({ kills: [
            { id: "k 1", speciesName: "Moose", kill: { photo: IMAGE } },
            { id: "k2", species: "Wolf", photo: IMAGE },
            { id: "k3", species: "Fox", photo_thumbnail: "ftp://127.0.0.1/x.jpg" },
            { id: "k4", species: "Hare", photo: "https://elsewhere.example.org/trophy-media/v1/image/" + "ab".repeat(32) + ".jpg" }
        ] })
    }, "#profile/bob/expedition/991/");
    await settle(p.window);
    const shown = p.$$(".harvest_image").map((cell) => {
        const img = cell.querySelector(".bvx-expedition-photo img");
        return img ? img.alt : null;
    });
    assert.deepStrictEqual(shown, ["Moose trophy", null, null, null]);
    assert.strictEqual(p.$$(".bvx-trophy-placeholder").length, 0);
    assert.deepStrictEqual(p.calls.find((c) => c.url === "/v1/Public_user/expedition").fields, { user_id: "12", expedition_id: "991" });
    assert.strictEqual(p.$(".statistics-content").dataset.bvxExpeditionMedia, "#profile/bob/expedition/991/");
});

test("shed view: found, missing and unavailable", async () => {
    const cases = [
        { id: "5", history: () => HISTORY, title: "Red deer Shed", cells: ["Left", "12"] },
        { id: "6", history: () => HISTORY, title: "Shed not found", note: "This shed record is unavailable." },
        { id: "5", history: () => ({ failStatus: 500 }), note: "Shed details are temporarily unavailable." }
    ];
    for (const c of cases) {
        const p = page('<div id="profile_content">stock</div>',
            { "/v1/Public_user/getByHostname": user(12), "/v1/Public_user/hunt_history": c.history }, "#profile/bob/antler/" + c.id);
        await settle(p.window);
        if (c.title) assert.strictEqual(p.$(".bvx-antler-detail.stats-panel h3").textContent, c.title);
        if (c.note) assert.strictEqual(p.$("#profile_content .alert-info").textContent, c.note);
        if (c.cells) {
            assert.deepStrictEqual(Array.from(p.$(".bvx-antler-detail tbody tr").cells).slice(0, 2).map((td) => td.textContent), c.cells);
        }
        assert.deepStrictEqual(p.calls.find((x) => x.url === "/v1/Public_user/hunt_history").fields, { user_id: "12" });
    }
});

test("one style sheet", () => {
    const p = page("", {});
    p.window.eval(SCRIPT);
    assert.strictEqual(p.$$("#bvx-friendship-style").length, 1);
});
