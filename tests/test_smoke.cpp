/*
 * Checks that looking up client 0 in an untouched table gives null.
 */
#include <gtest/gtest.h>

#include "qvwin_double.h"

TEST(Smoke, TableStartsEmpty)
{
    EXPECT_EQ(qv_client_get(0), nullptr);
}
