    getSettings: function () {
        return {
            display_mode: ["640 x 480 (60 Hz)", "1024 x 768 (60 Hz)", "1920 x 1080 (60 Hz)"],
            scene_complexity: ["low", "medium", "high", "very high"],
            texture_quality: ["low", "medium", "high"],
            shadow_quality: ["low", "medium", "high"],
            msaa: ["off", "2x", "4x", "8x"],
            anisotropic_filtering: ["off", "1x", "2x", "4x", "8x", "16x"]
        };
    },
    _normalizeCurrentSettings: function (settings, fallback) {
        if (settings === null || typeof settings !== "object" ||
            Object.prototype.toString.call(settings) !== "[object Object]") {
            return fallback;
        }
        var labels = window.kvlauncher.getSettings();
        var keys = ["borderless", "fullscreen", "vsync", "display_mode", "scene_complexity", "texture_quality",
            "shadow_quality", "msaa", "anisotropic_filtering", "contextual_help", "ext_audio_mem"];
        var result = {};
        for (var i = 0; i < keys.length; i += 1) {
            var key = keys[i];
            var value = settings[key];
            if (Object.prototype.hasOwnProperty.call(labels, key)) {
                var valid = typeof value === "number" && isFinite(value) && Math.floor(value) === value &&
                    value >= 0 && value < labels[key].length;
                result[key] = valid ? value : fallback[key];
            } else {
                result[key] = typeof value === "boolean" ? value : fallback[key];
            }
        }
        return result;
    },
    _defaultSettings: function () {
        return {
            borderless: false,
            fullscreen: false,
            vsync: true,
            display_mode: 1,
            scene_complexity: 2,
            texture_quality: 2,
            shadow_quality: 1,
            msaa: 0,
            anisotropic_filtering: 0,
            contextual_help: true,
            ext_audio_mem: false
        };
    },
    getCurrentSettings: function () {
        var self = window.kvlauncher;
        if (!self._currentSettings) {
            var fallback = self._defaultSettings();
            var loaded = fallback;
            if (typeof XMLHttpRequest !== "undefined") {
                try {
                    var request = new XMLHttpRequest();
                    request.open("GET", "/_settings/current", false);
                    request.send(null);
                    if (request.status === 200) {
                        loaded = JSON.parse(request.responseText);
                    }
                } catch (error) {
                    loaded = fallback;
                }
            }
            self._currentSettings = self._normalizeCurrentSettings(loaded, fallback);
        }
        var copy = {};
        for (var key in self._currentSettings) {
            if (Object.prototype.hasOwnProperty.call(self._currentSettings, key)) {
                copy[key] = self._currentSettings[key];
            }
        }
        return copy;
    },
    setCurrentSettings: function (settings) {
        var self = window.kvlauncher;
        if (settings === null || typeof settings !== "object" ||
            Object.prototype.toString.call(settings) !== "[object Object]") {
            return false;
        }
        var next = self._normalizeCurrentSettings(settings, self.getCurrentSettings());
        if (typeof XMLHttpRequest !== "undefined") {
            try {
                var request = new XMLHttpRequest();
                request.open("POST", "/_settings/current", false);
                request.setRequestHeader("Content-Type", "application/json");
                request.setRequestHeader("X-Brackmoor-Settings-Action", "save-graphics-v1");
                request.send(JSON.stringify(next));
                if (request.status !== 200) {
                    return false;
                }
            } catch (error) {
                return false;
            }
        }
        self._currentSettings = next;
        return true;
    },
    resetCurrentSettings: function () {
        var self = window.kvlauncher;
        if (typeof XMLHttpRequest === "undefined") {
            return false;
        }
        var request = new XMLHttpRequest();
        try {
            request.open("POST", "/_settings/reset", false);
            request.setRequestHeader("Content-Type", "application/json");
            request.setRequestHeader("X-Brackmoor-Settings-Action", "reset-graphics-v1");
            request.send("{}");
        } catch (error) {
            return false;
        }
        if (request.status !== 200) {
            return false;
        }
        // The launcher saved the defaults; its answer says which values.
        var saved = null;
        try {
            saved = JSON.parse(request.responseText);
        } catch (notJson) {
            saved = null;
        }
        self._currentSettings = self._normalizeCurrentSettings(saved, self._defaultSettings());
        return true;
    },
