/*
 * Checks the statistics node that MakeNode builds for a kind, a name, a time and a count, reading
 * its children through a typed lookup, and pins the text of the grouping marker.
 */
#include "Proc/diagnostics/StatisticsNode.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Zolvane/Proc/Settings.h"

namespace Zolvane::Proc::Diagnostics {
namespace {

template <class T>
T ValueOf(const Core::Property& node, const std::string& child) {
    const Core::Property* found = node.FindChild(child);
    if (found == nullptr) {
        // ADD_FAILURE records the failure and goes on. FAIL would not compile here, as it returns
        // from a function that has a result.
        ADD_FAILURE() << "no child " << child;
        return T{};
    }
    // The stored type must match exactly: a count held as a signed number is reported as another
    // type, not converted.
    const T* value = std::get_if<T>(&found->GetValue());
    if (value == nullptr) {
        ADD_FAILURE() << "child " << child << " holds another type";
        return T{};
    }
    return *value;
}

TEST(StatisticsNodeTest, NodeCarriesCodesImplementationAndCountersOfItsKind) {
    struct Case {
        const char* name;
        NodeKind kind;
        std::int64_t code;
    };
    const Case cases[] = {{"bridge", NodeKind::Bridge, 2},
                          {"transformer", NodeKind::Transformer, 11}};
    const std::string name = "Zolvane::Proc::`anonymous-namespace'::Example::GetStatistics";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time goes in as nanoseconds: 2'500'000'000 comes back as 2500 in the milliseconds
        // child.
        const Core::Property node = MakeNode(c.kind, name, 2'500'000'000, 7);
        EXPECT_EQ(node.Name(), name);
        EXPECT_EQ(ValueOf<std::int64_t>(node, "code"), c.code);
        EXPECT_EQ(ValueOf<std::int64_t>(node, "subcode"), 1);
        EXPECT_EQ(ValueOf<std::string>(node, "implementation"), ImplNames::ZOLVANE);
        EXPECT_EQ(ValueOf<std::uint64_t>(node, "count"), 7u);
        EXPECT_EQ(ValueOf<std::int64_t>(node, "time, ms"), 2500);
    }
}

TEST(StatisticsNodeTest, GroupingMarkerHasItsFixedName) {
    EXPECT_EQ(kSkipDuringGrouping, "_SKIP_DURING_GROUPING_");
}

}  // namespace
}  // namespace Zolvane::Proc::Diagnostics
