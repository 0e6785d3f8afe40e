// Decorates the community pages in place: the friend-request button of the
// user's own row goes away (and no request button works until the user's
// identity is known), accept and decline become icons, search results show
// Dedazi Rivuds, and profiles get their hunt history, personal bests, trophy
// photographs and shed details. Every request is a same-origin read; trophy
// images are shown only from the launcher's own trophy-media route.
(function () {
    "use strict";

    var doc = document;
    var NOT_RECORDED = "Not recorded";
    var FORM_TYPE = "application/x-www-form-urlencoded; charset=UTF-8";
    var MEDIA_PATH = /^\/trophy-media\/v1\/image\/[0-9a-f]{64}\.jpg$/;
    var TABS = "#ajax_content .statistics-content";

    var identity = null;
    var lookups = {};
    var generation = 0;
    var inProgress = { records: null, expedition: null, antler: null };

    function isSet(value) {
        return value !== undefined && value !== null;
    }

    function shown(value) {
        return isSet(value) && value !== "" ? String(value) : NOT_RECORDED;
    }

    function when(seconds) {
        var value = typeof seconds === "string" && seconds !== "" ? Number(seconds) : seconds;
        if (typeof value !== "number" || !isFinite(value) || value <= 0) {
            return NOT_RECORDED;
        }
        return new Date(value * 1000).toLocaleString();
    }

    function fixed(value, suffix) {
        var number = typeof value === "string" && value !== "" ? Number(value) : value;
        return typeof number === "number" && isFinite(number) ? number.toFixed(2) + suffix : NOT_RECORDED;
    }

    function element(tag, className, text) {
        var node = doc.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (isSet(text)) {
            node.textContent = text;
        }
        return node;
    }

    function note(text) {
        return element("div", "alert alert-info", text);
    }

    function post(route, fields) {
        var parts = [];
        for (var name in fields) {
            if (Object.prototype.hasOwnProperty.call(fields, name)) {
                parts.push(encodeURIComponent(name) + "=" + encodeURIComponent(String(fields[name])).replace(/%20/g, "+"));
            }
        }
        return window.fetch(route, {
            method: "POST",
            credentials: "same-origin",
            cache: "no-store",
            redirect: "error",
            headers: { "Content-Type": FORM_TYPE },
            body: parts.join("&")
        }).then(function (response) {
            if (!response || response.status < 200 || response.status > 299) {
                throw new Error("request failed");
            }
            return response.json();
        });
    }

    function ownIdentity() {
        if (!identity) {
            identity = post("/v1/Me/friends", {}).then(function (answer) {
                if (!answer || typeof answer !== "object") {
                    throw new Error("no identity");
                }
                return {
                    handle: typeof answer.selfHandle === "string" ? answer.selfHandle.toLowerCase() : "",
                    userId: isSet(answer.selfUserId) ? String(answer.selfUserId) : ""
                };
            });
        }
        return identity;
    }

    // At most one lookup per handle (any letter case) per page load.
    function lookup(handle) {
        var key = String(handle).toLowerCase();
        if (!Object.prototype.hasOwnProperty.call(lookups, key)) {
            lookups[key] = post("/v1/Public_user/getByHostname", { hostname: handle });
        }
        return lookups[key];
    }

    function userOf(handle) {
        return lookup(handle).then(function (user) {
            if (!user || typeof user !== "object" || !isSet(user.id)) {
                throw new Error("no such hunter");
            }
            return user;
        });
    }

    function decode(text) {
        try {
            return decodeURIComponent(text);
        } catch (malformed) {
            return null;
        }
    }

    // The page address as one of the decorated views, or null.
    function currentRoute() {
        var hash = window.location.hash || "";
        var m = /^#profile\/([^\/]+)\/statistics\/(history|best)(?:\/.*)?$/i.exec(hash);
        var route = null;
        if (m) {
            route = { kind: "records", handle: decode(m[1]), tab: m[2].toLowerCase() };
        } else if ((m = /^#profile\/([^\/]+)\/statistics\/?$/i.exec(hash))) {
            route = { kind: "expedition", handle: decode(m[1]), expedition: null };
        } else if ((m = /^#profile\/([^\/]+)\/expedition\/([^\/]+)\/?$/i.exec(hash))) {
            route = { kind: "expedition", handle: decode(m[1]), expedition: decode(m[2]) };
            if (route.expedition === null) {
                return null;
            }
        } else if ((m = /^#profile\/([^\/]+)\/antler\/([^\/]+)\/?$/i.exec(hash))) {
            route = { kind: "antler", handle: decode(m[1]), id: decode(m[2]) };
            if (route.id === null) {
                return null;
            }
        }
        if (!route || !route.handle) {
            return null;
        }
        route.key = hash;
        return route;
    }

    function stillAt(route, container) {
        return (window.location.hash || "") === route.key && doc.contains(container);
    }

    // ---- Request buttons ---------------------------------------------------

    function guardRequests() {
        var buttons = doc.querySelectorAll(".friend-request");
        Array.prototype.forEach.call(buttons, function (button) {
            if (button.dataset.bvxSelfGuard) {
                return;
            }
            button.dataset.bvxSelfGuard = "checking";
            ownIdentity().then(function (own) {
                if (!doc.contains(button)) {
                    return;
                }
                if (own.userId !== "" && own.userId === String(button.dataset.id)) {
                    button.dataset.bvxSelfGuard = "self";
                    button.hidden = true;
                    button.setAttribute("aria-hidden", "true");
                    if (button.parentNode) {
                        button.parentNode.removeChild(button);
                    }
                } else {
                    button.dataset.bvxSelfGuard = "other";
                }
            }, function () {
                // The service refuses a request to oneself anyway.
                button.dataset.bvxSelfGuard = "unavailable";
            });
        });
    }

    function decorateAnswerButtons() {
        var kinds = [[".accept-friendrequest", "icon-ok", "Accept"], [".decline-friendrequest", "icon-remove", "Decline"]];
        kinds.forEach(function (kind) {
            Array.prototype.forEach.call(doc.querySelectorAll(kind[0]), function (button) {
                if (button.dataset.bvxIcon) {
                    return;
                }
                button.dataset.bvxIcon = "1";
                button.textContent = "";
                var icon = element("i", kind[1]);
                icon.setAttribute("aria-hidden", "true");
                button.appendChild(icon);
                button.title = kind[2];
                button.setAttribute("aria-label", kind[2]);
            });
        });
    }

    function searchScores() {
        var rows = doc.querySelectorAll("#friends-container .friends-list .friend");
        Array.prototype.forEach.call(rows, function (row) {
            if (row.querySelector(".bvx-hunter-score")) {
                return;
            }
            var list = row.closest(".friends-list");
            var title = list ? list.previousElementSibling : null;
            if (!title || title.textContent.replace(/^\s+/, "").indexOf("Search results") !== 0) {
                return;
            }
            var link = row.querySelector(".handle a[href*='#profile/']");
            var handle = link ? link.textContent.trim() : "";
            if (!handle) {
                return;
            }
            lookup(handle).then(function (user) {
                if (!doc.contains(row) || row.querySelector(".bvx-hunter-score")) {
                    return;
                }
                var score = element("div", "bvx-hunter-score");
                score.appendChild(element("i", "hsicon whiteTiny"));
                var value = user && isSet(user.hunterscore) ? user.hunterscore : 0;
                score.appendChild(doc.createTextNode(" Dedazi Rivud " + value));
                var buttons = row.querySelector(".buttons");
                if (buttons && buttons.parentNode) {
                    buttons.parentNode.insertBefore(score, buttons);
                } else {
                    row.appendChild(score);
                }
            }, function () {
                // Nothing to add.
            });
        });
    }

    // ---- Trophy media ------------------------------------------------------

    // Only the launcher's own trophy-media images: a history body could
    // otherwise make the page load from any host.
    function safeMedia(value) {
        if (typeof value !== "string") {
            return null;
        }
        var text = value.trim();
        if (text.length < 1 || text.length > 2048) {
            return null;
        }
        var url;
        try {
            url = new URL(text, window.location.href);
        } catch (invalid) {
            return null;
        }
        if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password ||
            url.origin !== window.location.origin || !MEDIA_PATH.test(url.pathname) || url.search || url.hash) {
            return null;
        }
        return url.href;
    }

    function mediaOf(item) {
        var thumbnail = safeMedia(item && item.photo_thumbnail) || safeMedia(item && item.photo);
        return { thumbnail: thumbnail, target: safeMedia(item && item.photo) || thumbnail };
    }

    function placeholder() {
        var node = element("span", "bvx-trophy-placeholder", "No image");
        node.setAttribute("role", "img");
        node.setAttribute("aria-label", "Trophy image unavailable");
        return node;
    }

    function trophyMedia(media, species, withPlaceholder) {
        var box = element("div", "bvx-trophy-media");
        if (!media.thumbnail) {
            box.appendChild(placeholder());
            return box;
        }
        var link = element("a", "bvx-trophy-photo-link");
        link.href = media.target;
        link.target = "_blank";
        link.rel = "noopener noreferrer";
        link.setAttribute("aria-label", "View " + (species || "harvest") + " trophy photo");
        var image = element("img", "bvx-trophy-thumbnail");
        image.alt = (species || "Harvest") + " trophy";
        image.setAttribute("loading", "lazy");
        image.setAttribute("decoding", "async");
        image.setAttribute("referrerpolicy", "no-referrer");
        image.src = media.thumbnail;
        link.appendChild(image);
        box.appendChild(link);
        if (withPlaceholder) {
            var spare = placeholder();
            spare.hidden = true;
            box.appendChild(spare);
            image.addEventListener("error", function () {
                if (link.parentNode) {
                    link.parentNode.replaceChild(spare, link);
                    spare.hidden = false;
                }
            });
        }
        return box;
    }

    // ---- Profile records ---------------------------------------------------

    function table(headings) {
        var node = element("table", "table bvx-profile-records");
        var head = element("thead");
        var row = element("tr");
        headings.forEach(function (heading) {
            row.appendChild(element("th", null, heading));
        });
        head.appendChild(row);
        node.appendChild(head);
        node.appendChild(element("tbody"));
        return node;
    }

    function addRow(target, cells, className) {
        var row = element("tr", className || null);
        cells.forEach(function (cell) {
            var td = element("td");
            if (typeof cell === "string") {
                td.textContent = cell;
            } else {
                td.appendChild(cell);
            }
            row.appendChild(td);
        });
        target.tBodies[0].appendChild(row);
    }

    function dateCell(seconds, href, className) {
        var text = when(seconds);
        if (!href) {
            return text;
        }
        var link = element("a", className, text);
        link.href = href;
        return link;
    }

    function drawHistory(container, handle, answer) {
        var panel = element("div", "bvx-hunt-history");
        container.appendChild(panel);
        var hunts = answer && Array.isArray(answer.hunts) ? answer.hunts : [];
        if (!hunts.length) {
            panel.appendChild(note("No recorded hunts yet."));
            return;
        }
        var view = table(["Hunt", "Trophy", "Date", "Animal / collectible", "Score", "Details"]);
        var profile = "#profile/" + encodeURIComponent(handle);
        hunts.forEach(function (hunt) {
            var harvests = hunt && Array.isArray(hunt.harvests) ? hunt.harvests : [];
            var collectables = hunt && Array.isArray(hunt.collectables) ? hunt.collectables : [];
            var number = "#" + shown(hunt && hunt.id);
            var known = hunt && isSet(hunt.id) && hunt.id !== "";
            harvests.forEach(function (harvest, i) {
                harvest = harvest || {};
                addRow(view, [
                    i === 0 ? number : "",
                    trophyMedia(mediaOf(harvest), harvest.species, true),
                    dateCell(harvest.scored_at, known ? profile + "/expedition/" + encodeURIComponent(hunt.id) : null,
                        "bvx-expedition-date-link"),
                    shown(harvest.species),
                    shown(harvest.score_text),
                    fixed(harvest.distance_m, " m")
                ]);
            });
            collectables.forEach(function (item, i) {
                item = item || {};
                var antler = item.category === "ANTLER";
                var linked = antler && isSet(item.id) && item.id !== "";
                addRow(view, [
                    i === 0 && harvests.length === 0 ? number : "",
                    "Collectible",
                    dateCell(item.collected_at, linked ? profile + "/antler/" + encodeURIComponent(item.id) : null,
                        "bvx-antler-date-link"),
                    antler && isSet(item.species) && item.species !== "" ? item.species + " Shed" : shown(item.name),
                    shown(item.score_text),
                    antler ? (isSet(item.type) && item.type !== "" ? item.type + " shed" : NOT_RECORDED) : "Collected"
                ], "bvx-collectable-history-row");
            });
        });
        panel.appendChild(view);
    }

    function drawBest(container, answer) {
        var panel = element("div");
        container.appendChild(panel);
        var records = answer && Array.isArray(answer.records) ? answer.records : [];
        if (!records.length) {
            panel.appendChild(note("No personal bests recorded yet."));
            return;
        }
        var view = table(["Animal", "Best score", "Longest shot", "Recorded"]);
        records.forEach(function (record) {
            record = record || {};
            addRow(view, [
                shown(record.species),
                fixed(record.best_score, ""),
                fixed(record.longest_shot_m, " m"),
                when(isSet(record.score_at) ? record.score_at : record.distance_at)
            ]);
        });
        panel.appendChild(view);
    }

    function profileRecords() {
        var route = currentRoute();
        var container = doc.querySelector(TABS);
        if (!route || route.kind !== "records" || !container) {
            return;
        }
        var view = container.firstElementChild;
        if (container.dataset.bvxRecords === route.key && view && view.dataset.bvxRecordView === route.key) {
            return;
        }
        if (inProgress.records === route.key) {
            return;
        }
        inProgress.records = route.key;
        generation += 1;
        var mine = generation;
        var finish = function (draw) {
            if (mine !== generation || !doc.contains(container)) {
                if (inProgress.records === route.key) {
                    inProgress.records = null;
                }
                window.setTimeout(refresh, 0);
                return;
            }
            container.textContent = "";
            draw();
            if (container.firstElementChild) {
                container.firstElementChild.dataset.bvxRecordView = route.key;
            }
            container.dataset.bvxRecords = route.key;
            inProgress.records = null;
        };
        userOf(route.handle).then(function (user) {
            return post(route.tab === "history" ? "/v1/Public_user/hunt_history" : "/v1/Leaderboard/personal",
                { user_id: user.id, season_no: 0 });
        }).then(function (answer) {
            finish(function () {
                if (route.tab === "history") {
                    drawHistory(container, route.handle, answer);
                } else {
                    drawBest(container, answer);
                }
            });
        }, function () {
            finish(function () {
                container.appendChild(note("Profile records are temporarily unavailable."));
            });
        });
    }

    // ---- Expedition photographs --------------------------------------------

    function scoreId(href) {
        var m = /\/score\/([^\/?#]*)/.exec(href || "");
        return m ? decode(m[1]) : null;
    }

    function attachPhotos(container, answer) {
        var kills = answer && Array.isArray(answer.kills) ? answer.kills : [];
        var cells = container.querySelectorAll(".harvest_image");
        Array.prototype.forEach.call(cells, function (cell, position) {
            if (cell.querySelector(".bvx-expedition-photo")) {
                return;
            }
            var link = cell.querySelector("a[href*='/score/']");
            var kill = null;
            if (link) {
                var id = scoreId(link.getAttribute("href"));
                for (var i = 0; i < kills.length; i += 1) {
                    if (kills[i] && isSet(kills[i].id) && String(kills[i].id) === id) {
                        kill = kills[i];
                        break;
                    }
                }
            } else {
                kill = kills[position] || null;
            }
            if (!kill || typeof kill !== "object") {
                return;
            }
            var media = mediaOf(kill);
            if (!media.thumbnail && kill.kill && typeof kill.kill === "object") {
                media = mediaOf(kill.kill);
            }
            if (!media.thumbnail) {
                return;
            }
            var block = element("div", "bvx-expedition-photo");
            block.appendChild(trophyMedia(media, kill.speciesName || kill.species, false));
            cell.appendChild(block);
        });
    }

    function expeditionPhotos() {
        var route = currentRoute();
        var container = doc.querySelector(TABS);
        if (!route || route.kind !== "expedition" || !container || !container.querySelector(".statistics-main")) {
            return;
        }
        if (container.dataset.bvxExpeditionMedia === route.key || inProgress.expedition === route.key) {
            return;
        }
        inProgress.expedition = route.key;
        var finish = function () {
            container.dataset.bvxExpeditionMedia = route.key;
            if (inProgress.expedition === route.key) {
                inProgress.expedition = null;
            }
        };
        userOf(route.handle).then(function (user) {
            var fields = { user_id: user.id };
            if (route.expedition !== null) {
                fields.expedition_id = route.expedition;
            }
            return post("/v1/Public_user/expedition", fields);
        }).then(function (answer) {
            if (stillAt(route, container)) {
                attachPhotos(container, answer);
            }
            finish();
        }, finish);
    }

    // ---- Shed view ---------------------------------------------------------

    function drawShed(container, shed) {
        container.textContent = "";
        var panel = element("div", "bvx-antler-detail stats-panel");
        var title = shed ? (shed.species || shed.name || "Antler") + " Shed" : "Shed not found";
        panel.appendChild(element("h3", null, title));
        if (!shed) {
            panel.appendChild(note("This shed record is unavailable."));
        } else {
            var type = isSet(shed.type) && shed.type !== "" ? String(shed.type) : "Shed";
            var view = table(["Type", "Score", "Collected"]);
            addRow(view, [type.charAt(0).toUpperCase() + type.slice(1), shown(shed.score_text), when(shed.collected_at)]);
            panel.appendChild(view);
        }
        container.appendChild(panel);
    }

    function antlerView() {
        var route = currentRoute();
        var container = doc.querySelector("#profile_content");
        if (!route || route.kind !== "antler" || !container) {
            return;
        }
        if (container.dataset.bvxAntler === route.key || inProgress.antler === route.key) {
            return;
        }
        inProgress.antler = route.key;
        var finish = function () {
            container.dataset.bvxAntler = route.key;
            if (inProgress.antler === route.key) {
                inProgress.antler = null;
            }
        };
        userOf(route.handle).then(function (user) {
            return post("/v1/Public_user/hunt_history", { user_id: user.id });
        }).then(function (answer) {
            if (stillAt(route, container)) {
                var hunts = answer && Array.isArray(answer.hunts) ? answer.hunts : [];
                var shed = null;
                hunts.forEach(function (hunt) {
                    var items = hunt && Array.isArray(hunt.collectables) ? hunt.collectables : [];
                    items.forEach(function (item) {
                        if (!shed && item && item.category === "ANTLER" && isSet(item.id) && String(item.id) === route.id) {
                            shed = item;
                        }
                    });
                });
                drawShed(container, shed);
            }
            finish();
        }, function () {
            if (stillAt(route, container)) {
                container.textContent = "";
                container.appendChild(note("Shed details are temporarily unavailable."));
            }
            finish();
        });
    }

    // ---- Refresh -----------------------------------------------------------

    function addStyle() {
        if (doc.getElementById("bvx-friendship-style") || !doc.head) {
            return;
        }
        var style = element("style");
        style.id = "bvx-friendship-style";
        style.textContent = [
            ".bvx-hunter-score{display:block;margin:3px 0;color:#eee}",
            ".bvx-profile-records td{vertical-align:top}",
            ".bvx-trophy-media{width:96px}",
            ".bvx-trophy-thumbnail,.bvx-trophy-placeholder{display:inline-flex;width:88px;height:66px;" +
                "border-radius:3px;background:#202020}",
            ".bvx-trophy-thumbnail{object-fit:cover}",
            ".bvx-trophy-placeholder{align-items:center;justify-content:center;color:#999;font-size:11px}",
            ".bvx-expedition-photo{clear:both;margin-top:8px}"
        ].join("\n");
        doc.head.appendChild(style);
    }

    function refresh() {
        var steps = [guardRequests, decorateAnswerButtons, searchScores, profileRecords, expeditionPhotos, antlerView];
        steps.forEach(function (step) {
            try {
                step();
            } catch (ignored) {
                // One decorator's fault leaves the others working.
            }
        });
    }

    try {
        addStyle();
        doc.addEventListener("click", function (event) {
            var target = event.target;
            var element = target && target.nodeType === 1 ? target : (target ? target.parentElement : null);
            var button = element && typeof element.closest === "function" ? element.closest(".friend-request") : null;
            if (!button) {
                return;
            }
            var guard = button.dataset.bvxSelfGuard;
            if (!guard || guard === "self" || guard === "checking") {
                event.preventDefault();
                event.stopImmediatePropagation();
            }
        }, true);
        window.addEventListener("hashchange", function () {
            generation += 1;
            inProgress.records = null;
            inProgress.expedition = null;
            inProgress.antler = null;
            refresh();
        });
        var pending = null;
        new window.MutationObserver(function () {
            window.clearTimeout(pending);
            pending = window.setTimeout(refresh, 25);
        }).observe(doc.documentElement, { childList: true, subtree: true, characterData: true });
        refresh();
    } catch (ignored) {
        // A page without these facilities stays as it is.
    }
}());
