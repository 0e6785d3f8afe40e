// Hands the stock page's single-player Play selection to the launcher:
// kvlauncher.startGame({reserve, lodge}) or startGame({worldItem: {guid,
// define}}) posts it to the launcher's Play route and answers a promise of
// the launcher's reply ({ok, status, message}). The reply is also kept as
// kvlauncher.lastPlayReply and announced as the "bvx-play-reply" event, so
// the page can show a refusal.
(function () {
    "use strict";

    var kv = window.kvlauncher;
    if (!kv || typeof kv !== "object") {
        return;
    }

    var ROUTE = "/_launch/play";
    var FAILED = { ok: false, status: "error", message: "The preserved game could not be started." };

    function selectionOf(value) {
        if (value === null || typeof value !== "object") {
            return null;
        }
        if (Object.prototype.hasOwnProperty.call(value, "worldItem")) {
            return { worldItem: value.worldItem };
        }
        return { reserve: value.reserve, lodge: value.lodge };
    }

    function settle(reply) {
        var shaped = reply && typeof reply === "object" && typeof reply.ok === "boolean" &&
            typeof reply.status === "string" && typeof reply.message === "string";
        var answer = shaped ? { ok: reply.ok, status: reply.status, message: reply.message } : FAILED;
        kv.lastPlayReply = answer;
        try {
            window.dispatchEvent(new CustomEvent("bvx-play-reply", { detail: answer }));
        } catch (ignored) {
            // A page without events still has lastPlayReply.
        }
        return answer;
    }

    try {
        kv.startGame = function (selection) {
            var body = selectionOf(selection);
            if (!body || typeof window.fetch !== "function") {
                return Promise.resolve(settle(null));
            }
            return window.fetch(ROUTE, {
                method: "POST",
                credentials: "same-origin",
                cache: "no-store",
                redirect: "error",
                headers: { "Content-Type": "application/json" },
                body: JSON.stringify(body)
            }).then(function (response) {
                return response.text();
            }).then(function (text) {
                try {
                    return settle(JSON.parse(text));
                } catch (notJson) {
                    return settle(null);
                }
            }, function () {
                return settle(null);
            });
        };
    } catch (ignored) {
        // A frozen bridge object keeps its own startGame.
    }
}());
