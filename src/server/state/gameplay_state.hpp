// One account's gameplay-state document: named, independently versioned
// domains under one revision. Every change is validated as a whole
// document, written to a temporary file, flushed and renamed over the old
// file, and only then made visible in memory. A kernel lock on a sibling
// marker file keeps a second owner (thread or process) away.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "server/state/document.hpp"
#include "server/state/errors.hpp"
#include "server/state/harvest_domain.hpp"
// Purchase ledger, account transaction, administrator wallet and record writers.
#include "server/state/account_transaction.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/hunt_detail_domain.hpp"
#include "server/state/hunt_telemetry_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "server/state/trophy_detail_domain.hpp"

namespace brackmoor::server::state {

class GameplayStateBatch;

namespace detail {
// Whether a domain's change can change what the leaderboards read of the
// account: their record domains, the profile, the statistics counters the
// Dedazi Rivud sums (not the movement totals a heartbeat moves), and the
// testing grant (it renormalises every domain). `before`/`after` are the
// stored values (none: absent).
bool changes_standing(std::string_view key, const json::Value* before, const json::Value* after);
}  // namespace detail

// The default ceiling of the document's text, on reading and on writing.
// A long-lived account's per-kill records take about 2 KB per harvest: a
// ceiling of a few MiB would lock an active account out of every commit.
inline constexpr std::size_t MAX_GAMEPLAY_STATE_BYTES = 67108864;

class GameplayState {
public:
    // Reads the document (a missing file is an empty document at revision
    // 0); takes no lock and writes nothing.
    GameplayState(const std::filesystem::path& path, std::string_view subject_fingerprint,
                  std::size_t max_document_bytes = MAX_GAMEPLAY_STATE_BYTES);
    // The same, reading nothing yet: acquire_ownership() or load() reads the
    // document, so a state opened to be owned reads it once.
    struct Unread {};
    GameplayState(const std::filesystem::path& path, std::string_view subject_fingerprint,
                  std::size_t max_document_bytes, Unread);
    ~GameplayState();
    GameplayState(const GameplayState&) = delete;
    GameplayState& operator=(const GameplayState&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& subject_fingerprint() const noexcept { return subject_fingerprint_; }
    const std::filesystem::path& ownership_path() const noexcept { return ownership_path_; }
    std::size_t max_document_bytes() const noexcept { return max_document_bytes_; }

    // Takes the process-wide claim and the kernel lock on the marker, then
    // reads the document again so nothing a previous owner wrote is lost.
    // A second call on an owning state does nothing.
    void acquire_ownership();
    // Reads the document of an unread state without taking ownership; a
    // state that has read it already does nothing.
    void load();
    // Runs `reader` under the instance lock when nobody holds it (no write
    // in progress); false, running nothing, when somebody does.
    bool read_if_idle(const std::function<void(const GameplayState&)>& reader) const;
    // Runs `reader` under the instance lock, after any write in progress:
    // every snapshot it takes is of one revision.
    void read_whole(const std::function<void(const GameplayState&)>& reader) const;
    void release_ownership();
    void close() { release_ownership(); }

    // From now on every landed change that detail::changes_standing counts,
    // and every reread of the document, adds one to `counter` after it is
    // visible (the file replaced, the memory updated), so a reader who reads
    // the counter before the content never keeps old content under a new
    // count.
    void count_standing_changes(std::shared_ptr<std::atomic<std::uint64_t>> counter);

    // The document's revision.
    std::int64_t revision() const {
        std::lock_guard lock(mutex_);
        return value_.at("revision").as_int64();
    }
    // Deep copies; a caller may change them freely.
    json::Value document_snapshot() const;
    // The epoch drawn when the document was created (the first commit writes
    // it); none for a document written before epochs existed.
    std::optional<std::string> document_epoch() const;
    json::Value inventory_snapshot() const;
    json::Value snapshot() const { return inventory_snapshot(); }
    json::Value testing_grant_snapshot() const;  // null when no grant is assigned
    json::Value world_items_snapshot() const;
    json::Value feeder_refills_snapshot() const;

    // Record-keeping domains: the stored domain or its empty shape.
    json::Value settings_snapshot() const;
    json::Value profile_snapshot() const;
    json::Value admin_wallet_snapshot() const;
    json::Value dogs_snapshot() const;
    json::Value hunt_sessions_snapshot() const;
    json::Value hunt_details_snapshot() const;
    json::Value leaderboard_ranges_snapshot() const;
    json::Value purchase_delivery_snapshot() const;
    json::Value taxidermy_snapshot() const;
    json::Value trophy_details_snapshot() const;
    // The stored evidence record of the identity's operation id, or null.
    // AdminOperationEvidenceConflictError when its digest or kind differs.
    json::Value admin_operation_snapshot(const json::Value& identity) const;

    // Inventory, world items and testing grant writers.
    void replace_inventory(const json::Value& mapping, const json::Value& cloned_items);
    void save(const json::Value& mapping, const json::Value& cloned_items) { replace_inventory(mapping, cloned_items); }
    void apply_world_item_patches(const json::Value& patches);
    void apply_world_item_patches_with_inventory_sync(const json::Value& patches);
    bool initialize_testing_grant(const json::Value& grant);
    bool migrate_testing_grant(const json::Value& expected_legacy, const json::Value& replacement);

    // Heartbeat credit domains: harvest records and the credit ledgers.
    json::Value progression_snapshot() const;
    json::Value statistics_snapshot() const;
    json::Value skills_snapshot() const;
    json::Value collectables_snapshot() const;
    json::Value harvest_scores_snapshot() const;
    json::Value harvest_rewards_snapshot() const;
    // Defined in harvest_domain.cpp. A game session id is only ever used
    // through its hunt session fingerprint.
    HarvestRecordOutcome record_or_replay_harvest(std::string_view game_session_id, std::int64_t individual,
                                                  const json::Value& result, bool allow_special_individual = false);
    // The oldest pending result of the session, now delivered; none when
    // the session has none.
    std::optional<json::Value> consume_next_pending_harvest(std::string_view game_session_id);
    std::optional<std::int64_t> harvest_kill_id(std::string_view game_session_id, std::int64_t individual,
                                                bool allow_special_individual = false) const;

    // Missions (mission_domain.cpp). Each takes the captured projection as
    // the baseline until the first change stores it; every accepted change
    // commits, also when it changes nothing.
    // The projection and whether a `mission` domain is stored.
    std::pair<json::Value, bool> mission_projection(const json::Value& captured) const;
    void activate_mission(const json::Value& captured, const json::Value& mission_id);
    void activate_all_available_missions(const json::Value& captured);
    void update_mission_favourite(const json::Value& captured, const json::Value& group_id, const json::Value& favourite);
    void update_mission_preference(const json::Value& captured, std::string_view preference, const json::Value& value);

    // Purchase ledger and account transaction; defined in
    // account_transaction.cpp.
    json::Value purchases_snapshot() const;
    // True when the grant was appended, false for an identical replay.
    bool grant_purchase(const json::Value& operation_id, const json::Value& item_id, const json::Value& ownership_id,
                        const json::Value& guid, const json::Value& currency, const json::Value& price);
    // The one writer that checks a planning revision: every change lands
    // under one new revision, or none does.
    AccountTransactionResult commit_account_transaction(const json::Value& expected_revision,
                                                        const AccountTransactionRequest& request);

    // Administrator wallet; defined in admin_wallet_mutations.cpp. The
    // starting balance is the account policy's, without the administrator
    // adjustment: the writers fold the stored adjustment in themselves
    // (wallet_start_em), exactly as the account transaction's start is
    // built, and report the balance the new adjustment reaches.
    AdminGameplayMutationResult set_admin_em_balance(const json::Value& target, const json::Value& starting_balance,
                                                     const json::Value& identity);
    AdminEmBalanceChange set_admin_em_balance(const json::Value& target, const json::Value& starting_balance);
    AdminGameplayMutationResult adjust_admin_em_balance(const json::Value& delta, const json::Value& starting_balance,
                                                        const json::Value& identity);
    AdminEmBalanceChange adjust_admin_em_balance(const json::Value& delta, const json::Value& starting_balance);

    // Gameplay record writers; defined in record_operations.cpp. Each
    // returns whether it committed.
    json::Value trophy_lodges_snapshot() const;
    // Hunt telemetry kept for a later harvest; defined in
    // hunt_telemetry_domain.cpp. Keeping skips animals whose harvest is
    // stored; ending a hunt session forgets its animals.
    bool keep_hunt_telemetry(std::string_view game_session_id, const std::vector<KeptAnimalTelemetry>& animals);
    bool forget_hunt_telemetry(std::string_view game_session_id, std::int64_t individual);
    // The session's kept animals that `wanted` names (all without it), least
    // recently changed first.
    std::vector<KeptAnimalTelemetry> kept_hunt_telemetry(
        std::string_view game_session_id, const std::function<bool(std::int64_t individual)>& wanted = {}) const;
    bool start_hunt_session(std::string_view game_session_id, std::int64_t started_at_us,
                            std::optional<std::int64_t> reserve_id, bool multiplayer, std::optional<bool> is_host);
    bool end_hunt_session(std::string_view game_session_id, std::int64_t ended_at_us);
    bool apply_feeder_refill(const FeederRefill& fill);
    bool record_purchased_dog_report(const json::Value& guid, const json::Value& item_id, const json::Value& metadata);
    bool record_ethical_harvest_and_unlock(std::string_view operation_id, std::span<const std::int64_t> thresholds,
                                           std::int64_t reward, std::int64_t at, const AchievementIds& ids = {});
    bool record_symbol_ethical_harvest_and_unlock(std::string_view operation_id, std::span<const std::int64_t> thresholds,
                                                  std::int64_t reward, std::int64_t at, const AchievementIds& ids,
                                                  std::optional<std::int64_t> reached);
    // The stored record (the first one on a replay) and whether it was new.
    std::pair<json::Value, bool> record_collectable(std::string_view operation_id, const CollectablePickup& pickup);
    bool record_harvest_statistics_kill(std::string_view operation_id, std::int64_t species_id);
    bool record_harvest_statistics_weapon(std::string_view operation_id, std::int64_t weapon_id,
                                          std::int64_t ammunition_id, std::int64_t distance_cms);
    // Many statistics counter credits under one transition, in order; a
    // refused credit skips only itself.
    std::vector<CreditOutcome> record_statistics_credits(std::span<const StatisticsCredit> credits);
    bool record_statistics_spot(std::string_view operation_id, std::int64_t species_id);
    bool record_statistics_track(std::string_view operation_id, std::int64_t species_id);
    bool record_statistics_miss(std::string_view operation_id, std::int64_t weapon_id, std::int64_t ammunition_id);
    // Takes the hunt session fingerprint (64 hex digits), the form the
    // heartbeat holds; a raw session id is refused.
    bool record_statistics_movement(std::string_view session_fingerprint, std::int64_t xpos, std::int64_t ypos,
                                    std::int64_t zpos, std::int64_t clock_seconds);
    bool record_harvest_reward(std::string_view operation_id, std::int64_t kill_id, double css);
    template <std::same_as<bool> B>
    bool record_harvest_reward(std::string_view, std::int64_t, B) = delete;  // a boolean is no CSS
    bool record_taxidermy(std::string_view operation_id, std::int64_t kill_id, std::string_view currency,
                          std::optional<std::string_view> timestamp, bool is_skull = false);
    bool record_hunt_detail(std::string_view operation_id, const HuntDetailRecord& record);
    bool record_trophy_detail(std::string_view operation_id, const TrophyDetailRecord& record);
    bool create_lodge(const json::Value& lodge_id, const json::Value& lodge_type_define, const json::Value& name);
    bool replace_lodge_animal_slots(const json::Value& lodge_id, const json::Value& animal_slots);
    bool replace_lodge_slots(const json::Value& lodge_id, const json::Value& animal_slots, const json::Value& replace_animal,
                             const json::Value& weapon_slots, const json::Value& replace_weapon);
    bool write_lodge_settings(const json::Value& lodge_id, const json::Value& name, const json::Value& locked,
                              const json::Value& style_id);
    bool record_weapon_skill_progress(std::string_view operation_id, std::span<const std::int64_t> variant_ids,
                                      double increment);
    bool record_spotting_skill_progress(std::string_view operation_id, std::int64_t species_id,
                                        double increment = SPOTTING_SKILL_PER_SPOT);
    bool record_tracking_skill_progress(std::string_view operation_id, std::int64_t species_id,
                                        double increment = TRACKING_SKILL_PER_TRACK);
    // Many skill credits under one transition of the domain, in order; a
    // refused credit skips only itself (its outcome holds the refusal).
    std::vector<SkillCreditOutcome> record_skill_credits(std::span<const SkillCredit> credits);
    // A boolean is no increment.
    template <std::same_as<bool> B>
    bool record_weapon_skill_progress(std::string_view, std::span<const std::int64_t>, B) = delete;
    template <std::same_as<bool> B>
    bool record_spotting_skill_progress(std::string_view, std::int64_t, B) = delete;
    template <std::same_as<bool> B>
    bool record_tracking_skill_progress(std::string_view, std::int64_t, B) = delete;
    bool record_harvest_score(std::string_view operation_id, const HarvestScore& score);
    bool record_leaderboard_range(std::string_view operation_id, std::int64_t kill_id, std::int64_t base_species_id,
                                  std::int64_t distance_cm, std::int64_t at);
    bool set_profile_appearance(const json::Value& appearance);
    bool set_license_accepted(const json::Value& accepted = json::Value(true));

    // Purchase delivery to running sessions; defined in purchase_delivery.cpp.
    bool mark_purchase_grants_delivered(std::string_view game_session_id, const json::Value& delivered_count);
    // The claimed grants in ledger order; the claim is durable before they
    // are returned.
    json::Value consume_undelivered_grants(std::string_view game_session_id, const json::Value& max_count);
    std::optional<json::Value> consume_next_undelivered_grant(std::string_view game_session_id);

    // For domain writers: hold this from the read of a stored domain to the
    // end of the commit, so no writer works from a stale read.
    std::unique_lock<std::recursive_mutex> writer_lock() const { return std::unique_lock(mutex_); }
    // A copy of the stored domain; none while the document has no such key.
    std::optional<json::Value> stored_domain(std::string_view key) const;
    // The single commit path of every writer: the complete new value of each
    // changed domain, landing together under one new revision. A failure at
    // any step leaves the file and the value as they were.
    void commit_domains(std::map<std::string, json::Value> changes);

    // Takes the writer lock for the batch's whole life: until it ends, every
    // writer of this state stages its change on the in-memory document, which
    // later reads see, and the batch's commit lands them all under one new
    // revision (gameplay_state_batch.hpp). A batch is not re-entrant.
    GameplayStateBatch batch();

private:
    friend class GameplayStateBatch;
    // What an open batch needs to undo: each touched domain as it was
    // before the batch (none: it did not exist).
    struct BatchOriginals {
        std::map<std::string, std::optional<json::Value>, std::less<>> domains;
        // Domains changed in place, each with the step that puts it back
        // exactly; run newest first, after `domains` are restored.
        std::vector<std::function<void(json::Object& domains)>> in_place;
        bool standing = false;  // a staged change counts for the leaderboards
    };
    // Lands normal-form changes: staged into the open batch, else committed.
    // The instance lock must be held.
    void land_locked(std::map<std::string, json::Value>& changes);
    void stage_locked(std::map<std::string, json::Value>& changes);
    // Counts one standing change; the instance lock must be held.
    void note_standing_locked() const {
        if (standing_) standing_->fetch_add(1, std::memory_order_acq_rel);
    }

    // In-place landing of a ledger domain (gameplay_state_batch.cpp). A
    // batch's credits would otherwise copy thousands of surviving ledger ids
    // into each new domain. `next` is the stored domain `key`'s new value in
    // normal form with an empty `ledger_key`; the stored ledger moves by
    // `roll`. Inside a batch the stored domain changes in place and the
    // batch keeps how to undo it; outside one it is an ordinary commit. The
    // instance lock must be held and the domain stored.
    void land_rolled_locked(std::string_view key, std::string_view ledger_key, json::Value next,
                            detail::LedgerRoll roll);

    // commit_domains for values a domain transition returned in normal
    // form: they are not normalised again.
    void commit_normal_domains(std::map<std::string, json::Value>& changes);
    json::Value read_document();
    void write_atomic(const json::Value& document) const;
    json::Value domain_or(std::string_view key, json::Value fallback) const;
    // The common pattern of the record writers: the transition over the
    // stored domain (or its empty shape), committed only when it changed.
    template <class Transition>
    bool commit_transition(std::string_view key, json::Value (*empty)(), Transition&& transition);
    template <class Rolled>
    auto commit_rolled_transition(std::string_view key, std::string_view ledger_key, json::Value (*empty)(),
                                  Rolled&& rolled);
    AdminGameplayMutationResult admin_em_commit(bool set_mode, double amount, const json::Value& start,
                                                const std::optional<json::Value>& identity);
    // The stored domain itself; the instance lock must be held.
    const json::Value* stored_locked(std::string_view key) const { return value_.at("domains").find(key); }
    json::Value world_items_base_locked() const;
    void add_inventory_sync_locked(std::map<std::string, json::Value>& changes, const json::Value& patches) const;
    void apply_world_item_batch(const json::Value& patches, bool sync_inventory);

    std::filesystem::path path_;
    std::string subject_fingerprint_;
    std::filesystem::path ownership_path_;
    std::size_t max_document_bytes_;
    mutable std::recursive_mutex mutex_;
    files::LockFile ownership_;
    json::Value value_;
    bool loaded_ = false;
    // The stored text's length (sizes the next commit's buffers) and whether
    // the document's folder is known to exist: once per open, not per commit.
    mutable std::size_t stored_bytes_ = 0;
    mutable bool folder_made_ = false;
    BatchOriginals* batch_ = nullptr;  // the open batch's; under mutex_
    std::shared_ptr<std::atomic<std::uint64_t>> standing_;  // under mutex_
};

// The name older callers use.
using InventoryState = GameplayState;

}  // namespace brackmoor::server::state
