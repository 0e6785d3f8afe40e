// The launcher window's page, driven as a player would through the test
// hook's action FIFO: each line is a script the page runs as a user gesture,
// and its settled value comes back in the window's record.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "installed_release.hpp"

namespace brackmoor::testing {

class WebviewPage {
public:
    WebviewPage(fs::path actions, fs::path record) : actions_(std::move(actions)), record_(std::move(record)) {}

    const fs::path& actions() const { return actions_; }

    // One single-line script run in the page; its settled value (a thrown
    // error reads as {"exception": text}).
    json::Value run(const std::string& script) {
        const int fifo = ::open(actions_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            ADD_FAILURE() << "the window does not read its actions";
            return json::Value();
        }
        const std::string line = script + "\n";
        const bool written = ::write(fifo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fifo);
        if (!written) {
            ADD_FAILURE() << "the action was not written";
            return json::Value();
        }
        const std::string prefix = "evaluated " + std::to_string(++sent_) + " ";
        std::optional<json::Value> answer;
        const bool answered = eventually_installed([&] {
            std::ifstream in(record_);
            for (std::string l; std::getline(in, l);) {
                if (l.starts_with(prefix)) answer = json::parse(l.substr(prefix.size()));
            }
            return answer.has_value();
        });
        if (!answered) ADD_FAILURE() << "no answer to " << script;
        return answer.value_or(json::Value());
    }

    // Once the document has loaded.
    bool loaded() {
        return run("new Promise(function (done) { if (document.readyState === 'complete') { done(true); } else { "
                   "window.addEventListener('load', function () { done(true); }); } })") == json::Value(true);
    }
    // A click on the element with `id`, as a player's.
    void click(const std::string& id) {
        EXPECT_EQ(run("document.getElementById(" + quoted(id) + ").click()"), json::Value()) << id;
    }
    // The `count`th answer the page's <output id> shows, once shown.
    json::Value shown(const std::string& id, int count) {
        return run("new Promise(function (done) { var o = document.getElementById(" + quoted(id) +
                   "); var seen = new MutationObserver(check); function check() { if "
                   "(Number(o.getAttribute('data-count')) < " + std::to_string(count) +
                   ") { return false; } seen.disconnect(); done(JSON.parse(o.textContent)); return true; } "
                   "if (!check()) { seen.observe(o, { attributes: true }); } })");
    }
    // Text typed into the field with `id`.
    void type(const std::string& id, const std::string& text) {
        EXPECT_EQ(run("document.getElementById(" + quoted(id) + ").value = " + quoted(text)), json::Value(text)) << id;
    }

    // A JavaScript string literal of `text`.
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (const char c : text) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        return out + "'";
    }

private:
    fs::path actions_;
    fs::path record_;
    int sent_ = 0;
};

}  // namespace brackmoor::testing
