// Requests sent on idle connections at the moment they give way to
// newcomers, and what came of each: for listener tests that check a
// connection given way is closed cleanly, never reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire_client.hpp"

namespace brackmoor::testing {

struct GiveWayRace {
    int answered = 0;          // answered, the connection kept
    int answered_closing = 0;  // answered with "Connection: close": it gave way as the request arrived
    int closed = 0;            // closed before any answer (the client sends it again elsewhere)
    int reset = 0;             // reset: the request's fate unknown to its client
    int cut = 0;               // closed or reset part-way through an answer
    int wrong = 0;             // answered other than 200
    int newcomers_served = 0;   // answered 200, each in place of a connection that gave way
    int newcomers_refused = 0;  // answered 503: none was quiet (the one raced was served first)
    int newcomers_lost = 0;     // closed or reset unanswered, or answered otherwise

    int gave_way() const { return answered_closing + closed; }
    int outcomes() const { return answered + answered_closing + closed + reset + cut + wrong; }
};

// For each i in [first, last): sends a newcomer's request (on a new
// connection from source(i), kept open in `newcomers`) and at once
// `request` on held[i], the one the newcomer is to take the place of when
// the held connections are idle and given way oldest first; then reads
// what came back on both. A held connection that gave way is closed then,
// as its client would, so that it stops draining; one still kept stays
// open, keeping the bound full.
inline void race_give_way(std::uint16_t port, std::vector<std::unique_ptr<WireConnection>>& held,
                          std::size_t first, std::size_t last, const std::function<std::string(std::size_t)>& source,
                          std::string_view request, std::vector<std::unique_ptr<WireConnection>>& newcomers,
                          GiveWayRace& race) {
    for (std::size_t i = first; i < last; ++i) {
        const std::string from = source(i);
        newcomers.push_back(std::make_unique<WireConnection>(port, from.c_str()));
        const bool newcomer_sent = newcomers.back()->send(request);
        WireConnection& connection = *held[i];
        connection.send(request);  // fails only once it has been reset
        bool kept = false;
        try {
            const std::optional<WireResponse> answer = connection.read_response();
            if (!answer) {
                ++(connection.was_reset() ? race.reset : race.closed);
            } else if (answer->status != 200) {
                ++race.wrong;
            } else if (answer->header("Connection") == "close") {
                ++race.answered_closing;
            } else {
                ++race.answered;
                kept = true;
            }
        } catch (const CutAnswer&) {
            ++race.cut;
        }
        if (!kept) held[i].reset();
        std::optional<WireResponse> answer;
        try {
            if (newcomer_sent) answer = newcomers.back()->read_response();
        } catch (const CutAnswer&) {
        }
        if (answer && answer->status == 200) {
            ++race.newcomers_served;
        } else if (answer && answer->status == 503) {
            ++race.newcomers_refused;
        } else {
            ++race.newcomers_lost;
        }
    }
}

}  // namespace brackmoor::testing
