// The hunt sessions and hunt details domains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/state/hunt_detail_domain.hpp"
#include "server/state/hunt_session_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;

// Builds a valid upper-case key of 64 characters by padding the number with 'A' on the left: 7
// becomes 63 times 'A' and then "7". Keys of equal digit count sort as their numbers do, so 4000
// comes before 5000; across different digit counts this does not hold, since digits sort before
// 'A'.
std::string key_of(int i) {
    std::string digits = std::to_string(i);
    return std::string(64 - digits.size(), 'A') + digits;
}

// Keeps the rule that isHost is null for a single-player hunt and a boolean for a multiplayer one.
// Passing a null Value as the end makes an open session.
Value session(std::int64_t start, Value end, bool multiplayer = false) {
    return Value(Object{{"startedAtUs", start}, {"endedAtUs", std::move(end)}, {"reserveId", 3},
                        {"multiplayer", multiplayer}, {"isHost", multiplayer ? Value(true) : Value()}});
}

Value sessions_of(Object sessions) { return Value(Object{{"schemaVersion", 1}, {"sessions", Value(std::move(sessions))}}); }

TEST(HuntSessionsDomain, StartsEndsAndModes) {
    // The two spellings name one session. The test passes either one and expects the row under the
    // upper-case key.
    const std::string lower(64, 'b');
    const std::string upper(64, 'B');
    auto started = hunt_sessions_domain_with_start(empty_hunt_sessions_domain(), lower, 1000, 7, false, std::nullopt);
    EXPECT_TRUE(started.changed);
    EXPECT_EQ(started.domain.at("sessions").at(upper),
              J(R"({"startedAtUs":1000,"endedAtUs":null,"reserveId":7,"multiplayer":false,"isHost":null})"));
    EXPECT_EQ(started.domain.at("sessions").find(lower), nullptr);

    // A repeated start with the same identity is a no-op and keeps the time.
    auto again = hunt_sessions_domain_with_start(started.domain, upper, 5000, 7, false, std::nullopt);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.domain, started.domain);
    // A different reserve and a missing one both count as another identity. The start time does
    // not: the repeat above came with 5000 instead of 1000 and was accepted.
    for (auto other : {std::optional<std::int64_t>(8), std::optional<std::int64_t>()}) {
        EXPECT_EQ(message_of<HuntSessionDomainError>(
                      [&] { hunt_sessions_domain_with_start(started.domain, upper, 1000, other, false, std::nullopt); }),
                  "hunt-session identity changed");
    }
    EXPECT_EQ(message_of<HuntSessionDomainError>([&] { hunt_sessions_domain_with_start(started.domain, upper, 1000, 7, true, false); }),
              "hunt-session identity changed");

    // Ending: the end is clamped to the start; ending twice or ending an
    // unknown session changes nothing; an ended hunt is never reopened.
    auto ended = hunt_sessions_domain_with_end(started.domain, lower, 10);
    EXPECT_TRUE(ended.changed);
    EXPECT_EQ(ended.domain.at("sessions").at(upper).at("endedAtUs").as_int64(), 1000);
    EXPECT_FALSE(hunt_sessions_domain_with_end(ended.domain, upper, 9000).changed);
    EXPECT_FALSE(hunt_sessions_domain_with_end(ended.domain, std::string(64, 'C'), 9000).changed);
    // Starting an ended session again is a silent no-op rather than an error, and its end time
    // stays in place.
    auto restart = hunt_sessions_domain_with_start(ended.domain, upper, 2000, 7, false, std::nullopt);
    EXPECT_FALSE(restart.changed);
    EXPECT_EQ(restart.domain.at("sessions").at(upper).at("endedAtUs").as_int64(), 1000);
    // This goes back to started.domain, which is still open: a transition returns a new value and
    // leaves its input as it was.
    auto later = hunt_sessions_domain_with_end(started.domain, upper, 1500);
    EXPECT_EQ(later.domain.at("sessions").at(upper).at("endedAtUs").as_int64(), 1500);

    // Argument refusals, the end time checked even for an unknown session.
    EXPECT_EQ(message_of<HuntSessionDomainError>([&] { hunt_sessions_domain_with_end(started.domain, std::string(64, 'C'), -1); }),
              "hunt-session end time is invalid");
    // A fingerprint has 64 characters; one of 40, the length of a session id, is refused.
    EXPECT_EQ(message_of<HuntSessionDomainError>([&] { hunt_sessions_domain_with_end(started.domain, std::string(40, 'C'), 1); }),
              "hunt-session fingerprint is invalid");
    // Rows for the limits of a start: the time may not be negative, a reserve lies between 0 and
    // 2147483647, and a host flag must be absent in single player and present in multiplayer.
    const struct {
        std::int64_t start;
        std::optional<std::int64_t> reserve;
        bool multiplayer;
        std::optional<bool> host;
        const char* message;
    } starts[] = {
        {-1, 1, false, std::nullopt, "hunt-session start time is invalid"},
        {1, -1, false, std::nullopt, "hunt-session reserve is invalid"},
        {1, 2147483648LL, false, std::nullopt, "hunt-session reserve is invalid"},
        {1, 1, false, false, "hunt-session mode is invalid"},
        {1, 1, true, std::nullopt, "hunt-session mode is invalid"},
    };
    for (const auto& c : starts) {
        EXPECT_EQ(message_of<HuntSessionDomainError>(
                      [&] { hunt_sessions_domain_with_start(empty_hunt_sessions_domain(), upper, c.start, c.reserve, c.multiplayer, c.host); }),
                  c.message);
    }
    // The lowest accepted values: time 0 is valid, a missing reserve is stored as null, and a
    // multiplayer guest keeps isHost as false, which is distinct from null.
    auto host = hunt_sessions_domain_with_start(empty_hunt_sessions_domain(), upper, 0, std::nullopt, true, false);
    EXPECT_EQ(host.domain.at("sessions").at(upper), J(R"({"startedAtUs":0,"endedAtUs":null,"reserveId":null,"multiplayer":true,"isHost":false})"));
}

TEST(HuntSessionsDomain, NormaliserRefusalsAndCaseFolding) {
    // The key is lower case on purpose: the rows built on it get as far as the record checks, so
    // the normaliser accepts either case.
    const std::string k = std::string(64, 'a');
    auto doc = [&](const std::string& entry) { return R"({"schemaVersion":1,"sessions":{")" + k + R"(":)" + entry + "}}"; };
    // Numbers are checked by type as well as value: 1.0 is no schema version, 5.0 no end time,
    // true no start time and 0 no boolean. The row with an end of 4 and a reserve of -1 breaks two
    // rules and reports the end, which fixes the order of the checks.
    const Refusal cases[] = {
        {R"({"sessions":{}})", "hunt-session state has an unsupported shape"},
        {R"({"schemaVersion":1.0,"sessions":{}})", "hunt-session state has an unsupported schema version"},
        {R"({"schemaVersion":1,"sessions":[]})", "hunt-session state exceeds safe bounds"},
        {R"({"schemaVersion":1,"sessions":{"ABC":{}}})", "hunt-session fingerprint is invalid"},
        {doc(R"({"startedAtUs":1,"endedAtUs":null,"reserveId":null,"multiplayer":false})"), "hunt-session record is invalid"},
        {doc(R"({"startedAtUs":true,"endedAtUs":null,"reserveId":null,"multiplayer":false,"isHost":null})"), "hunt-session start time is invalid"},
        {doc(R"({"startedAtUs":5,"endedAtUs":5.0,"reserveId":null,"multiplayer":false,"isHost":null})"), "hunt-session end time is invalid"},
        {doc(R"({"startedAtUs":5,"endedAtUs":4,"reserveId":-1,"multiplayer":false,"isHost":null})"), "hunt-session end precedes its start"},
        {doc(R"({"startedAtUs":5,"endedAtUs":5,"reserveId":"1","multiplayer":false,"isHost":null})"), "hunt-session reserve is invalid"},
        {doc(R"({"startedAtUs":5,"endedAtUs":null,"reserveId":1,"multiplayer":0,"isHost":null})"), "hunt-session mode is invalid"},
        {doc(R"({"startedAtUs":5,"endedAtUs":null,"reserveId":1,"multiplayer":false,"isHost":false})"), "hunt-session mode is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<HuntSessionDomainError>([&] { normalize_hunt_sessions_domain(J(c.input)); }), c.message) << c.input;
    }
    // Two keys differing only in case: the later one wins.
    const Value twice = J(R"({"schemaVersion":1,"sessions":{")" + k + R"(":{"startedAtUs":1,"endedAtUs":null,"reserveId":null,"multiplayer":false,"isHost":null},")" +
                          std::string(64, 'A') + R"(":{"startedAtUs":2,"endedAtUs":null,"reserveId":null,"multiplayer":false,"isHost":null}}})");
    const Value normal = normalize_hunt_sessions_domain(twice);
    EXPECT_EQ(normal.at("sessions").as_object().size(), 1U);
    EXPECT_EQ(normal.at("sessions").at(std::string(64, 'A')).at("startedAtUs").as_int64(), 2);
}

TEST(HuntSessionsDomain, AtCapacityTheOldestEndedSessionGives) {
    Object sessions;
    // Fills the domain to its bound of 10000 with open sessions. The assignments below replace
    // rows under existing keys, so the count does not change.
    for (int i = 0; i < 10000; ++i) sessions.insert_or_assign(key_of(i), session(1000 + i, Value()));
    // Two ended sessions with the same, earliest start: the smaller key goes.
    sessions.insert_or_assign(key_of(5000), session(10, Value(20)));
    sessions.insert_or_assign(key_of(4000), session(10, Value(30)));
    // Also ended, but started at 500, later than the two at 10, so it has to survive.
    sessions.insert_or_assign(key_of(3000), session(500, Value(600)));
    const Value full = sessions_of(sessions);
    const std::string fresh(64, 'F');
    // Adding a session to the full domain pushes out key 4000. Keys 4000 and 5000 both started at
    // 10, and 5000 even ended earlier, so the end time plays no part and the key breaks the tie.
    auto next = hunt_sessions_domain_with_start(full, fresh, 99999, 3, false, std::nullopt);
    EXPECT_TRUE(next.changed);
    const Object& after = next.domain.at("sessions").as_object();
    EXPECT_EQ(after.size(), 10000U);
    EXPECT_FALSE(after.contains(key_of(4000)));
    EXPECT_TRUE(after.contains(key_of(5000)));
    EXPECT_TRUE(after.contains(key_of(3000)));
    EXPECT_TRUE(after.contains(fresh));

    // All open: refused with the bound's sentence, while an open one still ends.
    Object open;
    // The same 10000 rows without an ended one: nothing may be given up, because an open session
    // is not dropped to make room.
    for (int i = 0; i < 10000; ++i) open.insert_or_assign(key_of(i), session(1000 + i, Value()));
    const Value all_open = sessions_of(open);
    EXPECT_EQ(message_of<HuntSessionDomainError>([&] { hunt_sessions_domain_with_start(all_open, fresh, 1, 3, false, std::nullopt); }),
              "hunt-session state exceeds safe bounds");
    // Ending adds no row and so works at the bound. It also leaves exactly one ended session,
    // which is what makes the start after it possible.
    auto ended = hunt_sessions_domain_with_end(all_open, key_of(7), 5000);
    EXPECT_TRUE(ended.changed);
    EXPECT_TRUE(hunt_sessions_domain_with_start(ended.domain, fresh, 1, 3, false, std::nullopt).domain.at("sessions").as_object().contains(fresh));

    // Row 10001. The normaliser refuses an oversized domain as a whole; it does not trim it the
    // way a start does.
    open.insert_or_assign(std::string(64, 'E'), session(1, Value()));
    EXPECT_EQ(message_of<HuntSessionDomainError>([&] { normalize_hunt_sessions_domain(sessions_of(open)); }),
              "hunt-session state exceeds safe bounds");
}

// ---- Hunt details -----------------------------------------------------------

HuntDetailRecord detail(std::int64_t kill, std::size_t hits = 1) {
    // A valid record apart from what a test changes afterwards. The number of hits is a parameter
    // because the tests probe both ends of its range.
    HuntDetailRecord r;
    r.kill_id = kill;
    r.confirmed_at = 1700000000;
    r.harvest_value = 12.5;
    r.trophy_integrity = 0.75;
    r.wound_time = 5;
    // The four numbers are distance, weapon, organ and ammunition, the order in which the expected
    // row below lists them.
    for (std::size_t i = 0; i < hits; ++i) r.hits.push_back({12000, 7, 3, 44});
    return r;
}

// Wraps the given measures and hits in an otherwise valid document, so that a refusal must come
// from the part the caller supplied.
std::string row_text(const std::string& fields, const std::string& hits = R"([{"distance":1,"weaponId":2,"organ":3,"ammoId":4}])") {
    return R"({"schemaVersion":1,"records":[{"operationId":"hunt-detail:1","killId":1,"confirmedAt":1,)" + fields +
           R"(,"hits":)" + hits + "}]}";
}

TEST(HuntDetailDomain, RecordsOncePerKill) {
    auto first = hunt_detail_domain_with_record(empty_hunt_detail_domain(), "hunt-detail:1", detail(1));
    EXPECT_TRUE(first.changed);
    const Value& row = first.domain.at("records").at(0);
    EXPECT_EQ(row, J(R"({"operationId":"hunt-detail:1","killId":1,"confirmedAt":1700000000,"harvestValue":12.5,"trophyIntegrity":0.75,"woundTime":5.0,"hits":[{"distance":12000,"weaponId":7,"organ":3,"ammoId":44}]})"));
    // The wound time was given as the whole number 5. It has to be kept as floating point, so its
    // type is checked as well as its value.
    EXPECT_TRUE(row.at("woundTime").is_double());

    // An exact repeat changes nothing. The same operation id with a single field altered, here the
    // organ, is refused as a reused id instead of overwriting the row.
    EXPECT_FALSE(hunt_detail_domain_with_record(first.domain, "hunt-detail:1", detail(1)).changed);
    HuntDetailRecord changed = detail(1);
    changed.hits[0].organ = 4;
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { hunt_detail_domain_with_record(first.domain, "hunt-detail:1", changed); }),
              "hunt detail operation id was reused");
    // Same content under a new operation id: the kill id is a second unique key, so one kill
    // cannot be recorded twice by changing the id.
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { hunt_detail_domain_with_record(first.domain, "other:1", detail(1)); }),
              "hunt detail kill id already exists");

    // Between 0 and 64 hits are allowed. These calls all start from the one-row domain in first,
    // not from each other's results, so no case depends on an earlier one.
    EXPECT_TRUE(hunt_detail_domain_with_record(first.domain, "hunt-detail:2", detail(2, 0)).changed);
    EXPECT_TRUE(hunt_detail_domain_with_record(first.domain, "hunt-detail:3", detail(3, 64)).changed);
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { hunt_detail_domain_with_record(first.domain, "hunt-detail:3", detail(3, 65)); }),
              "hunt detail hits are invalid");
    HuntDetailRecord high = detail(4);
    // The upper limit of 1e9 is itself accepted; one more is refused.
    high.harvest_value = 1e9;
    EXPECT_TRUE(hunt_detail_domain_with_record(first.domain, "hunt-detail:4", high).changed);
    high.harvest_value = 1000000001;
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { hunt_detail_domain_with_record(first.domain, "hunt-detail:4", high); }),
              "hunt detail harvest value is invalid");
    // The space is what makes this operation id invalid; kill 5 is otherwise new.
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { hunt_detail_domain_with_record(first.domain, "hunt detail", detail(5)); }),
              "hunt detail operation id is invalid");
}

TEST(HuntDetailDomain, NormaliserRefusalsInOrder) {
    // Whole numbers are accepted for these three measures, unlike the hit fields below, where a
    // distance of 1.0 is refused for not being an integer.
    const std::string measures = R"("harvestValue":1,"trophyIntegrity":2,"woundTime":3)";
    // Rows with several faults pin the order of the checks: an empty operation id wins over a kill
    // id of 0 and hits that are no array. The last ammunition id is 2^63, one above the largest
    // signed 64-bit value.
    const Refusal cases[] = {
        {R"({"schemaVersion":1})", "hunt detail state has an unsupported shape"},
        {R"({"schemaVersion":2,"records":[]})", "hunt detail state has an unsupported schema version"},
        {R"({"schemaVersion":1,"records":{}})", "hunt detail records are invalid"},
        {row_text(R"("harvestValue":1,"trophyIntegrity":2)"), "hunt detail record has an unsupported shape"},
        {R"({"schemaVersion":1,"records":[{"operationId":"","killId":0,"confirmedAt":1,"harvestValue":1,"trophyIntegrity":2,"woundTime":3,"hits":{}}]})", "hunt detail operation id is invalid"},
        {row_text(measures, "{}"), "hunt detail hits are invalid"},
        {R"({"schemaVersion":1,"records":[{"operationId":"a","killId":0,"confirmedAt":1,"harvestValue":1,"trophyIntegrity":2,"woundTime":3,"hits":[]}]})", "hunt detail kill id is invalid"},
        {R"({"schemaVersion":1,"records":[{"operationId":"a","killId":1,"confirmedAt":-1,"harvestValue":1,"trophyIntegrity":2,"woundTime":3,"hits":[]}]})", "hunt detail confirmation time is invalid"},
        {row_text(R"("harvestValue":true,"trophyIntegrity":2,"woundTime":3)"), "hunt detail harvest value is invalid"},
        {row_text(R"("harvestValue":1,"trophyIntegrity":-0.5,"woundTime":3)"), "hunt detail trophy integrity is invalid"},
        {row_text(R"("harvestValue":1,"trophyIntegrity":2,"woundTime":1000000000.5)"), "hunt detail wound time is invalid"},
        {row_text(measures, R"([{"distance":1,"weaponId":2,"organ":3}])"), "hunt detail hit has an unsupported shape"},
        {row_text(measures, R"([{"distance":1.0,"weaponId":2,"organ":3,"ammoId":4}])"), "hunt detail hit distance is invalid"},
        {row_text(measures, R"([{"distance":1,"weaponId":-2,"organ":3,"ammoId":4}])"), "hunt detail weapon id is invalid"},
        {row_text(measures, R"([{"distance":1,"weaponId":2,"organ":"3","ammoId":4}])"), "hunt detail organ id is invalid"},
        {row_text(measures, R"([{"distance":1,"weaponId":2,"organ":3,"ammoId":9223372036854775808}])"), "hunt detail ammunition id is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<HuntDetailDomainError>([&] { normalize_hunt_detail_domain(J(c.input)); }), c.message) << c.input;
    }
    // Uniqueness is checked after all rows: operation ids first.
    auto row = [](const char* op, int kill) {
        return Value(Object{{"operationId", op}, {"killId", kill}, {"confirmedAt", 1}, {"harvestValue", 1}, {"trophyIntegrity", 1},
                            {"woundTime", 1}, {"hits", Value(Array{})}});
    };
    // Kill id 1 repeats in the first two rows and operation id "c" in the last two. A check made
    // row by row would meet the kill id first, so the expected message shows that operation ids
    // are compared across the whole list before kill ids.
    const Value kills_then_ops(Object{{"schemaVersion", 1}, {"records", Value(Array{row("a", 1), row("b", 1), row("c", 2), row("c", 3)})}});
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { normalize_hunt_detail_domain(kills_then_ops); }),
              "hunt detail operation ids are not unique");
    const Value kills(Object{{"schemaVersion", 1}, {"records", Value(Array{row("a", 1), row("b", 1)})}});
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { normalize_hunt_detail_domain(kills); }), "hunt detail kill ids are not unique");
}

TEST(HuntDetailDomain, CapacityIsExhaustedAtTheLastRow) {
    Array rows;
    rows.reserve(HUNT_DETAIL_MAX_RECORDS);
    // Counting starts at 1 because a kill id of 0 is refused. Each row has its own operation id
    // and kill id, so the full domain is valid.
    for (std::size_t i = 1; i <= HUNT_DETAIL_MAX_RECORDS; ++i) {
        rows.push_back(Value(Object{{"operationId", "h:" + std::to_string(i)}, {"killId", static_cast<std::int64_t>(i)},
                                    {"confirmedAt", 1}, {"harvestValue", 1.0}, {"trophyIntegrity", 1.0}, {"woundTime", 1.0},
                                    {"hits", Value(Array{})}}));
    }
    Value full(Object{{"schemaVersion", 1}, {"records", Value(std::move(rows))}});
    // The number has to lie above HUNT_DETAIL_MAX_RECORDS. A lower one would hit a recorded id and
    // be answered as a reuse, not as a lack of room.
    EXPECT_EQ(message_of<HuntDetailDomainError>([&] { hunt_detail_domain_with_record(full, "h:200001", detail(200001)); }),
              "hunt detail record capacity is exhausted");
    // A replay of a recorded row still answers.
    HuntDetailRecord replay = detail(7, 0);
    replay.confirmed_at = 1;
    replay.harvest_value = replay.trophy_integrity = replay.wound_time = 1;
    // The lookup for an existing row has to come before the capacity check; the other way round, a
    // retry against a full domain would fail although its row is already there.
    EXPECT_FALSE(hunt_detail_domain_with_record(full, "h:7", replay).changed);
}

}  // namespace
}  // namespace brackmoor::server::state
