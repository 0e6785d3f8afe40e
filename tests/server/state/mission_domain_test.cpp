// Missions in the gameplay-state document: the capture as baseline, the
// first change storing the projection in a real file, refusals leaving the
// file as it was, and the normaliser's refusals.
#include "server/state/mission_domain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/state/gameplay_state.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

using brackmoor::testing::TempDir;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;
using brackmoor::testing::read_all;
using brackmoor::testing::write_all;

// Members out of the projection's order, as a capture may hold them.
const char* const CAPTURE = R"({
  "favourites": [11],
  "available": [7, 8, 9],
  "active": [3],
  "completed": [4],
  "states": {"7": {"state": 1}, "3": {"objectives": [1, 2], "state": 2}, "8": {"state": 1},
             "4": {"state": 3}, "9": {"state": 1}},
  "hide_completed_favourite": 0,
  "auto_mission_activate": 1,
  "activate_only_favourite": 0
})";

// Comparing the written text rather than the Value makes the order of the members part of the
// expectation.
std::string answer(const Value& v) { return json::to_answer_json(v); }

// The revision rises by one with a committed change, even when the change leaves the mission data
// as it was, so the tests count commits with it. A refused change leaves it alone.
std::int64_t revision_of(const GameplayState& state) { return state.document_snapshot().at("revision").as_int64(); }

// One account runs through the whole test, so every block starts from the state the previous one
// left, and the revision numbers add up from the top. A call added or removed in the middle shifts
// the later ones.
TEST(MissionDomain, ChangesOnRealFiles) {
    TempDir dir;
    const auto path = dir / "account.json";
    const Value capture = J(CAPTURE);
    GameplayState state(path, FINGERPRINT);

    // The capture, in the projection's member order; nothing is written.
    auto [fresh, stored] = state.mission_projection(capture);
    EXPECT_FALSE(stored);
    // The members move into the projection's order, but the keys of "states" keep the capture's
    // order 7, 3, 8, 4, 9. Inside entry 3 "state" now comes before "objectives", although the
    // capture has them the other way round.
    EXPECT_EQ(answer(fresh),
              R"({"available":[7,8,9],"states":{"7":{"state":1},"3":{"state":2,"objectives":[1,2]},"8":{"state":1},)"
              R"("4":{"state":3},"9":{"state":1}},"hide_completed_favourite":0,"auto_mission_activate":1,"active":[3],)"
              R"("completed":[4],"activate_only_favourite":0,"favourites":[11]})");
    EXPECT_FALSE(std::filesystem::exists(path));

    // Mission 8 leaves "available", goes to the end of "active", and its entry turns from state 1
    // into state 2 with an empty objectives list. All of this is one commit.
    state.activate_mission(capture, Value(8));
    EXPECT_EQ(revision_of(state), 1);
    {
        // A second GameplayState on the same path has to load the file, so the expectations below
        // show what was written and not what the first object holds in memory.
        GameplayState reopened(path, FINGERPRINT);
        // Another capture no longer reaches the stored domain.
        auto [projection, is_stored] = reopened.mission_projection(J(R"({"available":[],"states":{},
            "hide_completed_favourite":1,"auto_mission_activate":0,"active":[],"completed":[],
            "activate_only_favourite":0,"favourites":[]})"));
        EXPECT_TRUE(is_stored);
        EXPECT_EQ(projection.at("available"), J("[7, 9]"));
        EXPECT_EQ(projection.at("active"), J("[3, 8]"));
        EXPECT_EQ(answer(projection.at("states").at("8")), R"({"state":2,"objectives":[]})");
        EXPECT_EQ(projection.at("states").at("3"), J(R"({"state":2,"objectives":[1,2]})"));
        EXPECT_EQ(projection.at("favourites"), J("[11]"));
        // The eight members are those of the capture. The schemaVersion kept with the stored
        // domain is left out of the projection.
        EXPECT_EQ(projection.as_object().size(), 8u);
    }

    // Active, completed and unknown missions: refused, nothing written.
    const std::string bytes = read_all(path);
    // Mission 8 was activated above, 3 was active and 4 completed in the capture, and 99 is in no
    // partition. The capture passed in still lists 8 as available, so its refusal shows that the
    // stored partitions decide.
    for (int id : {8, 3, 4, 99}) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.activate_mission(capture, Value(id)); }),
                  "mission is not available for activation")
            << id;
    }
    EXPECT_EQ(revision_of(state), 1);
    EXPECT_EQ(read_all(path), bytes);

    // A favourite already present still commits.
    state.update_mission_favourite(capture, Value(11), Value(1));
    EXPECT_EQ(revision_of(state), 2);
    EXPECT_NE(read_all(path), bytes);
    // The list goes from [11] to [11, 12], then to [12], and removing the absent 40 leaves it at
    // [12]. Three commits on top of revision 2 give 5.
    state.update_mission_favourite(capture, Value(12), Value(1));
    state.update_mission_favourite(capture, Value(11), Value(0));
    state.update_mission_favourite(capture, Value(40), Value(0));
    EXPECT_EQ(state.mission_projection(capture).first.at("favourites"), J("[12]"));
    EXPECT_EQ(revision_of(state), 5);

    // Favourite-only clears automatic activation; a 0 leaves the other alone.
    state.update_mission_preference(capture, "activate_only_favourite", Value(1));
    auto prefs = state.mission_projection(capture).first;
    EXPECT_EQ(prefs.at("activate_only_favourite"), Value(1));
    EXPECT_EQ(prefs.at("auto_mission_activate"), Value(0));
    // Automatic activation is already 0 here. Writing 0 again must not turn favourite-only off,
    // because only a 1 clears the opposite flag.
    state.update_mission_preference(capture, "auto_mission_activate", Value(0));
    state.update_mission_preference(capture, "hide_completed_favourite", Value(1));
    prefs = state.mission_projection(capture).first;
    EXPECT_EQ(prefs.at("activate_only_favourite"), Value(1));
    EXPECT_EQ(prefs.at("hide_completed_favourite"), Value(1));
    // The same rule in the other direction: automatic activation at 1 puts favourite-only back to
    // 0. The four preference calls take the revision from 5 to 9.
    state.update_mission_preference(capture, "auto_mission_activate", Value(1));
    prefs = state.mission_projection(capture).first;
    EXPECT_EQ(prefs.at("activate_only_favourite"), Value(0));
    EXPECT_EQ(revision_of(state), 9);

    // All available, in order; with none left the change still commits.
    state.activate_all_available_missions(capture);
    state.activate_all_available_missions(capture);
    EXPECT_EQ(revision_of(state), 11);
    GameplayState reopened(path, FINGERPRINT);
    const auto all = reopened.mission_projection(capture).first;
    EXPECT_EQ(all.at("available"), J("[]"));
    EXPECT_EQ(all.at("active"), J("[3, 8, 7, 9]"));
    EXPECT_EQ(all.at("states").at("9"), J(R"({"state":2,"objectives":[]})"));
    // The schema version has to be read from the document itself, under the domain's entry, since
    // the projection does not carry it.
    EXPECT_EQ(reopened.document_snapshot().at("domains").at("mission").at("schemaVersion"), Value(1));
}

// With nothing stored yet, the capture and the change on it go into the file together as revision
// 1. The active list is 3 followed by 7, 8, 9 in the order of "available".
TEST(MissionDomain, FirstChangeOnFreshAccountStoresTheCapture) {
    TempDir dir;
    GameplayState state(dir / "account.json", FINGERPRINT);
    state.activate_all_available_missions(J(CAPTURE));
    auto [projection, stored] = state.mission_projection(J(CAPTURE));
    EXPECT_TRUE(stored);
    EXPECT_EQ(projection.at("active"), J("[3, 7, 8, 9]"));
    EXPECT_EQ(revision_of(state), 1);
}

TEST(MissionDomain, CaptureRefusals) {
    // A case spoils one thing in a valid capture and names the message expected for it. The change
    // is a std::function because some of the lambdas capture local variables, which a plain
    // function pointer could not hold.
    struct Case {
        const char* name;
        std::function<void(Value&)> change;
        const char* message;  // nullptr: accepted
    };
    // The lambdas below hold this by reference, so it has to be declared before the cases and
    // outlive them.
    const Value state1 = J(R"({"state":1})");
    const std::vector<Case> cases = {
        {"overlapping partitions", [](Value& c) { c.at("active").as_array().emplace_back(7); }, "mission partitions overlap"},
        {"missing states member", [](Value& c) { c.at("states").as_object().erase("9"); },
         "mission states do not match mission partitions"},
        {"extra states member", [&](Value& c) { c.at("states").as_object().insert_or_assign("10", state1); },
         "mission states do not match mission partitions"},
        {"key with a leading zero",
         [&](Value& c) {
             // Replacing "9" by "09" keeps the number of entries at five, so a check by count
             // would miss it. The key must be the plain decimal text of the ID.
             c.at("states").as_object().erase("9");
             c.at("states").as_object().insert_or_assign("09", state1);
         },
         "mission states do not match mission partitions"},
        {"active without objectives", [](Value& c) { c.at("states").at("3").as_object().erase("objectives"); },
         "mission state entry has an unsupported shape"},
        {"available with objectives", [](Value& c) { c.at("states").at("7") = J(R"({"state":1,"objectives":[]})"); },
         "mission state entry has an unsupported shape"},
        {"state of another partition", [](Value& c) { c.at("states").at("4") = J(R"({"state":1})"); },
         "mission state entry disagrees with its partition"},
        {"objective repeated", [](Value& c) { c.at("states").at("3").at("objectives") = J("[1,1]"); },
         "mission objectives contain a duplicate ID"},
        {"id -1", [](Value& c) { c.at("available").at(0) = Value(-1); }, "available missions contains an invalid ID"},
        {"id 2147483648", [](Value& c) { c.at("completed").at(0) = Value(2147483648LL); },
         "completed missions contains an invalid ID"},
        {"id true", [](Value& c) { c.at("active").at(0) = Value(true); }, "active missions contains an invalid ID"},
        {"id 7.0", [](Value& c) { c.at("favourites").at(0) = Value(7.0); }, "mission favourites contains an invalid ID"},
        {"duplicate", [](Value& c) { c.at("available").as_array().emplace_back(8); },
         "available missions contain a duplicate ID"},
        {"not an array", [](Value& c) { c.at("favourites") = Value(Object{}); }, "mission favourites have an unsupported shape"},
        {"20,001 favourites",
         [](Value& c) {
             // The loop runs from 0 to 20000 inclusive, which makes 20,001 entries. They are
             // distinct and within the ID range, so the length is the one thing left to refuse.
             json::Array many;
             for (int i = 0; i <= 20000; ++i) many.emplace_back(i);
             c.at("favourites") = Value(std::move(many));
         },
         "mission favourites have an unsupported shape"},
        {"preference 2", [](Value& c) { c.at("hide_completed_favourite") = Value(2); },
         "hide-completed preference is not binary"},
        {"preference true", [](Value& c) { c.at("auto_mission_activate") = Value(true); },
         "automatic-activation preference is not binary"},
        {"both activations", [](Value& c) { c.at("activate_only_favourite") = Value(1); },
         "automatic and favourite-only activation conflict"},
        {"extra member", [](Value& c) { c.as_object().insert_or_assign("schemaVersion", Value(1)); },
         "mission projection has an unsupported shape"},
        {"ids 0 and 2147483647",
         [&](Value& c) {
             // Both ends of the ID range are valid, as missions, objectives and favourites alike.
             // The states are rewritten along with "available", since their keys must match the
             // three partitions: 0, 2147483647 and 9, then 3 and 4.
             c.at("available") = J("[0, 2147483647, 9]");
             c.at("states") = J(R"({"0":{"state":1},"2147483647":{"state":1},"9":{"state":1},
                                    "3":{"state":2,"objectives":[0,2147483647]},"4":{"state":3}})");
             c.at("favourites") = J("[0, 2147483647]");
         },
         nullptr},
    };
    TempDir dir;
    GameplayState state(dir / "account.json", FINGERPRINT);
    // The state is shared by the cases, and the accepted one stands last on purpose: once it has
    // committed, projections come from the stored domain, and a refusal case after it would no
    // longer exercise the capture.
    for (const auto& c : cases) {
        // Parsed anew for every case, so that the edits do not add up.
        Value capture = J(CAPTURE);
        c.change(capture);
        if (c.message == nullptr) {
            state.activate_mission(capture, Value(2147483647));
            EXPECT_EQ(state.mission_projection(capture).first.at("active"), J("[3, 2147483647]")) << c.name;
            continue;
        }
        // Reading and changing go through the same checks, so a bad capture gives the same message
        // either way.
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.mission_projection(capture); }), c.message) << c.name;
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.activate_all_available_missions(capture); }), c.message) << c.name;
    }
    // The one commit is that of the accepted case; the refused activations added none.
    EXPECT_EQ(revision_of(state), 1);
}

TEST(MissionDomain, ArgumentsAreCheckedBeforeTheCapture) {
    TempDir dir;
    GameplayState state(dir / "account.json", FINGERPRINT);
    // An empty object fails the projection's shape check. Whenever another message comes back, the
    // argument was therefore looked at first.
    const Value broken = J("{}");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.activate_mission(broken, Value(-1)); }),
              "mission ID contains an invalid ID");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.activate_mission(broken, Value("7")); }),
              "mission ID contains an invalid ID");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.update_mission_favourite(broken, Value(2147483648LL), Value(1)); }),
              "mission group ID contains an invalid ID");
    // The boolean true does not pass for the integer 1.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.update_mission_favourite(broken, Value(1), Value(true)); }),
              "mission favourite is not binary");
    // "favourites" is a member of the projection, but it is not one of the names that can be set
    // as a preference.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.update_mission_preference(broken, "favourites", Value(1)); }),
              "mission preference is unsupported");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.update_mission_preference(broken, "auto_mission_activate", Value(2)); }),
              "mission preference is not binary");
    // With a valid ID the call gets as far as the capture, and now the shape message appears.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.activate_mission(broken, Value(7)); }),
              "mission projection has an unsupported shape");
    EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
}

TEST(MissionDomain, PureFunctions) {
    const Value domain = mission_domain_from_projection(J(CAPTURE));
    EXPECT_EQ(domain.as_object().members().front().first, "schemaVersion");
    // Going back to the projection drops schemaVersion again. The comparison holds although the
    // text of CAPTURE has its members in another order.
    EXPECT_EQ(mission_projection_from_domain(domain), J(CAPTURE));

    // The result is a new domain and the argument stays as it was, which is why "domain" can be
    // used again below.
    const Value only = set_mission_preference(domain, "activate_only_favourite", Value(1));
    EXPECT_EQ(only.at("auto_mission_activate"), Value(0));
    EXPECT_EQ(only.at("activate_only_favourite"), Value(1));
    // Turning favourite-only off does not bring automatic activation back. Both flags may be 0;
    // they just cannot both be 1.
    EXPECT_EQ(set_mission_preference(only, "activate_only_favourite", Value(0)).at("auto_mission_activate"), Value(0));
    EXPECT_EQ(message_of<InvalidValueError>([&] { set_mission_preference(domain, "other", Value(1)); }),
              "mission preference is unsupported");
    EXPECT_EQ(message_of<InvalidValueError>([&] { set_mission_preference(domain, "auto_mission_activate", Value(1.0)); }),
              "mission preference is not binary");

    EXPECT_EQ(normalize_mission_id(Value(0)), 0);
    EXPECT_EQ(normalize_mission_group_id(Value(2147483647)), 2147483647);
    EXPECT_EQ(message_of<InvalidValueError>([] { normalize_mission_group_id(Value(-1)); }),
              "mission group ID contains an invalid ID");

    Value wrong_schema = domain;
    wrong_schema.at("schemaVersion") = Value(2);
    EXPECT_EQ(message_of<InvalidValueError>([&] { normalize_mission_domain(wrong_schema); }),
              "mission state has an unsupported schema version");
    // A missing version is a matter of shape and has its own message, apart from a version that is
    // present but not supported.
    Value no_schema = domain;
    no_schema.as_object().erase("schemaVersion");
    EXPECT_EQ(message_of<InvalidValueError>([&] { normalize_mission_domain(no_schema); }),
              "mission state has an unsupported shape");
}

TEST(MissionDomain, StoredDomainIsCheckedWhenTheDocumentIsRead) {
    TempDir dir;
    const auto path = dir / "account.json";
    {
        // The inner block ends this object before the file is edited by hand.
        GameplayState state(path, FINGERPRINT);
        state.activate_mission(J(CAPTURE), Value(7));
    }
    std::string text = read_all(path);
    // The search text depends on how the writer spaces its output, with one blank after the colon.
    // The ASSERT stops the test if that changes, because replace would throw on npos.
    const auto at = text.find("\"auto_mission_activate\": 1");
    ASSERT_NE(at, std::string::npos);
    // The length 26 is that of the text searched for, quotes, colon, blank and digit included. It
    // has to change together with that text.
    text.replace(at, 26, "\"auto_mission_activate\": 2");
    write_all(path, text);
    // The constructor itself throws, so a bad stored domain is noticed on loading and not at the
    // first mission call.
    EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState reread(path, FINGERPRINT); }),
              "automatic-activation preference is not binary");
}

}  // namespace
}  // namespace brackmoor::server::state
