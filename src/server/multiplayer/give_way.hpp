// Who gives way at a bound of the multiplayer plane. The plane's capacities
// (its lobbies, its sessions, a lobby's seats, and through the holds its
// sessions set, the aliases they stand on) are held only by live games; at a
// bound one holder that may give way goes, in GiveWay's order, so a client
// holding many goes before a hunter with one game.
#pragma once

#include "common/give_way.hpp"

namespace brackmoor::server::multiplayer {

using brackmoor::GiveWay;

// What a game is to the capacities it holds. Loading: it has not connected
// yet (it ends at its launch expiry). Silent: it stopped being heard (a
// registered game past the presence lease, a connected one that never
// registered past its heartbeat grace). Live: anything else; a live game
// never gives way. A silent game gives way to anyone; a loading one to its
// own account's next ask, and to another account's only while its account
// has another game loading too, so a hunter's one game still loading is
// never taken by others' churn.
enum class Standing { live, silent, loading };

// The fewest loading games an account has for one of them to give way to
// another account's ask.
inline constexpr std::size_t LOADING_GIVEN_UP_FROM = 2;

}  // namespace brackmoor::server::multiplayer
