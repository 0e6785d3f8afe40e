// The connect, Me/me and Me/poll answers of local accounts, walked by
// python3 for every identity value of the capture account.
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/launch/testing_policy_binding.hpp"

namespace brackmoor::server {
namespace {

using testing::GameplayWorld;
using testing::Post;
using testing::session_header;

// Every string holding a marker (any letter case), every integer equal to
// one, in keys and values alike: one line per finding.
constexpr const char* WALK = R"PY(
import json, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
markers = json.loads(lines[0])
texts = [t.lower() for t in markers['texts']]
numbers = set(markers['numbers'])
def walk(label, path, value):
    if isinstance(value, dict):
        for k, v in value.items():
            walk(label, path + '/' + k, k)
            walk(label, path + '/' + k, v)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            walk(label, path + '/' + str(i), v)
    elif isinstance(value, str):
        if any(t in value.lower() for t in texts):
            print(label, path)
    elif isinstance(value, int) and not isinstance(value, bool) and value in numbers:
        print(label, path)
for line in lines[1:]:
    label, _, body = line.partition('\t')
    walk(label, '', json.loads(body))
print('walked', len(lines) - 1)
)PY";

json::Value captured(HostRole role, std::string_view path) {
    return json::parse(GameplayWorld::store().get("POST", GameplayWorld::host(role), path)->body);
}

TEST(PrivateIdentity, ConnectMeAndPollAnswersHoldNoCapturedMarkers) {
    const json::Value me = captured(HostRole::api, launch::ME_PATH);
    const json::Value connect = captured(HostRole::game_server, launch::CONNECT_PATH);
    const json::Value markers = json::Object{
        {"texts", json::Array{me.at("uuid"), me.at("handle"), me.at("hostname"), connect.at("account_info").at("email"),
                              connect.at("network").at("ip")}},
        {"numbers", json::Array{me.at("id"), connect.at("account").at("account_id")}},
    };
    // The capture itself, so the walk is seen to find what it looks for.
    std::string input = json::to_answer_json(markers) + "\ncaptured\t" + json::to_answer_json(connect) + "\n";
    int answers = 1;
    for (const bool granted : {true, false}) {
        GameplayWorld f(granted);
        const std::string label = granted ? "granted" : "plain";
        const Post connect_post{GameplayWorld::host(HostRole::game_server), std::string(launch::CONNECT_PATH),
                                session_header(f.launch(f.alice).session)};
        const Response connected = f.connect().game_connect(connect_post.request());
        ASSERT_EQ(connected.status, 200);
        input += label + "-connect\t" + connected.body + "\n";
        const LaunchTokens live = f.connected(f.alice);
        const MeProjections projections(f.projections());
        for (const auto& [name, path] : {std::pair{"me", launch::ME_PATH}, std::pair{"poll", launch::POLL_PATH}}) {
            const Post post{GameplayWorld::host(HostRole::api), std::string(path), session_header(live.session)};
            const Response r = std::string(name) == "me" ? projections.me_profile(post.request())
                                                         : projections.me_poll(post.request());
            ASSERT_EQ(r.status, 200) << r.body;
            input += label + "-" + name + "\t" + r.body + "\n";
        }
        answers += 3;
    }
    const std::vector<std::string> findings = brackmoor::testing::run_python(WALK, input);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.back(), "walked " + std::to_string(answers));
    std::vector<std::string> local;
    int in_capture = 0;
    for (auto it = findings.begin(); it + 1 != findings.end(); ++it) {
        if (it->starts_with("captured ")) {
            ++in_capture;
        } else {
            local.push_back(*it);
        }
    }
    EXPECT_GE(in_capture, 5);
    EXPECT_EQ(local, std::vector<std::string>{});
}

}  // namespace
}  // namespace brackmoor::server
