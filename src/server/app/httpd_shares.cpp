/*
 * Counts open connections and request body bytes per client group, and picks who yields when
 * either total is full. client_groups turns an address into keys, narrowest first; both tables
 * check every key against its share and use their own mutex for all counts. A connection passes
 * through admit, then active, handling or closing, and its Place's destructor undoes whatever is
 * still counted. A body passes through start, take and finish, and its Charge's destructor gives
 * the bytes back. Callbacks of those that yield are moved out under the lock and run after it is
 * released. Both tables must outlive the Places and Charges that point to them.
 */
#include "server/app/httpd_shares.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace brackmoor::server::detail {

namespace {

constexpr std::size_t IPV6_CLIENT_BYTES = 8;  // a /64
constexpr std::size_t IPV6_WIDE_BYTES = 6;    // a /48

// The key holds raw address bytes, zeros included, so it is built by size and not as a C string.
// The tag keeps a /64, a /48 and an IPv4 key apart in one map.
std::string tagged(char tag, const unsigned char* bytes, std::size_t size) {
    std::string key(1, tag);
    key.append(reinterpret_cast<const char*>(bytes), size);
    return key;
}

// A share of the narrowest group; the wider group of an IPv6 client holds
// WIDE_GROUP_SHARES of them.
std::size_t group_share(std::size_t share, std::size_t index) {
    if (index == 0) return share;
    // Saturates instead of wrapping, so a huge share stays huge: a share of 64 gives 256 for the
    // wider group, and one near the type's maximum gives the maximum.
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
        // The order matters: group_share grants the larger share by position, and the tables take
        // the last key as the holder. 2001:db8:1:2::5 gives the /64 key 2001:db8:1:2 and the /48
        // key 2001:db8:1.
        return {tagged('6', bytes.data(), IPV6_CLIENT_BYTES), tagged('w', bytes.data(), IPV6_WIDE_BYTES)};
    }
    return {"?" + client};
}

// ---- connections ----

ConnectionTable::Place::~Place() {
    // A Place that never went through admit has no table. One that was dropped has, but its kind
    // is none, so leave changes no count.
    if (table_ != nullptr) table_->leave(*this);
}

// The listener's own rule of who may take a holder's quiet connection,
// unlike GiveWay's (common/give_way.hpp), where the owner offering the most
// that may give way goes first whoever asks: a holder gives way only to one
// holding fewer connections (of any kind) than it, or to itself, so two
// clients holding as many never take turns cutting each other's.
bool ConnectionTable::gives_way_to(std::size_t holds, std::size_t asker_holds, bool itself) {
    return itself || holds > asker_holds;
}

ConnectionTable::ConnectionTable(Limits limits, const brackmoor::Clock& clock) : limits_(limits), clock_(clock) {}

std::size_t ConnectionTable::share_of(const Place& place, std::size_t index) const {
    // An unshared client gets a limit its counts cannot reach, so only the total bounds it; its
    // connections are still counted in its groups.
    return place.shared_ ? group_share(limits_.share, index) : std::numeric_limits<std::size_t>::max();
}

// Expects a fresh Place and at least one group: the fields are overwritten without leaving a
// former place, and the last group is read as the holder.
ConnectionTable::Admission ConnectionTable::admit(Place& place, std::vector<std::string> groups, bool shared,
                                                  GiveWay give_way) {
    GiveWay victim_give_way;
    std::uint64_t victim_activity = 0;
    Admission admission = Admission::admitted;
    {
        const Clock::time_point now = clock_.monotonic();
        std::lock_guard lock(mutex_);
        place.table_ = this;
        place.groups_ = std::move(groups);
        place.shared_ = shared;
        bool admit = true;
        bool twice = false;  // a group already has a second share's worth refused
        for (std::size_t i = 0; i < place.groups_.size(); ++i) {
            const auto entry = groups_.find(place.groups_[i]);
            // Looked up with find, so that a newcomer who ends up dropped leaves no empty entry
            // behind.
            if (entry == groups_.end()) continue;
            // One full group is enough to refuse. With a share of 16, the 17th connection of a /64
            // is refused even if its /48 holds far fewer than 64.
            if (entry->second.admitted >= share_of(place, i)) admit = false;
            if (entry->second.refused >= share_of(place, i)) twice = true;
        }
        // Reached only within the shares, so a client past its own share never costs another its
        // connection.
        if (admit && admitted_ >= limits_.connections) {
            // The bound is full: a connection doing nothing gives way, or the newcomer is refused.
            Place* victim = closing_ < limits_.closing ? victim_for(place.groups_.back(), now) : nullptr;
            if (victim != nullptr) {
                // Must come before the counts go down: detach looks up the holder's entry, which
                // forget_if_empty may erase below.
                detach(*victim);
                victim->kind_ = Place::Kind::evicted;
                --admitted_;
                for (const std::string& key : victim->groups_) {
                    --groups_[key].admitted;
                    forget_if_empty(key);
                }
                ++closing_;
                // The victim may leave and be destroyed once the lock is released, so its callback
                // and count are taken out here and the pointer is not used afterwards.
                victim_give_way = std::move(victim->give_way_);
                victim_activity = victim->activity_;
            } else {
                admit = false;
            }
        }
        if (admit) {
            // Looked up only now, since making room may have erased this very entry when the
            // holder gave way to itself. Only the widest group keeps the list.
            std::list<Place*>& others = groups_[place.groups_.back()].others;
            others.push_back(&place);
            // The stored position lets later moves and the removal work without searching the
            // list.
            place.at_ = std::prev(others.end());
            place.handling_ = false;
            place.since_ = now;
            place.activity_ = 0;
            place.kind_ = Place::Kind::admitted;
            place.give_way_ = std::move(give_way);
            ++admitted_;
            for (const std::string& key : place.groups_) ++groups_[key].admitted;
        } else if (!twice && refusals_ < limits_.refusals) {
            // A refusal counts in its own pool and in its groups' refused, not in admitted. Its
            // give_way is not kept, as it is in no list a victim is chosen from.
            admission = Admission::refused;
            place.kind_ = Place::Kind::refused;
            ++refusals_;
            for (const std::string& key : place.groups_) ++groups_[key].refused;
        } else {
            admission = Admission::dropped;
        }
    }
    // Run without the lock, because a callback that reports back to this table would block on the
    // mutex its own thread holds.
    if (victim_give_way) victim_give_way(victim_activity);
    return admission;
}

// Called under the lock. Looks only at the front of each holder's others, so the cost grows with
// the groups, not with the connections.
ConnectionTable::Place* ConnectionTable::victim_for(const std::string& holder, Clock::time_point now) {
    const auto own = groups_.find(holder);
    const std::size_t held = own == groups_.end() ? 0 : own->second.admitted;
    const auto quiet = [&](const Place& place) {
        // The marker is tested first: subtracting the smallest time point from now would overflow
        // the signed duration.
        return place.since_ == Clock::time_point::min() || now - place.since_ >= limits_.quiet;
    };
    Group* best = nullptr;
    for (auto& [key, group] : groups_) {
        // Kept in order of their last activity: the first is the quietest.
        if (group.others.empty() || !quiet(*group.others.front())) continue;  // nothing doing nothing, or no holder
        if (!gives_way_to(group.admitted, held, key == holder)) continue;
        // The count decides before the time. For an asker holding 3, a holder of 9 yields before a
        // holder of 7 whose connection has been quiet longer; at equal counts the earlier since_
        // wins, so one that only waits to close comes first.
        if (best == nullptr || group.admitted > best->admitted ||
            (group.admitted == best->admitted && group.others.front()->since_ < best->others.front()->since_)) {
            best = &group;
        }
    }
    return best == nullptr ? nullptr : best->others.front();
}

void ConnectionTable::detach(Place& place) noexcept {
    // handling_ must still name the list the Place is in, since at_ may only be erased from that
    // list.
    Group& holder = groups_.find(place.groups_.back())->second;
    (place.handling_ ? holder.handling : holder.others).erase(place.at_);
}

// Under the lock.
bool ConnectionTable::note(Place& place, std::uint64_t activity, bool handling, Clock::time_point since) {
    if (place.kind_ == Place::Kind::evicted) return false;
    // Refused and dropped connections are in no list, so their reports succeed without moving
    // anything.
    if (place.kind_ != Place::Kind::admitted) return true;
    // Moved without an allocation: to the end of the others (the latest
    // activity), to their front (only waits to close), or among those handling.
    Group& holder = groups_.find(place.groups_.back())->second;
    std::list<Place*>& from = place.handling_ ? holder.handling : holder.others;
    std::list<Place*>& to = handling ? holder.handling : holder.others;
    // The splice keeps at_ valid, also when both lists are the same. From others A, B, C, activity
    // on A gives B, C, A; C then only waiting to close gives C, B, A.
    to.splice(since == Clock::time_point::min() ? to.begin() : to.end(), from, place.at_);
    place.handling_ = handling;
    place.since_ = since;
    place.activity_ = activity;
    return true;
}

bool ConnectionTable::active(Place& place, std::uint64_t activity) {
    const Clock::time_point now = clock_.monotonic();
    std::lock_guard lock(mutex_);
    return note(place, activity, false, now);
}

bool ConnectionTable::handling(Place& place, std::uint64_t activity) {
    const Clock::time_point now = clock_.monotonic();
    std::lock_guard lock(mutex_);
    // The handling list is not searched by victim_for, which is what protects the connection until
    // active or closing moves it back.
    return note(place, activity, true, now);
}

bool ConnectionTable::closing(Place& place, std::uint64_t activity) {
    // Decided under one lock: a connection given way between the check and
    // its move would neither wait among the refusals nor be asked again.
    std::lock_guard lock(mutex_);
    if (place.kind_ == Place::Kind::evicted) {
        // On false the Place stays evicted and keeps its closing_ slot until it leaves.
        if (refusals_ >= limits_.refusals) return false;
        place.kind_ = Place::Kind::refused;
        --closing_;
        ++refusals_;
        // Uses the inserting lookup because the eviction may have removed the group's entry when
        // this was its last connection.
        for (const std::string& key : place.groups_) ++groups_[key].refused;
        return true;
    }
    return note(place, activity, false, Clock::time_point::min());
}

void ConnectionTable::leave(Place& place) noexcept {
    std::lock_guard lock(mutex_);
    switch (place.kind_) {
        case Place::Kind::admitted:
            // The list position goes first: detach needs the entry, and forget_if_empty erases it
            // only once both lists are empty.
            detach(place);
            --admitted_;
            for (const std::string& key : place.groups_) {
                // The unchecked find relies on this connection's own count having kept the entry
                // alive.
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
            // Its group counts were already given back in admit, so only the pool shrinks.
            --closing_;
            break;
        case Place::Kind::none:
            break;
    }
    place.kind_ = Place::Kind::none;
}

// Called under the lock. Any reference to the Group is invalid after the erase, so callers look
// the entry up again for each key.
void ConnectionTable::forget_if_empty(const std::string& key) noexcept {
    const auto entry = groups_.find(key);
    if (entry == groups_.end()) return;
    const Group& group = entry->second;
    if (group.admitted == 0 && group.refused == 0 && group.handling.empty() && group.others.empty()) {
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
    // An IPv6 client adds two entries, its /64 and its /48.
    return groups_.size();
}

// ---- request bodies ----

BodyBudget::Charge::~Charge() {
    if (budget_ != nullptr) budget_->give(*this);
}

BodyBudget::BodyBudget(Limits limits, const brackmoor::Clock& clock) : limits_(limits), clock_(clock) {}

void BodyBudget::start(Charge& charge, std::vector<std::string> groups, std::optional<std::size_t> declared,
                       CloseConnection close) {
    const Clock::time_point now = clock_.monotonic();
    std::lock_guard lock(mutex_);
    charge.budget_ = this;
    charge.groups_ = std::move(groups);
    // An undeclared length starts as small; take reclassifies the body once it outgrows
    // small_body.
    charge.small_ = !declared || *declared <= limits_.small_body;
    charge.close_ = std::move(close);
    charge.started_ = now;
    // This count keeps the entry alive while no bytes are held, which the unchecked finds in
    // remove_held and give depend on.
    for (const std::string& key : charge.groups_) ++groups_[key].bodies;
    unfinished_.push_back(&charge);
    charge.at_ = std::prev(unfinished_.end());
    charge.unfinished_ = true;
}

bool BodyBudget::within_shares(const Charge& charge, std::size_t bytes) const {
    for (std::size_t i = 0; i < charge.groups_.size(); ++i) {
        const auto entry = groups_.find(charge.groups_[i]);
        if (!within(entry == groups_.end() ? 0 : entry->second.held, bytes, group_share(limits_.share, i))) return false;
    }
    return true;
}

// The bodies that would give way for `bytes` more of `charge`, the slowest
// first, into `victims`: none when the bytes fit as they are; false when
// all that may give way would not make room (then `victims` means nothing).
bool BodyBudget::victims_for(const Charge& charge, std::size_t bytes, bool small,
                             std::vector<Charge*>& victims) const {
    victims.clear();
    // The general part is the total less the reserve: 256 with a reserve of 32 leaves 224. The
    // reserve must not exceed the total, or the subtraction wraps.
    std::size_t general_free = limits_.total - limits_.reserve - general_used_;
    std::size_t reserve_free = limits_.reserve - reserve_used_;
    // A large body needs bytes outside the reserve, its own reserve bytes
    // moving out with it; a small one may use either part.
    const auto fits = [&] {
        // Testing general_free first keeps the subtraction from wrapping. With 4 general and 6
        // reserve bytes free, 10 small bytes fit. A large body holding 3 reserve bytes needs 8
        // general ones to add 5.
        return small ? bytes <= general_free || bytes - general_free <= reserve_free
                     : within(charge.reserve_, bytes, general_free);
    };
    if (fits()) return true;

    // Read once, so every comparison in the sort uses the same elapsed times and the order stays
    // consistent.
    const Clock::time_point now = clock_.monotonic();
    std::vector<Charge*> candidates;
    for (Charge* other : unfinished_) {
        // A large body gains nothing from one held wholly in the reserve, so such a body is not
        // cut for it.
        if (other != &charge && (small ? other->total_ > 0 : other->general_ > 0)) candidates.push_back(other);
    }
    // Bytes a second since its header: a/ta < b/tb, compared as a*tb < b*ta
    // (elapsed at least a tick), so the slowest comes first; at a tie the oldest.
    const auto elapsed = [&](const Charge* c) {
        return static_cast<unsigned __int128>(std::max<Clock::rep>((now - c->started_).count(), 1));
    };
    std::sort(candidates.begin(), candidates.end(), [&](const Charge* a, const Charge* b) {
        // The 128-bit products cannot overflow. 1000 bytes in 10 s against 300 in 2 s compares
        // 1000*2 = 2000 with 300*10 = 3000, so the first is slower and goes first.
        const unsigned __int128 a_rate = static_cast<unsigned __int128>(a->total_) * elapsed(b);
        const unsigned __int128 b_rate = static_cast<unsigned __int128>(b->total_) * elapsed(a);
        return a_rate != b_rate ? a_rate < b_rate : a->started_ < b->started_;
    });
    // A local copy: this only plans, and the real counts change in evict.
    std::size_t releasing = releasing_;
    for (Charge* candidate : candidates) {
        // A body too big for the remaining releasing room is passed over and faster ones are still
        // tried. With a limit of 10 and 6 in use, a body of 5 is skipped and one of 4 taken.
        if (!within(releasing, candidate->total_, limits_.releasing)) continue;
        releasing += candidate->total_;
        general_free += candidate->general_;
        reserve_free += candidate->reserve_;
        victims.push_back(candidate);
        if (fits()) return true;
    }
    return false;
}

void BodyBudget::add_held(const Charge& charge, std::size_t bytes) {
    // Each group is charged in full, so a /64's bytes count in its /48 as well.
    for (const std::string& key : charge.groups_) groups_[key].held += bytes;
}

void BodyBudget::remove_held(const Charge& charge, std::size_t bytes) noexcept {
    for (const std::string& key : charge.groups_) groups_.find(key)->second.held -= bytes;
}

void BodyBudget::evict(Charge& victim, std::vector<CloseConnection>& closes) {
    unfinished_.erase(victim.at_);
    victim.unfinished_ = false;
    victim.evicted_ = true;
    general_used_ -= victim.general_;
    reserve_used_ -= victim.reserve_;
    remove_held(victim, victim.total_);
    // total_ is kept while the two parts are zeroed, because give later takes exactly this amount
    // off releasing_.
    releasing_ += victim.total_;
    victim.general_ = 0;
    victim.reserve_ = 0;
    closes.push_back(std::move(victim.close_));
}

// Makes the same checks as take but reserves nothing, so a later take can still be refused if
// other bodies grew in between.
bool BodyBudget::fits(const Charge& charge, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (charge.evicted_ || !within_shares(charge, length)) return false;
    const bool small = charge.small_ && within(charge.total_, length, limits_.small_body);
    std::vector<Charge*> victims;
    return victims_for(charge, length, small, victims);
}

BodyBudget::Take BodyBudget::take(Charge& charge, std::size_t bytes) {
    std::vector<CloseConnection> closes;
    {
        std::lock_guard lock(mutex_);
        if (charge.evicted_) return Take::evicted;
        // Comes before the search for victims, so a client over its share cannot push out anyone
        // else's body.
        if (!within_shares(charge, bytes)) return Take::refused;
        const bool small = charge.small_ && within(charge.total_, bytes, limits_.small_body);
        std::vector<Charge*> victims;
        // Nothing gives way unless all that does makes room.
        if (!victims_for(charge, bytes, small, victims)) return Take::refused;
        // Must precede the split below, which reads the general room these evictions free.
        for (Charge* victim : victims) evict(*victim, closes);
        if (small) {
            // General room is used up first and the reserve takes the rest: 10 bytes with 4
            // general free become 4 and 6.
            const std::size_t general = std::min(bytes, limits_.total - limits_.reserve - general_used_);
            general_used_ += general;
            reserve_used_ += bytes - general;
            charge.general_ += general;
            charge.reserve_ += bytes - general;
        } else {
            charge.small_ = false;
            // Moves the body wholly out of the reserve. Holding 3 there and adding 5, the general
            // part grows by 8 and the reserve shrinks by 3; reserve_ is zeroed last because the
            // lines before it read it.
            general_used_ += charge.reserve_ + bytes;
            reserve_used_ -= charge.reserve_;
            charge.general_ += charge.reserve_ + bytes;
            charge.reserve_ = 0;
        }
        charge.total_ += bytes;
        add_held(charge, bytes);
    }
    // Outside the lock, since closing a connection may destroy a Charge, whose destructor locks
    // the same mutex.
    for (CloseConnection& close : closes) close();
    return Take::taken;
}

bool BodyBudget::finish(Charge& charge) {
    if (charge.budget_ == nullptr) return true;  // never started: no body
    std::lock_guard lock(mutex_);
    if (charge.evicted_) return false;
    if (charge.unfinished_) {
        // Off the list, it can no longer be chosen as a victim, but its bytes stay counted until
        // the Charge is destroyed.
        unfinished_.erase(charge.at_);
        charge.unfinished_ = false;
    }
    return true;
}

void BodyBudget::give(Charge& charge) noexcept {
    std::lock_guard lock(mutex_);
    if (charge.evicted_) {
        // evict already took the bytes out of the budget and the shares; only the memory still
        // waiting to be freed is settled here.
        releasing_ -= charge.total_;
    } else {
        general_used_ -= charge.general_;
        reserve_used_ -= charge.reserve_;
        remove_held(charge, charge.total_);
        // A body destroyed before finish must leave the list, or victims_for would follow a
        // dangling pointer.
        if (charge.unfinished_) unfinished_.erase(charge.at_);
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
    if (group.held == 0 && group.bodies == 0) groups_.erase(entry);
}

std::size_t BodyBudget::used() const {
    std::lock_guard lock(mutex_);
    // Bytes of bodies that gave way are not included, even while their memory is still held.
    return general_used_ + reserve_used_;
}

std::size_t BodyBudget::groups() const {
    std::lock_guard lock(mutex_);
    return groups_.size();
}

}  // namespace brackmoor::server::detail
