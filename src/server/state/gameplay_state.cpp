#include "server/state/gameplay_state.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "server/log/document_refusals.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/domain_table.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/hunt_detail_domain.hpp"
#include "server/state/hunt_session_domain.hpp"
#include "server/state/leaderboard_range_domain.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/purchase_delivery_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/trophy_detail_domain.hpp"
#include "server/state/inventory_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "server/state/testing_grant_domain.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

// Document paths owned by any state of this process: the kernel lock alone
// would not keep two states of one process apart on every system.
std::mutex owned_paths_mutex;
std::set<std::string> owned_paths;

// Buffers for commit texts, lent to one commit at a time and kept warm for
// the next: a fresh buffer's pages cost a fault and a fill per commit. A
// few sets are kept, enough for the commits that run at once, within a
// bound on the memory they hold; the text in them is never read again.
constexpr std::size_t KEPT_SCRATCH_SETS = 4;
constexpr std::size_t KEPT_SCRATCH_BYTES = 320U << 20;

std::mutex scratch_mutex;
std::vector<std::unique_ptr<json::DocumentPieces>> scratch_sets;
std::size_t scratch_held = 0;

class ScratchLoan {
public:
    ScratchLoan() {
        {
            std::lock_guard lock(scratch_mutex);
            if (!scratch_sets.empty()) {
                set_ = std::move(scratch_sets.back());
                scratch_sets.pop_back();
                scratch_held -= set_->held_bytes();
            }
        }
        if (!set_) set_ = std::make_unique<json::DocumentPieces>();
    }
    ~ScratchLoan() {
        const std::size_t held = set_->held_bytes();
        std::lock_guard lock(scratch_mutex);
        if (scratch_sets.size() < KEPT_SCRATCH_SETS && scratch_held + held <= KEPT_SCRATCH_BYTES) {
            scratch_held += held;
            scratch_sets.push_back(std::move(set_));
        }
    }
    ScratchLoan(const ScratchLoan&) = delete;
    ScratchLoan& operator=(const ScratchLoan&) = delete;

    json::DocumentPieces* operator->() const noexcept { return set_.get(); }
    json::DocumentPieces& operator*() const noexcept { return *set_; }

private:
    std::unique_ptr<json::DocumentPieces> set_;
};

fs::path resolve_path(const fs::path& given) {
    auto resolved = files::resolved_path(given);
    if (!resolved || !resolved->has_filename()) throw StateIoError("gameplay state path could not be resolved");
    return std::move(*resolved);
}

// Lands changes that are each in normal form under one new revision. The
// candidate takes the current document's place and gives it back on any
// failure, so a commit never copies the untouched domains. Returns whether a
// landed change counts for the leaderboards.
bool land_changes(Value& document, std::map<std::string, Value>& changes, const std::string& fingerprint,
                  const std::function<void(const Value&)>& write) {
    const std::int64_t revision = document.at("revision").as_int64();
    if (revision >= INT64_MAX) refuse("gameplay state revision is exhausted");

    std::vector<std::pair<std::string, std::optional<Value>>> previous;
    previous.reserve(changes.size());
    bool standing = false;
    Value candidate = std::move(document);
    try {
        Object& domains = candidate.at("domains").as_object();
        for (auto& [key, value] : changes) {
            previous.emplace_back(key, std::nullopt);
            Value* current = domains.find(key);
            standing = standing || detail::changes_standing(key, current, &value);
            if (current != nullptr) previous.back().second = std::move(*current);
            domains.insert_or_assign(key, std::move(value));
        }
        candidate.at("revision") = Value(revision + 1);
        // Untouched domains were normalised under the same legacy allowance
        // and stay valid; a new testing grant can change that allowance, so
        // then every domain is checked again.
        if (changes.contains("testingGrant")) {
            candidate = detail::normalize_document(candidate, fingerprint);
        } else {
            detail::check_cross_domain_rules(candidate.at("domains").as_object());
        }
        write(candidate);
    } catch (...) {
        Object& restore = candidate.at("domains").as_object();
        for (auto& [key, value] : previous) {
            if (value) {
                restore.insert_or_assign(key, std::move(*value));
            } else {
                restore.erase(key);
            }
        }
        candidate.at("revision") = Value(revision);
        document = std::move(candidate);
        throw;
    }
    document = std::move(candidate);
    return standing;
}

// The stored world items when they are in normal form, as they are unless a
// schema-1 testing grant widened their bounds. Then the whole domain goes
// through the transition and the commit's normaliser; otherwise only the
// entries a batch names are patched and normalised.
const Value* normal_world_items(const Value& document) {
    const Object& domains = document.at("domains").as_object();
    return detail::legacy_allowance(domains) ? nullptr : domains.find("worldItems");
}

Object& world_item_entries(Value& document) { return document.at("domains").at("worldItems").at("items").as_object(); }

// Lands normalised world-item entries together with `changes`. They go into
// the stored domain in place, keeping what they replace, and are taken out
// again on any failure: the rest of a large domain is neither copied nor
// checked again.
void land_with_entries(Value& document, Object entries, std::map<std::string, Value>& changes,
                       const std::function<void(std::map<std::string, Value>&)>& land) {
    std::vector<std::pair<std::string, std::optional<Value>>> replaced;
    replaced.reserve(entries.size());
    try {
        Object& items = world_item_entries(document);
        for (auto& [key, entry] : entries) {
            replaced.emplace_back(key, std::nullopt);
            if (Value* current = items.find(key)) replaced.back().second = std::move(*current);
            items.insert_or_assign(key, std::move(entry));
        }
        land(changes);
    } catch (...) {
        // New entries were appended, so taking them out in reverse restores
        // the order as well as the values.
        Object& items = world_item_entries(document);
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            if (it->second) {
                items.insert_or_assign(it->first, std::move(*it->second));
            } else {
                items.erase(it->first);
            }
        }
        throw;
    }
}

// The one temporary name of the owner's commits, beside the document.
fs::path owner_temp_path(const fs::path& document) {
    fs::path temp = document;
    temp += ".owner.tmp";
    return temp;
}

// Best effort: a name that cannot be removed now is replaced by the owner's
// next commit.
void remove_owner_temp(const fs::path& document) {
    // Looked at first: a removal locks the folder every commit renames in,
    // and there is seldom anything to remove.
    std::error_code ec;
    const fs::path temp = owner_temp_path(document);
    if (fs::symlink_status(temp, ec).type() == fs::file_type::not_found) return;
    fs::remove(temp, ec);
}

// Whether the value has an "ethical_kills" member at any depth.
bool holds_ethical_kills(const Value& value) {
    if (!value.is_object()) return false;
    for (const auto& [name, member] : value.as_object()) {
        if (name == "ethical_kills" || holds_ethical_kills(member)) return true;
    }
    return false;
}

// Whether a holds what b holds under every "ethical_kills" member, at any
// depth; a row that appears or goes with one counts as a difference.
bool same_ethical_kills(const Value& a, const Value& b) {
    if (!a.is_object() && !b.is_object()) return true;  // a counter of another kind
    if (!a.is_object() || !b.is_object()) return !holds_ethical_kills(a) && !holds_ethical_kills(b);
    const json::Object& left = a.as_object();
    const json::Object& right = b.as_object();
    for (const auto& [name, member] : left) {
        const Value* other = right.find(name);
        if (name == "ethical_kills") {
            if (other == nullptr || !(*other == member)) return false;
        } else if (other == nullptr) {
            if (holds_ethical_kills(member)) return false;
        } else if (!same_ethical_kills(member, *other)) {
            return false;
        }
    }
    for (const auto& [name, member] : right) {
        if (left.find(name) == nullptr && (name == "ethical_kills" || holds_ethical_kills(member))) return false;
    }
    return true;
}

}  // namespace

bool detail::changes_standing(std::string_view key, const Value* before, const Value* after) {
    if (key == "harvestScores" || key == "leaderboardRanges" || key == "trophyDetails" || key == "collectables" ||
        key == "profile" || key == "testingGrant") {
        return true;
    }
    if (key != "statistics") return false;
    // The leaderboards sum only the ethical-kill counters of the animal and
    // weapon rows (an absent domain reads as the empty one); a movement
    // reading, a spot, a track or a miss changes other counters only.
    static const Value empty = empty_statistics_domain();
    if (before == nullptr) before = &empty;
    if (after == nullptr) after = &empty;
    if (!before->is_object() || !after->is_object()) return true;
    for (const std::string_view member : {"animal", "weapon"}) {
        const Value* was = before->find(member);
        const Value* now = after->find(member);
        if ((was == nullptr) != (now == nullptr)) return true;
        if (was != nullptr && !same_ethical_kills(*was, *now)) return true;
    }
    return false;
}

GameplayState::GameplayState(const fs::path& path, std::string_view subject_fingerprint, std::size_t max_document_bytes)
    : GameplayState(path, subject_fingerprint, max_document_bytes, Unread{}) {
    load();
}

GameplayState::GameplayState(const fs::path& path, std::string_view subject_fingerprint, std::size_t max_document_bytes,
                             Unread)
    : max_document_bytes_(max_document_bytes) {
    if (max_document_bytes_ == 0) throw std::invalid_argument("gameplay state size ceiling is invalid");
    path_ = resolve_path(path);
    ownership_path_ = path_;
    ownership_path_ += ".lock";
    auto fingerprint = detail::upper_fingerprint(subject_fingerprint);
    if (!fingerprint) refuse("gameplay state has an invalid subject fingerprint");
    subject_fingerprint_ = std::move(*fingerprint);
    value_ = detail::empty_document(subject_fingerprint_);
}

GameplayState::~GameplayState() { close(); }

bool GameplayState::read_if_idle(const std::function<void(const GameplayState&)>& reader) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    reader(*this);
    return true;
}

void GameplayState::read_whole(const std::function<void(const GameplayState&)>& reader) const {
    std::lock_guard lock(mutex_);
    reader(*this);
}

void GameplayState::load() {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    value_ = read_document();
    loaded_ = true;
    note_standing_locked();
}

void GameplayState::count_standing_changes(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    std::lock_guard lock(mutex_);
    standing_ = std::move(counter);
}

Value GameplayState::read_document() {
    std::optional<files::ReadResult> read;
    try {
        read = files::read_guarded_if_present(path_, files::ReadOptions{.max_bytes = max_document_bytes_});
    } catch (const files::FileError& e) {
        if (e.kind() == files::FileErrorKind::too_large) throw GameplayStateTooLargeError();
        refuse("gameplay state could not be read");
    }
    if (!read) {
        stored_bytes_ = 0;
        return detail::empty_document(subject_fingerprint_);
    }
    Value document = detail::document_from_text(read->bytes, subject_fingerprint_);
    stored_bytes_ = read->bytes.size();
    return document;
}

// A refusal to write is said in the service log once per account (never
// the document's content); the sentence reaches the caller unchanged.
void GameplayState::write_atomic(const Value& document) const try {
    // A commit seldom changes the size much: the current text's length
    // sizes new buffers, sparing the growing copies of a large document's
    // text. The text comes in pieces written by as many threads as the
    // machine has idle (one piece when it has none), into buffers kept warm
    // from earlier commits, and goes into the file as the pieces are done.
    const std::size_t current = stored_bytes_;
    const std::size_t size_hint = current <= max_document_bytes_ ? current + current / 16 + 4096 : 0;
    const ScratchLoan pieces;
    std::uint64_t written = 0;
    for (bool again = false;; again = true) {
        try {
            // The folder is made once per open; a commit that fails with it
            // assumed makes it again and retries once, as a folder removed
            // under an open document was always made again.
            if (!folder_made_) {
                files::make_directories(path_.parent_path(), 0700);
                folder_made_ = true;
            }
            files::ReplaceOptions options;
            options.mode = 0600;
            options.temp_prefix = path_.filename().string() + ".";
            options.temp_suffix = ".tmp";
            // The owner is the document's only writer: its one known temporary
            // name replaces whatever an owner that died mid-commit left there,
            // so nobody ever lists the (possibly huge) folder to clean up.
            if (ownership_.held()) options.temp_name = owner_temp_path(path_).filename().string();
            files::replace_durably_streamed(
                path_,
                [&](files::ReplaceStream& file) {
                    json::stream_document_json_pieces(
                        document, *pieces,
                        [&](std::span<const std::string_view> run) {
                            std::uint64_t size = file.written();
                            for (const auto piece : run) size += piece.size();
                            // Too large: the temporary goes, the file stays as it was.
                            if (size > max_document_bytes_) throw GameplayStateTooLargeError();
                            file.write(run);
                            written = file.written();
                        },
                        size_hint);
                },
                options);
            break;
        } catch (const json::WriteError&) {
            refuse("gameplay state could not be serialized");
        } catch (const files::FileError&) {
            const bool assumed = folder_made_;
            folder_made_ = false;
            if (!assumed || again) throw StateIoError("gameplay state could not be written");
        }
    }
    stored_bytes_ = static_cast<std::size_t>(written);
    log::note_document_success(log::document_account(path_.filename().string()), log::DocumentAccess::write);
} catch (const std::exception& e) {
    log::note_document_refusal(log::document_account(path_.filename().string()), log::DocumentAccess::write, e.what());
    throw;
}

void GameplayState::acquire_ownership() {
    std::lock_guard lock(mutex_);
    if (ownership_.held()) return;
    const std::string key = path_.string();
    {
        std::lock_guard owned(owned_paths_mutex);
        if (!owned_paths.insert(key).second) throw StateOwnershipError();
    }
    files::LockFile handle;
    try {
        try {
            files::LockOptions options;
            options.mode = 0600;
            options.fill_if_empty = true;
            // The folder is made only when it is missing: every account
            // opens here, and each folder made again locks its parent.
            try {
                handle = files::LockFile::acquire(ownership_path_, options);
            } catch (const files::FileError& e) {
                if (e.kind() != files::FileErrorKind::not_found) throw;
                files::make_directories(ownership_path_.parent_path(), 0700);
                handle = files::LockFile::acquire(ownership_path_, options);
            }
            folder_made_ = true;
        } catch (const files::FileError& e) {
            if (e.kind() == files::FileErrorKind::locked) throw StateOwnershipError();
            throw StateIoError("gameplay-state ownership marker could not be initialized");
        }
        // A temporary its writer left when it died goes with the new owner.
        remove_owner_temp(path_);
        // Ownership first, then content: what a previous owner wrote after
        // construction read the file is picked up, never overwritten.
        value_ = read_document();
        loaded_ = true;
        note_standing_locked();
    } catch (...) {
        handle.release();
        std::lock_guard owned(owned_paths_mutex);
        owned_paths.erase(key);
        throw;
    }
    ownership_ = std::move(handle);
}

void GameplayState::release_ownership() {
    std::lock_guard lock(mutex_);
    if (!ownership_.held()) return;
    // No commit runs under the instance lock held here, so the owner's
    // temporary name is free; none outlives its owner.
    remove_owner_temp(path_);
    ownership_.release();
    std::lock_guard owned(owned_paths_mutex);
    owned_paths.erase(path_.string());
}

Value GameplayState::document_snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::optional<std::string> GameplayState::document_epoch() const {
    std::lock_guard lock(mutex_);
    const Value* epoch = value_.find(DOCUMENT_EPOCH_KEY);
    return epoch != nullptr ? std::optional<std::string>(epoch->as_string()) : std::nullopt;
}

std::optional<Value> GameplayState::stored_domain(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* found = value_.at("domains").find(key);
    if (found == nullptr) return std::nullopt;
    return *found;
}

Value GameplayState::domain_or(std::string_view key, Value fallback) const {
    auto stored = stored_domain(key);
    return stored ? std::move(*stored) : std::move(fallback);
}

Value GameplayState::inventory_snapshot() const { return *stored_domain("inventory"); }
Value GameplayState::testing_grant_snapshot() const { return domain_or("testingGrant", Value()); }
Value GameplayState::world_items_snapshot() const { return domain_or("worldItems", empty_world_items_domain()); }
Value GameplayState::feeder_refills_snapshot() const { return domain_or("feederRefills", empty_feeder_refills_domain()); }

// Record-keeping domains.
Value GameplayState::settings_snapshot() const { return domain_or("settings", empty_settings_domain()); }
Value GameplayState::profile_snapshot() const { return domain_or("profile", empty_profile_domain()); }
Value GameplayState::admin_wallet_snapshot() const { return domain_or("adminWallet", empty_admin_wallet_domain()); }
Value GameplayState::dogs_snapshot() const { return domain_or("dogs", empty_dogs_domain()); }
Value GameplayState::hunt_sessions_snapshot() const { return domain_or("huntSessions", empty_hunt_sessions_domain()); }
Value GameplayState::hunt_details_snapshot() const { return domain_or("huntDetails", empty_hunt_detail_domain()); }
Value GameplayState::leaderboard_ranges_snapshot() const {
    return domain_or("leaderboardRanges", empty_leaderboard_range_domain());
}
Value GameplayState::purchase_delivery_snapshot() const {
    return domain_or("purchaseDeliveries", empty_purchase_delivery_domain());
}
Value GameplayState::taxidermy_snapshot() const { return domain_or("taxidermy", empty_taxidermy_domain()); }
Value GameplayState::trophy_details_snapshot() const { return domain_or("trophyDetails", empty_trophy_detail_domain()); }
Value GameplayState::admin_operation_snapshot(const Value& identity) const {
    std::lock_guard lock(mutex_);
    const Value* stored = stored_locked("adminOperations");
    auto record = admin_operation_result(stored != nullptr ? *stored : empty_admin_operation_domain(), identity);
    return record ? std::move(*record) : Value();
}

// Heartbeat credit domains.
Value GameplayState::progression_snapshot() const { return domain_or("progression", empty_progression_domain()); }
Value GameplayState::statistics_snapshot() const { return domain_or("statistics", empty_statistics_domain()); }
Value GameplayState::skills_snapshot() const { return domain_or("skills", empty_skills_domain()); }
Value GameplayState::collectables_snapshot() const { return domain_or("collectables", empty_collectables_domain()); }
Value GameplayState::harvest_scores_snapshot() const { return domain_or("harvestScores", empty_harvest_score_domain()); }
Value GameplayState::harvest_rewards_snapshot() const {
    return domain_or("harvestRewards", empty_harvest_reward_domain());
}

void GameplayState::commit_normal_domains(std::map<std::string, Value>& changes) {
    std::lock_guard lock(mutex_);
    land_locked(changes);
}

void GameplayState::land_locked(std::map<std::string, Value>& changes) {
    if (batch_ != nullptr) {
        stage_locked(changes);
        return;
    }
    if (land_changes(value_, changes, subject_fingerprint_, [this](const Value& document) { write_atomic(document); })) {
        note_standing_locked();
    }
}

void GameplayState::commit_domains(std::map<std::string, Value> changes) {
    if (changes.empty()) refuse("at least one gameplay domain change is required");
    for (auto& [key, value] : changes) {
        const auto* entry = detail::find_domain(key);
        if (entry == nullptr) refuse("gameplay state contains an unsupported domain");
        value = entry->normalize(std::move(value), false);
    }
    std::lock_guard lock(mutex_);
    land_locked(changes);
}

void GameplayState::replace_inventory(const Value& mapping, const Value& cloned_items) {
    // Already in normal form: it does not go through the normaliser again.
    std::map<std::string, Value> changes;
    changes.emplace("inventory", inventory_domain_from_replacement(mapping, cloned_items));
    std::lock_guard lock(mutex_);
    land_locked(changes);
}

// The stored world items as the patch transition starts from them. Under the
// legacy allowance they are normalised without it first, so wide GUIDs are
// refused exactly as the pure transition refuses them; otherwise the stored
// value is already in normal form.
Value GameplayState::world_items_base_locked() const {
    const Value* stored = stored_locked("worldItems");
    if (stored == nullptr) return empty_world_items_domain();
    if (detail::legacy_allowance(value_.at("domains").as_object())) return normalize_world_items_domain(*stored);
    return *stored;
}

void GameplayState::apply_world_item_patches(const Value& patches) { apply_world_item_batch(patches, false); }

void GameplayState::apply_world_item_patches_with_inventory_sync(const Value& patches) {
    apply_world_item_batch(patches, true);
}

// Adds the inventory as the batch's slot changes leave it, when they change
// it; the result is in normal form already.
void GameplayState::add_inventory_sync_locked(std::map<std::string, Value>& changes, const Value& patches) const {
    const Value& inventory = *stored_locked("inventory");
    Value synced = inventory_domain_with_world_item_slots(inventory, patches);
    if (!(synced == inventory)) changes.emplace("inventory", std::move(synced));
}

void GameplayState::apply_world_item_batch(const Value& patches, bool sync_inventory) {
    auto lock = writer_lock();
    std::map<std::string, Value> changes;
    if (const Value* normal = normal_world_items(value_)) {
        std::optional<Value> patched = detail::world_item_entries_with_patches(*normal, patches);
        // Every world-item refusal comes before an inventory one.
        Object entries;
        if (patched) entries = std::move(detail::normalize_world_item_entries(*normal, std::move(*patched)).at("items").as_object());
        if (sync_inventory) add_inventory_sync_locked(changes, patches);
        if (!patched && changes.empty()) return;
        if (batch_ != nullptr && !batch_->domains.contains("worldItems")) {
            // The entries are patched in place: the batch keeps the domain as
            // it was, so its rollback can restore it.
            batch_->domains.emplace("worldItems", *stored_locked("worldItems"));
        }
        land_with_entries(value_, std::move(entries), changes,
                          [this](std::map<std::string, Value>& rest) { land_locked(rest); });
        return;
    }
    Value next = detail::world_items_with_patches_applied(world_items_base_locked(), patches);
    if (sync_inventory) {
        next = normalize_world_items_domain(next);  // its refusals come before the inventory's
        add_inventory_sync_locked(changes, patches);
    }
    const Value* stored = stored_locked("worldItems");
    if (stored != nullptr && next == *stored && changes.empty()) return;
    changes.emplace("worldItems", std::move(next));
    commit_domains(std::move(changes));
}

bool GameplayState::initialize_testing_grant(const Value& grant) {
    Value normal = normalize_testing_grant_domain(grant);
    auto lock = writer_lock();
    if (const Value* stored = stored_locked("testingGrant")) {
        if (*stored == normal) return false;
        refuse("gameplay state has a different testing grant policy");
    }
    std::map<std::string, Value> changes;
    changes.emplace("testingGrant", std::move(normal));
    commit_domains(std::move(changes));
    return true;
}

bool GameplayState::migrate_testing_grant(const Value& expected_legacy, const Value& replacement) {
    const Value legacy = normalize_testing_grant_domain(expected_legacy);
    Value next = normalize_testing_grant_domain(replacement);
    if (legacy.at("schemaVersion").as_int64() != 1 || next.at("schemaVersion").as_int64() != 2) {
        refuse("testing grant migration versions are invalid");
    }
    auto lock = writer_lock();
    const Value* stored = stored_locked("testingGrant");
    if (stored != nullptr && *stored == next) return false;
    if (stored == nullptr || !(*stored == legacy)) refuse("gameplay state testing grant cannot be migrated");
    // The GUID namespace changes: no mapping, placement or fill naming an old
    // GUID may survive.
    std::map<std::string, Value> changes;
    changes.emplace("testingGrant", std::move(next));
    changes.emplace("inventory", empty_inventory_domain());
    changes.emplace("worldItems", empty_world_items_domain());
    changes.emplace("feederRefills", empty_feeder_refills_domain());
    commit_domains(std::move(changes));
    return true;
}

}  // namespace brackmoor::server::state
