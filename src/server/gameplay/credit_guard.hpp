// Containment of one credit: a refusal of its domain (a value, key or type
// error) skips that credit with one bounded diagnostic; anything else, such
// as a failed write, goes on to the caller.
#pragma once

#include <stdexcept>
#include <string_view>

#include "server/gameplay/gameplay_services.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::gameplay {

void note_refusal(const GameplayServices& services, std::string_view surface, const std::exception& error) noexcept;

// True when `credit` ran to its end. An empty surface skips silently.
template <class Credit>
bool contain_refusal(const GameplayServices& services, std::string_view surface, Credit&& credit) {
    try {
        credit();
        return true;
    } catch (const state::GameplayStateTooLargeError&) {
        throw;  // the document cannot take it: a write failure, not a refusal
    } catch (const state::InvalidValueError& error) {
        if (!surface.empty()) note_refusal(services, surface, error);
    } catch (const std::invalid_argument& error) {
        if (!surface.empty()) note_refusal(services, surface, error);
    } catch (const std::out_of_range& error) {
        if (!surface.empty()) note_refusal(services, surface, error);
    }
    return false;
}

}  // namespace brackmoor::server::gameplay
