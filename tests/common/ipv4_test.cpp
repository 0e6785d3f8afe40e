/*
 * Pins down which texts parse as an IPv4 address and which parsed addresses also count as usable,
 * the second check returning the address text.
 */
#include "common/ipv4.hpp"

#include <gtest/gtest.h>

namespace brackmoor::ipv4 {
namespace {

TEST(Ipv4Text, StrictDottedQuad) {
    EXPECT_EQ(parse("10.0.0.1"), (Octets{10, 0, 0, 1}));
    EXPECT_EQ(parse("255.255.255.255"), (Octets{255, 255, 255, 255}));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                            "1.2.3.", "+1.2.3.4", "1.2.3.0004", "::1", "::ffff:1.2.3.4", "1.2.3.4\n"}) {
        EXPECT_FALSE(parse(bad).has_value()) << bad;
    }
}

TEST(Ipv4Text, UsableAddressesKeepTheirCanonicalText) {
    EXPECT_EQ(canonical_usable("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(canonical_usable("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(canonical_usable("223.255.255.255"), "223.255.255.255");
    EXPECT_EQ(canonical_usable("240.0.0.1"), "240.0.0.1");
    for (const char* refused : {"0.0.0.0", "224.0.0.1", "239.255.255.255", "255.255.255.255", "01.2.3.4"}) {
        // The last entry fails for its leading zero, not for its range.
        EXPECT_FALSE(canonical_usable(refused).has_value()) << refused;
    }
}

}  // namespace
}  // namespace brackmoor::ipv4
