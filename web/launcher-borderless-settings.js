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
}());
