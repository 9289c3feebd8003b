/*
 * Exercises a tree of named nodes with optional values and ordered children, then its text and
 * JSON output. Several tests start from SampleTree, which builds a new tree on each call, so edits
 * in one test can't reach another. Its two children named "stats" make visible which calls act on
 * the first match and which append.
 */
#include "Zolvane/Core/Property.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace Zolvane::Core {
namespace {

// root
//   flag: true
//   stats
//     ratio: 0.5
//   stats (a second child of the same name)
Property SampleTree() {
    Property root("root");
    root.SetChild("flag", true);
    // SetChild returns the child itself, so the chained call puts "ratio" under "stats" and not
    // under the root.
    root.SetChild("stats").SetChild("ratio", 0.5);
    // Add appends even though the name is taken; SetChild here would have found the existing
    // "stats" and left the tree with two children.
    root.Add(Property("stats"));
    return root;
}

TEST(PropertyTest, SetChildUpdatesTheFirstOfItsNameOrAppends) {
    Property root = SampleTree();
    root.SetChild("flag", false);
    root.SetChild("stats", std::string("text"));
    // The explicit type decides which alternative the value is stored as, and std::get throws when
    // asked for a different one.
    root.SetChild("count", std::uint64_t{7});
    ASSERT_EQ(root.Children().size(), 4u);
    EXPECT_EQ(root.Children()[0].Name(), "flag");
    EXPECT_EQ(std::get<bool>(root.Children()[0].GetValue()), false);
    EXPECT_EQ(std::get<std::string>(root.Children()[1].GetValue()), "text");
    EXPECT_TRUE(root.Children()[1].ChildExists("ratio")) << "setting a value keeps the children";
    // The second "stats" still has no value, which shows that the text went to the first match
    // alone.
    EXPECT_FALSE(root.Children()[2].HasValue());
    EXPECT_EQ(root.Children()[3].Name(), "count");
    // Without a value, SetChild acts as find-or-create: comparing addresses proves it returned the
    // existing node, and the count stays at four.
    EXPECT_EQ(&root.SetChild("stats"), &root.Children()[1]);
    EXPECT_EQ(root.Children().size(), 4u);
}

TEST(PropertyTest, AddAppendsCopiesOrMovesUnderTheirOwnOrAGivenName) {
    Property root("root");
    const Property child("child", std::int64_t{-3});
    root.Add(child);
    root.Add("renamed", child);
    Property moved("moved");
    moved.SetChild("inner", 1.5);
    root.Add("taken", std::move(moved));
    root.Add(Property("last"));
    std::vector<std::string> names;
    for (const Property& c : root.Children())
        names.push_back(c.Name());
    EXPECT_EQ(names, (std::vector<std::string>{"child", "renamed", "taken", "last"}));
    EXPECT_EQ(child.Name(), "child") << "the original is untouched";
    EXPECT_EQ(std::get<std::int64_t>(root.FindChild("renamed")->GetValue()), -3);
    EXPECT_TRUE(root.FindChild("taken")->ChildExists("inner"));
    EXPECT_EQ(root.FindChild("missing"), nullptr);
}

TEST(PropertyTest, CopyIsDeepAndMoveAssignmentTakesTheTree) {
    Property original = SampleTree();
    Property copy = original;
    // The edit is two levels down, so a copy that shared its children with the original would
    // change the 0.5 checked next.
    copy.FindChild("stats")->SetChild("ratio", 2.0);
    EXPECT_EQ(std::get<double>(original.FindChild("stats")->FindChild("ratio")->GetValue()), 0.5);
    // Starts under a different name to show that assignment replaces the name along with the
    // children.
    Property target("other");
    target = std::move(copy);
    EXPECT_EQ(target.Name(), "root");
    EXPECT_EQ(std::get<double>(target.FindChild("stats")->FindChild("ratio")->GetValue()), 2.0);
}

TEST(PropertyTest, ToTextIndentsTwoSpacesPerLevel) {
    Property root = SampleTree();
    root.SetChild("name", std::string("bridge"));
    root.SetChild("frames", std::uint64_t{12});
    root.SetChild("time, ms", std::int64_t{-5});
    EXPECT_EQ(root.ToText(),
              "root\n"
              "  flag: true\n"
              "  stats\n"
              "    ratio: 0.5\n"
              "  stats\n"
              "  name: bridge\n"
              "  frames: 12\n"
              "  time, ms: -5\n");
}

TEST(PropertyTest, ToJsonGivesNameValueAndChildrenThatParseBack) {
    Property root = SampleTree();
    // The largest 64-bit unsigned value fits neither a signed 64-bit integer nor a double exactly,
    // so it survives only if written as an unsigned integer.
    root.SetChild("big", std::numeric_limits<std::uint64_t>::max());
    root.SetChild("negative", std::int64_t{-9});
    root.SetChild("quote", std::string("a \"b\"\n"));
    // The indent may change the layout but not the parsed content, so the same checks run for each
    // setting.
    for (int indent : {-1, 0, 2}) {
        SCOPED_TRACE(indent);
        const auto json = nlohmann::json::parse(root.ToJson(indent));
        EXPECT_EQ(json["name"], "root");
        EXPECT_FALSE(json.contains("value"));
        const auto& children = json["children"];
        // Stops the test on a wrong count, because indexing a const JSON array past its end is
        // undefined.
        ASSERT_EQ(children.size(), 6u);
        EXPECT_EQ(children[0], (nlohmann::json{{"name", "flag"}, {"value", true}}));
        EXPECT_EQ(children[1]["children"][0], (nlohmann::json{{"name", "ratio"}, {"value", 0.5}}));
        EXPECT_EQ(children[2], (nlohmann::json{{"name", "stats"}})) << "no empty children list";
        EXPECT_EQ(children[3]["value"].get<std::uint64_t>(),
                  std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(children[4]["value"].get<std::int64_t>(), -9);
        EXPECT_EQ(children[5]["value"], "a \"b\"\n");
    }
    EXPECT_EQ(Property("leaf").ToJson(-1), R"({"name":"leaf"})");
}

}  // namespace
}  // namespace Zolvane::Core
