#include "Zolvane/Proc/Data.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

TEST(DataVideoFFTest, CreatesAZeroedBufferForItsFormatAndGeometry) {
    struct Case {
        const char* name;
        PixFmt format;
        FrameInfo info;
        std::size_t size;
        std::size_t stride;
    };
    const Case cases[] = {
        {"Rgba", PixFmt::Rgba, {3, 2}, 24, 12},
        {"Rgb24", PixFmt::Rgb24, {5, 3}, 45, 15},
        {"Gray8", PixFmt::Gray8, {7, 1}, 7, 7},
        {"empty", PixFmt::Rgba, {0, 0}, 0, 0},
    };
    const ColorSpace colorSpace{ColorSpace::Matrix::Bt601, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const auto frame = DataVideoFF::Create(colorSpace, c.format, c.info);
            EXPECT_EQ(frame->GetRefCount(), 1u);
            EXPECT_EQ(frame->GetFrameAllocType(), FrameAllocType::FF);
            EXPECT_EQ(frame->GetPixFmt(), c.format);
            EXPECT_EQ(frame->GetColorSpace(), colorSpace);
            EXPECT_EQ(frame->GetTimeStamp(), 0);
            auto& ff = static_cast<DataVideoFF&>(*frame);
            EXPECT_EQ(ff.GetFrameInfo(), c.info);
            EXPECT_EQ(ff.Stride(), c.stride);
            ASSERT_EQ(ff.Pixels().size(), c.size);
            EXPECT_TRUE(std::all_of(ff.Pixels().begin(), ff.Pixels().end(),
                                    [](std::uint8_t b) { return b == 0; }));
            std::fill(ff.Pixels().begin(), ff.Pixels().end(), std::uint8_t{0xab});  // writable
            EXPECT_EQ(DataVideoCommon::LiveFrames(), 1);
        }
        EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
    }
}

TEST(DataVideoFFTest, KeepsTimesAndLivesWhileReferenced) {
    boost::intrusive_ptr<IDataVideo> frame = DataVideoFF::Create({}, PixFmt::Bgra, {2, 2});
    frame->SetTimeStamp(-40);
    frame->SetDuration(40);
    boost::intrusive_ptr<IDataVideo> second = frame;
    EXPECT_EQ(frame->GetRefCount(), 2u);
    frame.reset();
    EXPECT_EQ(second->GetTimeStamp(), -40);
    EXPECT_EQ(second->GetDuration(), 40);
    EXPECT_EQ(DataVideoCommon::LiveFrames(), 1);
    second.reset();
    EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
}

}  // namespace
}  // namespace Zolvane::Proc
