/*
 * Derives and recognises the operation ids that mark free ammunition grants, and remembers for
 * each session which compatible ammunition its last recorded payload held in at least the floor
 * amount. The id is the sole marker of such a grant, so the function that builds it and the one
 * that tests for it must agree on prefix, length and digit case. HuntAmmoProvenance works the set
 * out before taking its mutex, then replaces the session's entry under the lock, evicting the
 * oldest record when the limit is reached.
 */
#include "server/store/purchase_bonus_ammo.hpp"

#include <map>

#include "common/crypto.hpp"
#include "common/derived_ids.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::store {
namespace {

// The explicit length of 31 keeps the NUL after the 30 visible characters; built from the plain
// literal, the view would end before it and every id would change.
constexpr std::string_view AMMO_TAG{"brackmoor-veltane-hunt-ammo-v1\0", 31};
constexpr std::int64_t IDENTITY_MAX = 2'147'483'647;
constexpr std::size_t OPERATION_HEX_DIGITS = 32;


bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string automatic_ammo_operation_id(std::string_view subject_fingerprint, std::int64_t item_id,
                                        std::int64_t grant_index) {
    if (!crypto::is_hex(subject_fingerprint, 64) || item_id < 0 || item_id > IDENTITY_MAX || grant_index < 0 ||
        grant_index > IDENTITY_MAX) {
        throw PurchaseOverlayError("automatic ammunition identity is invalid");
    }
    // The fields after the tag have fixed widths of 32, 4 and 4 bytes, so no separator is needed
    // to keep two different inputs apart. The range check above makes both casts lossless.
    std::string input(AMMO_TAG);
    input += crypto::hex_decode(subject_fingerprint);
    derived_ids::append_u32_be(input, static_cast<std::uint32_t>(item_id));
    derived_ids::append_u32_be(input, static_cast<std::uint32_t>(grant_index));
    const std::string digest = crypto::sha256_hex(input, crypto::HexCase::lower);
    return std::string(AUTOMATIC_AMMO_OPERATION_PREFIX) + digest.substr(0, OPERATION_HEX_DIGITS);
}

bool is_automatic_ammo_grant(const json::Value& grant) noexcept {
    if (!grant.is_object()) return false;
    const json::Value* id = grant.find("operationId");
    if (id == nullptr || !id->is_string()) return false;
    const std::string_view text = id->as_string();
    // The exact length, 13 prefix characters plus 32 digits, rejects an id with trailing text that
    // the digit loop alone would not bound.
    if (text.size() != AUTOMATIC_AMMO_OPERATION_PREFIX.size() + OPERATION_HEX_DIGITS ||
        !text.starts_with(AUTOMATIC_AMMO_OPERATION_PREFIX)) {
        return false;
    }
    for (const char c : text.substr(AUTOMATIC_AMMO_OPERATION_PREFIX.size())) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

std::optional<std::int64_t> projected_purchase_units(const json::Value& grant,
                                                     std::optional<std::int64_t> catalog_units) noexcept {
    return is_automatic_ammo_grant(grant) ? std::optional<std::int64_t>(HUNT_AMMO_FLOOR) : catalog_units;
}

namespace {

// The compatible ammunition whose rows total at least the floor; none when
// the inventory is malformed.
std::optional<std::set<std::int64_t>> supplied_ammunition(const json::Value& payload, const PurchaseCatalog& catalog) {
    const json::Value* inventory = payload.is_object() ? payload.find("inventory") : nullptr;
    const json::Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array()) return std::nullopt;
    std::set<std::int64_t> owned;
    std::map<std::int64_t, std::int64_t> units;
    for (const json::Value& row : items->as_array()) {
        const json::Value* id = row.is_object() ? row.find("item_id") : nullptr;
        // One row with a bad id voids the whole result instead of being skipped.
        if (id == nullptr || !id->is_int64() || id->as_int64() < 0 || id->as_int64() > IDENTITY_MAX) return std::nullopt;
        // Ownership is noted before the units are read, because a weapon row without units must
        // still count when compatible ammunition is looked up.
        owned.insert(id->as_int64());
        const json::Value* count = row.find("units");
        if (count != nullptr && count->is_int64() && count->as_int64() > 0) {
            std::int64_t& sum = units[id->as_int64()];
            // Comparing with the remaining room keeps the sum within the limit before it is added:
            // at 2,147,483,000 a further 700 exceeds the 647 left and voids the result.
            if (count->as_int64() > IDENTITY_MAX - sum) return std::nullopt;
            sum += count->as_int64();
        }
    }
    std::set<std::int64_t> out;
    for (const std::int64_t ammo : catalog.compatible_ammunition_item_ids(owned)) {
        if (const auto found = units.find(ammo); found != units.end() && found->second >= HUNT_AMMO_FLOOR) out.insert(ammo);
    }
    return out;
}

}  // namespace

void HuntAmmoProvenance::record(const std::string& session_id, const json::Value& payload,
                                const PurchaseCatalog& catalog) noexcept {
    try {
        std::optional<std::set<std::int64_t>> supplied;
        try {
            supplied = supplied_ammunition(payload, catalog);
        } catch (const std::exception&) {
        }
        const std::lock_guard lock(mutex_);
        // The old record goes even when the new payload is malformed, so stale ammunition is not
        // reported. It also moves a session recorded again to the back of the eviction order.
        forget(session_id);
        if (!supplied) return;
        if (order_.size() >= HUNT_AMMO_PROVENANCE_SESSIONS) {
            // This is a copy because forget erases the list node that holds the original string.
            const std::string oldest = order_.front();
            forget(oldest);
        }
        order_.push_back(session_id);
        entries_.emplace(session_id, Entry{std::move(*supplied), std::prev(order_.end())});
    } catch (...) {
        // Out of memory: the session simply has no record.
    }
}

std::optional<std::set<std::int64_t>> HuntAmmoProvenance::supplied(const std::string& session_id) const {
    // No value means the session has no record; an empty set means it was recorded but no
    // ammunition reached the floor. The set is returned by copy, so the caller can use it after
    // the lock is released.
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(session_id);
    if (found == entries_.end()) return std::nullopt;
    return found->second.ammunition;
}

// Takes no lock itself, so the caller must hold mutex_. The list node is erased first, while the
// entry still holds its position.
void HuntAmmoProvenance::forget(const std::string& session_id) {
    const auto found = entries_.find(session_id);
    if (found == entries_.end()) return;
    order_.erase(found->second.position);
    entries_.erase(found);
}

}  // namespace brackmoor::server::store
