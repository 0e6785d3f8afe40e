// python3 as an independent walker of answers for the captured identity:
// the markers are read from the captured connect and Me/me templates, and
// every scalar of every answer (and, for texts of three characters or more,
// every substring of its raw bytes) is searched for them.
#pragma once

#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"

namespace brackmoor::testing {

// `connect_body` and `me_body`: the captured templates' bytes. `answers`:
// the answer bodies to walk. Gives one line per hit, "<answer index>
// <where>", so an empty result means no captured marker reached an answer.
inline std::vector<std::string> python_identity_marker_hits(const std::string& connect_body,
                                                            const std::string& me_body,
                                                            const std::vector<std::string>& answers) {
    static const char* const SCRIPT = R"PY(
import json, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
connect, me = json.loads(data["connect"]), json.loads(data["me"])
paths_connect = ["account.handle", "account.user_id", "account.hostname", "account.account_id",
                 "account.avatar_url", "network.ip", "network.host", "network.handle", "network.user_id",
                 "account_info.id", "account_info.uuid", "account_info.email", "account_info.user_id",
                 "account_info.steam_id", "account_info.facebook_id"]
paths_me = ["id", "uuid", "avatar", "handle", "hostname"]
def at(doc, dotted):
    for key in dotted.split("."):
        doc = doc[key]
    return doc
markers = set()
for doc, paths in ((connect, paths_connect), (me, paths_me)):
    for p in paths:
        v = at(doc, p)
        if isinstance(v, int) and not isinstance(v, bool) and v > 0:
            markers.add(("int", str(v)))
        elif isinstance(v, str) and v:
            markers.add(("text", v))
texts = [m[1] for m in markers if m[0] == "text" and len(m[1]) >= 3]
for index, raw in enumerate(data["answers"]):
    for t in texts:
        if t in raw:
            print(index, "bytes")
    stack = [("", json.loads(raw))]
    while stack:
        path, v = stack.pop()
        if isinstance(v, dict):
            stack.extend((path + "." + k, x) for k, x in v.items())
        elif isinstance(v, list):
            stack.extend((path + "[]", x) for x in v)
        elif isinstance(v, int) and not isinstance(v, bool) and v > 0 and ("int", str(v)) in markers:
            print(index, path)
        elif isinstance(v, str) and v and ("text", v) in markers:
            print(index, path)
)PY";
    const auto quoted = [](const std::string& text) { return json::to_compact_json(json::Value(text)); };
    std::string input = "{\"connect\":" + quoted(connect_body) + ",\"me\":" + quoted(me_body) + ",\"answers\":[";
    for (std::size_t i = 0; i < answers.size(); ++i) input += (i ? "," : "") + quoted(answers[i]);
    input += "]}";
    return run_python(SCRIPT, input);
}

}  // namespace brackmoor::testing
