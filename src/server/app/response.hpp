// What every request handler of the service returns; the listener writes it unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brackmoor::server {

// Header lines in order, repeated names kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;  // raw bytes
};

}  // namespace brackmoor::server
