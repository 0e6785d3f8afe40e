// A scripted render gate for the supervision tests: the test executable
// itself, started with BRACKMOOR_SCRIPTED_GATE set, reads the private child
// channel and answers the loopback protocol as its mode says, so the tests
// drive real children that behave well or badly on purpose.
#pragma once

#include <functional>
#include <string>

namespace brackmoor::test {

// Reads one request head from `fd` (at most 16 KiB); empty on failure.
std::string read_request_head(int fd);
// The value of a header in a request head (case-blind name), or empty.
std::string request_header(const std::string& head, const std::string& name);
// Writes all bytes; false on failure.
bool write_all(int fd, const std::string& bytes);
// A status answer for `body` with a proof keyed by `token`.
std::string proven_status_answer(const std::string& token, const std::string& body);

// Runs the scripted gate when the environment asks for it (never returns
// then); does nothing otherwise.
void run_scripted_gate_if_asked();

}  // namespace brackmoor::test
