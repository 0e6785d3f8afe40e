// Browser sessions and the linked service credentials.
#include <algorithm>
#include <limits>

#include "common/crypto.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"

namespace brackmoor::launcher {

using namespace store_detail;

namespace {

// Takes the result of a find() directly: an absent field arrives as null and counts as no bearer.
bool is_bearer_string(const json::Value* v) { return v != nullptr && v->is_string() && detail::is_compat_bearer(v->as_string()); }
bool is_integer(const json::Value* v) { return v != nullptr && v->is_int64(); }

// Two absent secrets are not equal: a missing or non-string value on either side gives false, so
// damaged entries never match each other. The comparison takes constant time because the values
// are credentials.
bool equal_secret(const json::Value* a, const json::Value* b) {
    return a != nullptr && b != nullptr && a->is_string() && b->is_string() &&
           crypto::constant_time_equal(a->as_string(), b->as_string());
}

// As with the secrets, a missing or non-integer value on either side is unequal, even when both
// are missing.
bool equal_integer(const json::Value* a, const json::Value* b) {
    return is_integer(a) && is_integer(b) && a->as_int64() == b->as_int64();
}

// Two bearer entries of the same generation: same account, same access
// pair and, when either holds one, the same refresh pair.
bool same_generation(const json::Value& a, const json::Value& b) {
    if (!a.is_object() || !b.is_object()) return false;
    const json::Value* id_a = a.find("account_id");
    const json::Value* id_b = b.find("account_id");
    if (id_a == nullptr || id_b == nullptr || !id_a->is_string() || !id_b->is_string() ||
        id_a->as_string() != id_b->as_string()) {
        return false;
    }
    if (!equal_integer(a.find("token_issued"), b.find("token_issued")) ||
        !equal_secret(a.find("session_token"), b.find("session_token"))) {
        return false;
    }
    // Reached with equal access pairs. When only one entry has a refresh token, the checks below
    // meet a null on the other side and return false: a plain entry and one with a device
    // credential are different generations.
    if (a.find("refresh_token") == nullptr && b.find("refresh_token") == nullptr) return true;
    return equal_integer(a.find("refresh_issued"), b.find("refresh_issued")) &&
           equal_secret(a.find("refresh_token"), b.find("refresh_token"));
}

// One complete pair is enough, access or refresh, each token with its issue time. Expiry is not
// looked at here: overlay() has already dropped an access pair that ran out in memory, so the
// argument should be its result and not the bare stored account.
bool has_compat_authority(const json::Value& record) {
    const json::Value* compat = record.is_object() ? record.find("compat") : nullptr;
    if (compat == nullptr || !compat->is_object()) return false;
    const json::Value* id = compat->find("account_id");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) return false;
    return (is_bearer_string(compat->find("session_token")) && is_integer(compat->find("token_issued"))) ||
           (is_bearer_string(compat->find("refresh_token")) && is_integer(compat->find("refresh_issued")));
}

// The expiry second itself is already dead: with expires 1000 the row is live at 999 and not at
// 1000. A row without an integer expiry is dead too.
bool row_is_live(const json::Value& row, std::int64_t now) {
    const json::Value* expires = row.is_object() ? row.find("expires") : nullptr;
    return is_integer(expires) && now < expires->as_int64();
}

bool owned_by(const json::Value& row, std::string_view account_key) {
    const json::Value* owner = row.is_object() ? row.find("account_key") : nullptr;
    return owner != nullptr && owner->is_string() && owner->as_string() == account_key;
}

// Counts every live row of the account. It is "other" only because resolve() and revoke_session()
// erase their own row from the document before they ask.
bool has_other_live_row(json::Value& document, std::string_view account_key, std::int64_t now) {
    for (const auto& [key, row] : sessions_of(document)) {
        if (owned_by(row, account_key) && row_is_live(row, now)) return true;
    }
    return false;
}

json::Value bearer_entry(std::string_view account_id, std::string_view session_token, std::int64_t token_issued,
                         const std::optional<std::string>& refresh_token, std::optional<std::int64_t> refresh_issued) {
    json::Object entry;
    entry.insert_or_assign("account_id", std::string(account_id));
    entry.insert_or_assign("session_token", std::string(session_token));
    entry.insert_or_assign("token_issued", token_issued);
    // The refresh pair is written whole or not at all, so an entry made here never has a refresh
    // token without its issue time.
    if (refresh_token && refresh_issued) {
        entry.insert_or_assign("refresh_token", *refresh_token);
        entry.insert_or_assign("refresh_issued", *refresh_issued);
    }
    return json::Value(std::move(entry));
}

// The browser session's account as this process knows it from here on:
// what a sign-out needs of it (its sign-out hooks among it), no secret.
void note_session_owner(LauncherStore::Shared& shared, const std::string& session_key, const std::string& account_key,
                        const json::Value& account) {
    const json::Value* compat = account.is_object() ? account.find("compat") : nullptr;
    const json::Value* id = compat != nullptr && compat->is_object() ? compat->find("account_id") : nullptr;
    // Drops what was noted for this account under any session key, so an account has at most one
    // noted owner. It runs before the check of the link, so an account without a linked id ends
    // with none.
    std::erase_if(shared.session_owners, [&](const auto& owned) { return owned.second.account_key == account_key; });
    if (id == nullptr || !id->is_string()) return;
    json::Object link;
    // Copies named fields instead of the whole link, which keeps tokens out even if the account
    // passed in carries them.
    for (const char* field : {"account_id", "username", "display_name"}) {
        if (const json::Value* value = compat->find(field)) link.insert_or_assign(field, *value);
    }
    // The "compat" object is put in unconditionally, and take_session_credentials() relies on that
    // when it reaches for it with at().
    json::Object kept{{"username", account_key}, {"compat", json::Value(std::move(link))}};
    if (const json::Value* record_id = account.find("id")) kept.insert_or_assign("id", *record_id);
    shared.session_owners.insert_or_assign(
        session_key, LauncherStore::Shared::SessionOwner{account_key, id->as_string(), json::Value(std::move(kept))});
}

}  // namespace

// ---- Bearers -------------------------------------------------------------------

std::optional<json::Value> LauncherStore::overlay(std::string_view account_key, const json::Value& account,
                                                  bool* unknown) {
    // Credentials are merged into a copy, never into the document's own record, so a later save()
    // of that document does not write them out. They come from the shared table first and from the
    // sidecar when the table has nothing usable. The call can also change both, since it drops an
    // entry that has run out.
    if (!account.is_object()) return std::nullopt;
    json::Value copy = account;
    json::Object& table = shared_->bearers;
    json::Value* entry = table.find(account_key);
    if (entry != nullptr) {
        const bool refresh_usable = is_bearer_string(entry->find("refresh_token")) &&
                                    is_integer(entry->find("refresh_issued"));
        const auto now = credential_now();
        const json::Value* issued = entry->find("token_issued");
        // Subtracted from the clock's seconds, which stay far from the range's
        // ends, so an issue time at the top of the range cannot overflow.
        const bool live = now && is_integer(issued) && *now - COMPAT_TOKEN_TTL_SECONDS < issued->as_int64();
        // No clock reading counts as not live. Were the lifetime 600 seconds, a token issued at
        // 1000 would be live at 1599 (999 < 1000) and over at 1600 (1000 < 1000 is false).
        if (!live) {
            // The refresh pair can still renew the session, so only the access pair goes, and only
            // from memory. The account then reads as one holding a device credential and no
            // session token.
            if (refresh_usable) {
                entry->as_object().erase("session_token");
                entry->as_object().erase("token_issued");
            } else {
                // A copy, because the call below may erase the very entry it compares with and
                // still needs the value for the sidecar's record.
                const json::Value expected = *entry;
                const json::Value* compat = copy.find("compat");
                const json::Value* id = compat != nullptr && compat->is_object() ? compat->find("account_id") : nullptr;
                forget_bearers_if_same(account_key, expected, id);
                // The table's entry may be gone, so the pointer must not be used again. Being
                // null, it also sends control to the sidecar below, where another process may have
                // stored a newer record.
                entry = nullptr;
            }
        }
    }
    json::Value* compat = copy.find("compat");
    if (entry == nullptr && compat != nullptr && compat->is_object()) {
        const json::Value* id = compat->find("account_id");
        if (id != nullptr && id->is_string()) {
            std::optional<json::Value> loaded;
            try {
                loaded = vault_.load(account_key, id->as_string());
            } catch (const CompatCredentialVaultUnavailableError&) {
                // The key cannot be used for now: the record is unknown, not
                // gone. The account reads as holding no bearer, its record
                // stays (forget_bearers leaves the sidecar alone while the
                // key cannot be used) and a caller may decide nothing on it.
                if (unknown != nullptr) *unknown = true;
            }
            // Keeps the loaded record in the shared table, so the next call finds it without the
            // sidecar. insert_or_assign gives back the stored value, which entry then points to.
            if (loaded) entry = &table.insert_or_assign(account_key, std::move(*loaded));
        }
    }
    if (entry != nullptr && compat != nullptr && compat->is_object()) {
        const json::Value* entry_id = entry->find("account_id");
        const json::Value* id = compat->find("account_id");
        // An entry left from an earlier link must not lend its tokens to the account linked now.
        // On a mismatch the copy is returned without them.
        if (entry_id != nullptr && id != nullptr && *entry_id == *id) {
            for (const char* field : {"session_token", "token_issued", "refresh_token", "refresh_issued"}) {
                if (const json::Value* value = entry->find(field)) compat->as_object().insert_or_assign(field, *value);
            }
        }
    }
    return copy;
}

// Without a protector there is no key that could fail, so the state is usable and sidecar_held()
// is false.
platform::CredentialKeyState LauncherStore::credential_key_state() const {
    return protector_ ? protector_->key_state() : platform::CredentialKeyState::usable;
}

bool LauncherStore::sidecar_held() const {
    const platform::CredentialKeyState state = credential_key_state();
    return state == platform::CredentialKeyState::exposed || state == platform::CredentialKeyState::unusable;
}

// Memory is cleared in every case, even when the sidecar has to be left alone. Once its key is
// usable again, a record kept that way can be loaded by overlay() or held_devices().
void LauncherStore::forget_bearers(std::string_view account_key) {
    shared_->bearers.erase(account_key);
    // Records that cannot be read now are kept until they can.
    if (sidecar_held()) return;
    try {
        vault_.delete_record(account_key);
    } catch (const CompatCredentialVaultError&) {
        // The sidecar's own checks drop a stale record later.
    }
}

// Removes one known generation, not whatever the account holds by now. Memory and sidecar are
// compared separately, since either may have moved on: if memory holds the expected generation and
// the sidecar a newer one, only memory is cleared.
void LauncherStore::forget_bearers_if_same(std::string_view account_key, const json::Value& expected,
                                           const json::Value* account_id) {
    if (const json::Value* entry = shared_->bearers.find(account_key); entry != nullptr && same_generation(*entry, expected)) {
        shared_->bearers.erase(account_key);
    }
    // The caller's id, taken from the account's link, goes before the one in the expected entry.
    // Without a string id the sidecar cannot be asked, and its record stays.
    const json::Value* id = account_id != nullptr ? account_id : expected.find("account_id");
    if (id == nullptr || !id->is_string()) return;
    try {
        // A newer record written by another process survives.
        if (auto stored = vault_.load(account_key, id->as_string()); stored && same_generation(*stored, expected)) {
            vault_.delete_record(account_key);
        }
    } catch (const CompatCredentialVaultError&) {
        // Unknown for now (kept), or left to the sidecar's own checks.
    }
}

// ---- Sessions --------------------------------------------------------------------

std::string LauncherStore::issue_session(std::string_view username_key, std::int64_t ttl_seconds) {
    const auto key = account_key_of(username_key);
    Transaction transaction(*this);
    json::Value document = load(transaction);
    // Checked before anything is changed, so an unknown account leaves the document as it was.
    if (!key || !accounts_of(document).contains(*key)) throw LauncherStoreArgumentError("unknown account");
    // An account has one browser session at a time: a new sign-in ends the earlier ones in the
    // same save.
    remove_sessions_of(document, *key);
    const std::string token = crypto::token_hex(16);
    const std::int64_t now = wall_now();
    json::Object row;
    row.insert_or_assign("account_key", *key);
    row.insert_or_assign("issued", now);
    std::int64_t expires = 0;
    // A sum outside the 64-bit range is clamped instead of wrapping. With the largest possible ttl
    // and a positive clock the expiry becomes the maximum; wrapped, it would be negative and the
    // new session dead at once.
    if (__builtin_add_overflow(now, ttl_seconds, &expires)) {
        expires = ttl_seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    row.insert_or_assign("expires", expires);
    const std::string session_key = session_key_of(token);
    sessions_of(document).insert_or_assign(session_key, json::Value(std::move(row)));
    save(document);
    // Noted only after the save, so a session that could not be written is not known in memory
    // either.
    note_session_owner(*shared_, session_key, *key, accounts_of(document).at(*key));
    return token;
}

// Finds the session's row, then checks its expiry, then the account's credentials. A dead row is
// removed and saved on the way, so a lookup can write the store. The state tells the caller why
// there is no record.
std::pair<std::optional<json::Value>, SessionState> LauncherStore::resolve(std::string_view token,
                                                                         bool authority_required) {
    if (token.empty()) return {std::nullopt, SessionState::missing};
    const std::string session_key = session_key_of(token);
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Object& sessions = sessions_of(document);
    const json::Value* found = sessions.find(session_key);
    if (found == nullptr || !found->is_object()) {
        // The row may have been removed by another process. Its noted owner goes as well, so
        // take_session_credentials() cannot act for a session the store no longer has.
        shared_->session_owners.erase(session_key);
        return {std::nullopt, SessionState::missing};
    }
    // A copy, since the branches below erase the row from the document and would leave the pointer
    // dangling.
    const json::Value row = *found;
    const json::Value* owner = row.find("account_key");
    const std::string account_key = owner != nullptr && owner->is_string() ? owner->as_string() : std::string();
    const std::int64_t now = wall_now();
    const json::Value* account = accounts_of(document).find(account_key);
    if (!row_is_live(row, now)) {
        sessions.erase(session_key);
        shared_->session_owners.erase(session_key);
        // The dead row is already erased, so it does not count itself. Another live session of the
        // account keeps the credentials in use.
        if (!has_other_live_row(document, account_key, now)) {
            const auto record = account != nullptr ? overlay(account_key, *account) : std::nullopt;
            const json::Value* compat = record ? record->find("compat") : nullptr;
            const json::Value* refresh = compat != nullptr && compat->is_object() ? compat->find("refresh_token") : nullptr;
            // An expired browser session does not cost the account its device credential: with a
            // refresh token it stays available to remembered_account(). Only an account without
            // one loses its bearers here.
            if (refresh == nullptr || !refresh->is_string()) forget_bearers(account_key);
        }
        save(document);
        return {std::nullopt, SessionState::expired};
    }
    bool unknown = false;
    auto record = account != nullptr ? overlay(account_key, *account, &unknown) : std::nullopt;
    // Must stand before the next check, which would read the same lack of credentials as final and
    // erase the row.
    if (authority_required && record && !has_compat_authority(*record) && unknown) {
        // Its credentials cannot be read for now: nothing is decided, the
        // row stays and the browser keeps its cookie for when they can.
        return {std::nullopt, SessionState::missing};
    }
    // Here the lack of authority is certain: the account is gone, or no complete pair was found
    // while the sidecar could be asked. Unlike an expired row, this one is erased before its time.
    if (authority_required && (!record || !has_compat_authority(*record))) {
        sessions.erase(session_key);
        shared_->session_owners.erase(session_key);
        forget_bearers(account_key);
        save(document);
        return {std::nullopt, SessionState::authority_expired};
    }
    // Renews the note on each successful lookup, so a session issued before this process started
    // can also be signed out through take_session_credentials().
    if (account != nullptr) note_session_owner(*shared_, session_key, account_key, *account);
    // When authority is not required, ok can come with no record: the row is live but its account
    // is no longer in the document.
    return {std::move(record), SessionState::ok};
}

std::optional<json::Value> LauncherStore::resolve_session(std::string_view token) { return resolve(token, false).first; }

std::optional<json::Value> LauncherStore::resolve_authoritative_session(std::string_view token) {
    return resolve(token, true).first;
}

std::pair<std::optional<json::Value>, SessionState> LauncherStore::resolve_authoritative_session_state(
    std::string_view token) {
    return resolve(token, true);
}

void LauncherStore::revoke_session(std::string_view token) {
    if (token.empty()) return;
    const std::string session_key = session_key_of(token);
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Object& sessions = sessions_of(document);
    // Done before the row is looked up, so the note goes even when the document has no such row.
    shared_->session_owners.erase(session_key);
    const json::Value* row = sessions.find(session_key);
    if (row == nullptr) return;
    const json::Value* owner = row->is_object() ? row->find("account_key") : nullptr;
    const std::string account_key = owner != nullptr && owner->is_string() ? owner->as_string() : std::string();
    // The owner's key was copied out above because the row dies here. Erasing first also keeps
    // this session out of the count of other live rows.
    sessions.erase(session_key);
    // Stricter than expiry in resolve(): a sign-out of the last live session drops the credentials
    // even when a refresh token is among them.
    if (!has_other_live_row(document, account_key, wall_now())) forget_bearers(account_key);
    save(document);
}

std::vector<std::string> LauncherStore::link_compat(std::string_view username_key, std::string account_id,
                                                    std::string username, std::optional<std::string> display_name,
                                                    std::optional<std::string> session_token,
                                                    std::optional<std::int64_t> token_issued,
                                                    std::optional<std::string> refresh_token,
                                                    std::optional<std::int64_t> refresh_issued) {
    if (session_token && !detail::is_compat_bearer(*session_token)) {
        throw LauncherStoreArgumentError("compat session token is invalid");
    }
    // The refresh token and its issue time come together or not at all: a token without a time is
    // refused, and so is a time without a token. Both credential checks run before the
    // transaction, so bad input changes nothing.
    if (refresh_token.has_value() != refresh_issued.has_value() ||
        (refresh_token && !detail::is_compat_bearer(*refresh_token))) {
        throw LauncherStoreArgumentError("compat refresh credential is invalid");
    }
    const auto key = account_key_of(username_key);
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Value* account = key ? accounts_of(document).find(*key) : nullptr;
    if (account == nullptr) throw LauncherStoreArgumentError("unknown account");
    // The link is overwritten a few lines below, and release_devices() needs the earlier account
    // id to find what was held under it.
    const json::Value before = *account;
    json::Object compat;
    compat.insert_or_assign("account_id", account_id);
    compat.insert_or_assign("username", std::move(username));
    if (display_name) compat.insert_or_assign("display_name", std::move(*display_name));
    account->as_object().insert_or_assign("compat", std::move(compat));
    // Sessions opened under the earlier link end with it. The caller has to issue a new one after
    // linking.
    remove_sessions_of(document, *key);
    save(document);
    // What the account held until now, also one its record no longer shows
    // (the file set aside since, its link lost): dropped below, so kept
    // pending first, under this lock, so that no sign-in racing this one
    // can drop it unseen. Only once the link is kept: a link that could not
    // be saved leaves the earlier credential linked, and it stays unforgotten.
    std::vector<std::string> replaced =
        release_devices(*key, before, &account_id, refresh_token ? &*refresh_token : nullptr);
    // Clears the earlier entry and record before the new ones go in, so nothing of the old
    // generation stays behind when no session token was given.
    forget_bearers(*key);
    if (!session_token) return replaced;
    const std::int64_t issued = token_issued ? *token_issued : wall_now();
    // Memory comes first and does not depend on the sidecar: if storing fails, the sign-in still
    // works until this process ends.
    shared_->bearers.insert_or_assign(*key, bearer_entry(account_id, *session_token, issued, refresh_token, refresh_issued));
    try {
        vault_.store(*key, account_id, *session_token, issued,
                     refresh_token ? std::optional<std::string_view>(*refresh_token) : std::nullopt, refresh_issued);
    } catch (const CompatCredentialVaultError&) {
        // The bearer then lives in this process only.
    }
    return replaced;
}

std::optional<json::Value> LauncherStore::refresh_compat_session(std::string_view username_key,
                                                                 std::string_view account_id,
                                                                 std::string_view session_token,
                                                                 std::int64_t token_issued,
                                                                 std::string_view refresh_token,
                                                                 std::int64_t refresh_issued) {
    if (!detail::is_compat_bearer(session_token) || !detail::is_compat_bearer(refresh_token)) return std::nullopt;
    const auto key = account_key_of(username_key);
    if (!key) return std::nullopt;
    Transaction transaction(*this);
    json::Value document = load(transaction);
    const json::Value* account = accounts_of(document).find(*key);
    const json::Value* compat = account != nullptr && account->is_object() ? account->find("compat") : nullptr;
    const json::Value* linked = compat != nullptr && compat->is_object() ? compat->find("account_id") : nullptr;
    // The account may have been linked to another id while the renewal was under way. Its result
    // then belongs to nobody here and is not stored.
    if (linked == nullptr || !linked->is_string() || linked->as_string() != account_id) return std::nullopt;
    // Renewed with a device credential another has replaced since (a
    // sign-in linked it): the caller ends the bearer, and the one linked
    // stays.
    if (holds_other_device(*key, linked->as_string(), refresh_token)) return std::nullopt;
    shared_->bearers.insert_or_assign(*key, bearer_entry(account_id, session_token, token_issued,
                                                         std::string(refresh_token), refresh_issued));
    try {
        vault_.store(*key, account_id, session_token, token_issued, refresh_token, refresh_issued);
    } catch (const CompatCredentialVaultError&) {
        // The bearer then lives in this process only.
    }
    // The document was not changed, so nothing is saved. The caller gets the account with the new
    // pair merged in.
    return overlay(*key, *account);
}

std::optional<json::Value> LauncherStore::remembered_account() {
    Transaction transaction(*this);
    json::Value document = load(transaction);
    std::optional<json::Value> best;
    // Below zero, so that an issue time of 0 can still win. Negative times never do.
    std::int64_t best_issued = -1;
    for (const auto& [key, account] : accounts_of(document)) {
        auto record = overlay(key, account);
        if (!record) continue;
        const json::Value* compat = record->find("compat");
        if (compat == nullptr || !compat->is_object()) continue;
        const json::Value* issued = compat->find("refresh_issued");
        if (!is_integer(issued) || !is_bearer_string(compat->find("refresh_token"))) continue;
        // Strictly greater, so the first of equals stays: of 100, 250 and 250 the second account
        // is returned. The time is read before the record is moved, because the pointer to it
        // leads into that record.
        if (issued->as_int64() > best_issued) {
            best_issued = issued->as_int64();
            best = std::move(record);
        }
    }
    return best;
}

// Memory and sidecar can hold different device credentials, for instance after another process
// stored one, so both are asked and each token is listed once. The sidecar is asked per account
// id, and null ids are skipped. Only the unavailable case is absorbed; any other vault error
// reaches the caller.
std::vector<std::string> LauncherStore::held_devices(const std::string& account_key,
                                                     std::initializer_list<const std::string*> account_ids) {
    std::vector<std::string> held;
    const auto add = [&](const json::Value* entry) {
        const json::Value* refresh = entry != nullptr ? entry->find("refresh_token") : nullptr;
        if (is_bearer_string(refresh) && std::find(held.begin(), held.end(), refresh->as_string()) == held.end()) {
            held.push_back(refresh->as_string());
        }
    };
    add(shared_->bearers.find(account_key));
    for (const std::string* id : account_ids) {
        if (id == nullptr) continue;
        try {
            const std::optional<json::Value> record = vault_.load(account_key, *id);
            add(record ? &*record : nullptr);
        } catch (const CompatCredentialVaultUnavailableError&) {
            // Unknown for now, and kept: the sidecar is left alone.
        }
    }
    return held;
}

// True when at least one held credential differs from the given one, even if the given one is held
// too. What cannot be read now does not count, so an empty list gives false.
bool LauncherStore::holds_other_device(const std::string& account_key, const std::string& account_id,
                                       std::string_view device) {
    const std::vector<std::string> held = held_devices(account_key, {&account_id});
    return std::any_of(held.begin(), held.end(), [&](const std::string& token) { return token != device; });
}

// Only collects credentials and queues them as pending forgets; removing them from memory and the
// sidecar is left to the caller, who must do it afterwards. It has to run inside the caller's
// transaction.
std::vector<std::string> LauncherStore::release_devices(const std::string& account_key, const json::Value& account,
                                                        const std::string* also_id, const std::string* keep) {
    const json::Value* compat = account.is_object() ? account.find("compat") : nullptr;
    const json::Value* id = compat != nullptr && compat->is_object() ? compat->find("account_id") : nullptr;
    const std::string* linked_id = id != nullptr && id->is_string() ? &id->as_string() : nullptr;
    std::vector<std::string> released = held_devices(account_key, {linked_id, also_id});
    // The credential being linked now may be one already held and must not be queued for
    // forgetting. With A and B held and B to keep, only A is queued and returned.
    std::erase_if(released, [&](const std::string& device) { return keep != nullptr && *keep == device; });
    // The locked variant, because the transaction is already open. Its result can be ignored: on
    // false the token waits in memory for a later write.
    for (const std::string& device : released) (void)keep_pending_locked(&Pending::devices, device);
    return released;
}

std::optional<json::Value> LauncherStore::take_session_credentials(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const std::string session_key = session_key_of(token);
    // Its memory and the sidecar are all this reads and changes: the lock
    // file may be what cannot be used.
    Transaction transaction(*this, Transaction::MemoryOnly::yes);
    const auto owner = shared_->session_owners.find(session_key);
    if (owner == shared_->session_owners.end()) return std::nullopt;
    // Moved out before the erase destroys it. The two references below point into this local and
    // stay valid to the end. With the note gone, a second call for the same token returns nothing.
    Shared::SessionOwner owned = std::move(owner->second);
    shared_->session_owners.erase(owner);
    const std::string& account_key = owned.account_key;
    const std::string& account_id = owned.account_id;
    std::optional<json::Value> entry;
    // A copy, since forget_bearers() below erases the table's entry while its fields are still to
    // be handed over.
    if (const json::Value* held = shared_->bearers.find(account_key)) entry = *held;
    const json::Value* id = entry ? entry->find("account_id") : nullptr;
    // Nothing in memory, or an entry for another account id than the session was noted with: the
    // sidecar is asked for exactly the noted id.
    if (id == nullptr || !id->is_string() || id->as_string() != account_id) {
        try {
            entry = vault_.load(account_key, account_id);
        } catch (const CompatCredentialVaultUnavailableError&) {
            entry.reset();  // unknown for now, and kept
        }
    }
    if (!entry) return std::nullopt;
    json::Value account = std::move(owned.account);
    json::Value& compat = account.as_object().at("compat");
    for (const char* field : {"session_token", "token_issued", "refresh_token", "refresh_issued"}) {
        const json::Value* value = entry->find(field);
        // Copies only well-formed values, integers and valid bearers. Expiry is not checked, so
        // the session token handed over may already have run out.
        if (value != nullptr && (value->is_int64() || is_bearer_string(value))) {
            compat.as_object().insert_or_assign(field, *value);
        }
    }
    // Last, once the credentials are in the returned account, which may then be the only place
    // they exist.
    forget_bearers(account_key);
    return account;
}

bool LauncherStore::forget_compat_authority(std::string_view username_key, std::string_view account_id,
                                            std::optional<std::string_view> device) {
    const auto key = account_key_of(username_key);
    if (!key) return false;
    Transaction transaction(*this);
    json::Value document = load(transaction);
    const json::Value* account = accounts_of(document).find(*key);
    const json::Value* compat = account != nullptr && account->is_object() ? account->find("compat") : nullptr;
    const json::Value* linked = compat != nullptr && compat->is_object() ? compat->find("account_id") : nullptr;
    if (linked == nullptr || !linked->is_string() || linked->as_string() != account_id) return false;
    // Given a device credential, the call acts only when no other one is held, so a late answer
    // about an old credential cannot sign out a newer link. Without one, the matching account id
    // is enough.
    if (device && holds_other_device(*key, linked->as_string(), *device)) return false;
    remove_sessions_of(document, *key);
    // Saved before the bearers are dropped, so a failed save leaves the credentials in place. The
    // link itself stays in the account record; only its sessions and credentials go.
    save(document);
    forget_bearers(*key);
    return true;
}

bool LauncherStore::holds_device_credential() {
    Transaction transaction(*this);
    // No answer from the sidecar counts as yes: a credential that may exist is not reported as
    // absent.
    return vault_.holds_device_record().value_or(true);
}

bool LauncherStore::credentials_readable() {
    Transaction transaction(*this, Transaction::MemoryOnly::yes);
    return vault_.readable_now();
}

bool LauncherStore::has_live_session(std::string_view username_key) {
    const auto key = account_key_of(username_key);
    if (!key) return false;
    Transaction transaction(*this);
    json::Value document = load(transaction);
    // No row is erased first here, so every live row of the account counts.
    return has_other_live_row(document, *key, wall_now());
}

}  // namespace brackmoor::launcher
