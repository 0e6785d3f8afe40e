// The heartbeat pipeline in process, over a real gameplay-state file, a real
// issued-session registry and a captured heartbeat answer: when results and
// queued pushes leave, which faults refuse the heartbeat (and what they
// keep), and that one heartbeat's changes land in one commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/app/app.hpp"
#include "server/app/contracts.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/gameplay/gameplay_fixture.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/progression/collectables_protocol.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/session_ids.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::gameplay {
namespace {

namespace fs = std::filesystem;
using json::Value;
using server::testing::session_id_of;

const std::string SESSION = "00112233445566778899aabbccddeeff01234567";
const std::string OTHER_SESSION = "ffeeddccbbaa99887766554433221100fedcba98";
const std::string PATH = "/json/vur-01-00/Quarn_GameClient/heartbeat";
const std::string SUBJECT(64, 'A');

std::string harvest_body(std::int64_t individual) {
    return R"({"events":[{"event":3,"extended_species":51,"individual":)" + std::to_string(individual) + "}]}";
}

class Pipeline {
public:
    explicit Pipeline(bool captured = true, std::size_t max_document_bytes = state::MAX_GAMEPLAY_STATE_BYTES,
                      const FirstPartyHosts& hosts = FirstPartyHosts::defaults())
        : writer_(dir_.path() / "corpus"), max_document_bytes_(max_document_bytes) {
        open_state();
        writer_.add({.sequence = 1,
                     .method = "POST",
                     .url = "https://api.brackmoor.test/v1/Me/me",
                     .response_body = R"({"id":77})",
                     .request_body = std::string("{}")});
        if (captured) {
            writer_.add({.sequence = 2,
                         .method = "POST",
                         .url = "https://" + host() + PATH,
                         .response_body = R"({"updates":[],"err":0})",
                         .response_headers = {{"Content-Type", "application/json"}},
                         .request_body = std::string("{}")});
        }
        writer_.write_manifest();
        contracts_ = std::make_unique<ContractStore>(ContractStore::load(writer_.root(), std::nullopt, hosts));
        issued_.remember_issued_session(session_id_of(SESSION));
        deps_.contracts = contracts_.get();
        deps_.issued_sessions = &issued_;
        deps_.services.diagnostics = &diagnostics_;
        deps_.services.hosts = &contracts_->hosts();
        deps_.push.diagnostics = &diagnostics_;
        // The pipeline reads the clock once between its recording and the
        // state batch: a test may run something there, once.
        deps_.now_seconds = [this] {
            if (const std::function<void()> hook = std::exchange(before_batch_, nullptr)) hook();
            return std::int64_t{1'700'000'000};
        };
        restart_memory();
    }

    static std::string host() { return FirstPartyHosts::defaults().host(HostRole::game_server); }

    // Every credit switch on over the demo scoring files, with feed names.
    void score() {
        deps_.services.switches = {true, true, true, true, true};
        deps_.services.feed_names = &names_;
        const auto& files = brackmoor::testing::ScoringFiles::get();
        deps_.services.scoring = &files.config;
        deps_.services.scoring_bounds = &files.bounds;
        deps_.services.provenance = files.registry.get();
        deps_.services.reward_policy = &files.policy;
        deps_.services.presentation = &presentation_;
    }

    void collectables(const progression::CollectableDefinitions* definitions) { deps_.collectables = definitions; }
    progression::HarvestTelemetryCache& telemetry() { return *telemetry_; }
    // Other bounds for the telemetry cache; the memory starts again.
    void bound_telemetry(const progression::HarvestTelemetryCacheOptions& options) {
        telemetry_options_ = options;
        restart_memory();
    }
    void issue(const std::string& session) { issued_.remember_issued_session(session_id_of(session)); }

    // A restart: the document is read again, the memory starts empty.
    void restart() {
        state_.reset();
        open_state();
        restart_memory();
    }

    // The answer body of one heartbeat of `session`.
    std::string post(const std::string& body, const std::string& session = SESSION) {
        return post_to(*state_, "account-1", body, session);
    }
    // One heartbeat of `session` of another account, with a document of its own.
    std::string post_other(const std::string& body, const std::string& session) {
        if (!other_state_) {
            other_state_ = std::make_unique<state::GameplayState>(dir_.path() / "other.json", SUBJECT,
                                                                  max_document_bytes_);
            other_state_->acquire_ownership();
        }
        return post_to(*other_state_, "account-2", body, session);
    }
    // Runs `hook` inside the next heartbeat, after its telemetry is recorded
    // and before its state batch opens.
    void before_batch(std::function<void()> hook) { before_batch_ = std::move(hook); }

    std::int64_t count_of(const std::string& key) const {
        const auto counts = diagnostics_.refusal_counts();
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    }

    state::GameplayState& state() { return *state_; }
    GameplaySessions& sessions() { return *sessions_; }

private:
    std::string post_to(state::GameplayState& state, const std::string& account, const std::string& body,
                        const std::string& session) {
        HeartbeatContext context;
        context.state = &state;
        context.session_id = session_id_of(session);
        context.account_id = account;
        const HeaderList headers = {{"X-Qrn-Session", session}};
        const Response response = heartbeat_with_context(deps_, host(), PATH, headers, body, context, nullptr);
        EXPECT_EQ(response.status, 200);
        return response.body;
    }
    void open_state() {
        state_ = std::make_unique<state::GameplayState>(dir_.path() / "state.json", SUBJECT, max_document_bytes_);
        state_->acquire_ownership();
    }
    void restart_memory() {
        sessions_ = std::make_unique<GameplaySessions>();
        telemetry_ = std::make_unique<progression::HarvestTelemetryCache>(telemetry_options_);
        deps_.sessions = sessions_.get();
        deps_.services.telemetry = telemetry_.get();
        deps_.services.queue_feed_message = [sessions = sessions_.get()](const std::string& session, Value line) {
            queue_feed_message(*sessions, session, std::move(line));
        };
    }

    brackmoor::testing::TempDir dir_;
    devdata::CorpusWriter writer_;
    std::size_t max_document_bytes_;
    std::unique_ptr<ContractStore> contracts_;
    IssuedSessions issued_{IssuedSessionsOptions{}};
    std::unique_ptr<GameplaySessions> sessions_;
    progression::ProgressionDiagnostics diagnostics_;
    progression::HarvestTelemetryCacheOptions telemetry_options_;
    std::unique_ptr<progression::HarvestTelemetryCache> telemetry_;
    std::unique_ptr<state::GameplayState> state_;
    std::unique_ptr<state::GameplayState> other_state_;
    std::function<void()> before_batch_;
    progression::FeedNameCatalog names_{{{brackmoor::testing::SPECIES, "Demo  Elk"}, {51, "Demo Goose"}},
                                        {{brackmoor::testing::FORBIDDEN_AMMO, "Demo Slug"}}};
    progression::HarvestScorePresentationCatalog presentation_;
    HeartbeatDependencies deps_;
};

std::int64_t kill_of(const std::string& answer) {
    const Value updates = json::parse(answer).at("updates");
    EXPECT_EQ(updates.as_array().size(), 1u) << answer;
    if (updates.as_array().size() != 1) return -1;
    EXPECT_EQ(updates.as_array()[0].at("update"), Value(6));
    return updates.as_array()[0].at("kill_id").as_int64();
}

constexpr const char* EMPTY = R"({"updates":[],"err":0})";

TEST(HeartbeatPipeline, HarvestResultsLeaveOnePerLaterEventlessHeartbeatInKillOrder) {
    Pipeline p;
    EXPECT_EQ(p.post(harvest_body(5)), EMPTY);
    EXPECT_EQ(p.state().revision(), 1);  // the harvest and its credits: one commit
    EXPECT_EQ(p.post(harvest_body(6)), EMPTY);
    EXPECT_EQ(p.state().revision(), 2);
    // The resend decides the same way and writes nothing.
    EXPECT_EQ(p.post(harvest_body(5)), EMPTY);
    EXPECT_EQ(p.state().revision(), 2);
    // Another session's heartbeat claims nothing of this one.
    EXPECT_EQ(p.post("", OTHER_SESSION), EMPTY);

    EXPECT_EQ(kill_of(p.post("")), 1);
    EXPECT_EQ(kill_of(p.post(R"({"events":[],"xpos":1,"ypos":2,"zpos":3})")), 2);
    EXPECT_EQ(p.post("{}"), EMPTY);
    EXPECT_EQ(p.state().revision(), 4);  // each claim committed once, the last heartbeat nothing
}

TEST(HeartbeatPipeline, QueuedLinesAndWalletPushesPrecedeTheResultOnAnEligibleHeartbeat) {
    Pipeline p;
    const Value line = json::parse(R"({"update":3,"text":"Spotting 2","colour":1,"destination":0,"timer":5,"type":1})");
    queue_feed_message(p.sessions(), SESSION, line);
    queue_wallet_push(p.sessions(), SESSION, "em");
    // A heartbeat with a harvest delivers nothing queued.
    EXPECT_EQ(p.post(harvest_body(5)), EMPTY);
    const Value updates = json::parse(p.post("")).at("updates");
    ASSERT_EQ(updates.as_array().size(), 3u);
    EXPECT_EQ(updates.as_array()[0], line);
    EXPECT_EQ(json::to_compact_json(updates.as_array()[1]), R"({"amount":1000.0,"type":"em","update":15})");
    EXPECT_EQ(updates.as_array()[2].at("kill_id"), Value(1));
    EXPECT_EQ(p.post(""), EMPTY);
}

TEST(HeartbeatPipeline, RefusedHeartbeatsAreBadRequestsNotedOnceAndKeepNothing) {
    struct Case {
        std::string name;
        std::string body;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"two harvests", R"({"events":[{"event":3,"extended_species":51,"individual":1},)"
                         R"({"event":3,"extended_species":51,"individual":2}]})",
         "heartbeat.harvest_batch/event3"},
        {"individual 2^31", harvest_body(2'147'483'648), "heartbeat.harvest_event/event3"},
        {"event true", R"({"events":[{"event":true}]})", "heartbeat.event_envelope/event_unknown"},
        {"NaN", R"({"events":[],"xpos":NaN})", "heartbeat.envelope/event_unknown"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "heartbeat.envelope/event_unknown"},
        {"repeated key", R"({"events":[],"events":[]})", "heartbeat.envelope/event_unknown"},
        {"1,025 events", R"({"events":[)" + std::string(1024 * 15, ' ') + [] {
             std::string events = R"({"event":null})";
             for (int i = 1; i < 1025; ++i) events += R"(,{"event":null})";
             return events;
         }() + "]}",
         "heartbeat.envelope/event_unknown"},
    };
    Pipeline p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = p.count_of(c.key);
        EXPECT_THROW(p.post(c.body), detail::BadRequest);
        EXPECT_EQ(p.count_of(c.key), before + 1);
        EXPECT_EQ(p.state().revision(), 0);
    }
    // The stock client resends: counted again, never another kind.
    EXPECT_THROW(p.post(harvest_body(2'147'483'648)), detail::BadRequest);
    EXPECT_EQ(p.count_of("heartbeat.harvest_event/event3"), 2);
}

TEST(HeartbeatPipeline, AHarvestOfASessionThatIsNotIssuedIsRefused) {
    Pipeline p;
    EXPECT_THROW(p.post(harvest_body(5), OTHER_SESSION), detail::BadRequest);
    EXPECT_EQ(p.count_of("heartbeat.harvest_session/event3"), 1);
    EXPECT_EQ(p.state().revision(), 0);
}

TEST(HeartbeatPipeline, WithoutTheCapturedAnswerEveryHeartbeatIsContractUnavailable) {
    Pipeline p(false);
    EXPECT_THROW(p.post(""), detail::TemplateUnavailable);
    EXPECT_THROW(p.post(harvest_body(5)), detail::TemplateUnavailable);
    EXPECT_EQ(p.state().revision(), 0);
}

TEST(HeartbeatPipeline, AFailedCommitIsAWriteFailureThatKeepsNothing) {
    // A ceiling far below a document holding one harvest record.
    Pipeline p(true, 400);
    const Value before = p.state().document_snapshot();
    EXPECT_THROW(p.post(harvest_body(5)), state::StateIoError);
    EXPECT_EQ(p.state().document_snapshot(), before);
    EXPECT_EQ(p.post(""), EMPTY);  // nothing pending
}

std::string body_of(json::Array events) {
    return json::to_compact_json(Value(json::Object{{"events", Value(std::move(events))}}));
}

// A verified goose: observed and hit twice with permitted ammunition.
std::string goose_hunt() {
    namespace t = brackmoor::testing;
    return body_of({t::observation(5, 51, 3100), t::shot(5, 1, 7510, t::WEAPON, 3000),
                    t::shot(5, 2, 7511, t::WEAPON, 4200)});
}

// The evidence of the hunt lands with the hunt's heartbeat, so a restart
// before the harvest scores, records and pays it as without one; the
// processed harvest keeps its evidence no longer.
TEST(HeartbeatPipeline, ARestartBetweenHuntAndHarvestScoresAndPaysTheSame) {
    std::vector<std::string> runs[2];
    Value domains[2];
    for (const bool restarted : {false, true}) {
        Pipeline p;
        p.score();
        EXPECT_EQ(p.post(goose_hunt()), EMPTY);
        if (restarted) p.restart();
        runs[restarted].push_back(p.post(body_of({brackmoor::testing::harvest_event(5, 51)})));
        runs[restarted].push_back(p.post(""));
        domains[restarted] = p.state().document_snapshot().at("domains");
        EXPECT_EQ(domains[restarted].at("huntTelemetry").at("animals"), Value(json::Array{}));
    }
    EXPECT_NE(runs[0][0].find(R"("update":15)"), std::string::npos) << runs[0][0];  // the reward
    EXPECT_EQ(json::parse(runs[0][1]).at("updates").at(0).at("trophy_shot"), Value(1));
    EXPECT_GT(json::parse(runs[0][1]).at("updates").at(0).at("score").as_double(), 0.0) << runs[0][1];
    EXPECT_EQ(runs[1], runs[0]);
    for (const char* domain : {"harvestScores", "harvestRewards", "huntDetails", "trophyDetails", "statistics"}) {
        EXPECT_EQ(domains[1].at(domain), domains[0].at(domain)) << domain;
    }
}

// Other hunters filling the telemetry cache make it drop the least recently
// recorded session rather than refuse their animals; the session dropped
// takes its animals back from its document, so its harvest scores and pays
// as if nobody else hunted.
TEST(HeartbeatPipeline, OtherSessionsFillingTheCacheLoseNoHunt) {
    namespace t = brackmoor::testing;
    std::vector<std::string> runs[2];
    for (const bool crowded : {false, true}) {
        Pipeline p;
        p.score();
        p.bound_telemetry({.max_animals = 2});
        p.issue(OTHER_SESSION);
        EXPECT_EQ(p.post(goose_hunt()), EMPTY);
        if (crowded) {
            EXPECT_EQ(p.post(body_of({t::observation(6, 51, 3100), t::observation(7, 51, 3100)}), OTHER_SESSION),
                      EMPTY);
            EXPECT_FALSE(p.telemetry().holds(SESSION, 5));
        }
        runs[crowded].push_back(p.post(body_of({t::harvest_event(5, 51)})));
        runs[crowded].push_back(p.post(""));
    }
    EXPECT_NE(runs[0][0].find(R"("update":15)"), std::string::npos) << runs[0][0];  // the reward
    EXPECT_EQ(runs[1], runs[0]);
}

// Another hunter's heartbeat that needs room in the telemetry cache while a
// heartbeat runs, between the hunt's recording and its keep, or between the
// harvest's take-back of the kept evidence and its verdict, finds that
// session pinned: it passes the bound within its account's share, and the
// harvest scores and pays as alone.
TEST(HeartbeatPipeline, AnotherHuntersHeartbeatInsideAHeartbeatDropsNoneOfItsEvidence) {
    namespace t = brackmoor::testing;
    for (const bool inside_harvest : {false, true}) {
        SCOPED_TRACE(inside_harvest ? "inside the harvest" : "inside the hunt");
        std::vector<std::string> runs[2];
        for (const bool crowded : {false, true}) {
            Pipeline p;
            p.score();
            p.bound_telemetry({.max_sessions = 1});
            p.issue(OTHER_SESSION);
            int answered = 0;
            const auto crowd = [&] {
                p.before_batch([&] {
                    EXPECT_EQ(p.post_other(body_of({t::observation(6, 51, 3100)}), OTHER_SESSION), EMPTY);
                    EXPECT_TRUE(p.telemetry().holds(OTHER_SESSION, 6));
                    ++answered;
                });
            };
            if (crowded && !inside_harvest) crowd();
            EXPECT_EQ(p.post(goose_hunt()), EMPTY);
            // The harvest takes the animal back from the document.
            p.restart();
            if (crowded && inside_harvest) crowd();
            runs[crowded].push_back(p.post(body_of({t::harvest_event(5, 51)})));
            runs[crowded].push_back(p.post(""));
            EXPECT_EQ(answered, crowded ? 1 : 0);
        }
        EXPECT_NE(runs[0][0].find(R"("update":15)"), std::string::npos) << runs[0][0];  // the reward
        EXPECT_GT(json::parse(runs[0][1]).at("updates").at(0).at("score").as_double(), 0.0) << runs[0][1];
        EXPECT_EQ(runs[1], runs[0]);
    }
}

// A hostile account whose heartbeats pin sessions filling the telemetry
// cache: an honest hunter's heartbeats inside one of them all answer as
// alone, and the hostile account's heartbeat one animal past its share (the
// animals one session may hold) is refused as capacity, keeping no pin.
// A heartbeat naming no animal takes nothing back from the document.
TEST(HeartbeatPipeline, AHostileAccountsPinnedSessionsRefuseOnlyItsOwnHeartbeats) {
    namespace t = brackmoor::testing;
    const std::string third = "0123456789abcdef0123456789abcdef01234567";
    std::vector<std::string> runs[2];
    for (const bool crowded : {false, true}) {
        Pipeline p;
        p.score();
        p.bound_telemetry({.max_animals = 2, .max_animals_per_session = 2});
        p.issue(OTHER_SESSION);
        p.issue(third);
        const auto honest = [&] {
            runs[crowded].push_back(p.post(goose_hunt()));
            runs[crowded].push_back(p.post(body_of({t::harvest_event(5, 51)})));
            runs[crowded].push_back(p.post(""));
        };
        if (!crowded) {
            honest();
            continue;
        }
        int refused = 0;
        p.before_batch([&] {
            honest();
            EXPECT_THROW(p.post_other(body_of({t::observation(9, 51, 3100)}), third), detail::TemplateUnavailable);
            ++refused;
        });
        EXPECT_EQ(p.post_other(body_of({t::observation(6, 51, 3100), t::observation(7, 51, 3100)}), OTHER_SESSION),
                  EMPTY);
        EXPECT_EQ(refused, 1);
        // No pin outlives its heartbeat: both hostile sessions go at once.
        EXPECT_EQ(p.telemetry().evict_session(OTHER_SESSION), 2U);
        EXPECT_EQ(p.telemetry().evict_session(third), 0U);
    }
    EXPECT_NE(runs[0][1].find(R"("update":15)"), std::string::npos) << runs[0][1];  // the reward
    EXPECT_EQ(runs[1], runs[0]);

    Pipeline p;
    p.score();
    EXPECT_EQ(p.post(goose_hunt()), EMPTY);
    p.restart();
    EXPECT_EQ(p.post(""), EMPTY);
    EXPECT_EQ(p.telemetry().size(), 0U);
    EXPECT_NE(p.post(body_of({t::harvest_event(5, 51)})).find(R"("update":15)"), std::string::npos);
}

// A hunt longer than the document once kept (64 animals) and as long as
// the telemetry cache keeps (512 of one session): every harvest answers,
// scores and pays as without a restart, whether the service restarts after
// the hunt, before a harvest or between a harvest and its result.
TEST(HeartbeatPipeline, ALongHuntScoresEveryHarvestTheSameAcrossRestartsAtAnyPoint) {
    namespace t = brackmoor::testing;
    for (const std::int64_t animals : {std::int64_t{65}, std::int64_t{512}}) {
        SCOPED_TRACE(std::to_string(animals) + " animals");
        std::vector<std::string> runs[2];
        for (const bool restarted : {false, true}) {
            Pipeline p;
            p.score();
            // At most 300 events a heartbeat.
            for (std::int64_t first = 1; first <= animals; first += 100) {
                json::Array events;
                for (std::int64_t i = first; i < first + 100 && i <= animals; ++i) {
                    events.push_back(t::observation(i, 51, 3100));
                    events.push_back(t::shot(i, 2 * i, 7510, t::WEAPON, 3000));
                    events.push_back(t::shot(i, 2 * i + 1, 7511, t::WEAPON, 4200));
                }
                EXPECT_EQ(p.post(body_of(std::move(events))), EMPTY);
            }
            if (restarted) p.restart();
            // Of the long hunt, every eighth animal and the last are harvested.
            for (std::int64_t i = 1; i <= animals; ++i) {
                if (animals > 65 && i % 8 != 1 && i != animals) continue;
                if (restarted && i % 53 == 1) p.restart();
                runs[restarted].push_back(p.post(body_of({t::harvest_event(i, 51)})));
                if (restarted && i % 37 == 1) p.restart();
                runs[restarted].push_back(p.post(""));
            }
            if (animals == 65) {
                EXPECT_EQ(p.state().document_snapshot().at("domains").at("huntTelemetry").at("animals"),
                          Value(json::Array{}));
            }
        }
        ASSERT_EQ(runs[1].size(), runs[0].size());
        for (std::size_t i = 0; i < runs[0].size(); i += 2) {
            SCOPED_TRACE("harvest " + std::to_string(i / 2 + 1));
            EXPECT_NE(runs[0][i].find(R"("update":15)"), std::string::npos) << runs[0][i];  // the reward
            EXPECT_GT(json::parse(runs[0][i + 1]).at("updates").at(0).at("score").as_double(), 0.0) << runs[0][i + 1];
            EXPECT_EQ(runs[1][i], runs[0][i]);
            EXPECT_EQ(runs[1][i + 1], runs[0][i + 1]);
        }
    }
}

// A commit that fails (the document at its ceiling) takes back what the
// heartbeat changed in memory as well: a spot is not remembered (its
// credit would fail every later heartbeat), an unpermitted-hit line is not
// queued (its resend queues it again).
TEST(HeartbeatPipeline, AFailedCommitLeavesTheSessionsMemoryAsItWas) {
    namespace t = brackmoor::testing;
    for (const Value& event : {t::sighting(11, 5), t::shot(5, 1, t::FORBIDDEN_AMMO)}) {
        SCOPED_TRACE(json::to_compact_json(event.at("event")));
        Pipeline p(true, 400);
        p.score();
        p.telemetry().record_event(SESSION, t::observation(5, t::SPECIES));
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_THROW(p.post(body_of({event})), state::StateIoError);
            EXPECT_EQ(p.state().revision(), 0);
        }
        EXPECT_EQ(p.post("{}"), EMPTY);
        EXPECT_EQ(p.post(R"({"events":[]})"), EMPTY);
    }
}

// Level-up lines land with their credits and are answered on the same
// heartbeat, once; they link to the host table in force.
TEST(HeartbeatPipeline, FeedLinesAreQueuedOnceWithTheirCommitOnTheHostsInForce) {
    const FirstPartyHosts hosts("brackmoor.test", "brackmoor-beta.test",
                                {"api.brackmoor.test", "game.brackmoor.test", "engine.brackmoor.test",
                                 "pictures.brackmoor.test", "assets.brackmoor.test", "photos.brackmoor.test",
                                 "www.brackmoor.test", "news.brackmoor.test", "signup.brackmoor.test"});
    Pipeline p(true, state::MAX_GAMEPLAY_STATE_BYTES, hosts);
    p.score();
    json::Array events;
    for (std::int64_t i = 1; i <= 38; ++i) {
        events.push_back(brackmoor::testing::observation(i, brackmoor::testing::SPECIES));
        events.push_back(brackmoor::testing::sighting(11, i));
    }
    events.push_back(brackmoor::testing::observation(40, brackmoor::testing::SPECIES));
    events.push_back(brackmoor::testing::shot(40, 1, brackmoor::testing::FORBIDDEN_AMMO));
    const Value updates = json::parse(p.post(body_of(events))).at("updates");
    ASSERT_EQ(updates.as_array().size(), 2u) << json::to_compact_json(updates);
    EXPECT_EQ(updates.at(0).at("destination"), Value("https://assets.brackmoor.test/static/img/huntericon.png"));
    EXPECT_EQ(updates.at(1).at("destination"), Value("https://pictures.brackmoor.test/doc_64.jpg"));
    EXPECT_EQ(p.post("{}"), EMPTY);
}

// Ordinary finds are read and recorded without the scoring files.
TEST(HeartbeatPipeline, CollectableFindsNeedNoScoringFiles) {
    Pipeline p;
    const progression::CollectableDefinitions definitions({{4, "PUMPKIN", "Pumpkin", {}, {}}});
    p.collectables(&definitions);
    const std::string find = R"({"events":[{"x":0,"y":0,"z":0,"type":4,"event":24,"scale":2500,"collectable_id":1}]})";
    EXPECT_EQ(p.post(find), R"({"updates":[{"update":7,"score":"2 points","collectable_id":1}],"err":0})");
    EXPECT_EQ(p.state().collectables_snapshot().at("records").as_array().size(), 1u)
        << json::to_compact_json(p.state().collectables_snapshot());
}

}  // namespace
}  // namespace brackmoor::server::gameplay
