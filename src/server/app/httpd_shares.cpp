#include "server/app/httpd_shares.hpp"

#include <arpa/inet.h>

#include <array>
#include <limits>
#include <utility>

namespace brackmoor::server::detail {

namespace {

constexpr std::size_t IPV6_CLIENT_BYTES = 8;  // a /64
constexpr std::size_t IPV6_WIDE_BYTES = 6;    // a /48

std::string tagged(char tag, const unsigned char* bytes, std::size_t size) {
    std::string key(1, tag);
    key.append(reinterpret_cast<const char*>(bytes), size);
    return key;
}

// A share of the narrowest group; the wider group of an IPv6 client holds
// WIDE_GROUP_SHARES of them.
std::size_t group_share(std::size_t share, std::size_t index) {
    if (index == 0) return share;
    return share > std::numeric_limits<std::size_t>::max() / WIDE_GROUP_SHARES ? std::numeric_limits<std::size_t>::max()
                                                                               : share * WIDE_GROUP_SHARES;
}

// Whether `bytes` more stay within `limit` beside `held`.
bool within(std::size_t held, std::size_t bytes, std::size_t limit) { return held <= limit && bytes <= limit - held; }

}  // namespace

std::vector<std::string> client_groups(const std::string& client) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, client.c_str(), bytes.data()) == 1) return {tagged('4', bytes.data(), 4)};
    if (inet_pton(AF_INET6, client.c_str(), bytes.data()) == 1) {
        return {tagged('6', bytes.data(), IPV6_CLIENT_BYTES), tagged('w', bytes.data(), IPV6_WIDE_BYTES)};
    }
    return {"?" + client};
}

// ---- connections ----

ConnectionTable::Place::~Place() {
    if (table_ != nullptr) table_->leave(*this);
}

ConnectionTable::ConnectionTable(Limits limits) : limits_(limits) {}

std::size_t ConnectionTable::share_of(const Place& place, std::size_t index) const {
    return place.shared_ ? group_share(limits_.share, index) : std::numeric_limits<std::size_t>::max();
}

ConnectionTable::Admission ConnectionTable::admit(Place& place, std::vector<std::string> groups, bool shared,
                                                  CloseConnection close) {
    CloseConnection give_way;
    Admission admission = Admission::admitted;
    {
        std::lock_guard lock(mutex_);
        place.table_ = this;
        place.groups_ = std::move(groups);
        place.shared_ = shared;
        bool admit = true;
        bool twice = false;  // a group already has a second share's worth refused
        for (std::size_t i = 0; i < place.groups_.size(); ++i) {
            const auto entry = groups_.find(place.groups_[i]);
            if (entry == groups_.end()) continue;
            if (entry->second.admitted >= share_of(place, i)) admit = false;
            if (entry->second.refused >= share_of(place, i)) twice = true;
        }
        if (admit && admitted_ >= limits_.connections) {
            // The bound is full: the holder with the most gives way, or the newcomer is refused.
            Place* victim = closing_ < limits_.closing ? victim_for(place.groups_.back()) : nullptr;
            if (victim != nullptr) {
                detach(*victim);
                victim->kind_ = Place::Kind::evicted;
                --admitted_;
                for (const std::string& key : victim->groups_) {
                    --groups_[key].admitted;
                    forget_if_empty(key);
                }
                ++closing_;
                give_way = std::move(victim->close_);
            } else {
                admit = false;
            }
        }
        if (admit) {
            std::list<Place*>& busy = groups_[place.groups_.back()].busy;
            busy.push_back(&place);
            place.at_ = std::prev(busy.end());
            place.tier_ = Place::Tier::busy;
            place.kind_ = Place::Kind::admitted;
            place.close_ = std::move(close);
            ++admitted_;
            for (const std::string& key : place.groups_) ++groups_[key].admitted;
        } else if (!twice && refusals_ < limits_.refusals) {
            admission = Admission::refused;
            place.kind_ = Place::Kind::refused;
            ++refusals_;
            for (const std::string& key : place.groups_) ++groups_[key].refused;
        } else {
            admission = Admission::dropped;
        }
    }
    if (give_way) give_way();
    return admission;
}

ConnectionTable::Place* ConnectionTable::victim_for(const std::string& holder) {
    const auto own = groups_.find(holder);
    const std::size_t held = own == groups_.end() ? 0 : own->second.admitted;
    Group* best = nullptr;
    for (auto& [key, group] : groups_) {
        if (group.waiting.empty() && group.body.empty()) continue;  // nothing that may give way, or no holder
        if (key != holder && group.admitted <= held) continue;      // only to a holder with fewer, or itself
        if (best == nullptr || group.admitted > best->admitted) best = &group;
    }
    if (best == nullptr) return nullptr;
    return best->waiting.empty() ? best->body.front() : best->waiting.front();
}

std::list<ConnectionTable::Place*>& ConnectionTable::Group::tier(Place::Tier tier) noexcept {
    return tier == Place::Tier::waiting ? waiting : tier == Place::Tier::body ? body : busy;
}

void ConnectionTable::detach(Place& place) noexcept {
    groups_.find(place.groups_.back())->second.tier(place.tier_).erase(place.at_);
    place.tier_ = Place::Tier::none;
}

void ConnectionTable::retier(Place& place, Place::Tier tier) noexcept {
    // Moved to the end of its new tier, without an allocation.
    Group& holder = groups_.find(place.groups_.back())->second;
    std::list<Place*>& to = holder.tier(tier);
    to.splice(to.end(), holder.tier(place.tier_), place.at_);
    place.tier_ = tier;
}

void ConnectionTable::waiting(Place& place) {
    std::lock_guard lock(mutex_);
    if (place.kind_ == Place::Kind::admitted) retier(place, Place::Tier::waiting);
}

bool ConnectionTable::reading_body(Place& place) {
    std::lock_guard lock(mutex_);
    if (place.kind_ == Place::Kind::evicted) return false;
    if (place.kind_ == Place::Kind::admitted) retier(place, Place::Tier::body);
    return true;
}

bool ConnectionTable::busy(Place& place) {
    std::lock_guard lock(mutex_);
    if (place.kind_ == Place::Kind::evicted) return false;
    if (place.kind_ == Place::Kind::admitted) retier(place, Place::Tier::busy);
    return true;
}

void ConnectionTable::leave(Place& place) noexcept {
    std::lock_guard lock(mutex_);
    switch (place.kind_) {
        case Place::Kind::admitted:
            detach(place);
            --admitted_;
            for (const std::string& key : place.groups_) {
                --groups_.find(key)->second.admitted;
                forget_if_empty(key);
            }
            break;
        case Place::Kind::refused:
            --refusals_;
            for (const std::string& key : place.groups_) {
                --groups_.find(key)->second.refused;
                forget_if_empty(key);
            }
            break;
        case Place::Kind::evicted:
            --closing_;
            break;
        case Place::Kind::none:
            break;
    }
    place.kind_ = Place::Kind::none;
}

void ConnectionTable::forget_if_empty(const std::string& key) noexcept {
    const auto entry = groups_.find(key);
    if (entry == groups_.end()) return;
    const Group& group = entry->second;
    if (group.admitted == 0 && group.refused == 0 && group.busy.empty() && group.waiting.empty() && group.body.empty()) {
        groups_.erase(entry);
    }
}

std::size_t ConnectionTable::admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
}

std::size_t ConnectionTable::refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
}

std::size_t ConnectionTable::groups() const {
    std::lock_guard lock(mutex_);
    return groups_.size();
}

// ---- request bodies ----

BodyBudget::Charge::~Charge() {
    if (budget_ != nullptr) budget_->give(*this);
}

BodyBudget::BodyBudget(Limits limits) : limits_(limits) {}

void BodyBudget::start(Charge& charge, std::vector<std::string> groups, std::optional<std::size_t> declared,
                       CloseConnection close) {
    std::lock_guard lock(mutex_);
    charge.budget_ = this;
    charge.groups_ = std::move(groups);
    charge.small_ = !declared || *declared <= limits_.small_body;
    charge.close_ = std::move(close);
    for (const std::string& key : charge.groups_) ++groups_[key].bodies;
    std::list<Charge*>& unfinished = groups_[charge.groups_.back()].unfinished;
    unfinished.push_back(&charge);
    charge.at_ = std::prev(unfinished.end());
    charge.unfinished_ = true;
}

bool BodyBudget::within_shares(const Charge& charge, std::size_t bytes) const {
    for (std::size_t i = 0; i < charge.groups_.size(); ++i) {
        const auto entry = groups_.find(charge.groups_[i]);
        if (!within(entry == groups_.end() ? 0 : entry->second.held, bytes, group_share(limits_.share, i))) return false;
    }
    return true;
}

bool BodyBudget::pool_fits(const Charge& charge, std::size_t bytes, bool small) const {
    const std::size_t general_free = limits_.total - limits_.reserve - general_used_;
    if (!small) return within(charge.reserve_, bytes, general_free);  // its reserve bytes move out with it
    return bytes <= general_free + (limits_.reserve - reserve_used_);
}

BodyBudget::Charge* BodyBudget::victim_for(const Charge& charge, std::size_t bytes, bool small) const {
    const std::string& holder = charge.groups_.back();
    const auto own = groups_.find(holder);
    const std::size_t held = own == groups_.end() ? 0 : own->second.held;
    // Only a holder with more than this one would hold with these bytes.
    const std::size_t after = held + bytes < held ? std::numeric_limits<std::size_t>::max() : held + bytes;
    Charge* best = nullptr;
    std::size_t best_held = 0;
    for (const auto& [key, group] : groups_) {
        if (key == holder || group.held <= after || (best != nullptr && group.held <= best_held)) continue;
        for (Charge* candidate : group.unfinished) {
            // A large body needs bytes outside the reserve.
            if (small ? candidate->total_ > 0 : candidate->general_ > 0) {
                best = candidate;
                best_held = group.held;
                break;
            }
        }
    }
    return best;
}

void BodyBudget::add_held(const Charge& charge, std::size_t bytes) {
    for (const std::string& key : charge.groups_) groups_[key].held += bytes;
}

void BodyBudget::remove_held(const Charge& charge, std::size_t bytes) noexcept {
    for (const std::string& key : charge.groups_) groups_.find(key)->second.held -= bytes;
}

void BodyBudget::evict(Charge& victim, std::vector<CloseConnection>& closes) {
    groups_.find(victim.groups_.back())->second.unfinished.erase(victim.at_);
    victim.unfinished_ = false;
    victim.evicted_ = true;
    general_used_ -= victim.general_;
    reserve_used_ -= victim.reserve_;
    remove_held(victim, victim.total_);
    releasing_ += victim.total_;
    victim.general_ = 0;
    victim.reserve_ = 0;
    closes.push_back(std::move(victim.close_));
}

bool BodyBudget::fits(const Charge& charge, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (charge.evicted_ || !within_shares(charge, length)) return false;
    const bool small = charge.small_ && within(charge.total_, length, limits_.small_body);
    return pool_fits(charge, length, small) || victim_for(charge, length, small) != nullptr;
}

BodyBudget::Take BodyBudget::take(Charge& charge, std::size_t bytes) {
    std::vector<CloseConnection> closes;
    Take result = Take::taken;
    {
        std::lock_guard lock(mutex_);
        const bool small = charge.small_ && within(charge.total_, bytes, limits_.small_body);
        if (charge.evicted_) {
            result = Take::evicted;
        } else if (!within_shares(charge, bytes)) {
            result = Take::refused;
        } else {
            while (!pool_fits(charge, bytes, small)) {
                Charge* victim = victim_for(charge, bytes, small);
                if (victim == nullptr || !within(releasing_, victim->total_, limits_.releasing)) {
                    result = Take::refused;
                    break;
                }
                evict(*victim, closes);
            }
        }
        if (result == Take::taken) {
            if (small) {
                const std::size_t general = std::min(bytes, limits_.total - limits_.reserve - general_used_);
                general_used_ += general;
                reserve_used_ += bytes - general;
                charge.general_ += general;
                charge.reserve_ += bytes - general;
            } else {
                charge.small_ = false;
                general_used_ += charge.reserve_ + bytes;
                reserve_used_ -= charge.reserve_;
                charge.general_ += charge.reserve_ + bytes;
                charge.reserve_ = 0;
            }
            charge.total_ += bytes;
            add_held(charge, bytes);
        }
    }
    for (CloseConnection& close : closes) close();
    return result;
}

bool BodyBudget::finish(Charge& charge) {
    if (charge.budget_ == nullptr) return true;  // never started: no body
    std::lock_guard lock(mutex_);
    if (charge.evicted_) return false;
    if (charge.unfinished_) {
        groups_.find(charge.groups_.back())->second.unfinished.erase(charge.at_);
        charge.unfinished_ = false;
    }
    return true;
}

void BodyBudget::give(Charge& charge) noexcept {
    std::lock_guard lock(mutex_);
    if (charge.evicted_) {
        releasing_ -= charge.total_;
    } else {
        general_used_ -= charge.general_;
        reserve_used_ -= charge.reserve_;
        remove_held(charge, charge.total_);
        if (charge.unfinished_) groups_.find(charge.groups_.back())->second.unfinished.erase(charge.at_);
    }
    for (const std::string& key : charge.groups_) {
        --groups_.find(key)->second.bodies;
        forget_if_empty(key);
    }
    charge.budget_ = nullptr;
}

void BodyBudget::forget_if_empty(const std::string& key) noexcept {
    const auto entry = groups_.find(key);
    if (entry == groups_.end()) return;
    const Group& group = entry->second;
    if (group.held == 0 && group.bodies == 0 && group.unfinished.empty()) groups_.erase(entry);
}

std::size_t BodyBudget::used() const {
    std::lock_guard lock(mutex_);
    return general_used_ + reserve_used_;
}

std::size_t BodyBudget::groups() const {
    std::lock_guard lock(mutex_);
    return groups_.size();
}

}  // namespace brackmoor::server::detail
