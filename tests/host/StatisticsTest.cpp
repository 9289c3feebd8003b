/*
 * Checks that a statistics record becomes a property node with a fixed order of children, and that
 * nanoseconds convert correctly to milliseconds and seconds.
 */
#include "Zolvane/Core/Statistics.h"

#include <gtest/gtest.h>

namespace Zolvane::Core {
namespace {

TEST(StatisticsTest, MakeStatisticsLaysOutEveryFieldInOrder) {
    // The 2,345,678,901 ns appear twice in the node: as 2.345678901 s and as 2345 whole ms, with
    // the remainder dropped.
    const StatisticInfo info{"Transformer_ogl_2_ff", 2'345'678'901, 42, -1, 7, "ogl"};
    const Property node = Statistics::MakeStatistics(info);
    EXPECT_EQ(node.Name(), "Transformer_ogl_2_ff");
    EXPECT_FALSE(node.HasValue());
    // Variants are equal only when they hold the same alternative, so this compares the stored
    // types as well as the numbers.
    const std::vector<Property::Value> expected = {2.345678901,       std::int64_t{2345},
                                                   std::uint64_t{42}, std::int64_t{-1},
                                                   std::int64_t{7},   std::string("ogl")};
    const char* names[] = {"time, s", "time, ms", "count", "code", "subcode", "implementation"};
    ASSERT_EQ(node.Children().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(node.Children()[i].Name(), names[i]);
        EXPECT_EQ(node.Children()[i].GetValue(), expected[i]) << names[i];
    }
}

TEST(StatisticsTest, TimeConversions) {
    struct Case {
        std::int64_t ns;
        std::int64_t ms;
        double seconds;
    };
    // Milliseconds are cut toward zero, not rounded: 1,999,999,999 ns gives 1999, and -1,500,000
    // ns gives -1 rather than -2.
    const Case cases[] = {
        {0, 0, 0.0},
        {999'999, 0, 0.000999999},
        {1'000'000, 1, 0.001},
        {1'999'999'999, 1999, 1.999999999},
        {-1'500'000, -1, -0.0015},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::ToMS(c.ns), c.ms) << c.ns;
        EXPECT_DOUBLE_EQ(Utils::ToFPSeconds(c.ns), c.seconds) << c.ns;
    }
}

}  // namespace
}  // namespace Zolvane::Core
