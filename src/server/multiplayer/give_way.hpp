// Who gives way at a bound of the multiplayer plane. The plane's capacities
// (its lobbies, its sessions, and through the holds its sessions set, the
// aliases they stand on) are held only by live games; at a bound one holder
// that may give way goes, and it is one of the owner holding the most such
// holders, so a client holding many goes before a hunter with one game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace brackmoor::server::multiplayer {

// What a game is to the capacities it holds. Loading: it has not connected
// yet (it ends at its launch expiry). Silent: it stopped being heard (a
// registered game past the presence lease, a connected one that never
// registered past its heartbeat grace). Live: anything else; a live game
// never gives way.
enum class Standing { live, silent, loading };

// Collects the holders of one capacity that may give way and names the one
// that goes first: of the owner offering the most, its oldest; between
// owners offering as many, the oldest of them all. `Holder` is a handle
// whose default value means none.
template <class Holder>
class GiveWay {
public:
    // `age`: the holder's place in the order of launches (smaller: older).
    void offer(const std::string& owner, std::uint64_t age, Holder holder) {
        auto [found, added] = owners_.try_emplace(owner, Owner{0, age, holder});
        Owner& o = found->second;
        ++o.count;
        if (!added && age < o.age) {
            o.age = age;
            o.oldest = std::move(holder);
        }
    }

    // How many the owner offering the most offered (0: none).
    std::size_t most() const {
        std::size_t most = 0;
        for (const auto& [name, o] : owners_) most = o.count > most ? o.count : most;
        return most;
    }

    Holder first() const {
        const Owner* best = nullptr;
        for (const auto& [name, o] : owners_) {
            if (!best || o.count > best->count || (o.count == best->count && o.age < best->age)) best = &o;
        }
        return best ? best->oldest : Holder{};
    }

private:
    struct Owner {
        std::size_t count;
        std::uint64_t age;
        Holder oldest;
    };
    std::map<std::string, Owner> owners_;
};

}  // namespace brackmoor::server::multiplayer
