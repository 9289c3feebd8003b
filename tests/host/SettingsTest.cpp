/*
 * Checks how converter settings compare with one another and which formats they accept. Comparison
 * runs over a table of variants that each differ from one base in a single respect, so a failing
 * row points at the part that was ignored.
 */
#include "Zolvane/Proc/Settings.h"

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

TEST(SettingsPixelFormatConverterTest, IsEqualToComparesClassFormatsAndFlag) {
    const SettingsPixelFormatConverter base({PixFmt::Rgba, PixFmt::Bgra}, true);
    struct Case {
        const char* name;
        std::unique_ptr<Settings> other;
        bool equal;
    };
    // Order counts as part of the value: the same two formats swapped are not equal to the base.
    Case cases[] = {
        {"copy", base.Clone(), true},
        {"other order",
         std::make_unique<SettingsPixelFormatConverter>(std::vector{PixFmt::Bgra, PixFmt::Rgba},
                                                        true),
         false},
        {"fewer formats", std::make_unique<SettingsPixelFormatConverter>(PixFmt::Rgba, true),
         false},
        {"other flag",
         std::make_unique<SettingsPixelFormatConverter>(std::vector{PixFmt::Rgba, PixFmt::Bgra},
                                                        false),
         false},
        {"other class", std::make_unique<SettingsFrameUploader>(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base.IsEqualTo(*c.other), c.equal);
        // Asks the other side too, so equality must be symmetric even between different settings
        // classes.
        EXPECT_EQ(c.other->IsEqualTo(base), c.equal);
    }
}

TEST(SettingsPixelFormatConverterTest, KnowsItsAllowedFormats) {
    SettingsPixelFormatConverter settings;
    EXPECT_TRUE(settings.IsEmpty());
    EXPECT_TRUE(settings.KeepsAllowed());
    // An empty list allows nothing; it doesn't mean that every format is accepted.
    EXPECT_FALSE(settings.IsAllowedFormat(PixFmt::Rgba));
    settings.AddPixFmt(PixFmt::Gray8);
    // Formats can be added one by one, including one given by its bare number.
    settings.AddPixFmt(PixFmt{64});
    EXPECT_FALSE(settings.IsEmpty());
    EXPECT_TRUE(settings.IsAllowedFormat(PixFmt::Gray8));
    EXPECT_TRUE(settings.IsAllowedFormat(PixFmt{64}));
    EXPECT_FALSE(settings.IsAllowedFormat(PixFmt::Rgba));
    EXPECT_EQ(settings.GetClassId(), "SettingsPixelFormatConverter");
    EXPECT_EQ(SettingsFrameUploader().GetClassId(), "SettingsFrameUploader");
}

}  // namespace
}  // namespace Zolvane::Proc
