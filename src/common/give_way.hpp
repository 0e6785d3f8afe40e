// Who gives way at a bound held only by live holders: of the holders that
// may give way (silent, idle, not heard), the one that goes first belongs to
// the owner offering the most such holders, and is that owner's oldest; so a
// client holding many goes before a hunter with one. The multiplayer plane
// (its lobbies, sessions and seats), the alias registry and the game-session
// ledger all choose by it.
//
// The listener's connection table ranks differently on purpose: there the
// owner is the one holding the most connections of any kind, and it gives
// way only to an owner holding fewer or to itself (see ConnectionTable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace brackmoor {

// Collects the holders of one capacity that may give way and names the one
// that goes first: of the owner offering the most, its oldest; between
// owners offering as many, the oldest of them all. `Holder` is a handle
// whose default value means none; `Age` orders holders, smaller is older.
template <class Holder, class Age = std::uint64_t>
class GiveWay {
public:
    void offer(const std::string& owner, Age age, Holder holder) {
        auto [found, added] = owners_.try_emplace(owner, Owner{0, age, holder});
        Owner& o = found->second;
        ++o.count;
        if (!added && age < o.age) {
            o.age = std::move(age);
            o.oldest = std::move(holder);
        }
    }

    // How many the owner offering the most offered (0: none).
    std::size_t most() const {
        std::size_t most = 0;
        for (const auto& [name, o] : owners_) most = o.count > most ? o.count : most;
        return most;
    }

    // The holder that goes first, of an owner that offered at least
    // `at_least` (none: the default value).
    Holder first(std::size_t at_least = 1) const {
        const Owner* best = nullptr;
        for (const auto& [name, o] : owners_) {
            if (o.count < at_least) continue;
            if (!best || o.count > best->count || (o.count == best->count && o.age < best->age)) best = &o;
        }
        return best ? best->oldest : Holder{};
    }

private:
    struct Owner {
        std::size_t count;
        Age age;
        Holder oldest;
    };
    std::map<std::string, Owner> owners_;
};

}  // namespace brackmoor
