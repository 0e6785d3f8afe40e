// The mission preference unit of work: the MISSIONS domain moving forward
// through its three schemas, activation, refusals before storage, storage
// failures, retries and reconciliation of an ambiguous activation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "server/state/unit_of_work/mission_preferences.hpp"
#include "state_test_support.hpp"
#include "unit_of_work_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Value;
using testing::ACCOUNT;
using testing::J;
using testing::message_of;
using testing::ScriptedRepository;

// Missions 7, 8 and 9 can be activated, 3 is active and 4 completed, and automatic activation is
// on. Many expected lists and counts below follow from these numbers.
const Value LEGACY = J(R"({"available":[7,8,9],"states":{"7":{"state":1},"8":{"state":1},"9":{"state":1},
    "3":{"state":2,"objectives":[1]},"4":{"state":3}},"hide_completed_favourite":0,"auto_mission_activate":1,
    "active":[3],"completed":[4],"activate_only_favourite":0,"favourites":[11]})");
// The capture as it reads later: other missions, other favourites.
const Value LATER = J(R"({"available":[5],"states":{"5":{"state":1}},"hide_completed_favourite":0,
    "auto_mission_activate":0,"active":[],"completed":[],"activate_only_favourite":1,"favourites":[20]})");
// A valid capture with an active mission but none to activate, so activate-all has a count of 0 to
// record.
const Value NOTHING_AVAILABLE = J(R"({"available":[],"states":{"3":{"state":2,"objectives":[]}},
    "hide_completed_favourite":0,"auto_mission_activate":0,"active":[3],"completed":[],
    "activate_only_favourite":0,"favourites":[]})");

// The unit of work talks to a scripted repository, which wraps the in-memory one. The script can
// inject conflicts, errors or altered results, while the helpers look at the inner repository
// directly to see what was really stored.
struct Fixture {
    Fixture()
        : inner(std::make_shared<InMemoryGameplayUnitOfWorkRepository>()),
          repository(std::make_shared<ScriptedRepository>(inner)),
          work(repository) {
        // An account has to be provisioned before use. Without this the calls end in the storage
        // errors that StorageFailures expects.
        inner->provision_account(ACCOUNT);
    }
    // Reading past the scripted repository leaves its snapshot and execution counters untouched.
    Value stored() { return inner->snapshot(ACCOUNT).domain(GameplayDomain::MISSIONS); }
    std::int64_t revision() { return inner->snapshot(ACCOUNT).revision(); }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& entry : inner->audit_entries(ACCOUNT)) out.push_back(entry.fact.action());
        return out;
    }

    // The order of these three members matters: they are initialised in the order of declaration,
    // and the scripted repository is built from the first, the unit of work from the second.
    std::shared_ptr<InMemoryGameplayUnitOfWorkRepository> inner;
    std::shared_ptr<ScriptedRepository> repository;
    MissionPreferenceUnitOfWork work;
};

TEST(MissionPreferenceUnitOfWork, SchemasMoveForwardOnly) {
    Fixture f;
    // With nothing stored, the projection is the capture itself and the flag says so.
    auto [fresh, fresh_stored] = f.work.project(ACCOUNT, LEGACY);
    EXPECT_FALSE(fresh_stored);
    EXPECT_EQ(fresh, LEGACY);

    // Schema 1 by a preference; read over whatever the capture says now.
    EXPECT_EQ(f.work.set_preference(ACCOUNT, LEGACY, "hide_completed_favourite", Value(1)), 1);
    EXPECT_EQ(f.stored(), J(R"({"schemaVersion":1,"auto_mission_activate":1,"activate_only_favourite":0,
                                 "hide_completed_favourite":1})"));
    // LATER has all three preferences the other way round, 0, 0 and 1, so the values below can
    // only come from storage. The missions and favourites still come from the capture.
    auto [one, one_stored] = f.work.project(ACCOUNT, LATER);
    EXPECT_TRUE(one_stored);
    EXPECT_EQ(one.at("available"), J("[5]"));
    EXPECT_EQ(one.at("favourites"), J("[20]"));
    EXPECT_EQ(one.at("hide_completed_favourite"), Value(1));
    EXPECT_EQ(one.at("auto_mission_activate"), Value(1));
    EXPECT_EQ(one.at("activate_only_favourite"), Value(0));

    // Schema 2 by a favourite: the schema-1 preferences and the capture's
    // favourites plus the group.
    EXPECT_TRUE(f.work.set_favourite(ACCOUNT, LEGACY, Value(12), Value(1)));
    EXPECT_EQ(f.stored(), J(R"({"schemaVersion":2,"auto_mission_activate":1,"activate_only_favourite":0,
                                 "hide_completed_favourite":1,"favourites":[11,12]})"));
    // The favourites now come from storage, so LATER's group 20 does not show, while its mission 5
    // still does.
    auto [two, two_stored] = f.work.project(ACCOUNT, LATER);
    EXPECT_TRUE(two_stored);
    EXPECT_EQ(two.at("available"), J("[5]"));
    EXPECT_EQ(two.at("favourites"), J("[11, 12]"));
    // A preference keeps schema 2.
    EXPECT_EQ(f.work.set_preference(ACCOUNT, LEGACY, "activate_only_favourite", Value(1)), 1);
    EXPECT_EQ(f.stored().at("schemaVersion"), Value(2));
    EXPECT_EQ(f.stored().at("auto_mission_activate"), Value(0));

    // Schema 3 by an activation; from then on the capture is not consulted.
    EXPECT_TRUE(f.work.activate_mission(ACCOUNT, LEGACY, Value(8)));
    const Value three = f.stored();
    EXPECT_EQ(three.at("schemaVersion"), Value(3));
    EXPECT_EQ(three.at("available"), J("[7, 9]"));
    EXPECT_EQ(three.at("active"), J("[3, 8]"));
    EXPECT_EQ(three.at("states").at("8"), J(R"({"state":2,"objectives":[]})"));
    EXPECT_EQ(three.at("favourites"), J("[11, 12]"));
    EXPECT_EQ(three.at("activate_only_favourite"), Value(1));
    auto [full, full_stored] = f.work.project(ACCOUNT, LATER);
    EXPECT_TRUE(full_stored);
    EXPECT_EQ(full.at("available"), J("[7, 9]"));
    // Eight members with "available" in front: the stored schemaVersion is not part of what
    // project returns.
    EXPECT_EQ(full.as_object().size(), 8u);
    EXPECT_EQ(full.as_object().members().front().first, "available");

    // Preferences and favourites keep schema 3.
    f.work.set_preference(ACCOUNT, LATER, "auto_mission_activate", Value(1));
    f.work.set_favourite(ACCOUNT, LATER, Value(11), Value(0));
    EXPECT_EQ(f.stored().at("schemaVersion"), Value(3));
    EXPECT_EQ(f.stored().at("favourites"), J("[12]"));
    EXPECT_EQ(f.stored().at("activate_only_favourite"), Value(0));
    EXPECT_EQ(f.stored().at("available"), J("[7, 9]"));

    // Each successful change leaves one audit entry, in the order of the commits, so the six
    // actions match revision 6.
    EXPECT_EQ(f.actions(), (std::vector<std::string>{"mission.preference.set", "mission.favourite.set", "mission.preference.set",
                                                     "mission.activate", "mission.preference.set", "mission.favourite.set"}));
    // The entry at index 3 is the activation. Its data is the mission ID alone, without the lists
    // that changed with it.
    EXPECT_EQ(f.inner->audit_entries(ACCOUNT)[3].fact.data(), J(R"({"mission_id":8})"));
    EXPECT_EQ(f.revision(), 6);
}

TEST(MissionPreferenceUnitOfWork, FavouriteOnFreshAccountAndRepeatedWrites) {
    Fixture f;
    // Group 11 is already a favourite in the capture. It is not added twice, but the domain is
    // still stored with schema 2.
    f.work.set_favourite(ACCOUNT, LEGACY, Value(11), Value(1));
    EXPECT_EQ(f.stored(), J(R"({"schemaVersion":2,"auto_mission_activate":1,"activate_only_favourite":0,
                                 "hide_completed_favourite":0,"favourites":[11]})"));
    // Already present, or absent: still a new revision.
    f.work.set_favourite(ACCOUNT, LEGACY, Value(11), Value(1));
    f.work.set_favourite(ACCOUNT, LEGACY, Value(99), Value(0));
    EXPECT_EQ(f.revision(), 3);
    // The audit fact records what was asked for, even when removing group 99 changed nothing in
    // the list.
    EXPECT_EQ(f.inner->audit_entries(ACCOUNT)[2].fact.data(), J(R"({"group_id":99,"value":0})"));

    // Favourite-only while automatic is on: 1 and 0, answered 1.
    EXPECT_EQ(f.work.set_preference(ACCOUNT, LEGACY, "activate_only_favourite", Value(1)), 1);
    EXPECT_EQ(f.stored().at("activate_only_favourite"), Value(1));
    EXPECT_EQ(f.stored().at("auto_mission_activate"), Value(0));
    // The answer is the value of the preference that was named, now 0. Favourite-only keeps its 1,
    // because writing a 0 leaves the other flag alone.
    EXPECT_EQ(f.work.set_preference(ACCOUNT, LEGACY, "auto_mission_activate", Value(0)), 0);
    EXPECT_EQ(f.stored().at("activate_only_favourite"), Value(1));
}

TEST(MissionPreferenceUnitOfWork, Activation) {
    Fixture f;
    // Completed, active and unknown missions: refused, nothing stored.
    for (int id : {4, 3, 100}) {
        EXPECT_EQ(message_of<MissionPreferenceValidationError>([&] { f.work.activate_mission(ACCOUNT, LEGACY, Value(id)); }),
                  "mission is not available for activation")
            << id;
    }
    EXPECT_EQ(f.revision(), 0);

    f.work.activate_mission(ACCOUNT, LEGACY, Value(7));
    EXPECT_EQ(f.stored().at("active"), J("[3, 7]"));
    // LEGACY still lists 7 as available, but the first activation stored the full mission state,
    // and that is what the second one is checked against.
    EXPECT_EQ(message_of<MissionPreferenceValidationError>([&] { f.work.activate_mission(ACCOUNT, LEGACY, Value(7)); }),
              "mission is not available for activation");
    EXPECT_EQ(f.revision(), 1);

    // All available, in order.
    EXPECT_TRUE(f.work.activate_all_available(ACCOUNT, LEGACY));
    EXPECT_EQ(f.stored().at("active"), J("[3, 7, 8, 9]"));
    EXPECT_EQ(f.stored().at("available"), J("[]"));
    EXPECT_EQ(f.stored().at("states").at("9"), J(R"({"state":2,"objectives":[]})"));
    EXPECT_EQ(f.inner->audit_entries(ACCOUNT).back().fact.data(), J(R"({"count":2})"));

    // Nothing available on a fresh account: schema 3 with the count 0.
    Fixture g;
    g.work.activate_all_available(ACCOUNT, NOTHING_AVAILABLE);
    EXPECT_EQ(g.stored().at("schemaVersion"), Value(3));
    EXPECT_EQ(g.stored().at("active"), J("[3]"));
    EXPECT_EQ(g.inner->audit_entries(ACCOUNT).back().fact, GameplayAuditFact("mission.activate_all", J(R"({"count":0})")));

    Fixture h;
    // The same call as the first change on an account: all three available missions move at once,
    // so the count is 3.
    h.work.activate_all_available(ACCOUNT, LEGACY);
    EXPECT_EQ(h.stored().at("active"), J("[3, 7, 8, 9]"));
    EXPECT_EQ(h.inner->audit_entries(ACCOUNT).back().fact.data(), J(R"({"count":3})"));
}

TEST(MissionPreferenceUnitOfWork, AmbiguousActivationEndsInSuccessWhenTheMissionMovedOn) {
    Fixture f;
    // The answer is lost, and by the time the snapshot is read again the
    // mission has been completed.
    Value completed = LEGACY;
    completed.at("available") = J("[8, 9]");
    completed.at("completed") = J("[4, 7]");
    completed.at("states").at("7") = J(R"({"state":3})");
    completed.as_object().insert_or_assign("schemaVersion", Value(3));
    // The hook commits that domain straight into the inner repository and then throws the
    // ambiguous error, so the unit of work cannot tell whether its own activation went through.
    f.repository->before_execute = [&](std::string_view account) {
        testing::commit_elsewhere(*f.inner, account, GameplayDomain::MISSIONS, completed);
        throw GameplayCommitAmbiguousError();
    };
    // The fresh snapshot has mission 7 beyond "available", which counts as done. Planning the
    // activation again would be refused, since a completed mission cannot be activated; the single
    // execution shows that this did not happen.
    EXPECT_TRUE(f.work.activate_mission(ACCOUNT, LEGACY, Value(7)));
    EXPECT_EQ(f.repository->executions, 1);
    EXPECT_EQ(f.stored().at("completed"), J("[4, 7]"));

    // A preference whose fresh snapshot lacks the value is planned again.
    Fixture g;
    bool lost = true;
    g.repository->before_execute = [&](std::string_view) {
        // std::exchange returns true the first time and false from then on, so the error comes
        // once and the second attempt goes through.
        if (std::exchange(lost, false)) throw GameplayCommitAmbiguousError();
    };
    EXPECT_EQ(g.work.set_preference(ACCOUNT, LEGACY, "hide_completed_favourite", Value(1)), 1);
    // The first attempt stored nothing, so the snapshot read after it does not show the value 1.
    // Hence a second execution, and a revision of 1 rather than 2.
    EXPECT_EQ(g.repository->executions, 2);
    EXPECT_EQ(g.revision(), 1);
}

TEST(MissionPreferenceUnitOfWork, ArgumentRefusalsComeBeforeStorage) {
    Fixture f;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // This has one member of the eight and fails the projection check. In the case "projection
    // first" the preference name and value are wrong too, yet the projection's message comes back,
    // which fixes the order of the checks.
    const Value broken = J(R"({"available":[1]})");
    const std::vector<Case> cases = {
        {"preference name", [&] { f.work.set_preference(ACCOUNT, LEGACY, "favourites", Value(1)); },
         "mission preference is unsupported"},
        {"preference 2", [&] { f.work.set_preference(ACCOUNT, LEGACY, "auto_mission_activate", Value(2)); },
         "mission preference value is invalid"},
        {"preference true", [&] { f.work.set_preference(ACCOUNT, LEGACY, "auto_mission_activate", Value(true)); },
         "mission preference value is invalid"},
        {"group -1", [&] { f.work.set_favourite(ACCOUNT, LEGACY, Value(-1), Value(1)); }, "mission favourite group is invalid"},
        {"group 2147483648", [&] { f.work.set_favourite(ACCOUNT, LEGACY, Value(2147483648LL), Value(1)); },
         "mission favourite group is invalid"},
        {"favourite 1.0", [&] { f.work.set_favourite(ACCOUNT, LEGACY, Value(1), Value(1.0)); },
         "mission preference value is invalid"},
        {"mission text", [&] { f.work.activate_mission(ACCOUNT, LEGACY, Value("7")); }, "mission activation ID is invalid"},
        {"mission 2147483648", [&] { f.work.activate_mission(ACCOUNT, LEGACY, Value(2147483648LL)); },
         "mission activation ID is invalid"},
        {"projection first", [&] { f.work.set_preference(ACCOUNT, broken, "nope", Value(9)); },
         "mission preference projection is invalid"},
        {"activate-all projection", [&] { f.work.activate_all_available(ACCOUNT, broken); },
         "mission preference projection is invalid"},
        {"project projection", [&] { f.work.project(ACCOUNT, Value()); }, "mission preference projection is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of<MissionPreferenceValidationError>(c.call), c.message) << c.name;
    // Neither a snapshot was read nor a commit tried for any of the cases above.
    EXPECT_EQ(f.repository->snapshots + f.repository->executions, 0);
    // EXPECT_THROW also accepts derived types, so code that catches InvalidValueError gets the
    // refusals of the unit of work as well.
    EXPECT_THROW(f.work.activate_mission(ACCOUNT, LEGACY, Value(-1)), InvalidValueError);

    // A missing repository is reported with the standard exception type, a retry bound of 9 with
    // the validation error. Both are refused by the constructor, before any call can be made.
    EXPECT_THROW(MissionPreferenceUnitOfWork(nullptr), std::invalid_argument);
    EXPECT_EQ(message_of<MissionPreferenceValidationError>([&] { MissionPreferenceUnitOfWork(f.repository, 9); }),
              "mission preference retry bound is invalid");
}

TEST(MissionPreferenceUnitOfWork, StorageFailures) {
    Fixture f;
    // An account the fixture has not provisioned. The arguments are otherwise valid, so the
    // failure comes from storage, and the message tells which operation met it; project shares the
    // one for preferences.
    const std::string stranger = "00000000000000000000000000000000";
    EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { f.work.project(stranger, LEGACY); }),
              "mission preference storage is unavailable");
    EXPECT_EQ(message_of<MissionPreferenceStorageError>(
                  [&] { f.work.set_preference(stranger, LEGACY, "auto_mission_activate", Value(0)); }),
              "mission preference storage is unavailable");
    EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { f.work.set_favourite(stranger, LEGACY, Value(1), Value(0)); }),
              "mission favourite storage is unavailable");
    EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { f.work.activate_mission(stranger, LEGACY, Value(7)); }),
              "mission activation storage is unavailable");
    EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { f.work.activate_all_available(stranger, LEGACY); }),
              "mission activate-all storage is unavailable");

    // Stored values that no schema accepts.
    for (
        const char* bad :
        {R"({"schemaVersion":true,"auto_mission_activate":0,"activate_only_favourite":0,"hide_completed_favourite":0})",
         R"({"schemaVersion":1,"auto_mission_activate":1,"activate_only_favourite":1,"hide_completed_favourite":0})",
         R"({"schemaVersion":2,"auto_mission_activate":0,"activate_only_favourite":0,"hide_completed_favourite":0,"favourites":[1,1]})",
         R"({"schemaVersion":3,"available":[]})"}) {
        // A fresh account for each bad value, planted by a direct commit that goes around the unit
        // of work's own checks. The values are a boolean as version, both activation flags on, a
        // repeated favourite, and a schema 3 domain without most of its members.
        Fixture g;
        testing::commit_elsewhere(*g.inner, ACCOUNT, GameplayDomain::MISSIONS, J(bad));
        EXPECT_EQ(message_of<MissionPreferenceValidationError>([&] { g.work.project(ACCOUNT, LEGACY); }),
                  "mission preference domain is invalid")
            << bad;
        // The same bad domain is a validation error when projected, but a storage error when a
        // change meets it: here the arguments are fine and the stored value is at fault.
        EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { g.work.activate_mission(ACCOUNT, LEGACY, Value(7)); }),
                  "mission activation storage is unavailable")
            << bad;
        // Revision 1 belongs to the planted value; the refused activation did not add another.
        EXPECT_EQ(g.revision(), 1);
    }

    Fixture r;
    // Eight conflicts in a row are enough to use up the default retry bound.
    r.repository->conflicts_left = 8;
    EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { r.work.set_favourite(ACCOUNT, LEGACY, Value(1), Value(1)); }),
              "mission favourite storage retry limit was reached");
    EXPECT_FALSE(r.inner->snapshot(ACCOUNT).has_domain(GameplayDomain::MISSIONS));

    Fixture m;
    // The doctor alters the commit on its way back to the unit of work. Here the second argument
    // is forced to true and the rest is passed through, and that alone makes the result invalid.
    m.repository->doctor = [](const GameplayCommit& c) {
        return GameplayCommit(c.revision(), true, c.changed_domains(), c.outcome_snapshot());
    };
    EXPECT_EQ(message_of<MissionPreferenceStorageError>([&] { m.work.activate_all_available(ACCOUNT, LEGACY); }),
              "mission activate-all commit result is invalid");
    // The outcome of a preference change must be the integer 0 or 1. The boolean true is refused
    // even though 1 was the value asked for.
    m.repository->doctor = [](const GameplayCommit& c) {
        return GameplayCommit(c.revision(), false, c.changed_domains(), Value(true));
    };
    EXPECT_EQ(message_of<MissionPreferenceStorageError>(
                  [&] { m.work.set_preference(ACCOUNT, LEGACY, "auto_mission_activate", Value(1)); }),
              "mission preference commit result is invalid");
}

TEST(MissionPreferenceUnitOfWork, AuditFacts) {
    EXPECT_EQ(mission_preference_audit_fact("hide_completed_favourite", Value(0)).data(),
              J(R"({"preference":"hide_completed_favourite","value":0})"));
    EXPECT_EQ(mission_favourite_audit_fact(Value(2147483647), Value(1)).action(), "mission.favourite.set");
    EXPECT_EQ(mission_activate_audit_fact(Value(0)).data(), J(R"({"mission_id":0})"));
    // The largest count accepted is below 20001, and negative counts are refused as well, so both
    // calls throw before a fact is made.
    EXPECT_EQ(message_of<MissionPreferenceValidationError>([] { mission_activate_all_audit_fact(20001); }),
              "mission activation count is invalid");
    EXPECT_EQ(message_of<MissionPreferenceValidationError>([] { mission_activate_all_audit_fact(-1); }),
              "mission activation count is invalid");
    struct Case {
        // The facts are built directly, not by the functions above, so that contents those
        // functions would refuse can reach the validators.
        GameplayAuditFact fact;
        void (*validate)(const GameplayAuditFact&);
        const char* message;
    };
    // In turn: an unknown preference name, an extra member, an ID below 0 and a boolean as ID. The
    // last fact has data that suits activate-all but carries the action "mission.activate", so the
    // action is checked along with the data.
    const Case cases[] = {
        {GameplayAuditFact("mission.preference.set", J(R"({"preference":"other","value":0})")),
         validate_mission_preference_audit_fact, "mission preference audit fact is invalid"},
        {GameplayAuditFact("mission.preference.set", J(R"({"preference":"auto_mission_activate","value":0,"account":"x"})")),
         validate_mission_preference_audit_fact, "mission preference audit fact is invalid"},
        {GameplayAuditFact("mission.favourite.set", J(R"({"group_id":-1,"value":0})")), validate_mission_favourite_audit_fact,
         "mission favourite audit fact is invalid"},
        {GameplayAuditFact("mission.activate", J(R"({"mission_id":true})")), validate_mission_activate_audit_fact,
         "mission activation audit fact is invalid"},
        {GameplayAuditFact("mission.activate", J(R"({"count":1})")), validate_mission_activate_all_audit_fact,
         "mission activate-all audit fact is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of<MissionPreferenceValidationError>([&] { c.validate(c.fact); }), c.message);
}

}  // namespace
}  // namespace brackmoor::server::state
