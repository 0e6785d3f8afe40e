// Hands the stock page's single-player Play selection to the launcher:
// kvlauncher.startGame({reserve, lodge}) or startGame({worldItem: {guid,
// define}}) posts it to the launcher's Play route and answers a promise of
// the launcher's reply ({ok, status, message}). The reply is also kept as
// kvlauncher.lastPlayReply and announced as the "bvx-play-reply" event, so
// the page can show a refusal. kvlauncher.getLaunchStatus() reads the
// launcher's launch status ({status, message, latest: {message, tone}}: the
// hunt's state and the latest launch's record; latest.detail, when given,
// is why the latest launch failed; attempt, when given, is a Play refused
// before any game session was issued, with its own message, tone and
// detail; notices, when given, are the launcher's sentences of what it could
// not do, and remedies the page actions they name), kept as
// kvlauncher.lastLaunchStatus and announced as the
// "bvx-launch-status" event. A failed Play's cause is shown on the page in
// an alert of its own (#bvx-play-failed), until the next successful launch.
(function () {
    "use strict";

    var kv = window.kvlauncher;
    if (!kv || typeof kv !== "object") {
        return;
    }

    var ROUTE = "/_launch/play";
    var STATUS_ROUTE = "/_launch/status";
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
        announce("bvx-play-reply", answer);
        return answer;
    }

    // The failed Play's alert: its reply's sentence, then what the launch
    // status knows of why, as of the latest status read (a notice whose
    // condition ended leaves it). Removed by a successful launch.
    var ALERT_ID = "bvx-play-failed";
    var failedMessage = null;

    function causesOf(status, message) {
        var said = [message];
        function add(sentence) {
            if (text(sentence) && said.indexOf(sentence) < 0) {
                said.push(sentence);
            }
        }
        if (status) {
            // A detail only when the status tells of this very failure (a
            // Play refused before the launch bridge leaves an earlier one).
            if (status.message === message) {
                add(status.attempt ? status.attempt.detail : status.latest.detail);
            }
            (status.notices || []).forEach(add);
        }
        return said.join(" ");
    }

    function showFailure(message, status) {
        failedMessage = message;
        var said = status === undefined ? message : causesOf(status, message);
        var body = document.body;
        if (!body) {
            return;
        }
        var alert = document.getElementById(ALERT_ID);
        if (!alert) {
            alert = document.createElement("p");
            alert.id = ALERT_ID;
            alert.setAttribute("role", "alert");
            body.insertBefore(alert, body.firstChild);
        }
        alert.textContent = said;
    }

    function clearFailure() {
        failedMessage = null;
        var alert = document.getElementById(ALERT_ID);
        if (alert && alert.parentNode) {
            alert.parentNode.removeChild(alert);
        }
    }

    // Shows or clears the alert after a Play's reply; answers the reply.
    function tell(answer) {
        if (answer.ok) {
            clearFailure();
            return answer;
        }
        return readLaunchStatus().then(function (status) {
            showFailure(answer.message, status);
            return answer;
        }, function () {
            showFailure(answer.message);
            return answer;
        });
    }

    function announce(name, detail) {
        try {
            window.dispatchEvent(new CustomEvent(name, { detail: detail }));
        } catch (ignored) {
            // A page without events still has the kept answer.
        }
    }

    function text(value) {
        return typeof value === "string" && value.length > 0;
    }

    // The status as the launcher gave it, or null when it gave none.
    function launchStatusOf(answer) {
        if (!answer || typeof answer !== "object" || !text(answer.status) || !text(answer.message)) {
            return null;
        }
        var latest = answer.latest;
        if (!latest || typeof latest !== "object" || !text(latest.message) || !text(latest.tone)) {
            return null;
        }
        var result = { status: answer.status, message: answer.message, latest: record(latest) };
        var attempt = answer.attempt;
        if (attempt && typeof attempt === "object" && text(attempt.message) && text(attempt.tone)) {
            result.attempt = record(attempt);
        }
        if (Array.isArray(answer.notices)) {
            var notices = answer.notices.filter(text);
            if (notices.length > 0) {
                result.notices = notices;
            }
        }
        // The page actions the notices name (the settings script offers them).
        if (Array.isArray(answer.remedies)) {
            var remedies = answer.remedies.filter(text);
            if (remedies.length > 0) {
                result.remedies = remedies;
            }
        }
        return result;
    }

    // A record's sentence and tone, with its detail when it has one.
    function record(given) {
        var shown = { message: given.message, tone: given.tone };
        if (text(given.detail)) {
            shown.detail = given.detail;
        }
        return shown;
    }

    function showLaunchStatus(answer) {
        var shown = launchStatusOf(answer);
        kv.lastLaunchStatus = shown;
        if (failedMessage !== null && shown !== null && document.getElementById(ALERT_ID)) {
            showFailure(failedMessage, shown);
        }
        announce("bvx-launch-status", shown);
        return shown;
    }

    // One exchange with a launcher route: `answer` takes its JSON answer, or
    // null when there is none (no fetch, a failed request, not JSON).
    function exchange(route, init, answer) {
        if (typeof window.fetch !== "function") {
            return Promise.resolve(answer(null));
        }
        init.credentials = "same-origin";
        init.cache = "no-store";
        init.redirect = "error";
        return window.fetch(route, init).then(function (response) {
            return response.text();
        }).then(function (body) {
            try {
                return answer(JSON.parse(body));
            } catch (notJson) {
                return answer(null);
            }
        }, function () {
            return answer(null);
        });
    }

    function readLaunchStatus() {
        return exchange(STATUS_ROUTE, { headers: { "Accept": "application/json" } }, showLaunchStatus);
    }

    try {
        kv.getLaunchStatus = readLaunchStatus;
    } catch (ignored) {
        // A frozen bridge object keeps its own methods.
    }

    try {
        kv.startGame = function (selection) {
            var body = selectionOf(selection);
            if (!body) {
                return Promise.resolve(settle(null));
            }
            return exchange(ROUTE, {
                method: "POST",
                headers: { "Content-Type": "application/json" },
                body: JSON.stringify(body)
            }, settle).then(tell);
        };
    } catch (ignored) {
        // A frozen bridge object keeps its own startGame.
    }
}());
