/*
 * Sends mission requests through the route code against captured answers in a temporary corpus,
 * and checks both the answer and what a later read shows. The fixture writes the corpus, loads it
 * as a contract store and opens the account state, so a test calls write_corpus first, then open,
 * then call. Preference writes run once over the plain state and once over a unit of work, and
 * both must behave alike. Calendar requests run under a clock fixed thirty seconds before midnight
 * UTC.
 */
#include "server/gameplay/mission_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/gameplay/route_fixture.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/state/unit_of_work/mission_preferences.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace gameplay = brackmoor::server::gameplay;
namespace state = brackmoor::server::state;
using brackmoor::json::parse;
using brackmoor::json::Value;
using brackmoor::server::ContractStore;
using brackmoor::server::Response;
using brackmoor::server::testing::answered;
using brackmoor::server::testing::error_code;
using gameplay::MissionRoute;

const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
const std::string API = "api.brackmoor.test";
// Missions 7 and 8 can be activated, 3 is already active and 11 is the one favourite group. The
// untouched read is compared with this text byte for byte, so key order and spacing matter.
const std::string MISSIONS_BODY =
    R"({"available":[7,8],"states":{"7":{"state":1},"8":{"state":1},"3":{"state":2,"objectives":[1]}},)"
    R"("hide_completed_favourite":0,"auto_mission_activate":1,"active":[3],"completed":[],)"
    R"("activate_only_favourite":0,"favourites":[11]})";

std::string day(int n, bool today) {
    return R"({"date":"d","image":"i","today":)" + std::string(today ? "true" : "false") +
           R"(,"mission":{"id":)" + std::to_string(n) + R"(},"rewards":[{"reward_type":"em"}],"species":1,)"
           R"("character":"c","protected":false,"day_number":)" + std::to_string(n) +
           R"(,"difficulty":{"alias":"EASY"},"objectives":[]})";
}

// mission_end is pasted in as raw JSON text, so a test can choose exact digits or a wrong type
// such as true. Days run from 1 to 7, so today = 9 marks no day at all.
std::string calendar(const std::string& mission_end, int frozen = 0, int today = 3) {
    std::string days;
    for (int n = 1; n <= 7; ++n) days += (n > 1 ? "," : "") + day(n, n == today);
    return R"({"calendar":[)" + days + R"(],"is_frozen":)" + std::to_string(frozen) + R"(,"mission_end":)" +
           mission_end + R"(,"broken_streak_info":{"has_broken_streak":false,"streak_larger":0}})";
}

// 2026-01-01T23:59:30Z.
constexpr std::int64_t NOW = 1767311970;

class MissionRoutes : public ::testing::Test {
protected:
    // The corpus holds the mission list and one calendar per path spelling.
    void write_corpus(const std::vector<std::pair<std::string, std::string>>& calendars) {
        // A new directory for each call, root1, root2 and so on, keeps the captures of one corpus
        // out of the next.
        brackmoor::devdata::CorpusWriter writer(dir.path() / ("root" + std::to_string(++roots)));
        std::int64_t sequence = 0;
        writer.add({.sequence = ++sequence, .method = "POST", .url = "https://" + API + "/v1/Me/me",
                    .response_body = "{\"id\":77}", .request_body = std::string("{}")});
        writer.add({.sequence = ++sequence, .method = "POST", .url = "https://" + API + "/v1/Mission/missions",
                    .response_body = MISSIONS_BODY, .response_headers = {{"Content-Type", "text/plain"}},
                    .request_body = std::string("")});
        for (const auto& [path, body] : calendars) {
            writer.add({.sequence = ++sequence, .method = "POST", .url = "https://" + API + path,
                        .response_body = body, .request_body = std::string("")});
        }
        writer.write_manifest();
        contracts.emplace(ContractStore::load(writer.root()));
    }
    // Opening again over the same states directory stands for a restart: the new registry has only
    // the files to read. The old unit of work is dropped because its repository was built on the
    // previous registry.
    void open(bool with_unit_of_work) {
        registry = std::make_shared<state::AccountGameplayStateRegistry>(dir.path() / states);
        work.reset();
        if (with_unit_of_work) {
            work = std::make_unique<state::MissionPreferenceUnitOfWork>(
                std::make_shared<state::GameplayStateUnitOfWorkRepository>(registry));
        }
    }
    Response call(MissionRoute route, std::string_view body, const std::string& path = "/v1/Mission/missions") {
        // The lease ends with the call, so a later request takes its own. A null work pointer
        // below selects the plain state as the place for preferences.
        auto lease = registry->lease(ACCOUNT);
        gameplay::MissionAccount account{*lease, ACCOUNT, Value()};
        gameplay::MissionSources sources{*contracts, clock, work.get()};
        return answered([&] { return gameplay::mission_request(sources, route, API, path, body, account); });
    }

    brackmoor::testing::TempDir dir;
    int roots = 0;
    std::string states = "states";
    std::optional<ContractStore> contracts;
    brackmoor::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(NOW))};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry;
    std::unique_ptr<state::MissionPreferenceUnitOfWork> work;
};

TEST_F(MissionRoutes, WritesReadBackThroughTheStateOrTheUnitOfWork) {
    write_corpus({});
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "unit of work" : "state");
        // Each pass has its own directory, so the second does not see the preferences written by
        // the first and can expect the untouched capture again.
        states = durable ? "states-unit-of-work" : "states-state";
        open(durable);
        const Response untouched = call(MissionRoute::missions, "oauth_access_token=undefined");
        EXPECT_EQ(untouched.body, MISSIONS_BODY);

        struct Step {
            MissionRoute route;
            std::string body;
            int status;
            std::string answer;
        };
        // The steps build on each other, so their order matters. The first moves mission 8 from
        // available to active, which is why repeating it is refused. 999 was never available, 007
        // is not the plain spelling of 7, and 2147483648 is one above the largest signed 32-bit
        // value. Flags take 0 or 1 and true or false in other letter cases, but not yes or 2.
        const std::vector<Step> steps{
            {MissionRoute::activate, "mission_id=8", 200, "true"},
            {MissionRoute::activate, "mission_id=8", 400, ""},
            {MissionRoute::activate, "mission_id=999", 400, ""},
            {MissionRoute::activate, "mission_id=007", 400, ""},
            {MissionRoute::activate, "mission_id=7&extra=1", 400, ""},
            {MissionRoute::activate, "mission_id=7&mission_id=7", 400, ""},
            {MissionRoute::activate, "mission_id=7&", 400, ""},
            {MissionRoute::activate, "", 400, ""},
            {MissionRoute::update_favourite, "group_id=12&is_favourite=TRUE", 200, "true"},
            {MissionRoute::update_favourite, "group_id=11&is_favourite=false", 200, "true"},
            {MissionRoute::update_favourite, "group_id=12&is_favourite=yes", 400, ""},
            {MissionRoute::update_favourite, "group_id=007&is_favourite=1", 400, ""},
            {MissionRoute::update_favourite, "group_id=2147483648&is_favourite=1", 400, ""},
            {MissionRoute::auto_activate, "auto_mission_activate=False", 200, "0"},
            {MissionRoute::activate_only_favourite, "activate_only_favourite=1", 200, "1"},
            {MissionRoute::hide_completed_favourite, "hide_completed_favourite=2", 400, ""},
            {MissionRoute::activate_all, "", 200, "true"},
            {MissionRoute::activate_all, "oauth_access_token=x", 200, "true"},
        };
        for (const Step& step : steps) {
            const Response response = call(step.route, step.body);
            EXPECT_EQ(response.status, step.status) << step.body;
            EXPECT_EQ(step.status == 200 ? response.body : error_code(response),
                      step.status == 200 ? step.answer : "invalid_request")
                << step.body;
        }
        // A restart reads the same.
        open(durable);
        // Active starts as 3, gains 8 from the single activation and 7 from activate_all, even
        // though activate_only_favourite was set just before. Favourites grow from 11 to 11 and
        // 12, then lose 11.
        const Value read = parse(call(MissionRoute::missions, "").body);
        EXPECT_EQ(brackmoor::json::to_answer_json(read.at("available")), "[]");
        EXPECT_EQ(brackmoor::json::to_answer_json(read.at("active")), "[3,8,7]");
        EXPECT_EQ(brackmoor::json::to_answer_json(read.at("favourites")), "[12]");
        EXPECT_EQ(read.at("auto_mission_activate").as_int64(), 0);
        EXPECT_EQ(read.at("activate_only_favourite").as_int64(), 1);
    }
}

TEST_F(MissionRoutes, CalendarCountdownMovesToTheSafeEnd) {
    const std::string path = "/v1/Daily_Mission/get_daily_missions_calendar";
    struct Case {
        std::string name;
        std::string body;
        std::string expected;  // "same" for the captured bytes
    };
    const std::string far = calendar(std::to_string(NOW + 61));
    // Midnight is 30 seconds after NOW, so an end at midnight is replaced by the end of the next
    // day: 1767312000 + 86400 less one microsecond gives 1767398399.999999. An end long past gets
    // the same value. With 61 seconds left, or with is_frozen set, the captured bytes pass through
    // unchanged.
    const std::vector<Case> cases{
        {"30 s left", calendar(std::to_string(NOW + 30)), calendar("1767398399.999999")},
        {"long over", calendar("1.5"), calendar("1767398399.999999")},
        {"61 s left", far, "same"},
        {"frozen", calendar("1", 1), "same"},
    };
    for (const Case& c : cases) {
        write_corpus({{path, c.body}});
        open(false);
        const Response response = call(MissionRoute::calendar, "", path);
        ASSERT_EQ(response.status, 200) << c.name << response.body;
        EXPECT_EQ(response.body, c.expected == "same" ? c.body : c.expected) << c.name;
    }
    // The same rule without a route: 61 seconds before midnight the current day's end still
    // stands, while at midnight itself the answer is the end of the day just begun.
    EXPECT_DOUBLE_EQ(gameplay::safe_daily_mission_end(1767312000.0 - 61), 1767311999.999999);
    EXPECT_DOUBLE_EQ(gameplay::safe_daily_mission_end(1767312000.0), 1767398399.999999);

    // The replaced texts are both 13 characters long. The first hit is day 1, so days 1 and 3 both
    // claim to be today. The duplicate key case cuts the opening brace and puts a second is_frozen
    // in front.
    const std::vector<std::pair<std::string, std::string>> broken{
        {"two todays", calendar("1", 0, 3).replace(calendar("1", 0, 3).find("\"today\":false"), 13, "\"today\":true")},
        {"no today", calendar("1", 0, 9)},
        {"boolean frozen", calendar("1", 0).replace(calendar("1", 0).find("\"is_frozen\":0"), 13, "\"is_frozen\":false")},
        {"boolean end", calendar("true")},
        {"zero end", calendar("0")},
        {"duplicate key", "{\"is_frozen\":0," + calendar("1").substr(1)},
        {"not an object", "[]"},
    };
    for (const auto& [name, body] : broken) {
        write_corpus({{path, body}});
        open(false);
        const Response response = call(MissionRoute::calendar, "", path);
        EXPECT_EQ(response.status, 503) << name;
        EXPECT_EQ(error_code(response), "contract_unavailable") << name;
    }
    // With a calendar that is served normally, the 400 can only come from the unexpected form
    // field.
    write_corpus({{path, far}});
    open(false);
    EXPECT_EQ(call(MissionRoute::calendar, "x=1", path).status, 400);
}

}  // namespace
