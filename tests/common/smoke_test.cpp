/*
 * Checks that a TempDir is a directory while in scope and is gone afterwards.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

TEST(TempDir, IsCreatedAndRemoved) {
    std::filesystem::path p;
    {
        brackmoor::testing::TempDir dir;
        p = dir.path();
        EXPECT_TRUE(std::filesystem::is_directory(p));
    }
    EXPECT_FALSE(std::filesystem::exists(p));
}
