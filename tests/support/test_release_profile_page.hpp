// The synthetic release page's profile and support views, appended to its
// page script: the community pages' own script as the launcher serves it
// draws the history and best tabs; the expedition and achievement tabs, the
// own-profile link, sign-out, the support home and the bundle button call
// the gate's routes as the stock pages do.
#pragma once

#include <string_view>

namespace brackmoor::testing {

// What the page relies on, as the stock pages lay it out: the profile's tabs
// container "#ajax_content .statistics-content" (an expedition view holds
// ".statistics-main" and one ".harvest_image" cell per kill), addressed by
// the location hash "#profile/<handle>/statistics/history", ".../best",
// ".../statistics" (the latest expedition) and ".../achievements". A view
// the page drew itself is marked with `data-page-view` (its hash); the
// support views count what they have shown in `data-count`.
inline constexpr std::string_view TEST_RELEASE_PROFILE_PAGE = R"js((function () {
    "use strict";
    var doc = document;
    var FORM = "application/x-www-form-urlencoded; charset=UTF-8";

    function element(tag, id, text) {
        var node = doc.createElement(tag);
        if (id) { node.id = id; }
        if (text !== undefined && text !== null) { node.textContent = String(text); }
        return node;
    }
    function button(parent, id, text, onClick) {
        var b = element("button", id, text);
        b.type = "button";
        b.addEventListener("click", onClick);
        parent.appendChild(b);
        return b;
    }
    function note(text) {
        var n = element("div", null, text);
        n.className = "alert alert-info";
        return n;
    }
    function table(headings, rows) {
        var t = element("table");
        t.className = "table";
        var head = element("tr");
        headings.forEach(function (h) { head.appendChild(element("th", null, h)); });
        t.appendChild(element("thead")).appendChild(head);
        var body = t.appendChild(element("tbody"));
        rows.forEach(function (cells) {
            var row = body.appendChild(element("tr"));
            cells.forEach(function (cell) {
                var td = row.appendChild(element("td"));
                if (typeof cell === "string") { td.textContent = cell; } else { td.appendChild(cell); }
            });
        });
        return t;
    }
    function bump(view) {
        view.setAttribute("data-count", String(Number(view.getAttribute("data-count") || "0") + 1));
    }
    function post(route, fields) {
        var parts = [];
        Object.keys(fields).forEach(function (name) {
            parts.push(encodeURIComponent(name) + "=" + encodeURIComponent(String(fields[name])));
        });
        return window.fetch(route, {
            method: "POST",
            credentials: "same-origin",
            cache: "no-store",
            headers: { "Content-Type": FORM },
            body: parts.join("&")
        }).then(function (r) {
            if (r.status < 200 || r.status > 299) { throw new Error(route + " answered " + r.status); }
            return r.json();
        });
    }

    // The community pages' script, from the launcher's own route.
    var community = element("script");
    community.src = "/_community/friendship.v1.js";
    doc.head.appendChild(community);

    var signedOut = element("output", "sign-out-reply");
    signedOut.setAttribute("data-count", "0");

    // ---- Profile -------------------------------------------------------
    var profile = element("section", "profile_content");
    var title = profile.appendChild(element("h2", "profile-handle"));
    var nav = profile.appendChild(element("nav"));
    var ajax = profile.appendChild(element("div", "ajax_content"));
    var tabs = ajax.appendChild(element("div"));
    tabs.className = "statistics-content";
    var handle = null;

    function base() { return "#profile/" + encodeURIComponent(handle); }
    function open(suffix) {
        return function () { if (handle) { window.location.hash = base() + suffix; } };
    }
    button(doc.body, "open-profile", "My profile", function () {
        post("/v1/Me/me", {}).then(function (me) {
            handle = me && typeof me.handle === "string" && me.handle !== "" ? me.handle : null;
            title.textContent = handle || "Not signed in";
            open("/statistics/history")();
        }, function () {
            title.textContent = "Profile unavailable";
        });
    });
    button(nav, "tab-history", "History", open("/statistics/history"));
    button(nav, "tab-best", "Bests", open("/statistics/best"));
    button(nav, "tab-expedition", "Expedition", open("/statistics"));
    button(nav, "tab-achievements", "Achievements", open("/achievements"));
    doc.body.appendChild(profile);

    function drawn(hash, draw) {
        if (window.location.hash !== hash) { return; }
        tabs.textContent = "";
        draw();
        tabs.setAttribute("data-page-view", hash);
    }
    function failed(hash) {
        return function () { drawn(hash, function () { tabs.appendChild(note("Temporarily unavailable.")); }); };
    }
    function expedition(who, hash) {
        post("/v1/Public_user/getByHostname", { hostname: who }).then(function (user) {
            return post("/v1/Public_user/expedition", { user_id: user.id });
        }).then(function (answer) {
            var kills = answer && Array.isArray(answer.kills) ? answer.kills : [];
            drawn(hash, function () {
                var main = tabs.appendChild(element("div"));
                main.className = "statistics-main";
                if (!kills.length) { main.appendChild(note("No expedition recorded yet.")); return; }
                main.appendChild(table(["Harvest", "Animal", "Ethical"], kills.map(function (kill) {
                    var cell = element("div");
                    cell.className = "harvest_image";
                    var link = cell.appendChild(element("a", null, "#" + kill.id));
                    link.href = base() + "/score/" + encodeURIComponent(kill.id);
                    var inner = kill.kill || {};
                    return [cell, String(kill.speciesName || kill.species || ""), inner.ethical ? "yes" : "no"];
                })));
            });
        }).catch(failed(hash));
    }
    function achievements(hash) {
        post("/v1/Achievement/stats", {}).then(function (rows) {
            rows = Array.isArray(rows) ? rows : [];
            drawn(hash, function () {
                if (!rows.length) { tabs.appendChild(note("No achievements yet.")); return; }
                tabs.appendChild(table(["Achievement", "Value", "Earned"], rows.map(function (row) {
                    var earned = row.triggers && typeof row.triggers === "object" ? Object.keys(row.triggers).length : 0;
                    return [String(row.id), String(row.value), String(earned)];
                })));
            });
        }).catch(failed(hash));
    }
    window.addEventListener("hashchange", function () {
        var hash = window.location.hash;
        tabs.removeAttribute("data-page-view");
        var m = /^#profile\/([^\/]+)\/(statistics|achievements)\/?$/.exec(hash);
        if (!m) { return; }
        if (m[2] === "statistics") {
            expedition(decodeURIComponent(m[1]), hash);
        } else {
            achievements(hash);
        }
    });

    // ---- Sign-out ------------------------------------------------------
    button(doc.body, "sign-out-button", "Sign out", function () {
        window.fetch("/_auth/logout", { method: "POST", credentials: "same-origin", cache: "no-store" }).then(
            function (r) { signedOut.textContent = JSON.stringify({ status: r.status }); bump(signedOut); },
            function () { signedOut.textContent = JSON.stringify({ status: 0 }); bump(signedOut); });
        handle = null;
        title.textContent = "";
        tabs.textContent = "";
        window.location.hash = "";
    });
    doc.body.appendChild(signedOut);

    // ---- Support -------------------------------------------------------
    var home = element("section", "support-home");
    home.setAttribute("data-count", "0");
    var bundle = element("section", "support-bundle");
    bundle.setAttribute("data-count", "0");
    button(doc.body, "open-support", "Support", function () {
        window.fetch("/_support/home", { credentials: "same-origin", cache: "no-store" }).then(function (r) {
            if (!r.ok) { throw new Error("support home answered " + r.status); }
            return r.json();
        }).then(function (answer) {
            home.textContent = "";
            home.appendChild(element("h2", null, answer.title));
            home.appendChild(element("p", null, answer.detail));
            home.appendChild(element("h3", null, answer.account && answer.account.title));
            bump(home);
        }, function () {
            home.textContent = "";
            home.appendChild(note("Support is unavailable."));
            bump(home);
        });
    });
    button(doc.body, "make-support-bundle", "Make a support bundle", function () {
        window.fetch("/_support/bundle", { method: "POST", credentials: "same-origin", cache: "no-store" }).then(
            function (r) {
                if (!r.ok) { throw new Error("support bundle answered " + r.status); }
                return r.json();
            }).then(function (answer) {
            bundle.textContent = "";
            bundle.appendChild(element("h2", null, "Support bundle saved"));
            bundle.appendChild(element("p", "support-bundle-file", answer.filename));
            bump(bundle);
        }, function () {
            bundle.textContent = "";
            bundle.appendChild(note("The support bundle could not be made."));
            bump(bundle);
        });
    });
    doc.body.appendChild(home);
    doc.body.appendChild(bundle);
}());
)js";

}  // namespace brackmoor::testing
