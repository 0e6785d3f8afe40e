/*
 * Implements the JSON value and its insertion-ordered object. An object keeps its members in a
 * vector and, once it has more than 16 of them, an open-addressing hash index of positions into
 * that vector; every change to the members must leave the two in step. Lookups go through
 * `position`, which picks the index or a linear scan, and `insert_or_assign` and `erase` update
 * the index in place where they can and rebuild it otherwise. `Value` wraps a variant whose
 * integers are normalised on construction, so a number that fits int64 is not held as big integer
 * text.
 */
#include "common/json/value.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "common/json/detail.hpp"

namespace brackmoor::json {

namespace {

// Objects up to this size are searched linearly; larger ones get an index.
constexpr std::size_t INDEX_THRESHOLD = 16;

// Being `[[noreturn]]`, it can end the accessors below without a dummy return value.
[[noreturn]] void wrong_kind() { throw TypeError("JSON value has another type"); }

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// Accepts "0", "-12" and also "-0"; refuses "", "-", "+1" and "007". A leading zero is allowed
// only when it is the sole digit, which keeps the text of a big integer canonical.
bool valid_integer_text(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    if (s.front() == '0') return s.size() == 1;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Open addressing over member positions: slot value 0 is empty, else the
// position plus one. Keys are read from the members, so moving the member
// vector never invalidates the index.
struct Object::Index {
    std::vector<std::uint32_t> slots;
    // Slot count minus one. The count is a power of two, so `hash & mask` picks a slot and `(slot
    // + 1) & mask` wraps at the end.
    std::size_t mask = 0;
};

Object::Object() noexcept = default;

Object::Object(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    for (const auto& m : members) insert_or_assign(m.first, m.second);
}

// The index can be copied as it is because it holds positions, not pointers, and the copied
// members have the same positions.
Object::Object(const Object& other) : members_(other.members_) {
    if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

Object::Object(Object&& other) noexcept = default;

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        // Copying first leaves this object untouched if the copy throws, and keeps `other` alive
        // when it is nested inside one of this object's own values.
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object& Object::operator=(Object&& other) noexcept = default;

Object::~Object() = default;

std::ptrdiff_t Object::position(std::string_view key) const noexcept {
    if (index_) {
        // Linear probing from the key's home slot. The loop ends because at least half of the
        // slots are empty: both the rebuild and the insert keep members * 2 within the slot count.
        std::size_t slot = hash_key(key) & index_->mask;
        while (true) {
            const std::uint32_t v = index_->slots[slot];
            if (v == 0) return -1;
            if (members_[v - 1].first == key) return static_cast<std::ptrdiff_t>(v - 1);
            slot = (slot + 1) & index_->mask;
        }
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Returns false when two members share a key (the index then holds the
// first of them).
bool detail::ObjectAccess::build_index(Object& object) {
    const std::size_t n = object.members_.size();
    if (n <= INDEX_THRESHOLD) {
        object.index_.reset();
        // A key's length and first eight bytes settle nearly every pair;
        // only keys alike in both are compared in full.
        std::array<std::uint64_t, INDEX_THRESHOLD> heads;
        std::array<std::size_t, INDEX_THRESHOLD> sizes;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& key = object.members_[i].first;
            heads[i] = detail::key_head(key);
            sizes[i] = key.size();
        }
        // Compares each key with the ones before it, at most 120 pairs for 16 members, without
        // allocating.
        for (std::size_t i = 1; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (heads[i] == heads[j] && sizes[i] == sizes[j] && object.members_[i].first == object.members_[j].first) {
                    return false;
                }
            }
        }
        return true;
    }
    // Doubles until the table is at most half full: 17 to 32 members get 64 slots, 33 members need
    // 66 and get 128.
    std::size_t capacity = 64;
    while (capacity < n * 2) capacity *= 2;
    auto index = std::make_unique<Object::Index>();
    index->slots.assign(capacity, 0);
    index->mask = capacity - 1;
    bool unique = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = object.members_[i].first;
        std::size_t slot = hash_key(key) & index->mask;
        while (index->slots[slot] != 0) {
            if (object.members_[index->slots[slot] - 1].first == key) {
                unique = false;
                break;
            }
            slot = (slot + 1) & index->mask;
        }
        // After a duplicate the slot is still occupied, so this is skipped and the first position
        // stays. The loop goes on regardless, so the remaining keys are indexed too.
        if (index->slots[slot] == 0) index->slots[slot] = static_cast<std::uint32_t>(i + 1);
    }
    object.index_ = std::move(index);
    return unique;
}

// Takes over a whole member list at once, checking for repeated keys in the same pass that builds
// the index. On false the object still holds the repeated members, so the caller must not use it
// as a normal object.
bool detail::ObjectAccess::adopt(Object& object, Object::Members&& members, bool last_wins) {
    object.members_ = std::move(members);
    if (build_index(object)) return true;
    if (!last_wins) return false;
    // A repeated key keeps its first position and its last value.
    Object::Members all = std::move(object.members_);
    object.members_.clear();
    // The old index must go before the members are inserted again: its positions refer to the list
    // just moved away, and `position` would read past the emptied vector.
    object.index_.reset();
    object.members_.reserve(all.size());
    for (auto& m : all) object.insert_or_assign(m.first, std::move(m.second));
    return true;
}

void Object::rebuild_index() { detail::ObjectAccess::build_index(*this); }

Value* Object::find(std::string_view key) noexcept {
    const auto pos = position(key);
    return pos < 0 ? nullptr : &members_[static_cast<std::size_t>(pos)].second;
}

const Value* Object::find(std::string_view key) const noexcept {
    const auto pos = position(key);
    return pos < 0 ? nullptr : &members_[static_cast<std::size_t>(pos)].second;
}

Value& Object::at(std::string_view key) {
    if (Value* v = find(key)) return *v;
    throw TypeError("JSON object key is missing");
}

const Value& Object::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw TypeError("JSON object key is missing");
}

// The returned reference lasts only until the members next move, as an append or an erase can
// cause.
Value& Object::insert_or_assign(std::string_view key, Value value) {
    const auto pos = position(key);
    if (pos >= 0) {
        Value& slot = members_[static_cast<std::size_t>(pos)].second;
        slot = std::move(value);
        return slot;
    }
    members_.emplace_back(std::string(key), std::move(value));
    const std::size_t n = members_.size();
    // With 64 slots, the 32nd member still fits in place; the 33rd would need 66, so the index is
    // rebuilt with 128. Without an index, the 17th member triggers the first build.
    if (index_ && n * 2 <= index_->slots.size()) {
        std::size_t slot = hash_key(key) & index_->mask;
        while (index_->slots[slot] != 0) slot = (slot + 1) & index_->mask;
        // The key is known to be absent, so the first empty slot on its probe path is the right
        // one. The stored number is the new size, which equals the last position plus one.
        index_->slots[slot] = static_cast<std::uint32_t>(n);
    } else if (n > INDEX_THRESHOLD) {
        rebuild_index();
    }
    return members_.back().second;
}

bool Object::erase(std::string_view key) {
    const auto pos = position(key);
    if (pos < 0) return false;
    const auto at = static_cast<std::size_t>(pos);
    // Going from 17 members to 16 drops the index, since `rebuild_index` resets it at or below the
    // threshold.
    if (!index_ || members_.size() - 1 <= INDEX_THRESHOLD) {
        members_.erase(members_.begin() + pos);
        rebuild_index();
        return true;
    }
    // A large object (a long-lived account's records) loses a member
    // without rehashing every key: the slot is taken out and the later
    // positions move down one.
    unindex(at);
    // Must come after `unindex`, which reads the keys at their old positions.
    members_.erase(members_.begin() + pos);
    const auto erased = static_cast<std::uint32_t>(at + 1);
    // Erasing position 3 gives `erased` 4: a slot holding 5 becomes 4, while smaller values and
    // empty slots (0) stay.
    for (std::uint32_t& slot : index_->slots) slot -= slot > erased ? 1 : 0;
    return true;
}

// Removes member `at`'s slot, shifting the rest of its probe run back so
// every key stays reachable from its home slot.
void Object::unindex(std::size_t at) noexcept {
    std::vector<std::uint32_t>& slots = index_->slots;
    const std::size_t mask = index_->mask;
    const auto wanted = static_cast<std::uint32_t>(at + 1);
    // Searches by stored position rather than by key. The member must be in the index, or this
    // loop would not find its end.
    std::size_t hole = hash_key(members_[at].first) & mask;
    while (slots[hole] != wanted) hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask; slots[next] != 0; next = (next + 1) & mask) {
        // Distances are taken modulo the table size, so runs that wrap work too. With mask 63,
        // hole 63 and next 1, a key with home 62 is 3 slots from home and 2 from the hole, so it
        // moves; one with home 0 is only 1 from home and stays, as a lookup starting at 0 would
        // miss slot 63.
        const std::size_t home = hash_key(members_[slots[next] - 1].first) & mask;
        // Movable when the hole lies on its probe path from home to here.
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            slots[hole] = slots[next];
            hole = next;
        }
    }
    // Only the last hole is emptied; clearing an earlier one would cut the probe run and hide the
    // keys behind it.
    slots[hole] = 0;
}

void Object::clear() noexcept {
    members_.clear();
    index_.reset();
}

bool Object::operator==(const Object& other) const {
    if (members_.size() != other.members_.size()) return false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const auto& [key, value] = members_[i];
        // Tries the same position first, which avoids hashing when both objects have the same
        // order. With equal sizes and unique keys, checking one direction is enough.
        const Value* theirs = other.members_[i].first == key ? &other.members_[i].second : other.find(key);
        if (theirs == nullptr || !(*theirs == value)) return false;
    }
    return true;
}

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

Value::Value(unsigned long long i) {
    // 9223372036854775807 is stored as int64; 9223372036854775808 becomes big integer text.
    if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        data_ = BigInteger{std::to_string(i)};
    } else {
        data_ = static_cast<std::int64_t>(i);
    }
}

// Goes through the text check, so malformed digits throw `TypeError` and `BigInteger{"42"}` ends
// up as the int64 42.
Value::Value(BigInteger b) : Value(integer_from_text(b.digits)) {}

Value Value::integer_from_text(std::string_view decimal) {
    if (!valid_integer_text(decimal)) throw TypeError("JSON integer text is invalid");
    std::int64_t v = 0;
    const auto res = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
    Value out;
    // The syntax is already checked, so a failure here means the number is out of int64 range.
    // "-0" parses to plain 0.
    if (res.ec == std::errc() && res.ptr == decimal.data() + decimal.size()) {
        out.data_ = v;
    } else {
        // Sets the variant directly; the `Value(BigInteger)` constructor calls this function and
        // would recurse without end.
        out.data_ = BigInteger{std::string(decimal)};
    }
    return out;
}

bool Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    wrong_kind();
}

std::int64_t Value::as_int64() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    wrong_kind();
}

const BigInteger& Value::as_big_integer() const {
    if (const auto* b = std::get_if<BigInteger>(&data_)) return *b;
    wrong_kind();
}

double Value::as_double() const {
    if (const double* d = std::get_if<double>(&data_)) return *d;
    wrong_kind();
}

const std::string& Value::as_string() const {
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    wrong_kind();
}

std::string& Value::as_string() {
    if (auto* s = std::get_if<std::string>(&data_)) return *s;
    wrong_kind();
}

const Array& Value::as_array() const {
    if (const auto* a = std::get_if<Array>(&data_)) return *a;
    wrong_kind();
}

Array& Value::as_array() {
    if (auto* a = std::get_if<Array>(&data_)) return *a;
    wrong_kind();
}

const Object& Value::as_object() const {
    if (const auto* o = std::get_if<Object>(&data_)) return *o;
    wrong_kind();
}

Object& Value::as_object() {
    if (auto* o = std::get_if<Object>(&data_)) return *o;
    wrong_kind();
}

std::string Value::integer_text() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return std::to_string(*i);
    // Any kind other than the two integer ones throws `TypeError` here.
    return as_big_integer().digits;
}

const Value* Value::find(std::string_view key) const { return as_object().find(key); }
Value* Value::find(std::string_view key) { return as_object().find(key); }
const Value& Value::at(std::string_view key) const { return as_object().at(key); }
Value& Value::at(std::string_view key) { return as_object().at(key); }

const Value& Value::at(std::size_t index) const {
    const Array& a = as_array();
    if (index >= a.size()) throw TypeError("JSON array index is out of range");
    return a[index];
}

Value& Value::at(std::size_t index) {
    Array& a = as_array();
    if (index >= a.size()) throw TypeError("JSON array index is out of range");
    return a[index];
}

// The variant compares the held alternative before its content, which keeps 1 and 1.0 apart. Big
// integers can be compared as text because their digits are canonical. A NaN is unequal even to
// itself, and so is any array or object containing one.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

const char* kind_name(Value::Kind kind) noexcept {
    switch (kind) {
        case Value::Kind::null:
            return "null";
        case Value::Kind::boolean:
            return "boolean";
        // Both integer kinds share one name, so the storage split at the int64 limit does not show
        // in messages.
        case Value::Kind::integer:
        case Value::Kind::big_integer:
            return "integer";
        case Value::Kind::number:
            return "number";
        case Value::Kind::string:
            return "string";
        case Value::Kind::array:
            return "array";
        case Value::Kind::object:
            return "object";
    }
    return "value";
}

}  // namespace brackmoor::json
