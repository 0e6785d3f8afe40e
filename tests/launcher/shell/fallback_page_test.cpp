/*
 * Checks that the offline fallback page is accepted only when its bytes match a pin of path,
 * digest and length and its content keeps to a strict form. The helpers write altered pages to a
 * temporary folder and, where needed, make a pin that fits the altered bytes, which separates form
 * rules from pin mismatches. The shipped page is read from the source tree and held against the
 * values compiled into the build. The last test depends on the kind of build, since only a
 * packaged one has a pin to load.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/crypto.hpp"
#include "launcher/launcher_fallback_page_pin.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "launcher/shell/web_launcher/fallback_page.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "support/temp_dir.hpp"

namespace bl = brackmoor::launcher;
namespace fs = std::filesystem;

namespace {

const fs::path SHIPPED_PAGE = fs::path(BRACKMOOR_SOURCE_DIR) / bl::FALLBACK_PAGE_RELATIVE_PATH;

// Binary mode keeps line endings as they are, which the digest depends on. A file that cannot be
// opened gives an empty string rather than an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // page is complete on disk before it is verified.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The digest is in upper case because the pin's constructor rejects lower-case hex.
bl::FallbackPagePin pin_of(const std::string& bytes) {
    return bl::FallbackPagePin(bl::FALLBACK_PAGE_RELATIVE_PATH,
                               brackmoor::crypto::sha256_hex(bytes, brackmoor::crypto::HexCase::upper), bytes.size());
}

// A refusal must also carry the public resource error, so this helper checks the text as well as
// the result. An exception of another type is not caught and fails the calling test.
bool refused(const fs::path& path, const bl::FallbackPagePin& pin) {
    try {
        bl::verify_fallback_page(path, pin);
        return false;
    } catch (const bl::WebLauncherError& e) {
        EXPECT_EQ(std::string(e.what()), bl::RESOURCE_ERROR);
        return true;
    }
}

const std::string PAGE =
    "<!doctype html>\n<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "connect-src 'none'; script-src 'none'\"><title>t</title></head>\n<body><main><p>Offline.</p></main></body>\n"
    "</html>\n";

// Changes the first match only, on its own copy of the text. If the fragment is absent, the check
// names it and replace() then throws, so a variant cannot pass through unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

}  // namespace

TEST(FallbackPage, ShippedPageMatchesTheCompiledInPin) {
    const std::string bytes = read_file(SHIPPED_PAGE);
    // The build generates the pin from the page.
    EXPECT_EQ(bytes.size(), bl::FALLBACK_PAGE_LENGTH);
    EXPECT_EQ(brackmoor::crypto::sha256_hex(bytes, brackmoor::crypto::HexCase::upper), bl::FALLBACK_PAGE_SHA256);
    const bl::FallbackPagePin pin(bl::FALLBACK_PAGE_RELATIVE_PATH, bl::FALLBACK_PAGE_SHA256, bl::FALLBACK_PAGE_LENGTH);
    EXPECT_EQ(bl::verify_fallback_page(SHIPPED_PAGE, pin), bytes);
}

TEST(FallbackPage, OneChangedByteOfTheShippedPageIsRefused) {
    brackmoor::testing::TempDir tmp;
    const bl::FallbackPagePin pin(bl::FALLBACK_PAGE_RELATIVE_PATH, bl::FALLBACK_PAGE_SHA256, bl::FALLBACK_PAGE_LENGTH);
    std::string bytes = read_file(SHIPPED_PAGE);
    // Flipping one bit in the middle keeps the length the same, so only the digest can reveal the
    // change. The second file, with a space added, differs in length as well.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(tmp / "page.html", bytes);
    EXPECT_TRUE(refused(tmp / "page.html", pin));
    write_file(tmp / "longer.html", read_file(SHIPPED_PAGE) + " ");
    EXPECT_TRUE(refused(tmp / "longer.html", pin));
}

TEST(FallbackPage, FormRulesRefuseAnythingThatCouldRunLoadOrLink) {
    brackmoor::testing::TempDir tmp;
    write_file(tmp / "base.html", PAGE);
    EXPECT_EQ(bl::verify_fallback_page(tmp / "base.html", pin_of(PAGE)), PAGE);

    const std::vector<std::pair<const char*, std::string>> variants = {
        {"CR LF ending", replaced(PAGE, "</html>\n", "</html>\r\n")},
        {"BOM", "\xEF\xBB\xBF" + PAGE},
        {"upper-case doctype", replaced(PAGE, "<!doctype html>", "<!DOCTYPE html>")},
        {"non-ASCII byte", replaced(PAGE, "Offline.", "Offline\xC3\xA9")},
        {"second main", replaced(PAGE, "</main>", "</main><main></main>")},
        {"no main", replaced(replaced(PAGE, "<main>", "<div>"), "</main>", "</div>")},
        {"policy fragment in capitals", replaced(PAGE, "default-src 'none'", "Default-src 'none'")},
        {"missing connect-src", replaced(PAGE, "connect-src 'none'; ", "")},
        {"capital HTTP scheme", replaced(PAGE, "Offline.", "HTTP://example.test")},
        {"image", replaced(PAGE, "Offline.", "<IMG alt=x>")},
        {"anchor", replaced(PAGE, "Offline.", "<a id=x>go</a>")},
        {"src attribute", replaced(PAGE, "<p>", "<p src=x>")},
        {"style load", replaced(PAGE, "Offline.", "<style>b{background:url(x)}</style>")},
        {"launch route", replaced(PAGE, "Offline.", "see /_launch/status")},
        {"api route", replaced(PAGE, "Offline.", "/v1/x")},
    };
    for (const auto& [label, bytes] : variants) {
        write_file(tmp / "variant.html", bytes);
        // The pin is made from the altered bytes, so digest and length agree and the refusal has
        // to come from the form rules.
        EXPECT_TRUE(refused(tmp / "variant.html", pin_of(bytes))) << label;
    }
}

TEST(FallbackPage, FileShapeAndPinMismatchesAreRefused) {
    brackmoor::testing::TempDir tmp;
    write_file(tmp / "page.html", PAGE);
    const bl::FallbackPagePin pin = pin_of(PAGE);
    EXPECT_TRUE(refused(tmp / "missing.html", pin));
    // The digest is right here and only the length is off by one, which shows that the length is
    // compared in its own right.
    EXPECT_TRUE(refused(tmp / "page.html", bl::FallbackPagePin(bl::FALLBACK_PAGE_RELATIVE_PATH, pin.sha256(),
                                                                PAGE.size() + 1)));
    EXPECT_TRUE(refused(tmp / "page.html", pin_of(PAGE + " ")));
    fs::create_symlink(tmp / "page.html", tmp / "link.html");
    // The link leads to a page that would pass, so it is refused for being a link.
    EXPECT_TRUE(refused(tmp / "link.html", pin));
    fs::create_hard_link(tmp / "page.html", tmp / "second-name.html");
    // A second hard link makes even the original name unacceptable. Once that link is removed the
    // same file passes again, which shows that the extra name was the cause; the symbolic link
    // still there does not count as one.
    EXPECT_TRUE(refused(tmp / "page.html", pin));
    fs::remove(tmp / "second-name.html");
    EXPECT_FALSE(refused(tmp / "page.html", pin));
    fs::create_directory(tmp / "dir.html");
    EXPECT_TRUE(refused(tmp / "dir.html", pin));
}

TEST(FallbackPage, PinIsValidated) {
    const std::string digest(64, 'A');
    // 16384 is the largest length allowed. The table below tries 16385 just above it and 0 at the
    // other end.
    EXPECT_NO_THROW(bl::FallbackPagePin(bl::FALLBACK_PAGE_RELATIVE_PATH, digest, 16384));
    struct Case {
        std::string path, sha;
        std::size_t length;
    } cases[] = {
        {"web\\launcher-no-connection-fallback.v1.html", digest, 10},
        {"web/other.html", digest, 10},
        {std::string(bl::FALLBACK_PAGE_RELATIVE_PATH), std::string(64, 'a'), 10},
        {std::string(bl::FALLBACK_PAGE_RELATIVE_PATH), std::string(63, 'A'), 10},
        {std::string(bl::FALLBACK_PAGE_RELATIVE_PATH), digest, 0},
        {std::string(bl::FALLBACK_PAGE_RELATIVE_PATH), digest, 16385},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(bl::FallbackPagePin(c.path, c.sha, c.length), std::invalid_argument) << c.path << c.length;
    }
}

TEST(FallbackPage, OnlyThePackagedBuildLoadsItsCompiledInPin) {
#ifdef BRACKMOOR_PACKAGED_BUILD
    // The packaged layout ships the page below its resource root.
    const bl::FallbackPagePin pin = bl::load_frozen_fallback_page_pin();
    EXPECT_EQ(pin, bl::FallbackPagePin(bl::FALLBACK_PAGE_RELATIVE_PATH, bl::FALLBACK_PAGE_SHA256,
                                       bl::FALLBACK_PAGE_LENGTH));
    const fs::path shipped = bl::current_runtime_layout().resource_root() / pin.relative_path();
    EXPECT_EQ(bl::verify_fallback_page(shipped, pin), read_file(SHIPPED_PAGE));
#else
    // Source mode has no fallback page.
    try {
        // Loading has to throw in this build, and ADD_FAILURE is reached only if it returns.
        bl::load_frozen_fallback_page_pin();
        ADD_FAILURE();
    } catch (const bl::WebLauncherError& e) {
        EXPECT_EQ(std::string(e.what()), bl::RESOURCE_ERROR);
    }
#endif
}
