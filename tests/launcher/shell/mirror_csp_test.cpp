/*
 * Pins down the Content-Security-Policy that the mirror sends with its pages, from its exact text
 * to the limits on its input. The builder puts a loopback origin, or a token standing for it, into
 * a fixed list of directives, and the meta element wraps the finished text. One test also searches
 * the program's source folders for copies of that text. The remaining tables check which origins
 * are accepted and in what order a faulty policy is refused.
 */
#include "launcher/shell/mirror_csp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/shell/mirror_shell.hpp"
#include "support/file_helpers.hpp"

namespace {

namespace bl = brackmoor::launcher;

std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<bl::MirrorCspError>(action, "<no error>");
}

TEST(MirrorCsp, GoldenPolicy) {
    // Both golden strings hold 12 directives. The origin or its token stands in five of them:
    // connect-src, script-src, style-src, img-src and font-src; the other seven are 'none'.
    const std::string with_token =
        "default-src 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
        "form-action 'none'; worker-src 'none'; connect-src __MIRROR_LOOPBACK_ORIGIN__; script-src "
        "__MIRROR_LOOPBACK_ORIGIN__ 'unsafe-eval'; style-src __MIRROR_LOOPBACK_ORIGIN__ 'unsafe-inline'; img-src "
        "__MIRROR_LOOPBACK_ORIGIN__ data:; font-src __MIRROR_LOOPBACK_ORIGIN__";
    const std::string with_origin =
        "default-src 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
        "form-action 'none'; worker-src 'none'; connect-src http://127.0.0.1:18090; script-src "
        "http://127.0.0.1:18090 'unsafe-eval'; style-src http://127.0.0.1:18090 'unsafe-inline'; img-src "
        "http://127.0.0.1:18090 data:; font-src http://127.0.0.1:18090";
    EXPECT_EQ(bl::build_mirror_csp(), with_token);
    EXPECT_EQ(bl::build_mirror_csp(), bl::build_mirror_csp());
    EXPECT_EQ(bl::build_mirror_csp("http://127.0.0.1:18090"), with_origin);

    const bl::MirrorCspPolicy policy = bl::build_mirror_csp_policy();
    EXPECT_EQ(policy.loopback_origin_token(), "__MIRROR_LOOPBACK_ORIGIN__");
    EXPECT_EQ(policy.directives().size(), 12u);
    EXPECT_EQ(policy.policy(), with_token);
    ASSERT_TRUE(policy.directive("script-src"));
    EXPECT_EQ(policy.directive("script-src")->sources,
              (std::vector<std::string>{"__MIRROR_LOOPBACK_ORIGIN__", "'unsafe-eval'"}));
    // Lookup by name is case-sensitive and gives no value for an unknown spelling.
    EXPECT_EQ(policy.directive("Script-Src"), std::nullopt);
    EXPECT_EQ(policy.meta_element(), "<meta http-equiv=\"Content-Security-Policy\" content=\"" + with_token + "\">");
    // A directive without sources is rendered as its bare name, with no trailing space.
    EXPECT_EQ((bl::MirrorCspDirective{"upgrade-insecure-requests", {}}.render()), "upgrade-insecure-requests");
}

// What the program serves comes from the builder: no program source holds a
// copy of the policy's text, which could drift from the builder's.
TEST(MirrorCsp, NoProgramSourceCopiesThePolicyText) {
    namespace fs = std::filesystem;
    const fs::path root(BRACKMOOR_SOURCE_DIR);
    const bl::MirrorCspPolicy policy = bl::build_mirror_csp_policy();
    std::vector<std::string> copies;
    // The tests folder is left out on purpose, since the golden strings above would count as
    // copies. A missing folder makes the iterator throw, so the search cannot pass by finding
    // nothing to read.
    for (const char* top : {"src", "apps", "web", "cmake"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // Each rendered directive that carries the token, as a copy of
            // the text would hold it.
            for (const bl::MirrorCspDirective& directive : policy.directives()) {
                // Directives such as object-src 'none' are too common to prove a copy, so only
                // those whose first source is the token are searched for.
                if (directive.sources.empty() || directive.sources.front() != bl::LOOPBACK_ORIGIN_TOKEN) continue;
                if (text.str().find(directive.render()) != std::string::npos) {
                    copies.push_back(entry.path().lexically_relative(root).string() + ": " + directive.render());
                }
            }
        }
    }
    // The message is evaluated only when the expectation fails, and then copies has at least one
    // entry, so front() is valid.
    EXPECT_TRUE(copies.empty()) << copies.front();
}

TEST(MirrorCsp, TokenTable) {
    // The characters refused here include those that would end a source, a directive or the quoted
    // attribute: space, semicolon, comma and quotes. The length limit is 128, so 129 letters fail
    // and 128 pass below. Brackets are refused too, which rules out an IPv6 origin.
    for (const std::string& bad :
         std::vector<std::string>{"http://127.0.0.1:1 x", "a;b", "a,b", "a\"b", "caf\xC3\xA9", "",
                                  std::string(129, 'a'), "a\tb", "a'b", "a*b", "http://[::1]:8080"}) {
        EXPECT_EQ(error_of([&] { bl::build_mirror_csp(bad); }), "The loopback origin token is invalid.") << bad;
        EXPECT_EQ(error_of([&] { bl::build_mirror_csp_policy(bad); }), "The loopback origin token is invalid.") << bad;
    }
    // The last entry is no URL at all, so the check covers characters and length and not the form
    // of an origin.
    for (const std::string& good :
         {std::string(128, 'a'), std::string("http://localhost:8080"), std::string("a._~:/%+-Z9")}) {
        EXPECT_EQ(error_of([&] { bl::build_mirror_csp(good); }), "<no error>") << good;
    }
}

// Where an input breaks two rules, the table fixes which one is reported. 2049 double quotes
// report the size, and a quote followed by a tab reports the quote. The order is empty, size,
// double quote, printable ASCII. 2048 letters pass, so the content is not parsed as a policy.
TEST(MirrorCsp, ShapeSentencesInOrder) {
    struct Case {
        std::string policy;
        const char* error;
    } cases[] = {
        {"", "The CSP policy is empty or not a string."},
        {std::string(2049, '"'), "The CSP policy exceeds its byte bound."},
        {"default-src \"x\"", "The CSP policy must not contain a double quote."},
        {"default-src \"x\"\t", "The CSP policy must not contain a double quote."},
        {"default-src\t'none'", "The CSP policy must be printable ASCII."},
        {"default-src caf\xC3\xA9", "The CSP policy must be printable ASCII."},
        {"default-src 'none'\n", "The CSP policy must be printable ASCII."},
        {std::string(2048, 'a'), "<no error>"},
        {std::string(2040, 'a') + "\xC3\xA9", "The CSP policy must be printable ASCII."},
    };
    for (const Case& c : cases) {
        // The label is cut to 40 characters to keep the long rows readable.
        EXPECT_EQ(error_of([&] { bl::render_csp_meta_element(c.policy); }), c.error) << c.policy.substr(0, 40);
    }
}

}  // namespace
