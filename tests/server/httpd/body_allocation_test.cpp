// A request body is held in one allocation of its final size, so the body
// budget's count of arrived bytes is all the memory bodies take: no growth
// copies, no spare capacity. Counted through this binary's operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "server/app/httpd.hpp"
#include "support/wire_client.hpp"

namespace {

// Only allocations this large are counted: the body's, never the small ones
// of parsing, headers and answers.
constexpr std::size_t LARGE = 64 * 1024;
std::atomic<std::size_t> large_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
    if (size >= LARGE) large_bytes.fetch_add(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brackmoor::server {
namespace {

using testing::WireConnection;

TEST(HttpdBodyMemory, OneAllocationHoldsABodyWhateverItsFraming) {
    constexpr std::size_t MAX_BODY = 4 * 1024 * 1024;
    constexpr std::size_t SIZE = 3 * 1024 * 1024 + 12'345;  // arrives in many reads
    constexpr std::size_t PIECE = 32 * 1024;                // below LARGE: the client's copies are not counted
    HttpdOptions options;
    options.max_body_bytes = MAX_BODY;
    options.max_body_bytes_in_flight = 4 * MAX_BODY;
    Httpd server(options, [](std::string_view, std::string_view, std::string_view, const HeaderList&,
                             std::string_view body, const RequestTransportContext&) {
        return Response{200, {}, std::to_string(body.size())};
    });
    server.start();
    const std::string piece(PIECE, 'b');
    struct Case {
        const char* what;
        bool chunked;
        std::size_t bound;  // the one allocation: the declared length, or the largest body when none is declared
    };
    for (const Case c : {Case{"declared length", false, SIZE + 1}, Case{"chunked", true, MAX_BODY + 1}}) {
        WireConnection connection(server.port());
        large_bytes.store(0);
        std::string head = "POST /upload HTTP/1.1\r\nHost: api.brackmoor.test\r\nConnection: close\r\n";
        head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(SIZE) + "\r\n\r\n";
        ASSERT_TRUE(connection.send(head)) << c.what;
        for (std::size_t sent = 0; sent < SIZE; sent += PIECE) {
            const std::size_t n = std::min(PIECE, SIZE - sent);
            if (c.chunked) {
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                std::string chunk;
                chunk.reserve(n + sizeof size_line + 2);  // one small allocation on this side
                chunk.append(size_line).append(piece, 0, n).append("\r\n");
                ASSERT_TRUE(connection.send(chunk)) << c.what;
            } else {
                ASSERT_TRUE(connection.send(std::string_view(piece).substr(0, n))) << c.what;
            }
        }
        if (c.chunked) {
            ASSERT_TRUE(connection.send("0\r\n\r\n")) << c.what;
        }
        const std::optional<testing::WireResponse> answer = connection.read_response();
        ASSERT_TRUE(answer.has_value()) << c.what;
        EXPECT_EQ(answer->status, 200) << c.what;
        EXPECT_EQ(answer->body, std::to_string(SIZE)) << c.what;
        EXPECT_LE(large_bytes.load(), c.bound + LARGE) << c.what;
    }
    server.stop();
}

}  // namespace
}  // namespace brackmoor::server
