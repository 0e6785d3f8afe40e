// The revision-guarded account transaction and the administrator wallet
// writers on real document files: concurrent buyers, replays, conflicts,
// an operator's set below the rewards paid, and refusals that leave the
// document, its revision and its file untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/purchases_domain.hpp"
#include "server/state/trophy_lodge_domain.hpp"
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
using testing::J;
using testing::message_of;
using brackmoor::testing::read_all;

// The ownership id is the guid plus 100000, so grants with small, distinct guids do not collide.
// The tests on identities use this offset on purpose: guid 100001 meets the ownership id of guid
// 1.
Value grant(const std::string& operation, std::int64_t guid, double price, const std::string& currency = "em") {
    return Value(Object{{"operationId", operation},
                        {"item_id", 100},
                        {"ownership_id", guid + 100000},
                        {"guid", guid},
                        {"currency", currency},
                        {"price", price}});
}

Value balance(double em, double gm = 0.0) { return Value(Object{{"em", em}, {"gm", gm}}); }

// Operation ids are digests too: 64 upper-case hex digits named by a label.
Value identity(const std::string& operation, char digest, const std::string& kind) {
    // The request digest is one character repeated 64 times. Changing the character under the same
    // operation label makes a different request with a reused id, which is how the tests provoke a
    // conflict.
    return Value(Object{{"operationId", crypto::sha256_hex(operation, crypto::HexCase::upper)}, {"requestSha256", std::string(64, digest)}, {"kind", kind}});
}

// The starting balance is the policy start, before stored purchases, rewards and adjustments. The
// state accounts for those itself, so callers pass the same start again after spending.
AccountTransactionRequest buy(double start_em, std::vector<Value> grants) {
    AccountTransactionRequest r;
    r.starting_balance = balance(start_em);
    r.purchase_grants = Value(Array(grants.begin(), grants.end()));
    return r;
}

Value revision_of(const GameplayState& state) { return state.document_snapshot().at("revision"); }

// The files beside the document: a refused write leaves no temporary file.
std::vector<std::string> folder(const fs::path& dir) {
    // Sorted because directory iteration has no fixed order, and the lists from before and after a
    // call are compared as they are.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Order matters: state is built from path and path from dir. Destruction runs the other way, so
// the state is gone before its folder.
struct Fixture {
    TempDir dir;
    fs::path path = dir / "state.json";
    GameplayState state{path, FINGERPRINT};
};

// Every refusal leaves document, revision and file as they were.
template <class E>
std::string refused_unchanged(Fixture& f, const std::function<void()>& call) {
    const Value before = f.state.document_snapshot();
    // The file may not exist before the first write; that case counts as empty content, and the
    // folder listing would reveal a file created by a refusal.
    const std::string bytes = fs::exists(f.path) ? read_all(f.path) : "";
    const auto names = folder(f.dir.path());
    // The call has to throw E; the message goes back to the caller, which compares the text after
    // the state has been checked here.
    const std::string message = message_of<E>(call);
    EXPECT_EQ(f.state.document_snapshot(), before);
    EXPECT_EQ(fs::exists(f.path) ? read_all(f.path) : "", bytes);
    EXPECT_EQ(folder(f.dir.path()), names);
    return message;
}

// Both buyers plan from the same revision with 10.0 to spend and a price of 10.0. One commits; the
// other is refused as stale, reads the new revision and then finds 0.0 available. Exactly one
// commit, one conflict and one shortage must result, whichever thread wins.
TEST(AccountTransaction, TwoBuyersWithFundsForOne) {
    Fixture f;
    const Value planned = revision_of(f.state);
    std::latch start(2);
    std::atomic<int> committed = 0;
    std::atomic<int> conflicts = 0;
    std::atomic<int> short_of_funds = 0;
    auto buyer = [&](int n) {
        Value revision = planned;
        // Holds both threads until each has its planned revision, so neither can start from the
        // other's result.
        start.arrive_and_wait();
        // The bound keeps a state that goes on reporting conflicts from looping forever; the
        // counts below would then fail.
        for (int attempt = 0; attempt < 8; ++attempt) {
            try {
                // Operation id and guid differ between the buyers, so the loser can fail on
                // revision or funds but not on a duplicate identity.
                f.state.commit_account_transaction(revision, buy(10.0, {grant("buy-" + std::to_string(n), 10 + n, 10.0)}));
                ++committed;
                return;
            } catch (const AccountTransactionConflictError&) {
                ++conflicts;
                revision = revision_of(f.state);  // plan again from a fresh snapshot
            } catch (const AccountTransactionInsufficientFundsError& e) {
                EXPECT_EQ(e.currency(), "em");
                EXPECT_EQ(e.available(), 0.0);
                EXPECT_EQ(e.required(), 10.0);
                ++short_of_funds;
                return;
            }
        }
    };
    std::jthread a(buyer, 1);
    std::jthread b(buyer, 2);
    // Joined by hand, since the counters must be final before the checks and the destructors would
    // join only at the end of the test.
    a.join();
    b.join();
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(conflicts, 1);
    EXPECT_EQ(short_of_funds, 1);
    EXPECT_EQ(f.state.purchases_snapshot().at("grants").as_array().size(), 1u);
    // Opens the same file anew to show that the single grant was written and not just held in
    // memory.
    GameplayState reopened(f.path, FINGERPRINT);
    EXPECT_EQ(reopened.purchases_snapshot().at("grants").as_array().size(), 1u);
}

TEST(AccountTransaction, FundsReplaysAndConflicts) {
    Fixture f;
    // With 10.0 available, 10.5 is short and 10.0 leaves 0.0.
    try {
        f.state.commit_account_transaction(Value(0), buy(10.0, {grant("a", 1, 10.5)}));
        ADD_FAILURE();
    } catch (const AccountTransactionInsufficientFundsError& e) {
        EXPECT_STREQ(e.what(), "account em balance is insufficient");
        EXPECT_EQ(e.available(), 10.0);
        EXPECT_EQ(e.required(), 10.5);
    }
    // Two grants in one batch make one revision. The gm price counts against em too: 6.0 + 4.0
    // uses up the 10.0.
    auto r = f.state.commit_account_transaction(Value(0), buy(10.0, {grant("a", 1, 6.0), grant("b", 2, 4.0, "gm")}));
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.revision, 1);
    EXPECT_EQ(r.purchase_grants_added, 2);
    EXPECT_EQ(f.state.purchases_snapshot().at("grants").at(1).at("currency"), Value("em"));  // gm is stored as em
    // The complete batch again: a replay.
    r = f.state.commit_account_transaction(Value(1), buy(10.0, {grant("a", 1, 6.0), grant("b", 2, 4.0, "gm")}));
    // Nothing is charged twice: the balance is already spent, yet the repeated batch is answered
    // without a shortage and the revision stays at 1.
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.purchase_grants_added, 0);
    EXPECT_EQ(r.revision, 1);
    // Nothing left: a free grant still commits, a paid one does not.
    EXPECT_EQ(f.state.commit_account_transaction(Value(1), buy(10.0, {grant("free", 3, 0.0)})).revision, 2);
    // One hundredth is enough to be refused, so the check has no tolerance for small amounts.
    EXPECT_THROW(f.state.commit_account_transaction(Value(2), buy(10.0, {grant("c", 4, 0.01)})),
                 AccountTransactionInsufficientFundsError);

    struct Case {
        Value revision;
        std::vector<Value> grants;
        std::string message;
    };
    // The second case mixes a stored grant with a new one and is refused instead of being
    // completed. The third reuses an operation id at another price. The last two give new
    // operations a used identity: guid 1 again, and guid 100001, which is the ownership id of
    // grant "a". Guids and ownership ids therefore share one number space.
    const std::vector<Case> conflicts = {
        {Value(1), {grant("c", 4, 1.0)}, "account transaction was planned from a stale revision"},
        {Value(2), {grant("a", 1, 6.0), grant("c", 4, 1.0)}, "purchase transaction batch is only partially present"},
        {Value(2), {grant("a", 1, 7.0)}, "purchase operation id conflicts with durable state"},
        {Value(2), {grant("c", 1, 0.0)}, "purchase identity conflicts with durable state"},
        {Value(2), {Value(Object{{"operationId", "d"}, {"item_id", 1}, {"ownership_id", 5}, {"guid", 100001}, {"currency", "em"}, {"price", 0.0}})},
         "purchase identity conflicts with durable state"},
    };
    for (const auto& c : conflicts) {
        // The start of 100.0 covers each batch, so a shortage cannot be what refuses it.
        EXPECT_EQ(refused_unchanged<AccountTransactionConflictError>(
                      f, [&] { f.state.commit_account_transaction(c.revision, buy(100.0, c.grants)); }),
                  c.message);
    }
}

TEST(AccountTransaction, ArgumentsAreCheckedBeforeTheLock) {
    Fixture f;
    // Creates the file and moves the document to revision 1, the revision the cases below pass.
    // Without it, a refusal would be compared with a file that does not exist.
    f.state.commit_account_transaction(Value(0), buy(100.0, {grant("seed", 1, 1.0)}));
    // Starts from a request that is sound and applies one change, so the expected message can be
    // traced to that change.
    auto with = [](std::function<void(AccountTransactionRequest&)> change) {
        AccountTransactionRequest r = buy(100.0, {grant("x", 50, 1.0)});
        change(r);
        return r;
    };
    Value own = grant("x", 50, 1.0);
    // The grant's guid is 50 as well, so it collides with itself and not with a second grant.
    own.at("ownership_id") = Value(50);
    const std::vector<std::pair<AccountTransactionRequest, std::string>> cases = {
        {with([](auto& r) { r.starting_balance = J(R"({"em":1,"gm":0,"xm":0})"); }), "account transaction starting balance has an unsupported shape"},
        {with([](auto& r) { r.starting_balance = J(R"({"em":true,"gm":0})"); }), "account transaction starting balance em is invalid"},
        {with([](auto& r) { r.starting_balance = Value(Object{{"em", std::nan("")}, {"gm", 0.0}}); }),
         "account transaction starting balance em is invalid"},
        {with([](auto& r) { r.starting_balance = Value(Object{{"em", 1.0}, {"gm", INFINITY}}); }),
         "account transaction starting balance gm is invalid"},
        {with([](auto& r) { r.purchase_grants = J("{}"); }), "account transaction purchase grant batch is invalid"},
        {with([](auto& r) { r.purchase_grants = J("[1]"); }), "account transaction purchase grant is invalid"},
        {with([](auto& r) { r.purchase_grants = Value(Array{grant("x", 50, 1000000000.5)}); }), "purchase grant price is out of range"},
        {with([](auto& r) { r.purchase_grants = Value(Array{grant("x", 50, 1.0, "xp")}); }), "purchase grant currency is invalid"},
        {with([&](auto& r) {
             Value g = grant("x", 50, 1.0);
             g.at("price") = Value(true);
             r.purchase_grants = Value(Array{g});
         }),
         "purchase grant price is invalid"},
        {with([](auto& r) { r.purchase_grants = Value(Array{grant("x", 50, 1.0), grant("x", 51, 1.0)}); }),
         "account transaction contains a duplicate purchase operation"},
        {with([](auto& r) { r.purchase_grants = Value(Array{grant("x", 50, 1.0), grant("y", 50, 1.0)}); }),
         "account transaction contains a duplicate purchase identity"},
        {with([&](auto& r) { r.purchase_grants = Value(Array{own}); }), "account transaction contains a duplicate purchase identity"},
        {with([](auto& r) { r.taxidermy_record = J(R"({"killId":1})"); }), "account transaction taxidermy record has an unsupported shape"},
        {with([](auto& r) { r.taxidermy_record = J(R"({"killId":1,"isSkull":false,"currency":"copper","timestamp":"2026-01-01T00:00:00Z","operationId":"taxidermy:1"})"); }),
         "taxidermy currency is invalid"},
        {with([](auto& r) { r.side_effect_domains = J(R"({"purchases":{}})"); }), "account transaction contains an unsupported side-effect domain"},
        {with([](auto& r) { r.side_effect_domains = J(R"({"trophyLodges":{"schemaVersion":9,"lodges":[]}})"); }),
         "trophy lodge state has an unsupported schema version"},
        {with([](auto& r) { r.admin_operation_identity = identity("op", 'A', "em_set"); }),
         "account transaction administrator operation kind is invalid"},
        {with([](auto& r) { r.purchase_grants = J("[]"); }), "account transaction contains no requested mutation"},
    };
    // Each request carries the current revision, so none is refused as stale. The whole document,
    // its bytes and the folder are compared after each refusal.
    for (const auto& [request, message] : cases) {
        EXPECT_EQ(refused_unchanged<AccountTransactionError>(f, [&] { f.state.commit_account_transaction(Value(1), request); }), message);
    }
    // This request has no grants either, but the revision is judged first and its message is the
    // one reported.
    EXPECT_EQ(refused_unchanged<AccountTransactionError>(f, [&] { f.state.commit_account_transaction(Value(-1), buy(1, {})); }),
              "expected account transaction revision is invalid");
    // The revision must be an integer: 1.0 is refused although the document stands at revision 1.
    EXPECT_EQ(refused_unchanged<AccountTransactionError>(f, [&] { f.state.commit_account_transaction(Value(1.0), buy(1, {})); }),
              "expected account transaction revision is invalid");
    // The largest price is accepted.
    EXPECT_TRUE(f.state.commit_account_transaction(Value(1), buy(2000000000.0, {grant("max", 60, 1000000000)})).changed);
    // The price was given as the integer 1000000000, the limit that 1000000000.5 exceeded above.
    // Index 1 is the new grant, since the seed holds index 0.
    EXPECT_EQ(f.state.purchases_snapshot().at("grants").at(1).at("price"), Value(1000000000.0));
}

TEST(AccountTransaction, TaxidermyLodgesAndAdministratorGrants) {
    Fixture f;
    // Taxidermy needs a recorded harvest. Kill 5 gets one here, which takes revision 1; kill 6 has
    // none and is refused as not eligible.
    ASSERT_TRUE(f.state.record_harvest_score("harvest-score:5", HarvestScore{5, 1, 2, 10.5, 3.0, std::nullopt, "No score", 1700000000}));
    const Value taxidermy5 = J(R"({"killId":5,"isSkull":true,"currency":"silver","timestamp":"2026-01-01T00:00:00Z","operationId":"taxidermy:5"})");
    const Value taxidermy6 = J(R"({"killId":6,"isSkull":false,"currency":"gold","timestamp":"2026-01-01T00:00:00Z","operationId":"taxidermy:6"})");
    AccountTransactionRequest r;
    r.starting_balance = balance(1000.0);
    r.taxidermy_record = taxidermy6;
    EXPECT_EQ(refused_unchanged<AccountTransactionEligibilityError>(f, [&] { f.state.commit_account_transaction(Value(1), r); }),
              "taxidermy harvest is not eligible");
    r.taxidermy_record = taxidermy5;
    EXPECT_THROW(f.state.commit_account_transaction(Value(1), r), AccountTransactionInsufficientFundsError);  // silver costs 2000
    r.starting_balance = balance(2500.0);
    // The start of 2500.0 covers the silver price of 2000, where 1000.0 just fell short. The
    // refused attempts left the revision at 1, so this commit makes it 2.
    auto done = f.state.commit_account_transaction(Value(1), r);
    EXPECT_TRUE(done.taxidermy_recorded);
    EXPECT_EQ(done.revision, 2);
    // Repeated with a later time: a replay that debits nothing.
    Value later = taxidermy5;
    // The timestamp is not part of what makes a taxidermy the same request. The start drops to 0.0
    // to show that the replay is not charged, while a changed killId under the same operation id
    // is a conflict.
    later.at("timestamp") = Value("2026-02-01T00:00:00Z");
    r.taxidermy_record = later;
    r.starting_balance = balance(0.0);
    EXPECT_FALSE(f.state.commit_account_transaction(Value(2), r).changed);
    Value other_kill = later;
    other_kill.at("killId") = Value(7);
    r.taxidermy_record = other_kill;
    EXPECT_EQ(refused_unchanged<AccountTransactionConflictError>(f, [&] { f.state.commit_account_transaction(Value(2), r); }),
              "taxidermy operation id cannot be reused with a new record");

    // A lodge replacement: listed only when it differs.
    AccountTransactionRequest lodge;
    lodge.starting_balance = balance(2600.0);  // 2000 of it went on the taxidermy
    // Allocated from the account fingerprint and the item id, with no lodge ids taken yet.
    const auto lodge_id = allocate_lodge_id(FINGERPRINT, 746, 0, {});
    lodge.purchase_grants = Value(Array{Value(Object{{"operationId", "lodge-1"}, {"item_id", 746}, {"ownership_id", 9}, {"guid", 10}, {"currency", "em"}, {"price", 100.0}})});
    // The request carries the complete new trophyLodges domain, not a change to it, so the caller
    // builds it from the current state first. It commits together with the grant that pays for the
    // lodge.
    lodge.side_effect_domains = Value(Object{{"trophyLodges", create_lodge(empty_trophy_lodge_domain(), Value(lodge_id),
                                                                           Value("TROPHY_LODGE_CLASSY"), Value("Rook's Lodge #1")).domain}});
    auto bought = f.state.commit_account_transaction(Value(2), lodge);
    EXPECT_EQ(bought.side_effect_domains_changed, std::vector<std::string>{"trophyLodges"});
    EXPECT_EQ(bought.purchase_grants_added, 1);
    // The same request at the new revision 3 adds no grant, and the lodge domain equals the stored
    // one, so its name is not reported again.
    auto again = f.state.commit_account_transaction(Value(3), lodge);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.side_effect_domains_changed.empty());

    // An administrator grant with nothing left to deliver records only the
    // evidence; the same identity again is answered from it.
    AccountTransactionRequest admin;
    // By now 2100.0 has been spent, so a start of 0.0 leaves the account far below zero. A request
    // that buys nothing must still go through.
    admin.starting_balance = balance(0.0);
    admin.admin_operation_identity = identity("grant-1", 'A', "entitlement_grant");
    auto granted = f.state.commit_account_transaction(Value(3), admin);
    // Two different answers: the document changed because evidence was added, while
    // admin_operation_changed is false because nothing was delivered. The evidence keeps revision
    // 4, the one this commit made.
    EXPECT_TRUE(granted.changed);
    EXPECT_EQ(granted.purchase_grants_added, 0);
    EXPECT_EQ(granted.admin_operation_changed, std::optional<bool>(false));
    EXPECT_EQ(granted.admin_operation_revision, std::optional<std::int64_t>(4));
    admin.purchase_grants = Value(Array{grant("late", 70, 0.0)});  // ignored on a replay
    // Identity is looked up before the grants are considered, so the late item is not delivered
    // and the recorded revision 4 comes back.
    auto replay = f.state.commit_account_transaction(Value(4), admin);
    EXPECT_FALSE(replay.changed);
    EXPECT_TRUE(replay.admin_operation_replayed);
    EXPECT_EQ(replay.admin_operation_revision, std::optional<std::int64_t>(4));
    // Same operation id with another request digest: a reused id, not a replay.
    admin.admin_operation_identity = identity("grant-1", 'B', "entitlement_grant");
    EXPECT_THROW(f.state.commit_account_transaction(Value(4), admin), AdminOperationEvidenceConflictError);
    // A grant with the administrator identity and an item commits both.
    admin.admin_operation_identity = identity("grant-2", 'A', "entitlement_grant");
    // The item that was ignored above is delivered under a fresh identity. It is free, so the
    // negative balance does not stop it.
    auto with_item = f.state.commit_account_transaction(Value(4), admin);
    EXPECT_EQ(with_item.purchase_grants_added, 1);
    EXPECT_EQ(with_item.admin_operation_changed, std::optional<bool>(true));
}

TEST(AccountTransaction, GrantPurchaseAndItsReplay) {
    Fixture f;
    EXPECT_TRUE(f.state.grant_purchase(Value("g-1"), Value(5), Value(1), Value(2), Value("gm"), Value(3)));
    // Compared after normalisation, in which gm becomes em and 3 becomes 3.0, so this is the same
    // grant and writes no revision. A price of 4.0 is a real difference and is refused below.
    EXPECT_FALSE(f.state.grant_purchase(Value("g-1"), Value(5), Value(1), Value(2), Value("em"), Value(3.0)));
    EXPECT_EQ(revision_of(f.state), Value(1));
    EXPECT_EQ(refused_unchanged<PurchasesDomainError>(
                  f, [&] { f.state.grant_purchase(Value("g-1"), Value(5), Value(1), Value(2), Value("em"), Value(4.0)); }),
              "purchase operation id cannot be reused with new fields");
    // The number 1 was one of the two identities of g-1 and now appears in the other position.
    // Both positions are checked against one set, so it is a duplicate.
    EXPECT_EQ(refused_unchanged<InvalidValueError>(
                  f, [&] { f.state.grant_purchase(Value("g-2"), Value(5), Value(3), Value(1), Value("em"), Value(4.0)); }),
              "purchases state contains a duplicate identity");
    // The identities are new here, so the space in the operation id is the one thing wrong.
    EXPECT_EQ(refused_unchanged<PurchasesDomainError>(
                  f, [&] { f.state.grant_purchase(Value("g 2"), Value(5), Value(3), Value(4), Value("em"), Value(4.0)); }),
              "purchase grant operation id is invalid");
}

TEST(AccountTransaction, LedgerNormalisation) {
    auto ledger = [](Array grants) { return Value(Object{{"schemaVersion", 1}, {"grants", Value(std::move(grants))}}); };
    // The input has its members in another order, an integer price and the gm currency; the ledger
    // comes back with em and 3.0.
    const Value normal = normalize_purchases_domain(ledger({J(R"({"price":3,"guid":2,"currency":"gm","ownership_id":1,"item_id":0,"operationId":"a"})")}));
    EXPECT_EQ(normal.at("grants").at(0), J(R"({"operationId":"a","item_id":0,"ownership_id":1,"guid":2,"currency":"em","price":3.0})"));
    // Asks for the type as well, so that the check does not depend on how an integer and a double
    // compare.
    EXPECT_TRUE(normal.at("grants").at(0).at("price").is_double());
    Value own = grant("b", 7, 1.0);
    own.at("ownership_id") = Value(7);
    Value big_price = grant("c", 8, 1.0);
    // A one followed by 400 zeros is a valid integer but beyond the range of a double. It is
    // reported as invalid, not as out of range, because it cannot be converted at all.
    big_price.at("price") = Value::integer_from_text("1" + std::string(400, '0'));
    // Guid 100001 collides with the ownership id of grant "a", which is 1 + 100000. Guid
    // 2147483648 is one above the largest signed 32-bit number. An item id of 0 is accepted in the
    // normalised ledger above, whereas an ownership id of 0 is refused.
    const std::vector<std::pair<Value, std::string>> cases = {
        {J(R"({"schemaVersion":1})"), "purchases state has an unsupported shape"},
        {J(R"({"schemaVersion":2,"grants":[]})"), "purchases state has an unsupported schema version"},
        {J(R"({"schemaVersion":1,"grants":{}})"), "purchases state has an unsupported grant collection"},
        {ledger({grant("a", 1, 1.0), grant("a", 2, 1.0)}), "purchases state contains a duplicate operation id"},
        {ledger({grant("a", 1, 1.0), grant("b", 100001, 1.0)}), "purchases state contains a duplicate identity"},
        {ledger({own}), "purchases state contains a duplicate identity"},
        {ledger({big_price}), "purchase grant price is invalid"},
        {ledger({J(R"({"operationId":"a","item_id":0,"ownership_id":1,"guid":2147483648,"currency":"em","price":1.0})")}), "purchase guid is invalid"},
        {ledger({J(R"({"operationId":"a","item_id":-1,"ownership_id":1,"guid":2,"currency":"em","price":1.0})")}), "purchase item id is invalid"},
        {ledger({J(R"({"operationId":"a","item_id":1,"ownership_id":0,"guid":2,"currency":"em","price":1.0})")}), "purchase ownership id is invalid"},
        {ledger({J(R"({"operationId":"a","item_id":1,"ownership_id":1,"guid":2,"currency":"em","price":-0.5})")}), "purchase grant price is out of range"},
    };
    for (const auto& [value, message] : cases) EXPECT_EQ(message_of<PurchasesDomainError>([&] { normalize_purchases_domain(value); }), message);
    Array full;
    // Guids run from 1 to 20001 and ownership ids from 100001 to 120001. They do not overlap, so
    // the count is the sole reason for the refusal, and removing one grant makes the ledger valid.
    for (int i = 1; i <= 20001; ++i) full.push_back(grant("g" + std::to_string(i), i, 0.0));
    EXPECT_EQ(message_of<PurchasesDomainError>([&] { normalize_purchases_domain(ledger(full)); }),
              "purchases state has an unsupported grant collection");
    full.pop_back();
    EXPECT_EQ(normalize_purchases_domain(ledger(full)).at("grants").as_array().size(), 20000u);
}

TEST(AccountTransaction, OperatorSetToZero) {
    Fixture f;
    const double start = 1000.0;
    // The balance is 1000 + 500 in rewards = 1500. Setting it to 0 stores an adjustment of -1500,
    // which is more than the policy start can absorb without the rewards.
    ASSERT_TRUE(f.state.record_harvest_reward("harvest-reward:1", 1, 500.0));
    // The admin writers and the purchase both take the policy start and add
    // the stored adjustment themselves.
    const auto set = f.state.set_admin_em_balance(Value(0), balance(start), identity("set-0", 'A', "em_set"));
    EXPECT_EQ(set.before_em, std::optional<double>(1500.0));
    EXPECT_EQ(set.after_em, std::optional<double>(0.0));
    EXPECT_EQ(f.state.admin_wallet_snapshot().at("emAdjustment"), Value(-1500.0));  // the start is now below zero

    EXPECT_EQ(refused_unchanged<AccountTransactionInsufficientFundsError>(
                  f, [&] { f.state.commit_account_transaction(revision_of(f.state), buy(start, {grant("buy-1", 1, 10.0)})); }),
              "account em balance is insufficient");
    // A price of 0.0 at a balance of 0 must pass, so an operator can still hand out items on an
    // empty account.
    AccountTransactionRequest free_grant = buy(start, {grant("admin-1", 2, 0.0)});
    free_grant.admin_operation_identity = identity("grant-1", 'C', "entitlement_grant");
    EXPECT_TRUE(f.state.commit_account_transaction(revision_of(f.state), free_grant).changed);

    // Raises the balance from 0 to 100, after which the purchase refused above goes through under
    // the same operation id.
    f.state.adjust_admin_em_balance(Value(100), balance(start), identity("adjust-1", 'D', "em_adjust"));
    EXPECT_TRUE(f.state.commit_account_transaction(revision_of(f.state), buy(start, {grant("buy-1", 1, 10.0)})).changed);
    // Adjusting by 0 without an identity serves as a read of the balance: 100 - 10 = 90, before
    // and after alike. Other tests use it the same way.
    const auto read = f.state.adjust_admin_em_balance(Value(0), balance(start));
    EXPECT_EQ(read.before_em, 90.0);
    EXPECT_EQ(read.after_em, 90.0);
}

// An operator's decrease committed after a purchase or a taxidermy was
// planned (from the policy start) bounds the re-planned commit: the stored
// adjustment is read under the lock, never carried over from the plan.
TEST(AccountTransaction, AnAdjustmentCommittedAfterPlanningBoundsTheCommit) {
    Fixture f;
    ASSERT_TRUE(f.state.record_harvest_score("harvest-score:5", HarvestScore{5, 1, 2, 10.5, 3.0, std::nullopt, "No score", 1700000000}));
    AccountTransactionRequest taxidermy;
    taxidermy.starting_balance = balance(1000.0);
    // The gold taxidermy costs 10.0, the price given for it in the cases below.
    taxidermy.taxidermy_record =
        J(R"({"killId":5,"isSkull":false,"currency":"gold","timestamp":"2026-01-01T00:00:00Z","operationId":"taxidermy:5"})");
    struct Case {
        const char* label;
        AccountTransactionRequest request;
        double price;
    };
    // The two cases share one account and run in order; the first must put the balance back before
    // the second starts.
    const Case cases[] = {{"purchase", buy(1000.0, {grant("buy-1", 1, 600.0)}), 600.0}, {"taxidermy", taxidermy, 10.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const double balance_now = f.state.adjust_admin_em_balance(Value(0), balance(1000.0)).before_em;
        // The revision is taken before the operator's change, so the first commit below is stale
        // by one.
        const Value planned = revision_of(f.state);
        // The operator leaves one EM less than the price.
        f.state.adjust_admin_em_balance(Value(c.price - balance_now - 1.0), balance(1000.0),
                                        identity(std::string("cut-") + c.label, 'A', "em_adjust"));
        // The plan was affordable when it was made. It is refused for its revision, before its
        // price matters.
        EXPECT_THROW(f.state.commit_account_transaction(planned, c.request), AccountTransactionConflictError);
        try {
            // Re-planned with the same starting balance. For the purchase, the cut was 600 - 1000
            // - 1 = -401, which leaves 599 against a price of 600; for the taxidermy, 9 is left
            // against 10.
            f.state.commit_account_transaction(revision_of(f.state), c.request);
            ADD_FAILURE() << "committed below its price";
        } catch (const AccountTransactionInsufficientFundsError& e) {
            EXPECT_EQ(e.available(), c.price - 1.0);
            EXPECT_EQ(e.required(), c.price);
        }
        // Once the operator restores the EM, the same plan commits.
        f.state.adjust_admin_em_balance(Value(1.0), balance(1000.0), identity(std::string("add-") + c.label, 'B', "em_adjust"));
        EXPECT_TRUE(f.state.commit_account_transaction(revision_of(f.state), c.request).changed);
        // Exactly the price was available, so the balance ends at 0.0.
        EXPECT_EQ(f.state.adjust_admin_em_balance(Value(0), balance(1000.0)).before_em, 0.0);
        // Back to 1000 for the next case, which works out its cut from the balance it reads.
        f.state.set_admin_em_balance(Value(1000), balance(1000.0));
    }
    GameplayState reopened(f.path, FINGERPRINT);
    // One grant and one taxidermy record: the refused attempts left nothing behind in the file.
    EXPECT_EQ(reopened.purchases_snapshot().at("grants").as_array().size(), 1u);
    EXPECT_EQ(reopened.taxidermy_snapshot().at("records").as_array().size(), 1u);
}

TEST(AdminWalletMutations, ReplayReturnsTheFirstRecord) {
    Fixture f;
    const Value start = balance(1000.0);
    // The first write under this identity. Its revision and both balances become the answer to
    // later repeats.
    const auto first = f.state.set_admin_em_balance(Value(250.5), start, identity("set-1", 'A', "em_set"));
    EXPECT_FALSE(first.replayed);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.revision, 1);
    EXPECT_EQ(first.before_em, std::optional<double>(1000.0));
    EXPECT_EQ(first.after_em, std::optional<double>(250.5));
    // The reward and the purchase move the balance and take revisions 2 and 3, so a replay that
    // recomputed its answer would give different numbers from the stored ones.
    ASSERT_TRUE(f.state.record_harvest_reward("harvest-reward:9", 9, 20.0));
    f.state.commit_account_transaction(revision_of(f.state), buy(1000.0, {grant("b", 1, 5.0)}));
    // The replay does not set the balance back to 250.5 either: the document stays at revision 3.
    const auto again = f.state.set_admin_em_balance(Value(250.5), start, identity("set-1", 'A', "em_set"));
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.revision, 1);
    EXPECT_EQ(again.before_em, first.before_em);
    EXPECT_EQ(again.after_em, first.after_em);
    EXPECT_EQ(revision_of(f.state), Value(3));
    EXPECT_EQ(message_of<AdminOperationEvidenceConflictError>(
                  [&] { f.state.set_admin_em_balance(Value(1), start, identity("set-1", 'B', "em_set")); }),
              "administrator operation identity conflicts with durable state");
    // A new operation id, but its kind says em_adjust while the method called is the set. The kind
    // must match the writer that uses it.
    EXPECT_EQ(message_of<AdminOperationEvidenceConflictError>(
                  [&] { f.state.set_admin_em_balance(Value(1), start, identity("set-2", 'B', "em_adjust")); }),
              "administrator wallet operation kind conflicts");

    // A full evidence log refuses the 4,097th identity and the balance stays.
    // Filled with copies of one built record (each under its own id), so
    // the log is checked once, at the commit.
    Value operations = f.state.document_snapshot().at("domains").at("adminOperations");
    const Value filler = admin_operation_domain_with_result(empty_admin_operation_domain(), identity("fill", 'E', "em_adjust"),
                                                            Value(3), Value(false), Value(1.0), Value(1.0))
                             .record;
    for (int i = 2; i <= 4096; ++i) {
        Value record = filler;
        record.at("operationId") = identity("fill-" + std::to_string(i), 'E', "em_adjust").at("operationId");
        operations.at("operations").as_array().push_back(std::move(record));
    }
    f.state.commit_domains({{"adminOperations", operations}});
    // The amount and the identity are valid, so the full log is the one reason to refuse, and the
    // balance must not move without its evidence.
    EXPECT_EQ(refused_unchanged<AdminOperationDomainError>(
                  f, [&] { f.state.set_admin_em_balance(Value(7), start, identity("set-4097", 'F', "em_set")); }),
              "administrator operation evidence capacity is exhausted");
    // A known identity is still answered.
    EXPECT_TRUE(f.state.set_admin_em_balance(Value(250.5), start, identity("set-1", 'A', "em_set")).replayed);
}

TEST(AdminWalletMutations, SetsAndAdjustments) {
    Fixture f;
    const Value start = balance(1000.0);
    // Setting the current balance: evidence with changed false and one more
    // revision; without an identity nothing is written.
    const auto same = f.state.set_admin_em_balance(Value(1000), start, identity("s", 'A', "em_set"));
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.revision, 1);
    EXPECT_EQ(revision_of(f.state), Value(1));
    const auto pair = f.state.set_admin_em_balance(Value(1000), start);
    EXPECT_EQ(pair.before_em, 1000.0);
    EXPECT_EQ(pair.after_em, 1000.0);
    EXPECT_EQ(revision_of(f.state), Value(1));

    // 1000 - 1000.5 would be -0.5. The limit applies to the balance reached, so the message names
    // the balance, not the adjustment.
    EXPECT_EQ(refused_unchanged<InvalidValueError>(f, [&] { f.state.adjust_admin_em_balance(Value(-1000.5), start); }),
              "administrator EM balance is invalid");
    // A boolean does not count as the number 1.
    EXPECT_EQ(refused_unchanged<InvalidValueError>(f, [&] { f.state.set_admin_em_balance(Value(true), start); }),
              "administrator EM balance is invalid");
    // Half an EM above the upper limit of 1e12, which is itself accepted further down.
    EXPECT_EQ(refused_unchanged<InvalidValueError>(f, [&] { f.state.set_admin_em_balance(Value(1000000000000.5), start); }),
              "administrator EM balance is invalid");
    // The adjustment has its own message when its type is wrong, as opposed to a balance that ends
    // out of range.
    EXPECT_EQ(refused_unchanged<InvalidValueError>(f, [&] { f.state.adjust_admin_em_balance(Value("1"), start); }),
              "administrator EM adjustment is invalid");
    EXPECT_EQ(refused_unchanged<InvalidValueError>(f, [&] { f.state.set_admin_em_balance(Value(1), J(R"({"gm":0})")); }),
              "starting balance em is invalid");
    // What is stored is the distance from the policy start, not the balance: 1e12 - 1000. Taking
    // off 1e12 then brings the balance to 0 and the stored adjustment to -1000.
    const auto top = f.state.set_admin_em_balance(Value(1000000000000), start);
    EXPECT_EQ(top.after_em, 1e12);
    EXPECT_EQ(f.state.admin_wallet_snapshot().at("emAdjustment"), Value(1e12 - 1000.0));
    const auto down = f.state.adjust_admin_em_balance(Value(-1e12), start);
    EXPECT_EQ(down.after_em, 0.0);
    GameplayState reopened(f.path, FINGERPRINT);
    EXPECT_EQ(reopened.admin_wallet_snapshot().at("emAdjustment"), Value(-1000.0));
}

// A fractional policy start: every set or move reports the balance it
// reached, at or a rounding step above its target and never below (a set
// to zero left a step below zero refused every later change), and that is
// the balance the next read and the purchase check see.
TEST(AdminWalletMutations, FractionalStartReachesItsTarget) {
    // The balance comes to 1046.6 + 3114 - 267.5 - 157.7 = 3735.4. Most of these decimals have no
    // exact binary form, so the stored adjustment carries rounding that whole numbers would hide.
    Fixture f;
    const double policy = 1046.6;
    ASSERT_TRUE(f.state.record_harvest_reward("harvest-reward:1", 1, 3114.0));
    ASSERT_TRUE(f.state.commit_account_transaction(revision_of(f.state), buy(policy, {grant("b1", 1, 267.5), grant("b2", 2, 157.7)})).changed);
    struct Step {
        bool set;
        double amount;
    };
    // The steps build on one another: after the sets to 0 and 0.3, the move by -0.1 aims at about
    // 0.2. Setting to zero is repeated after a tiny and after a large balance, where the rounding
    // differs.
    const Step steps[] = {{true, 0.0}, {true, 0.3}, {false, -0.1}, {true, 1e-7}, {false, 5000.25}, {true, 0.0}, {false, 0.1}, {true, 0.0}};
    int n = 0;
    for (const Step& step : steps) {
        const std::string label = std::to_string(n++);
        const double before = f.state.adjust_admin_em_balance(Value(0), balance(policy)).before_em;
        const auto result = step.set ? f.state.set_admin_em_balance(Value(step.amount), balance(policy), identity("s" + label, 'A', "em_set"))
                                     : f.state.adjust_admin_em_balance(Value(step.amount), balance(policy), identity("a" + label, 'A', "em_adjust"));
        // Computed from the balance that was read, so a move is judged against what the account
        // really held and not against ideal decimal values.
        const double target = step.set ? step.amount : before + step.amount;
        ASSERT_TRUE(result.after_em) << label;
        EXPECT_EQ(result.before_em, std::optional<double>(before)) << label;
        // The result may lie above the target by at most 1e-9 and not below it at all. A balance
        // just under zero would be refused as invalid by later changes.
        EXPECT_GE(*result.after_em, target) << label;
        EXPECT_LE(*result.after_em - target, 1e-9) << label;
        const auto read = f.state.adjust_admin_em_balance(Value(0), balance(policy));
        EXPECT_EQ(read.before_em, *result.after_em) << label;
        // The purchase check sums the same balance: one step more is short.
        if (*result.after_em > 0.0) {
            try {
                // nextafter yields the smallest double above the balance, so the purchase check
                // must add up the same terms to the last bit. The purchase is refused, which
                // leaves the balance as it was for the next step. Since n was raised when the
                // label was made, the guids start at 101.
                f.state.commit_account_transaction(revision_of(f.state),
                                                   buy(policy, {grant("over" + label, 100 + n, std::nextafter(*result.after_em, INFINITY))}));
                ADD_FAILURE() << label;
            } catch (const AccountTransactionInsufficientFundsError& e) {
                EXPECT_EQ(e.available(), *result.after_em) << label;
            }
        }
    }
    // All of it can be spent.
    const double last = f.state.adjust_admin_em_balance(Value(0), balance(policy)).after_em;
    ASSERT_GT(f.state.set_admin_em_balance(Value(12.34), balance(policy)).after_em, 0.0);
    // Read back instead of reusing 12.34, because the balance reached may be a rounding step above
    // it.
    const double all = f.state.adjust_admin_em_balance(Value(0), balance(policy)).after_em;
    // A price equal to the reported balance must be accepted, just as the next double above it was
    // refused in the loop.
    EXPECT_TRUE(f.state.commit_account_transaction(revision_of(f.state), buy(policy, {grant("all", 500, all)})).changed);
    // What is left is within a rounding step of zero, either side; a set
    // to zero brings it to zero or a step above.
    const auto zero = f.state.set_admin_em_balance(Value(0), balance(policy));
    EXPECT_LT(std::fabs(zero.before_em), 1e-12);
    // A fresh read gives the same balance as the set reported, so the two sums agree even next to
    // zero.
    EXPECT_EQ(f.state.adjust_admin_em_balance(Value(0), balance(policy)).before_em, zero.after_em);
    EXPECT_GE(last, 0.0);
}

}  // namespace
}  // namespace brackmoor::server::state
