#include "Zolvane/Proc/Data.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

TEST(DataVideoFFTest, LaysOutThePlanesOfItsFormat) {
    // Line sizes are the bytes of a row rounded up to 64; chroma planes have
    // the rounded-up subsampled size; pal8's second plane is its palette.
    struct Case {
        PixFmt format;
        FrameInfo info;
        std::vector<int> lineSizes;
        std::vector<std::size_t> planeBytes;
    };
    const Case cases[] = {
        {PixFmt::Yuv420p, {5, 3}, {64, 64, 64}, {192, 128, 128}},
        {PixFmt::Yuv410p, {9, 5}, {64, 64, 64}, {320, 128, 128}},
        {PixFmt::Nv12, {4, 2}, {64, 64}, {128, 64}},
        {PixFmt::Rgb24, {30, 2}, {128}, {256}},
        {PixFmt::Rgba, {16, 1}, {64}, {64}},
        {PixFmt::Yuyv422, {3, 1}, {64}, {64}},
        {PixFmt::Gbrap, {2, 2}, {64, 64, 64, 64}, {128, 128, 128, 128}},
        {PixFmt::Pal8, {3, 2}, {64, 0}, {128, 1024}},
    };
    const ColorSpace colorSpace{ColorSpace::Matrix::Bt601, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.format));
        {
            const auto frame = DataVideoFF::Create(colorSpace, c.format, c.info);
            EXPECT_EQ(frame->GetRefCount(), 1u);
            EXPECT_EQ(frame->GetFrameAllocType(), FrameAllocType::FF);
            EXPECT_EQ(frame->GetPixFmt(), c.format);
            EXPECT_EQ(frame->GetColorSpace(), colorSpace);
            auto& ff = static_cast<DataVideoFF&>(*frame);
            EXPECT_EQ(ff.GetFrameInfo(), c.info);
            const int planes = static_cast<int>(c.planeBytes.size());
            ASSERT_EQ(ff.PlaneCount(), planes);
            for (int i = 0; i < DataVideoFF::kMaxPlanes; ++i) {
                SCOPED_TRACE("plane " + std::to_string(i));
                if (i >= planes) {
                    EXPECT_EQ(ff.PlaneData()[i], nullptr);
                    EXPECT_EQ(ff.LineSizes()[i], 0);
                    EXPECT_TRUE(ff.Plane(i).empty());
                    continue;
                }
                EXPECT_EQ(ff.LineSizes()[i], c.lineSizes[i]);
                ASSERT_EQ(ff.Plane(i).size(), c.planeBytes[i]);
                EXPECT_EQ(ff.Plane(i).data(), ff.PlaneData()[i]);
                EXPECT_EQ(
                    reinterpret_cast<std::uintptr_t>(ff.PlaneData()[i]) % DataVideoFF::kAlignment,
                    0u);
                // Planes do not overlap: each one written with its own byte
                // still holds it after all are written.
                std::fill(ff.Plane(i).begin(), ff.Plane(i).end(), static_cast<std::uint8_t>(i + 1));
            }
            for (int i = 0; i < planes; ++i) {
                const auto plane = ff.Plane(i);
                EXPECT_TRUE(std::all_of(plane.begin(), plane.end(),
                                        [i](std::uint8_t b) { return b == i + 1; }))
                    << "plane " << i;
            }
            EXPECT_EQ(DataVideoCommon::LiveFrames(), 1);
        }
        EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
    }
}

TEST(DataVideoFFTest, RefusesBadGeometryNamingTheNumbers) {
    struct Case {
        FrameInfo info;
        std::string numbers;
    };
    const Case cases[] = {
        {{0, 0}, "0x0"},
        {{0, 16}, "0x16"},
        {{16, 0}, "16x0"},
        {{1u << 31, 1u << 31}, "2147483648x2147483648"},
        {{0xffffffffu, 1}, "4294967295x1"},
        {{100000, 100000}, "100000x100000"},  // beyond libavutil's image size limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numbers);
        try {
            DataVideoFF::Create({}, PixFmt::Rgba, c.info);
            ADD_FAILURE() << "created";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.numbers + " rgba(26)"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
}

TEST(DataVideoFFTest, RefusesFormatsWithoutSystemMemoryPlanes) {
    const std::optional<PixFmt> hardware = PixFmtFromName("vaapi");
    ASSERT_TRUE(hardware.has_value());
    struct Case {
        PixFmt format;
        std::string named;
    };
    const Case cases[] = {
        {PixFmt{-1}, "-1"},
        {PixFmt{9999}, "9999"},
        {*hardware, "vaapi(" + std::to_string(static_cast<int>(*hardware)) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        try {
            DataVideoFF::Create({}, c.format, {16, 16});
            ADD_FAILURE() << "created";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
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
