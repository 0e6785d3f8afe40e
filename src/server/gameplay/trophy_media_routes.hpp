// The HTTP face of the trophy photograph store: the two-request JPEG upload
// on the photo host and the public, immutable image reads on any host.
//
// An upload target holds a bearer capability: no answer, error or log line
// of this module carries the target, the capability or a request value.
#pragma once

#include <string_view>

#include "common/first_party_hosts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server::community {
class TrophyMediaStore;
}

namespace brackmoor::server::gameplay {

inline constexpr std::string_view TROPHY_MEDIA_PREFIX = "/trophy-media/v1/";

// Every request whose normalised path starts with TROPHY_MEDIA_PREFIX.
// `host` is the normalised Host, `target` the request target as received,
// `path` the normalised path (matched case-sensitively).
Response trophy_media_request(community::TrophyMediaStore& store, const FirstPartyHosts& hosts,
                              std::string_view method, std::string_view host, std::string_view target,
                              std::string_view path, const HeaderList& headers, std::string_view body);

}  // namespace brackmoor::server::gameplay
