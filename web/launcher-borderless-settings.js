(function () {
    "use strict";
    if (window.__bvxBorderlessSettingsV1) {
        return;
    }
    window.__bvxBorderlessSettingsV1 = true;

    var LABEL_TEXT = "Borderless Fullscreen";
    // The way out of saved settings the launcher cannot read (its notice
    // names this button): the launcher keeps the unreadable file aside and
    // saves the defaults.
    var RESET_ID = "bvx-reset-settings";
    var RESET_TEXT = "Reset display settings";
    var RESET_SAID_ID = "bvx-reset-settings-said";
    var RESET_DONE = "The display settings were reset to the defaults.";
    var RESET_FAILED = "The display settings could not be reset.";

    function bindOnce(box, other) {
        if (box.dataset.bvxBound === "1") {
            return;
        }
        box.dataset.bvxBound = "1";
        box.addEventListener("change", function () {
            if (box.checked) {
                other.checked = false;
            }
        });
    }

    function containerOf(element) {
        for (var node = element; node && node.nodeType === 1; node = node.parentNode) {
            if (node.classList && node.classList.contains("setting-container")) {
                return node;
            }
        }
        return null;
    }

    function reset(said) {
        var done = false;
        try {
            done = window.kvlauncher.resetCurrentSettings() === true;
        } catch (error) {
            done = false;
        }
        said.textContent = done ? RESET_DONE : RESET_FAILED;
        if (!done) {
            return;
        }
        // The two display boxes show the saved values at once.
        var saved = {};
        try {
            saved = window.kvlauncher.getCurrentSettings();
        } catch (error) {
            saved = {};
        }
        ["borderless", "fullscreen"].forEach(function (id) {
            var box = document.getElementById(id);
            if (box) {
                box.checked = saved[id] === true;
            }
        });
    }

    // What the reset did, said right after its button.
    function saidOf(button) {
        var said = document.getElementById(RESET_SAID_ID);
        if (!said) {
            said = document.createElement("span");
            said.id = RESET_SAID_ID;
            said.setAttribute("role", "status");
            button.parentNode.insertBefore(said, button.nextSibling);
        }
        return said;
    }

    function addReset(form) {
        var button = form.querySelector("#" + RESET_ID);
        if (!button) {
            var container = document.createElement("div");
            container.className = "setting-container";
            var paragraph = document.createElement("p");
            paragraph.className = "setting";
            button = document.createElement("button");
            button.type = "button";
            button.id = RESET_ID;
            button.textContent = RESET_TEXT;
            paragraph.appendChild(button);
            container.appendChild(paragraph);
            form.appendChild(container);
        }
        if (button.dataset.bvxBound === "1") {
            return;
        }
        button.dataset.bvxBound = "1";
        button.addEventListener("click", function () {
            reset(saidOf(button));
        });
    }

    // The launcher's notices and the page actions they name, at the top of
    // the page whatever the page's own markup (a page may have no settings
    // form): shown while the launch status lists them, with what the latest
    // action did.
    var REMEDIES_ID = "bvx-launcher-remedies";
    var REMEDIES_SAID_ID = "bvx-launcher-remedies-said";
    var NOTICES_ID = "bvx-launcher-notices";
    var STORE_SET_ASIDE_TEXT = "Set the damaged account store aside";
    var STORE_SET_ASIDE_FAILED = "The damaged account store could not be set aside.";

    // Asks the launcher to keep the damaged account store aside; says its
    // answer's sentence.
    function setAsideStore(said) {
        var message = STORE_SET_ASIDE_FAILED;
        try {
            var request = new XMLHttpRequest();
            request.open("POST", "/_store/set-aside", false);
            request.setRequestHeader("Content-Type", "application/json");
            request.setRequestHeader("X-Brackmoor-Store-Action", "set-aside-damaged-store-v1");
            request.send("{}");
            var answer = JSON.parse(request.responseText);
            if (answer && typeof answer.message === "string" && answer.message.length > 0) {
                message = answer.message;
            }
        } catch (error) {
            message = STORE_SET_ASIDE_FAILED;
        }
        said.textContent = message;
    }

    var REMEDIES = {
        "reset-display-settings": { id: "bvx-remedy-reset-settings", text: RESET_TEXT, run: reset },
        "set-aside-damaged-store": { id: "bvx-remedy-set-aside-store", text: STORE_SET_ASIDE_TEXT, run: setAsideStore }
    };

    function rereadStatus() {
        try {
            if (typeof window.kvlauncher.getLaunchStatus === "function") {
                window.kvlauncher.getLaunchStatus();
            }
        } catch (error) {
            // The bar stays as it is until the next status.
        }
    }

    function showRemedies(status) {
        var body = document.body;
        if (!body) {
            return;
        }
        var wanted = status && Array.isArray(status.remedies) ? status.remedies.filter(function (name) {
            return Object.prototype.hasOwnProperty.call(REMEDIES, name);
        }) : [];
        var sentences = status && Array.isArray(status.notices) ? status.notices : [];
        var bar = document.getElementById(REMEDIES_ID);
        if (!bar && wanted.length === 0 && sentences.length === 0) {
            return;
        }
        if (!bar) {
            bar = document.createElement("div");
            bar.id = REMEDIES_ID;
            body.insertBefore(bar, body.firstChild);
        }
        // Each notice in its own line, those buttons included (some name no
        // button: the sentence says what to change).
        var notices = document.getElementById(NOTICES_ID);
        if (!notices) {
            notices = document.createElement("div");
            notices.id = NOTICES_ID;
            notices.setAttribute("role", "status");
            bar.insertBefore(notices, bar.firstChild);
        }
        while (notices.firstChild) {
            notices.removeChild(notices.firstChild);
        }
        sentences.forEach(function (sentence) {
            var line = document.createElement("p");
            line.textContent = sentence;
            notices.appendChild(line);
        });
        var said = document.getElementById(REMEDIES_SAID_ID);
        if (!said) {
            said = document.createElement("span");
            said.id = REMEDIES_SAID_ID;
            said.setAttribute("role", "status");
            bar.appendChild(said);
        }
        Object.keys(REMEDIES).forEach(function (name) {
            var remedy = REMEDIES[name];
            var button = document.getElementById(remedy.id);
            if (wanted.indexOf(name) < 0) {
                if (button && button.parentNode) {
                    button.parentNode.removeChild(button);
                }
                return;
            }
            if (button) {
                return;
            }
            button = document.createElement("button");
            button.type = "button";
            button.id = remedy.id;
            button.textContent = remedy.text;
            button.addEventListener("click", function () {
                remedy.run(said);
                rereadStatus();
            });
            bar.insertBefore(button, said);
        });
    }

    window.addEventListener("bvx-launch-status", function (e) {
        showRemedies(e.detail);
    });

    function decorate() {
        var form = document.getElementById("settingsform");
        if (!form) {
            return;
        }
        addReset(form);
        var fullscreen = form.querySelector("#fullscreen");
        if (!fullscreen) {
            return;
        }
        var borderless = form.querySelector("#borderless");
        if (!borderless) {
            var anchor = containerOf(fullscreen);
            if (!anchor || !anchor.parentNode) {
                return;
            }
            var container = document.createElement("div");
            container.className = "setting-container";
            var label = document.createElement("label");
            label.setAttribute("for", "borderless");
            label.textContent = LABEL_TEXT;
            var paragraph = document.createElement("p");
            paragraph.className = "setting";
            borderless = document.createElement("input");
            borderless.type = "checkbox";
            borderless.id = "borderless";
            borderless.name = "borderless";
            paragraph.appendChild(borderless);
            container.appendChild(label);
            container.appendChild(paragraph);
            anchor.parentNode.insertBefore(container, anchor.nextSibling);
            try {
                borderless.checked = window.kvlauncher.getCurrentSettings().borderless === true;
            } catch (error) {
                // The page keeps the box unchecked.
            }
        }
        var existing = form.querySelector("label[for=\"borderless\"]");
        if (existing && existing.textContent !== LABEL_TEXT) {
            existing.textContent = LABEL_TEXT;
        }
        bindOnce(borderless, fullscreen);
        bindOnce(fullscreen, borderless);
    }

    if (typeof MutationObserver !== "undefined" && document.documentElement) {
        new MutationObserver(decorate).observe(document.documentElement, {
            childList: true,
            subtree: true,
            characterData: true
        });
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", decorate);
    }
    decorate();
    rereadStatus();
}());
