/*
 * Checks that hash gives back an ASCII code, 65, unchanged.
 */
#include <gtest/gtest.h>

#include "hash.h"

TEST(Smoke, HashOfAsciiIsItself)
{
    EXPECT_EQ(hash(65), 65u);
}
