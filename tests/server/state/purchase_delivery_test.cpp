// Delivery marks and claims of running sessions on a real document,
// including a claim whose write fails on disk in a child process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "common/ascii.hpp"
#include "server/state/gameplay_state.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::message_of;
using brackmoor::testing::read_all;

// Checks how GameplayState tracks which purchase grants a running session has received. A mark
// registers a session with the count of grants it already holds; a claim returns the grants beyond
// that count and moves it forward. add_grants gives grant number n the guid n, so the guid lists
// show exactly which grants a claim returned and in what order. The second test lets a claim fail
// in a forked child, then has the parent claim the same grant from the untouched file.
const std::string SESSION = "00112233445566778899aabbccddeeff01234567";
// Stays unregistered until it is marked with 0, after which its claims start at the very first
// grant.
const std::string OTHER = "ffeeddccbbaa99887766554433221100fedcba98";

// Appends `count` grants numbered from `first` in one transaction.
void add_grants(GameplayState& state, int first, int count) {
    Array grants;
    for (int i = first; i < first + count; ++i) {
        // Ids follow i: first 4 and count 2 give buy-4 and buy-5 with guids 4 and 5. Calls must
        // continue the numbering without gaps, or the guids expected below no longer match the
        // grants' positions.
        grants.push_back(Value(Object{{"operationId", "buy-" + std::to_string(i)},
                                      {"item_id", 5},
                                      {"ownership_id", 100000 + i},
                                      {"guid", i},
                                      {"currency", "em"},
                                      {"price", 0.0}}));
    }
    AccountTransactionRequest r;
    r.starting_balance = Value(Object{{"em", 0.0}, {"gm", 0.0}});
    r.purchase_grants = Value(std::move(grants));
    // The revision is read afresh for each call, so calls can follow other commits such as marks
    // and claims.
    state.commit_account_transaction(state.document_snapshot().at("revision"), r);
}

std::vector<std::int64_t> guids(const Value& batch) {
    std::vector<std::int64_t> out;
    for (const Value& g : batch.as_array()) out.push_back(g.at("guid").as_int64());
    return out;
}

TEST(PurchaseDeliveryClaims, MarksAndClaims) {
    TempDir dir;
    GameplayState state(dir / "state.json", FINGERPRINT);
    add_grants(state, 1, 3);
    // Three grants exist and three are marked, so nothing is left to claim yet.
    EXPECT_TRUE(state.mark_purchase_grants_delivered(SESSION, Value(3)));
    EXPECT_FALSE(state.mark_purchase_grants_delivered(ascii::to_upper(SESSION), Value(3)));  // one session, either case
    // A lower count is answered with false, not an error, and does not move the mark back: the
    // later claim starts at 4, not 3.
    EXPECT_FALSE(state.mark_purchase_grants_delivered(SESSION, Value(2)));
    const Value before = state.document_snapshot();
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.mark_purchase_grants_delivered(SESSION, Value(4)); }),
              "purchase delivery count exceeds durable grants");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.mark_purchase_grants_delivered(SESSION, Value(-1)); }),
              "purchase delivery count exceeds durable grants");
    // Dropping one character leaves 39 of the 40 hex digits.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.mark_purchase_grants_delivered(SESSION.substr(1), Value(1)); }),
              "harvest session is invalid");
    // The whole document is compared, revision included, so a refused mark may not commit
    // anything.
    EXPECT_EQ(state.document_snapshot(), before);

    EXPECT_TRUE(state.consume_undelivered_grants(SESSION, Value(256)).as_array().empty());
    add_grants(state, 4, 2);
    // The claim moves the mark from 3 to 5, which is why the same claim comes back empty right
    // after.
    EXPECT_EQ(guids(state.consume_undelivered_grants(ascii::to_upper(SESSION), Value(256))), (std::vector<std::int64_t>{4, 5}));
    EXPECT_TRUE(state.consume_undelivered_grants(SESSION, Value(256)).as_array().empty());
    // A session that never registered gets nothing.
    EXPECT_TRUE(state.consume_undelivered_grants(OTHER, Value(256)).as_array().empty());
    EXPECT_FALSE(state.consume_next_undelivered_grant(OTHER).has_value());

    // 0 and 20001 fail on range; true and 1.0 fail on type, so neither is taken as the integer 1.
    for (const Value& size : {Value(0), Value(20001), Value(true), Value(1.0)}) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.consume_undelivered_grants(SESSION, size); }),
                  "purchase delivery batch size is invalid");
    }
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.consume_undelivered_grants(SESSION.substr(1), Value(1)); }),
              "harvest session is invalid");

    // 300 undelivered in batches of 256.
    EXPECT_TRUE(state.mark_purchase_grants_delivered(OTHER, Value(0)));
    // Grants 6 to 300 join the first five. OTHER was marked with 0, so it is owed 300: a full
    // batch of 256, then 44 ending at guid 300.
    add_grants(state, 6, 295);
    EXPECT_EQ(state.consume_undelivered_grants(OTHER, Value(256)).as_array().size(), 256u);
    const Value rest = state.consume_undelivered_grants(OTHER, Value(256));
    EXPECT_EQ(rest.as_array().size(), 44u);
    EXPECT_EQ(rest.as_array().back().at("guid"), Value(300));
    add_grants(state, 301, 2);
    // The single-grant claim shares the mark with the batch claim: it goes on at 301 and moves one
    // grant per call.
    EXPECT_EQ(state.consume_next_undelivered_grant(OTHER)->at("guid"), Value(301));
    EXPECT_EQ(state.consume_next_undelivered_grant(OTHER)->at("guid"), Value(302));
    EXPECT_FALSE(state.consume_next_undelivered_grant(OTHER).has_value());
}

TEST(PurchaseDeliveryClaims, AFailedClaimIsClaimedAgain) {
    TempDir dir;
    const auto path = dir / "state.json";
    {
        // The scope ends this object before the bytes are read and before the child opens the same
        // path.
        GameplayState state(path, FINGERPRINT);
        add_grants(state, 1, 1);
        // Marking 0 with one grant stored leaves exactly one grant to claim.
        ASSERT_TRUE(state.mark_purchase_grants_delivered(SESSION, Value(0)));
    }
    const std::string bytes = read_all(path);
    // A child whose files may not grow past 64 bytes: the claim's commit
    // fails on disk, and the claim must not be reported or kept.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // By default SIGXFSZ kills the process. Ignored, it lets the oversized write return an
        // error that the state code can turn into an exception.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit bounds writing, not reading, so the child can still load the existing
        // document.
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code tells the parent the outcome: 0 for StateIoError, 2 for a claim that
        // returned, 3 for another exception.
        int code = 1;
        // Catching everything brings the child to _exit, so it does not run on into the parent's
        // checks or the test runner's shutdown.
        try {
            GameplayState state(path, FINGERPRINT);
            state.consume_undelivered_grants(SESSION, Value(256));
            code = 2;  // claimed although nothing could be written
        } catch (const StateIoError&) {
            code = 0;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(path), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);  // no temporary file left

    GameplayState state(path, FINGERPRINT);
    // The size limit applied to the child alone. Here the claim succeeds, and guid 1 is handed out
    // once.
    EXPECT_EQ(guids(state.consume_undelivered_grants(SESSION, Value(256))), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(state.consume_undelivered_grants(SESSION, Value(256)).as_array().empty());
}

}  // namespace
}  // namespace brackmoor::server::state
