// The connection counts a local-server row may be given from the environment.
#include "provider/local_connections.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalConnections, ParsesCountsWithinTheBounds) {
    struct {
        const char* value;
        int count;  // 0: refused
    } cases[] = {
        {"64", 64},       {"1", 1},          {"1024", 1024},   {" '256' ", 256}, {"\"8\"\n", 8},
        {"0", 0},         {"1025", 0},       {"-4", 0},        {"+4", 0},        {"8 connections", 0},
        {"0x10", 0},      {"", 0},           {"  ", 0},        {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        const connection_count parsed = parse_connection_count(c.value);
        EXPECT_EQ(parsed.ok, c.count != 0) << "'" << c.value << "'";
        if (c.count != 0) {
            EXPECT_EQ(parsed.count, c.count) << c.value;
        } else {
            EXPECT_FALSE(parsed.error.empty()) << c.value;
        }
    }
}

}  // namespace
