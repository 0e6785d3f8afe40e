// Adapts the stock multiplayer pages to the launcher window: the Create Game
// button works, its failures show beside it, the page model is marked ready,
// the join map keeps its lodge popups, and kvlauncher.startGame hands the web
// hunt URI to the launcher's one-shot launch route (a single-player
// selection object goes on to the startGame it replaced). Nothing here starts a
// hunt on its own: the launcher checks the URI against the launch it issued.
(function () {
    "use strict";

    var kv = window.kvlauncher;
    if (!kv || typeof kv !== "object") {
        return;
    }

    var IN_FLIGHT_MS = 120000;
    var MAX_HUNT_URI = 512;
    var START_ROUTE = "/v1/Launch/start_mp";
    var LAUNCH_ROUTE = "/_multiplayer/launch";
    var MSG_IN_FLIGHT = "The multiplayer game is already being created.";
    var MSG_LOADING = "The multiplayer map is still loading. Pick a lodge and try again.";
    var MSG_HOURLY = "Choose an hourly start time from 05:00 through 18:00 and try again.";
    var MSG_TIME_NOT_APPLIED = "The multiplayer start time could not be applied. Reload the page and try again.";
    var MSG_GENERIC = "The multiplayer game could not be created. Reload the page and try again.";
    var MSG_NOT_STARTED = "The multiplayer session could not be started.";
    // The launcher's own answers, shown as they are; anything else is generic.
    var ROUTE_TEXTS = [
        "Sign in again before using multiplayer.",
        "That multiplayer hunt changed. Refresh the server list.",
        "The multiplayer request was rejected.",
        "Multiplayer is temporarily unavailable."
    ];

    var state = { inFlight: false, startedAt: 0, button: null, generation: 0, observed: -1 };
    var modules = { app: null, leaflet: null };

    function load(names, callback) {
        try {
            if (typeof window.require !== "function") {
                return;
            }
            window.require(names, function () {
                try {
                    callback.apply(null, arguments);
                } catch (ignored) {
                    // A page module that is not as expected leaves the page as it is.
                }
            });
        } catch (ignored) {
            // No module loader: nothing to adapt.
        }
    }

    function release() {
        state.inFlight = false;
        state.startedAt = 0;
        state.button = null;
    }

    function statusElement(button, create) {
        var parent = button.parentNode;
        var box = parent.querySelector("[data-bvx-multiplayer-status]");
        if (!box && create) {
            box = document.createElement("div");
            box.setAttribute("data-bvx-multiplayer-status", "1");
            box.style.display = "block";
            box.style.marginTop = "8px";
            box.style.color = "#e0b341";
            box.style.fontSize = "13px";
            box.style.lineHeight = "1.4";
            box.style.textAlign = "center";
            parent.appendChild(box);
        }
        return box;
    }

    function showFailure(button, message) {
        try {
            if (modules.app && typeof modules.app.execute === "function") {
                modules.app.execute("alert", message);
            }
        } catch (ignored) {
            // The note beside the button still shows.
        }
        try {
            statusElement(button, true).textContent = message;
        } catch (noParent) {
            try {
                button.title = message;
            } catch (ignored) {
                // No button left to tell.
            }
        }
    }

    function clearFailure(button) {
        try {
            var box = statusElement(button, false);
            if (box) {
                box.textContent = "";
            }
        } catch (ignored) {
            // Nothing shown, nothing to clear.
        }
    }

    function isSet(value) {
        return value !== undefined && value !== null;
    }

    function validLocation(map) {
        var location = map.selected ? map.selected.location : null;
        return !!location && isSet(location.startId) && isSet(location.reserve) &&
            typeof location.type === "string" && location.type !== "";
    }

    function validStartResult(data) {
        return !!data && typeof data === "object" && typeof data.session === "string" &&
            /^[0-9a-f]{40}$/.test(data.session);
    }

    function failureText(failure) {
        var candidates = [failure, failure && failure.responseJSON];
        for (var i = 0; i < candidates.length; i += 1) {
            var c = candidates[i];
            if (c && typeof c === "object" && ROUTE_TEXTS.indexOf(c.error_message) !== -1) {
                return c.error_message;
            }
        }
        return MSG_GENERIC;
    }

    function endsWith(text, suffix) {
        return typeof text === "string" && text.length >= suffix.length &&
            text.slice(text.length - suffix.length) === suffix;
    }

    // The page's start request: its failures are shown here, and the page's
    // own success handlers see only a real launch session.
    function watchStart(result) {
        var generation = state.generation;
        state.observed = generation;
        result.fail(function (failure) {
            if (state.generation === generation) {
                var button = state.button;
                release();
                showFailure(button, failureText(failure));
            }
        });
        result.done(function (data) {
            if (state.generation === generation && !validStartResult(data)) {
                var button = state.button;
                release();
                showFailure(button, MSG_GENERIC);
            }
        });
        var watched = Object.create(result);
        watched.done = function () {
            var callbacks = Array.prototype.slice.call(arguments);
            for (var i = 0; i < callbacks.length; i += 1) {
                (function (callback) {
                    if (typeof callback !== "function") {
                        return;
                    }
                    result.done(function (data) {
                        if (validStartResult(data)) {
                            return callback.apply(this, arguments);
                        }
                        return undefined;
                    });
                }(callbacks[i]));
            }
            return watched;
        };
        watched.fail = function () {
            result.fail.apply(result, arguments);
            return watched;
        };
        return watched;
    }

    function installStartHook() {
        var app = modules.app;
        if (!app || !app.API || typeof app.API.get !== "function" || app.API.get.bvxStartHook) {
            return;
        }
        var original = app.API.get;
        var hooked = function (options) {
            var result = original.apply(this, arguments);
            try {
                var url = options && typeof options === "object" ? options.url : options;
                if (endsWith(url, START_ROUTE) && result && typeof result.done === "function" &&
                    typeof result.fail === "function") {
                    return watchStart(result);
                }
            } catch (ignored) {
                // The page gets its result unchanged.
            }
            return result;
        };
        hooked.bvxStartHook = true;
        app.API.get = hooked;
    }

    function selectLocation(map) {
        if (validLocation(map)) {
            return true;
        }
        var markers = map.markers && typeof map.markers.getAll === "function" ? map.markers.getAll() : [];
        var active = [];
        for (var i = 0; i < (markers ? markers.length : 0); i += 1) {
            if (markers[i] && markers[i].active === true) {
                active.push(markers[i]);
            }
        }
        if (active.length === 1) {
            if (active[0].location && isSet(active[0].location.id)) {
                map.setLocation(active[0].location.id);
            }
        } else if (active.length === 0) {
            var legend = document.querySelector(".lodge-legend-link.active[data-lodgeid]");
            if (legend) {
                map.setLocation(legend.getAttribute("data-lodgeid"));
            } else if (typeof map._setDefaultStartPosition === "function") {
                map._setDefaultStartPosition();
            } else if (isSet(map.defaultStartLocation)) {
                map.setLocation(map.defaultStartLocation);
            }
        }
        return validLocation(map);
    }

    function start(button, now) {
        try {
            var map = modules.leaflet ? modules.leaflet.map : null;
            if (!map || typeof map.startMultiplayer !== "function") {
                throw new Error("no multiplayer map");
            }
            if (!selectLocation(map)) {
                showFailure(button, MSG_LOADING);
                return;
            }
            var unset = !isSet(map.startTime);
            var minutes = unset ? 540 : map.startTime;
            if (typeof minutes !== "number" || Math.floor(minutes) !== minutes || minutes < 300 ||
                minutes > 1080 || minutes % 60 !== 0) {
                showFailure(button, MSG_HOURLY);
                return;
            }
            if (unset) {
                map.startTime = 540;
                if (map.startTime !== 540) {
                    showFailure(button, MSG_TIME_NOT_APPLIED);
                    return;
                }
            }
            state.generation += 1;
            var generation = state.generation;
            state.inFlight = true;
            state.startedAt = now;
            state.button = button;
            window.setTimeout(function () {
                if (state.inFlight && state.generation === generation && state.observed !== generation) {
                    var current = state.button;
                    release();
                    showFailure(current, MSG_GENERIC);
                }
            }, 0);
            map.startMultiplayer();
        } catch (failure) {
            release();
            showFailure(button, MSG_GENERIC);
        }
    }

    try {
        document.addEventListener("click", function (event) {
            try {
                var target = event.target;
                var element = target && target.nodeType === 1 ? target : (target ? target.parentElement : null);
                var button = element && typeof element.closest === "function" ?
                    element.closest(".startGameButtonMP") : null;
                if (!button || button.disabled) {
                    return;
                }
                event.preventDefault();
                event.stopImmediatePropagation();
                clearFailure(button);
                var now = Date.now();
                if (state.inFlight && now - state.startedAt < IN_FLIGHT_MS) {
                    showFailure(button, MSG_IN_FLIGHT);
                    return;
                }
                release();
                installStartHook();
                start(button, now);
            } catch (ignored) {
                // The page stays usable.
            }
        }, true);
    } catch (ignored) {
        // No document to listen on.
    }

    load(["app", "constants"], function (app, constants) {
        modules.app = app;
        if (typeof constants === "function" && constants("PATCH_STATE_READY") === 1 && app && app.patchState &&
            typeof app.patchState.set === "function") {
            app.patchState.set("state", 1);
        }
    });

    load(["map/leafletMap"], function (leaflet) {
        modules.leaflet = leaflet;
    });

    load(["map/join_map"], function (JoinMap) {
        var proto = JoinMap ? JoinMap.prototype : null;
        if (!proto || typeof proto._setup !== "function" || proto._setup.bvxLodgePopups) {
            return;
        }
        var original = proto._setup;
        var wrapped = function () {
            var result = original.apply(this, arguments);
            try {
                if (typeof this.createPopups === "function") {
                    this.createPopups(["LODGE"]);
                }
            } catch (ignored) {
                // The generic popups stay.
            }
            return result;
        };
        wrapped.bvxLodgePopups = true;
        proto._setup = wrapped;
    });

    try {
        // A single-player selection (an object) stays with the Play hook.
        var singlePlayerStart = kv.startGame;
        kv.startGame = function (huntUri) {
            if (huntUri !== null && typeof huntUri === "object" && typeof singlePlayerStart === "function") {
                return singlePlayerStart.apply(kv, arguments);
            }
            var button = state.button;
            try {
                if (typeof huntUri !== "string" || huntUri.length < 1 || huntUri.length > MAX_HUNT_URI) {
                    release();
                    showFailure(button, MSG_NOT_STARTED);
                    return;
                }
                var posted = window.fetch(LAUNCH_ROUTE, {
                    method: "POST",
                    credentials: "same-origin",
                    cache: "no-store",
                    redirect: "error",
                    headers: { "Content-Type": "text/plain;charset=UTF-8" },
                    body: huntUri
                });
                huntUri = null;
                posted.then(function (response) {
                    return response.text().then(function (text) {
                        try {
                            return JSON.parse(text);
                        } catch (notJson) {
                            return undefined;
                        }
                    });
                }).then(function (answer) {
                    release();
                    if (!answer || typeof answer !== "object" || answer.ok !== true) {
                        showFailure(button, MSG_NOT_STARTED);
                    }
                }, function () {
                    release();
                    showFailure(button, MSG_NOT_STARTED);
                });
            } catch (failure) {
                release();
                showFailure(button, MSG_NOT_STARTED);
            }
        };
    } catch (ignored) {
        // A frozen bridge object keeps its own startGame.
    }
}());
