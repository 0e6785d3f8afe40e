// The administrator account operations over a real account database, a real
// gameplay-state folder and the application that composes them.
#include "server/admin/admin_operations.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "server/corpus_fixture.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/admin/admin_application.hpp"
#include "server/admin/admin_store.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/app/transport.hpp"
#include "server/composition/application.hpp"
#include "server/composition/catalogue_composition.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;
using accounts::testing::ServiceFixture;

// Operation ids and digests are 64 characters long. The refusal cases below show that a lower-case
// id or a 63-character digest is turned away.
const std::string OP_A(64, 'A');
const std::string OP_B(64, 'B');
const std::string DIGEST_1(64, '1');
const std::string DIGEST_2(64, '2');

// The stored document's administrator records as "kind revision changed"
// lines; `d` is its domains.
const std::string PRINT_RECORDS =
    "import json,sys; d=json.load(sys.stdin)[\"domains\"]; "
    "[print(o[\"kind\"], o[\"revision\"], o[\"changed\"]) for o in "
    "d.get(\"adminOperations\",{}).get(\"operations\",[])]";

// What python3 prints for `script` with the file as its input.
std::string python_output(const fs::path& dir, const std::string& script, const fs::path& input) {
    // The same file is overwritten by each call, so the text must be read before the next one, as
    // it is here.
    const fs::path out = dir / "python.out";
    // The shell wraps the script in single quotes, so a script may contain double quotes but never
    // a single quote.
    const std::string command = "python3 -c '" + script + "' < '" + input.string() + "' > '" + out.string() + "'";
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed command is
    // reported and the reading goes on with whatever was written.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Composes the application without a purchase catalogue, which is enough for wallet and deletion
// operations and lets one case check how the economy view answers without it. Tests act through
// the application's operations and then inspect the document that the registry stores under the
// state folder.
class AdminOperationsTest : public ::testing::Test {
protected:
    AdminOperationsTest() : corpus_(devdata::write_demo_corpus(dir_ / "demo")) {
        ConstructorArguments a;
        a.clock = accounts_.clock;
        a.account_service = service_;
        a.account_state_registry = registry_;
        a.reviewed_replays = testing::demo_reviewed_replays(corpus_);
        app_ = std::make_unique<CompatibilityApplication>(ContractStore::load(corpus_.root), std::move(a));
        // Registration alone writes no gameplay document, which is why a test can later take the
        // file's absence as proof that nothing was committed.
        account_id_ = service_->register_account("hunter", "correct horse battery", "Hunter").account_id();
    }

    const AdminOperations& ops() const { return *app_->admin_operations(); }
    fs::path document() const { return dir_ / "state" / (account_id_ + ".json"); }

    // What python3 reads from the stored document: the administrator
    // records as "kind revision changed" lines, then the EM adjustment.
    std::string python_view() const {
        // The second print gives repr of the adjustment, so a float shows as -750.0 and an absent
        // or null one as None.
        return python_output(dir_.path(), PRINT_RECORDS + "; print(repr(d.get(\"adminWallet\",{}).get(\"emAdjustment\")))",
                             document());
    }

    // Members are built in this order and destroyed in reverse. The folder comes first because the
    // corpus and the registry both use paths beneath it.
    brackmoor::testing::TempDir dir_;
    ServiceFixture accounts_;
    // Takes the service out of the fixture member above, so accounts_ has to be declared earlier
    // and its own service pointer is empty from here on.
    std::shared_ptr<accounts::AccountService> service_{std::move(accounts_.service)};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry_ =
        std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
    devdata::DemoCorpus corpus_;
    std::unique_ptr<CompatibilityApplication> app_;
    std::string account_id_;
};

TEST_F(AdminOperationsTest, WalletWriteIsRecordedOnceAndReplayed) {
    // A fresh account holds 1000, so setting 250 is stored as an adjustment of 250 - 1000 = -750,
    // not as a new absolute balance.
    const AdminWalletResult first = ops().admin_set_em_balance(account_id_, 250.0, OP_A, DIGEST_1);
    EXPECT_EQ(first.before_em, 1000.0);
    EXPECT_EQ(first.after_em, 250.0);
    EXPECT_FALSE(first.replayed);

    const AdminWalletResult again = ops().admin_set_em_balance(account_id_, 250.0, OP_A, DIGEST_1);
    // Everything but the replayed flag matches the first answer: before_em is still 1000, although
    // the balance is 250 by now.
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.revision, first.revision);
    EXPECT_EQ(again.before_em, first.before_em);
    EXPECT_EQ(again.after_em, first.after_em);
    // A single line shows that the repeat added no second record, and the adjustment is still -750
    // rather than applied twice.
    EXPECT_EQ(python_view(), "em_set " + std::to_string(first.revision) + " True\n-750.0\n");

    // The same operation id bound to another digest, or to another kind.
    EXPECT_THROW(ops().admin_set_em_balance(account_id_, 250.0, OP_A, DIGEST_2),
                 state::AdminOperationEvidenceConflictError);
    // The digest is the one first used, so only the differing kind can cause this conflict.
    EXPECT_THROW(ops().admin_adjust_em_balance(account_id_, 1.0, OP_A, DIGEST_1),
                 state::AdminOperationEvidenceConflictError);

    const AdminWalletResult adjusted = ops().admin_adjust_em_balance(account_id_, -50.0, OP_B, DIGEST_1);
    EXPECT_EQ(adjusted.before_em, 250.0);
    EXPECT_EQ(adjusted.after_em, 200.0);
    // Exactly one step on: neither the replay nor the two conflicts used up a revision.
    EXPECT_EQ(adjusted.revision, first.revision + 1);
}

TEST_F(AdminOperationsTest, SettingTheCurrentBalanceRecordsAnUnchangedOperation) {
    const AdminWalletResult result = ops().admin_set_em_balance(account_id_, 1000.0, OP_A, DIGEST_1);
    EXPECT_EQ(result.before_em, 1000.0);
    EXPECT_EQ(result.after_em, 1000.0);
    // The operation is recorded with changed False and no adjustment is stored, so a later repeat
    // of the same id can still be recognised.
    EXPECT_EQ(python_view(), "em_set " + std::to_string(result.revision) + " False\nNone\n");
}

TEST_F(AdminOperationsTest, RefusalsRecordNothing) {
    struct Case {
        const char* name;
        std::function<void()> call;
        // The caller's own mistake about the amount, as opposed to a state
        // the service cannot serve.
        bool amount = false;
    };
    // A short alias for the closures, which capture by reference and so must run before this test
    // returns.
    const std::string id = account_id_;
    // The ceiling is 1000000000000, exceeded here by a half, and taking 1000.5 from the initial
    // 1000 would leave -0.5. NaN needs a case of its own because it compares false with both
    // limits. The later cases keep the amount valid, so the identifier, digest or catalogue is
    // what gets refused.
    const Case cases[] = {
        {"balance one past the ceiling", [&] { ops().admin_set_em_balance(id, 1000000000000.5, OP_A, DIGEST_1); }, true},
        {"adjustment below zero", [&] { ops().admin_adjust_em_balance(id, -1000.5, OP_A, DIGEST_1); }, true},
        {"not a number", [&] { ops().admin_set_em_balance(id, std::numeric_limits<double>::quiet_NaN(), OP_A, DIGEST_1); },
         true},
        {"lower-case operation id", [&] { ops().admin_set_em_balance(id, 1.0, std::string(64, 'a'), DIGEST_1); }},
        {"short digest", [&] { ops().admin_set_em_balance(id, 1.0, OP_A, std::string(63, '1')); }},
        {"upper-case account id", [&] { ops().admin_set_em_balance(std::string(32, 'A'), 1.0, OP_A, DIGEST_1); }},
        {"economy without a purchase catalogue", [&] { ops().admin_gameplay_economy(id); }},
    };
    for (const Case& c : cases) {
        if (c.amount) {
            EXPECT_THROW(c.call(), state::AdminEmAmountError) << c.name;
        } else {
            EXPECT_THROW(c.call(), detail::AccountStateUnavailable) << c.name;
        }
    }
    // Nothing was committed: the document was never written.
    EXPECT_FALSE(fs::exists(document()));
}

// Deletion requested under a lease is deferred. The call reports false, the document stays on disk
// and new leases are refused until the holder lets go, at which point the file is removed.
TEST_F(AdminOperationsTest, DeletionWaitsForTheLiveLease) {
    ops().admin_set_em_balance(account_id_, 10.0, OP_A, DIGEST_1);
    ASSERT_TRUE(fs::exists(document()));
    {
        auto lease = registry_->lease(account_id_);
        EXPECT_FALSE(ops().admin_delete_gameplay_state(account_id_));
        // The refused lease keeps new work from starting on state that is about to disappear.
        EXPECT_THROW(registry_->lease(account_id_), state::AccountGameplayStateError);
        EXPECT_TRUE(fs::exists(document()));
    }
    // No second delete call was made: the end of the scope above released the lease, and that
    // completed the removal.
    EXPECT_FALSE(fs::exists(document()));
    // Deleting an account with no files left answers at once.
    EXPECT_TRUE(ops().admin_delete_gameplay_state(account_id_));
}

// The demo catalogues composed as the service composes them: the account
// is assigned to the new-account testing policy, so grants run the real
// purchase transaction.
class AdminGrantTest : public ::testing::Test {
protected:
    // The order of steps matters. The contracts are loaded first because composing the catalogues
    // needs them. That composition yields the seed policy and also fills the purchase catalogue in
    // the constructor arguments. Only then can the account fixture be built with the policy, and
    // the account registered last receives it.
    AdminGrantTest() : corpus_(devdata::write_demo_corpus(dir_ / "demo")) {
        ConstructorArguments a;
        ContractStore contracts = ContractStore::load(corpus_.root);
        accounts::SQLiteAccountRepositoryOptions options;
        options.new_account_seed_policy =
            composition::compose_catalogues({corpus_.catalogues.string(), "", ""}, contracts, a);
        accounts_.emplace(std::move(options));
        service_ = std::move(accounts_->service);
        a.clock = accounts_->clock;
        a.account_service = service_;
        a.account_state_registry = registry_;
        // An administrator-only entitlement: no fresh account owns it.
        item_ = *a.purchase_catalog->admin_only_item_ids().begin();
        // Both arguments are moved away here, so the item id had to be taken from the purchase
        // catalogue beforehand.
        app_ = std::make_unique<CompatibilityApplication>(std::move(contracts), std::move(a));
        account_id_ = service_->register_account("hunter", "correct horse battery", "Hunter").account_id();
    }

    const AdminOperations& ops() const { return *app_->admin_operations(); }
    fs::path document() const { return dir_ / "state" / (account_id_ + ".json"); }
    // The administrator records python3 reads from the stored document.
    std::string python_records() const { return python_output(dir_.path(), PRINT_RECORDS, document()); }

    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    // Optional because its options depend on the composed policy, which exists only once the
    // constructor body is running.
    std::optional<ServiceFixture> accounts_;
    std::shared_ptr<accounts::AccountService> service_;
    std::shared_ptr<state::AccountGameplayStateRegistry> registry_ =
        std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
    std::unique_ptr<CompatibilityApplication> app_;
    std::string account_id_;
    std::int64_t item_ = 0;
};

TEST_F(AdminGrantTest, OneIdentityGrantsOnceAndReplays) {
    const AdminPurchaseMutationResult first = ops().admin_grant_entitlement(account_id_, "hunter", item_, OP_A, DIGEST_1);
    EXPECT_TRUE(first.changed);
    EXPECT_FALSE(first.replayed);
    const AdminPurchaseMutationResult again = ops().admin_grant_entitlement(account_id_, "hunter", item_, OP_A, DIGEST_1);
    EXPECT_TRUE(again.replayed);
    // The replay repeats the first outcome, so changed is true again although the second call
    // granted nothing.
    EXPECT_EQ(again.changed, first.changed);
    EXPECT_EQ(again.revision, first.revision);
    EXPECT_EQ(python_records(), "entitlement_grant " + std::to_string(first.revision) + " True\n");

    // Account, item and operation id are unchanged; the other digest alone makes this a conflict
    // instead of a replay.
    EXPECT_THROW(ops().admin_grant_entitlement(account_id_, "hunter", item_, OP_A, DIGEST_2),
                 state::AdminOperationEvidenceConflictError);

    // The item is owned now: recorded, unchanged, under a new revision.
    const AdminPurchaseMutationResult owned = ops().admin_grant_entitlement(account_id_, "hunter", item_, OP_B, DIGEST_1);
    // A new operation id is not a replay even for the same item, so it gets its own record with
    // changed false.
    EXPECT_FALSE(owned.changed);
    EXPECT_FALSE(owned.replayed);
    // Only the order of the revisions is required here, not that they differ by exactly one.
    EXPECT_GT(owned.revision, first.revision);
    const std::vector<std::string> ids = ops().admin_gameplay_economy(account_id_).owned_item_ids;
    // Two recorded grants of one item must still leave a single entry in the owned list.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::to_string(item_)), 1);
}

TEST_F(AdminGrantTest, RefusedGrantsRecordNothing) {
    // An item the catalogue does not hold is the caller's mistake, not an
    // outage.
    for (const std::int64_t unknown :
         {std::int64_t{999'999'999}, std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::max()}) {
        // Each attempt reuses the same operation id and must fail for the item, so a refusal does
        // not bind the id to anything.
        EXPECT_THROW(ops().admin_grant_entitlement(account_id_, "hunter", unknown, OP_A, DIGEST_1), AdminGrantItemError)
            << unknown;
    }
    EXPECT_THROW(ops().admin_grant_entitlement(account_id_, "hunter", item_, std::string(64, 'a'), DIGEST_1),
                 detail::AccountStateUnavailable);
    // Either result is allowed: no document at all, or one that holds no administrator records.
    if (fs::exists(document())) {
        EXPECT_EQ(python_records(), "");
    }
}

// Through the administrator application: 400 for an item the catalogue
// does not hold, the audit row and nothing else written; a grantable item
// still goes through.
TEST_F(AdminGrantTest, AnUngrantableItemIsABadRequestWithOnlyItsAuditRow) {
    admin::AdminApplicationCollaborators c;
    c.policy = std::make_shared<const accounts::AdminAccessPolicy>(std::vector<std::string>{"127.0.0.1"},
                                                                    std::vector<std::string>{"127.0.0.1/32"});
    const std::string token = "test-admin-token-0123456789abcdefghijklmnopqrstuvwxyz";
    c.token = std::make_shared<const admin::AdminToken>(admin::AdminToken::from_secret(token));
    c.store = std::make_shared<admin::AdminStore>(dir_ / "admin.db");
    c.account_service = service_;
    // The same operations object the composed application uses, so a request here runs against the
    // fixture's catalogue and state.
    c.operations = app_->admin_operations();
    admin::AdminHttpApplication application(std::move(c));
    const RequestTransportContext transport("127.0.0.1", "127.0.0.1", true);
    const std::string target = "/_admin/v1/accounts/" + account_id_ + "/entitlements";
    // One idempotency key serves the four refused requests and the accepted one. The final 200
    // therefore also shows that a refused request leaves its key free for use.
    const HeaderList headers{{"Authorization", "Bearer " + token}, {"Idempotency-Key", OP_A}};
    // Zero, a negative number, the largest signed 64-bit value and an ordinary unknown number all
    // get the same answer. The third still fits the integer type, so it is refused for not being
    // in the catalogue.
    const char* const mistakes[] = {R"({"item_id":0})", R"({"item_id":-5})", R"({"item_id":9223372036854775807})",
                                    R"({"item_id":999999999})"};
    for (const char* body : mistakes) {
        const Response r = application.handle("POST", "127.0.0.1", target, headers, body, &transport);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid_request"})") << body;
    }
    // Has to be checked before the successful grant below, which writes the document.
    EXPECT_FALSE(fs::exists(document()));
    // The refusals share one idempotency key yet leave four audit rows, one for each request.
    EXPECT_EQ(brackmoor::testing::sqlite_first_column(
                  dir_ / "admin.db", "SELECT count(*) FROM audit WHERE operation = 'entitlements' AND status = 400"),
              std::to_string(std::size(mistakes)));
    // Key, target and credential are as before and only the item differs, which ties the earlier
    // refusals to the item.
    const Response granted = application.handle("POST", "127.0.0.1", target, headers,
                                                "{\"item_id\":" + std::to_string(item_) + "}", &transport);
    EXPECT_EQ(granted.status, 200) << granted.body;
}

// Refusals need no credential, so a stranger cannot grow the audit without
// bound: past the limit they go unrecorded, accepted operations never do.
TEST(AdminOperations, RefusalAuditIsBounded) {
    brackmoor::testing::TempDir dir;
    const fs::path file = dir / "admin.db";
    // Opening the store creates the database with its audit table, and closing it releases the
    // file before another process writes to it.
    admin::AdminStore(file).close();
    // The refusals up to the limit, written at once by python3.
    const std::string fill = "python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                             "c.executemany(\"INSERT INTO audit (at_us, method, operation, status) VALUES (1, ?, ?, 401)\", "
                             "[(\"GET\", \"-\")]*" + std::to_string(admin::MAX_AUDITED_REFUSALS) +
                             "); c.commit()' '" + file.string() + "'";
    // Fatal, because without the filler rows the counts below would mean nothing.
    ASSERT_EQ(std::system(fill.c_str()), 0);
    // Opened after the rows were inserted, so the limit has to take account of refusals already in
    // the file and not only those this object appends.
    admin::AdminStore store(file);
    admin::AuditRow refusal;
    refusal.at_us = 2;
    refusal.method = "GET";
    refusal.operation = "-";
    refusal.status = 403;
    // Dropped without an error: the audit already holds the full number of refusals.
    store.append_audit(refusal);
    // Copied from the refusal, so only the operation and the status separate the row that is kept
    // from the one that is dropped.
    admin::AuditRow accepted = refusal;
    accepted.operation = "economy";
    accepted.status = 200;
    store.append_audit(accepted);
    // Closed before python3 opens the file to count its rows.
    store.close();
    const fs::path out = dir / "count.out";
    // A comparison is 0 or 1 in SQLite, so the sum counts the rows whose status is 400 or above.
    const std::string count = "python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                              "print(*c.execute(\"SELECT count(*), sum(status >= 400) FROM audit\").fetchone())' '" +
                              file.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(count.c_str()), 0);
    std::ifstream in(out);
    std::string total, refusals;
    in >> total >> refusals;
    // The filler plus the accepted row. One more would mean that the 403 had been written, one
    // fewer that the limit had also stopped the accepted operation.
    EXPECT_EQ(total, std::to_string(admin::MAX_AUDITED_REFUSALS + 1));
    EXPECT_EQ(refusals, std::to_string(admin::MAX_AUDITED_REFUSALS));
}

}  // namespace
}  // namespace brackmoor::server
