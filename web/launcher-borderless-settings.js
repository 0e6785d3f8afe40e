(function () {
    "use strict";
    if (window.__bvxBorderlessSettingsV1) {
        return;
    }
    window.__bvxBorderlessSettingsV1 = true;

    var LABEL_TEXT = "Borderless Fullscreen";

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

    function decorate() {
        var form = document.getElementById("settingsform");
        if (!form) {
            return;
        }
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
