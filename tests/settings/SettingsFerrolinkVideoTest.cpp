/*
 * Tests the bridge's settings as a value: the allowed frame kinds, the restriction on FF frames,
 * the frame count range and the shared transformer. Allowed kinds and a transformer replace each
 * other, so the tests switch between them and look at both sides after a switch. Ownership is
 * followed through the reference count of a probe transformer, which rises by one for each
 * settings object that holds it. The fixture then checks that no probe outlives its test.
 */
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include "Proc/diagnostics/Exceptions.h"
#include "support/ProbeTransformer.h"

namespace Zolvane::Proc {
namespace {

using Range = SettingsFerrolinkVideo::FrameCountRange;
using Testing::ProbeTransformer;

const SettingsPixelFormatConverter kRestriction({PixFmt::Bgra, PixFmt::Rgb24}, false);

// Every test ends with no transformer left alive: the settings gave back
// every reference they took.
class SettingsFerrolinkVideoTest : public ::testing::Test {
  protected:
    // Runs after the test body has returned and its local settings and pointers are gone, so a
    // probe still alive means a reference was not given back.
    void TearDown() override { EXPECT_EQ(ProbeTransformer::Alive(), 0); }
};

TEST_F(SettingsFerrolinkVideoTest, DefaultsAllowNoKindHoldNoTransformerAndKeepOneToThreeFrames) {
    const SettingsFerrolinkVideo settings;
    EXPECT_EQ(SettingsFerrolinkVideo::CLASS_ID, "SettingsFerrolinkVideo");
    // Compares addresses, not text: GetClassId() must return a reference to the static identifier
    // itself.
    EXPECT_EQ(&settings.GetClassId(), &SettingsFerrolinkVideo::CLASS_ID);
    EXPECT_FALSE(settings.isAllowed(FrameAllocType::FF));
    EXPECT_FALSE(settings.isAllowed(FrameAllocType::OGL));
    EXPECT_EQ(settings.GetTransformer(), nullptr);
    EXPECT_EQ(settings.GetFrameCountRange().minFrameCount, 1u);
    EXPECT_EQ(settings.GetFrameCountRange().maxFrameCount, 3u);
    EXPECT_EQ(settings.GetFFFrameRestriction(), SettingsPixelFormatConverter{});
}

TEST_F(SettingsFerrolinkVideoTest, KindIsAllowedWhenAllItsBitsAre) {
    struct Case {
        const char* name;
        std::function<void(SettingsFerrolinkVideo&)> fill;
        bool allowed[5];  // kinds 0 to 4
    };
    // A kind passes when (mask & kind) == kind. Kind 0 has no bits and passes even with nothing
    // allowed; kind 3 is FF and OGL together, so with OGL alone 2 & 3 gives 2 and it fails. Kind 4
    // is a bit that neither call sets.
    const Case cases[] = {
        {"nothing", [](SettingsFerrolinkVideo&) {}, {true, false, false, false, false}},
        {"FF",
         [](SettingsFerrolinkVideo& s) { s.AllowFF(kRestriction); },
         {true, true, false, false, false}},
        {"OGL", [](SettingsFerrolinkVideo& s) { s.AllowOGL(); }, {true, false, true, false, false}},
        {"FF and OGL",
         [](SettingsFerrolinkVideo& s) {
             // The second call must add its bit to the mask; replacing the mask would lose OGL and
             // fail kinds 2 and 3.
             s.AllowOGL();
             s.AllowFF(kRestriction);
         },
         {true, true, true, true, false}},
    };
    for (const Case& c : cases) {
        SettingsFerrolinkVideo settings;
        c.fill(settings);
        for (std::uint8_t kind = 0; kind <= 4; ++kind) {
            EXPECT_EQ(settings.isAllowed(kind), c.allowed[kind])
                << c.name << ", kind " << int{kind};
        }
    }
}

TEST_F(SettingsFerrolinkVideoTest, TransformerAndAllowedKindsExcludeEachOther) {
    const boost::intrusive_ptr<ProbeTransformer> transformer(new ProbeTransformer);
    SettingsFerrolinkVideo settings;

    settings.AllowFF(kRestriction);
    settings.SetTransformer(transformer);
    EXPECT_FALSE(settings.isAllowed(FrameAllocType::FF));
    EXPECT_EQ(settings.GetTransformer(), transformer);
    // One reference is the test's own pointer, the other belongs to the settings.
    EXPECT_EQ(transformer->GetRefCount(), 2u);
    EXPECT_EQ(settings.GetFFFrameRestriction(), kRestriction) << "the restriction stays";

    // Allowing a kind drops the transformer, and FF must not come back with it: SetTransformer()
    // erased the earlier kinds rather than hiding them.
    settings.AllowOGL();
    EXPECT_TRUE(settings.isAllowed(FrameAllocType::OGL));
    EXPECT_FALSE(settings.isAllowed(FrameAllocType::FF)) << "the mask was cleared";
    EXPECT_EQ(settings.GetTransformer(), nullptr);
    EXPECT_EQ(transformer->GetRefCount(), 1u);

    // The same exchange through AllowFF(), which has to release the transformer just as AllowOGL()
    // does.
    settings.SetTransformer(transformer);
    settings.AllowFF(kRestriction);
    EXPECT_EQ(settings.GetTransformer(), nullptr);
    EXPECT_EQ(transformer->GetRefCount(), 1u);

    // A null transformer clears the kinds like any other.
    settings.SetTransformer(nullptr);
    EXPECT_FALSE(settings.isAllowed(FrameAllocType::FF));
}

TEST_F(SettingsFerrolinkVideoTest, FrameCountRangeNeedsMinimumBelowMaximum) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        Range range;
        bool accepted;
    };
    // The minimum must be strictly lower, so 2 to 2 is refused, while 0 is a valid minimum. The
    // case max to 0 catches a check written as min + 1 <= max: the sum wraps to 0 and the range
    // would pass.
    const Case cases[] = {
        {"0 to 1", {0, 1}, true},  {"7 to max", {7, kMax}, true},  {"2 to 2", {2, 2}, false},
        {"5 to 3", {5, 3}, false}, {"max to 0", {kMax, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFerrolinkVideo settings;
        if (c.accepted) {
            settings.SetFrameCountRange(c.range);
            EXPECT_EQ(settings.GetFrameCountRange().minFrameCount, c.range.minFrameCount);
            EXPECT_EQ(settings.GetFrameCountRange().maxFrameCount, c.range.maxFrameCount);
            continue;
        }
        try {
            settings.SetFrameCountRange(c.range);
            ADD_FAILURE() << "no exception";
        } catch (const SettingsException& error) {
            // get_error_info() returns null when the exception carries no such entry, so each
            // pointer is asserted before it is dereferenced.
            const std::string* description = boost::get_error_info<TagDescription>(error);
            ASSERT_NE(description, nullptr);
            EXPECT_EQ(*description, "Minimum frame count should be less than maximum");
            EXPECT_NE(boost::get_error_info<TagCallStack>(error), nullptr);
            const char* const* function = boost::get_error_info<boost::throw_function>(error);
            ASSERT_NE(function, nullptr);
            EXPECT_STREQ(*function, "SetFrameCountRange");
            const char* const* file = boost::get_error_info<boost::throw_file>(error);
            ASSERT_NE(file, nullptr);
            // The recorded path is relative to the source root, so a throw site that stores an
            // absolute path fails here.
            EXPECT_STREQ(*file, "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.cpp");
        }
        // A refused range must leave the object as it was, here at the defaults of 1 and 3.
        EXPECT_EQ(settings.GetFrameCountRange().minFrameCount, 1u) << "the range stays";
        EXPECT_EQ(settings.GetFrameCountRange().maxFrameCount, 3u);
    }
}

TEST_F(SettingsFerrolinkVideoTest, CopiesAndClonesCarryEveryFieldAndShareTheTransformer) {
    // Kinds and transformer are tested on two separate objects, since one object cannot hold both
    // at once.
    SettingsFerrolinkVideo kinds;
    kinds.AllowFF(kRestriction);
    kinds.AllowOGL();
    kinds.SetFrameCountRange({2, 6});
    const auto expectSameKinds = [](const SettingsFerrolinkVideo& copy) {
        EXPECT_TRUE(copy.isAllowed(FrameAllocType::FF | FrameAllocType::OGL));
        EXPECT_EQ(copy.GetFFFrameRestriction(), kRestriction);
        EXPECT_EQ(copy.GetFrameCountRange().minFrameCount, 2u);
        EXPECT_EQ(copy.GetFrameCountRange().maxFrameCount, 6u);
    };
    {
        SCOPED_TRACE("copy");
        expectSameKinds(SettingsFerrolinkVideo(kinds));
    }
    {
        SCOPED_TRACE("clone");
        const std::unique_ptr<Settings> clone = kinds.Clone();
        // Clone() returns the base type. The class identifier is asserted first because the
        // dynamic_cast to a reference throws std::bad_cast on any other type.
        ASSERT_EQ(clone->GetClassId(), SettingsFerrolinkVideo::CLASS_ID);
        expectSameKinds(dynamic_cast<const SettingsFerrolinkVideo&>(*clone));
    }
    {
        SCOPED_TRACE("assignment");
        SettingsFerrolinkVideo assigned;
        assigned = kinds;
        expectSameKinds(assigned);
    }

    const boost::intrusive_ptr<ProbeTransformer> transformer(new ProbeTransformer);
    const boost::intrusive_ptr<ProbeTransformer> other(new ProbeTransformer);
    SettingsFerrolinkVideo settings;
    settings.SetTransformer(transformer);
    EXPECT_EQ(transformer->GetRefCount(), 2u);
    {
        const SettingsFerrolinkVideo copy(settings);
        const std::unique_ptr<Settings> clone = settings.Clone();
        SettingsFerrolinkVideo assigned;
        // Gives the target a transformer of its own first, so the assignment has something to
        // release: the count of other goes from 2 back to 1.
        assigned.SetTransformer(other);
        assigned = settings;
        EXPECT_EQ(other->GetRefCount(), 1u) << "assignment gave back the old transformer";
        // Five holders: the test's pointer, settings, copy, clone and assigned.
        EXPECT_EQ(transformer->GetRefCount(), 5u);
        EXPECT_EQ(copy.GetTransformer(), transformer);
        EXPECT_EQ(dynamic_cast<const SettingsFerrolinkVideo&>(*clone).GetTransformer(),
                  transformer);
        EXPECT_EQ(assigned.GetTransformer(), transformer);

        const SettingsFerrolinkVideo& alias = assigned;
        // Self-assignment through a reference. Taking a reference without releasing one would show
        // 6, and the reverse 4.
        assigned = alias;
        EXPECT_EQ(assigned.GetTransformer(), transformer);
        EXPECT_EQ(transformer->GetRefCount(), 5u) << "self-assignment";
    }
    // Leaving the block destroyed copy, clone and assigned, so 5 - 3 leaves the test's pointer and
    // settings.
    EXPECT_EQ(transformer->GetRefCount(), 2u);
}

}  // namespace
}  // namespace Zolvane::Proc
