// The friendship graph: directed pending requests and accepted pairs.
#include "common/crypto.hpp"
#include "server/accounts/sqlite_account_repository_impl.hpp"

namespace brackmoor::server::accounts {

namespace {

// Runs the query with the account id as ?1, which the text may use more than once, and collects
// column 0 in the query's order. One missing or malformed id fails the whole call, so no caller
// gets a partial list; no rows give an empty list.
std::vector<std::string> account_ids(sqlite::Connection& db, const char* sql, const std::string& account_id) {
    std::vector<std::string> ids;
    auto rows = db.prepare(sql);
    rows.bind_all(account_id);
    while (rows.step()) {
        auto id = rows.text_at(0);
        if (!id || !detail::is_account_id(*id)) throw AccountStorageError("stored friendship graph is invalid");
        ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace

FriendshipSnapshot SQLiteAccountRepository::friendship_snapshot(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return read("friendship graph could not be read", [&] {
        // A friendship is stored once, with the smaller id in account_low_id, so the account can
        // sit in either column. The CASE picks the other end: for the pair (a, b), asking for b
        // gives a. Equal times are ordered by id, which keeps the list repeatable.
        auto friends = account_ids(db_,
                                   "SELECT CASE WHEN account_low_id = ?1 THEN account_high_id ELSE account_low_id "
                                   "END AS other FROM friendships WHERE account_low_id = ?1 OR account_high_id = ?1 "
                                   "ORDER BY created_at_us, other",
                                   account_id);
        auto incoming = account_ids(db_,
                                    "SELECT sender_account_id FROM friend_requests WHERE recipient_account_id = ?1 "
                                    "ORDER BY created_at_us, sender_account_id",
                                    account_id);
        auto outgoing = account_ids(db_,
                                    "SELECT recipient_account_id FROM friend_requests WHERE sender_account_id = ?1 "
                                    "ORDER BY created_at_us, recipient_account_id",
                                    account_id);
        return FriendshipSnapshot(std::move(friends), std::move(incoming), std::move(outgoing));
    });
}

// The cases are tried in a fixed order: existing friendship, request from the target, own earlier
// request, new request. If a has asked b, then b calling with a as target deletes a's request,
// stores the pair and gets "accepted". Had a called again instead, the answer would be "pending"
// and the first request would keep its time.
std::string SQLiteAccountRepository::add_or_accept_friend(const std::string& account_id,
                                                          const std::string& target_account_id, UtcTime created_at) {
    detail::validate_account_id(account_id);
    detail::validate_account_id(target_account_id);
    // Has to come before the count below: two equal ids match at most one account row, so the test
    // for 2 would report an unavailable friend instead.
    if (crypto::constant_time_equal(account_id, target_account_id)) {
        throw AccountValidationError("an account cannot friend itself");
    }
    std::int64_t created_us = detail::datetime_to_micros(created_at);
    // The friendship row is keyed by the ordered pair, so both accounts reach the same row whoever
    // calls. The references point at the parameters and copy nothing.
    const std::string& low = std::min(account_id, target_account_id);
    const std::string& high = std::max(account_id, target_account_id);
    return write("friendship graph could not be updated", [&]() -> std::string {
        auto active = db_.prepare("SELECT count(*) FROM accounts WHERE account_id IN (?1, ?2) AND active = 1");
        active.bind_all(account_id, target_account_id);
        if (!active.step() || active.int_at(0) != std::optional<std::int64_t>(2)) {
            throw AccountValidationError("friend account is unavailable");
        }
        if (db_.prepare("SELECT 1 FROM friendships WHERE account_low_id = ?1 AND account_high_id = ?2")
                .bind_all(low, high)
                .step()) {
            return "already_friends";
        }
        // Deleting the target's request doubles as the test for it: the change count tells whether
        // there was one to accept.
        db_.prepare("DELETE FROM friend_requests WHERE sender_account_id = ?1 AND recipient_account_id = ?2")
            .bind_all(target_account_id, account_id)
            .run();
        // Must be read before the next DELETE, which replaces the count.
        if (db_.changes() > 0) {
            // The caller's own request in the other direction goes too, so an accepted pair leaves
            // no pending row behind.
            db_.prepare("DELETE FROM friend_requests WHERE sender_account_id = ?1 AND recipient_account_id = ?2")
                .bind_all(account_id, target_account_id)
                .run();
            db_.prepare("INSERT INTO friendships (account_low_id, account_high_id, created_at_us) VALUES (?1, ?2, ?3)")
                .bind_all(low, high, created_us)
                .run();
            return "accepted";
        }
        if (db_.prepare("SELECT 1 FROM friend_requests WHERE sender_account_id = ?1 AND recipient_account_id = ?2")
                .bind_all(account_id, target_account_id)
                .step()) {
            return "pending";
        }
        db_.prepare(
               "INSERT INTO friend_requests (sender_account_id, recipient_account_id, created_at_us) "
               "VALUES (?1, ?2, ?3)")
            .bind_all(account_id, target_account_id, created_us)
            .run();
        return "requested";
    });
}

// Withdraws a sent request, declines a received one or ends a friendship, whichever exists; true
// means at least one row went. Neither account has to be active, unlike in add_or_accept_friend.
bool SQLiteAccountRepository::remove_friend_or_request(const std::string& account_id,
                                                       const std::string& target_account_id) {
    detail::validate_account_id(account_id);
    detail::validate_account_id(target_account_id);
    if (crypto::constant_time_equal(account_id, target_account_id)) return false;
    const std::string& low = std::min(account_id, target_account_id);
    const std::string& high = std::max(account_id, target_account_id);
    return write("friendship graph could not be updated", [&] {
        std::int64_t removed = 0;
        db_.prepare(
               "DELETE FROM friend_requests WHERE (sender_account_id = ?1 AND recipient_account_id = ?2) "
               "OR (sender_account_id = ?2 AND recipient_account_id = ?1)")
            .bind_all(account_id, target_account_id)
            .run();
        // Added up after each DELETE, because the count covers the latest statement alone.
        removed += db_.changes();
        db_.prepare("DELETE FROM friendships WHERE account_low_id = ?1 AND account_high_id = ?2")
            .bind_all(low, high)
            .run();
        removed += db_.changes();
        return removed > 0;
    });
}

}  // namespace brackmoor::server::accounts
