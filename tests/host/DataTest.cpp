/*
 * Checks DataVideoFF, the video frame held in system memory, along the two ways of making one:
 * Create allocates planes for a format and size, and Adopt takes over the buffers of an AVFrame
 * whose layout suits. The two refuse bad input differently: Create throws std::invalid_argument
 * with the offending values in its text, while Adopt returns an empty pointer and leaves the
 * picture alone. DataVideoCommon::LiveFrames() is a count shared by the tests, so a test that
 * expects zero must first release its frames, either by closing an inner scope or by resetting the
 * pointers.
 */
#include "Zolvane/Proc/Data.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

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
    // The sizes are chosen so that rounding shows. Yuv420p at 5x3 has 3 luma rows of 64 bytes
    // (192) and 3 / 2 rounded up = 2 chroma rows (128). Yuv410p at 9x5 subsamples by four, so 5 /
    // 4 rounds up to 2 rows. Rgb24 at 30 pixels needs 90 bytes a row, which goes past 64 to 128.
    // The palette has 256 entries of 4 bytes and no rows, hence line size 0 with 1024 bytes.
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
            // The frame lives only in this inner scope, so the count after the closing brace can
            // be expected to be back at zero.
            const auto frame = DataVideoFF::Create(colorSpace, c.format, c.info);
            EXPECT_EQ(frame->GetRefCount(), 1u);
            EXPECT_EQ(frame->GetFrameAllocType(), FrameAllocType::FF);
            EXPECT_EQ(frame->GetPixFmt(), c.format);
            EXPECT_EQ(frame->GetColorSpace(), colorSpace);
            auto& ff = static_cast<DataVideoFF&>(*frame);
            EXPECT_EQ(ff.GetFrameInfo(), c.info);
            const int planes = static_cast<int>(c.planeBytes.size());
            ASSERT_EQ(ff.PlaneCount(), planes);
            // Runs over the unused slots too: past the format's planes the address must be null,
            // the line size 0 and the span empty.
            for (int i = 0; i < DataVideoFF::kMaxPlanes; ++i) {
                SCOPED_TRACE("plane " + std::to_string(i));
                if (i >= planes) {
                    EXPECT_EQ(ff.PlaneData()[i], nullptr);
                    EXPECT_EQ(ff.LineSizes()[i], 0);
                    EXPECT_TRUE(ff.Plane(i).empty());
                    continue;
                }
                EXPECT_EQ(ff.LineSizes()[i], c.lineSizes[i]);
                // Fatal on a mismatch, because the fill below writes the whole span and the
                // expected sizes are all that vouches for its length.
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
    // 1u << 31 and 0xffffffff do not fit a signed 32-bit int, which is what libavutil takes for
    // sizes, so they have to be refused and reported as the unsigned numbers given. 100000 fits,
    // and only the two sides together are too large.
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
            // The size and the format must stand next to each other in the message, as in "0x16
            // rgba(26)": the format's name with its number in brackets.
            EXPECT_NE(std::string(error.what()).find(c.numbers + " rgba(26)"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
}

TEST(DataVideoFFTest, RefusesFormatsWithoutSystemMemoryPlanes) {
    // Looked up by name rather than written as a constant; the lookup can come back empty, so it
    // is asserted before the table below dereferences it.
    const std::optional<PixFmt> hardware = PixFmtFromName("vaapi");
    ASSERT_TRUE(hardware.has_value());
    struct Case {
        PixFmt format;
        std::string named;
    };
    // The first two values have no name, so only the bare number is looked for; a known hardware
    // format must appear as name and number.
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

// The second pointer raises the count to 2, so resetting the first one leaves the frame alive with
// its times intact, and only the last reset destroys it. The negative time stamp shows that times
// are signed.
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

struct PictureFreer {
    // av_frame_free wants the address of a pointer and sets it to null; here that is the by-value
    // parameter, which is enough since unique_ptr drops its own pointer itself.
    void operator()(AVFrame* picture) const noexcept { av_frame_free(&picture); }
};
using Picture = std::unique_ptr<AVFrame, PictureFreer>;

// A picture with reference-counted buffers laid out as a decoder lays them
// out: lines and planes aligned to 64, slack after each plane.
Picture MakePicture(PixFmt format, int width, int height) {
    Picture picture(av_frame_alloc());
    // Format, width and height must be set before av_frame_get_buffer, which works out the buffer
    // sizes from them.
    picture->format = static_cast<int>(format);
    picture->width = width;
    picture->height = height;
    // A negative result means the allocation failed; the AVFrame is still freed on the throw
    // because the unique_ptr owns it.
    if (av_frame_get_buffer(picture.get(), static_cast<int>(DataVideoFF::kAlignment)) < 0)
        throw std::runtime_error("no picture");
    return picture;
}

// An adopted picture's planes are the frame's planes, not a copy of them: the
// frame takes over the picture's reference and gives it up when released
// (AddressSanitizer's leak check sees one that stays).
TEST(DataVideoFFTest, AdoptsASuitablePictureWithoutACopy) {
    struct Case {
        PixFmt format;
        int width;
        int height;
    };
    const Case cases[] = {{PixFmt::Yuv420p, 33, 17},
                          {PixFmt::Nv12, 64, 48},
                          {PixFmt::Rgba, 7, 3},
                          {PixFmt::Gbrap, 1, 1}};
    const ColorSpace colorSpace{ColorSpace::Matrix::Bt2020, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.format));
        const Picture picture = MakePicture(c.format, c.width, c.height);
        // A second reference to the same buffers. It keeps the line sizes for comparison once
        // Adopt has emptied the picture, and it shows at the end whether the frame let go of its
        // reference.
        const Picture expected(av_frame_clone(picture.get()));
        std::uint8_t* planes[4] = {};
        // The addresses have to be saved before Adopt, which sets the picture's own pointers to
        // null.
        std::copy_n(picture->data, 4, planes);
        {
            const auto frame = DataVideoFF::Adopt(colorSpace, *picture);
            ASSERT_TRUE(frame);
            EXPECT_EQ(picture->buf[0], nullptr) << "the reference is taken over";
            EXPECT_EQ(picture->data[0], nullptr);
            EXPECT_EQ(DataVideoCommon::LiveFrames(), 1);
            const auto& ff = static_cast<const DataVideoFF&>(*frame);
            EXPECT_TRUE(ff.HoldsPicture());
            EXPECT_EQ(frame->GetPixFmt(), c.format);
            EXPECT_EQ(frame->GetColorSpace(), colorSpace);
            EXPECT_EQ(ff.GetFrameInfo(), (FrameInfo{static_cast<std::uint32_t>(c.width),
                                                    static_cast<std::uint32_t>(c.height)}));
            EXPECT_EQ(frame->GetTimeStamp(), 0);
            for (int i = 0; i < DataVideoFF::kMaxPlanes; ++i) {
                SCOPED_TRACE("plane " + std::to_string(i));
                EXPECT_EQ(ff.PlaneData()[i], planes[i]);
                EXPECT_EQ(ff.LineSizes()[i], expected->linesize[i]);
                if (planes[i] == nullptr) {
                    EXPECT_TRUE(ff.Plane(i).empty());
                    continue;
                }
                // Gbrap planes all have full height and Rgba has a single plane; other planes
                // after the first have half the rows, rounded up, so 17 rows give 9. The span
                // covers rows times line size and leaves out the slack behind the plane.
                const int rows = i == 0 || c.format == PixFmt::Gbrap || c.format == PixFmt::Rgba
                                     ? c.height
                                     : AV_CEIL_RSHIFT(c.height, 1);
                EXPECT_EQ(ff.Plane(i).size(), std::size_t(rows) * expected->linesize[i]);
            }
            // The test's clone still holds the buffers.
            EXPECT_FALSE(ff.IsWritable());
        }
        EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
        EXPECT_TRUE(av_frame_is_writable(expected.get())) << "the frame's reference is released";
    }
}

// The clone and the picture share buffers, and Adopt takes over the picture's reference, so two
// remain until the clone is dropped. The answer changes on the same frame, so writability follows
// the current reference count and is not fixed at adoption. A created frame holds no picture and
// is writable from the start.
TEST(DataVideoFFTest, WritableOnlyWhileItHoldsTheOnlyReference) {
    Picture picture = MakePicture(PixFmt::Yuv420p, 16, 16);
    Picture other(av_frame_clone(picture.get()));
    const auto frame = DataVideoFF::Adopt({}, *picture);
    ASSERT_TRUE(frame);
    const auto& ff = static_cast<const DataVideoFF&>(*frame);
    EXPECT_FALSE(ff.IsWritable());
    other.reset();
    EXPECT_TRUE(ff.IsWritable());

    const auto own = DataVideoFF::Create({}, PixFmt::Yuv420p, {16, 16});
    EXPECT_FALSE(static_cast<const DataVideoFF&>(*own).HoldsPicture());
    EXPECT_TRUE(static_cast<const DataVideoFF&>(*own).IsWritable());
}

// A picture whose layout does not suit the host's frames is left as it was,
// for the caller to copy.
TEST(DataVideoFFTest, LeavesAPictureThatDoesNotSuit) {
    // Aligned to 64 and larger than the 16 rows of 128 bytes it stands in for, so that the missing
    // buffer reference is what makes the picture unsuitable, not its address or size. Being
    // static, it can be used by a lambda that captures nothing.
    alignas(64) static std::uint8_t unowned[64 * 16 * 4];
    struct Case {
        const char* name;
        PixFmt format;
        void (*spoil)(AVFrame&);
    };
    // Each entry spoils one property of a 16x16 picture that starts out well laid out. For the
    // short line, 40 Rgba pixels need 160 bytes while the line has 128.
    const Case cases[] = {
        {"plane address off the alignment", PixFmt::Yuv420p, [](AVFrame& p) { p.data[1] += 16; }},
        {"line size not a multiple of 64", PixFmt::Rgba,  // 16 pixels: 64 bytes, of 128
         [](AVFrame& p) { p.linesize[0] = 96; }},
        {"line size shorter than a row", PixFmt::Rgba, [](AVFrame& p) { p.width = 40; }},
        {"stored bottom up", PixFmt::Gray8,
         [](AVFrame& p) {
             // Points at the last row and steps backwards, the way libav describes a picture
             // stored bottom up.
             p.data[0] += (p.height - 1) * p.linesize[0];
             p.linesize[0] = -p.linesize[0];
         }},
        {"taller than its buffers", PixFmt::Yuv420p, [](AVFrame& p) { p.height = 400; }},
        {"buffers not counted", PixFmt::Rgba,
         [](AVFrame& p) {
             // Clears buf[0] as well as dropping the reference, so the plane then points at memory
             // that no AVBufferRef keeps alive.
             av_buffer_unref(&p.buf[0]);
             p.data[0] = unowned;
         }},
        {"a palette without slack", PixFmt::Pal8,
         [](AVFrame& p) {
             // Exactly the 1024 bytes of the palette, so nothing follows it in the buffer. The
             // picture owns this reference and frees it with the rest.
             p.buf[1] = av_buffer_alloc(1024);
             p.data[1] = p.buf[1]->data;
         }},
        {"a hardware format", PixFmt::Rgba,
         [](AVFrame& p) { p.format = static_cast<int>(*PixFmtFromName("vaapi")); }},
        {"an unknown format", PixFmt::Rgba, [](AVFrame& p) { p.format = 9999; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture = MakePicture(c.format, 16, 16);
        c.spoil(*picture);
        // Taken after spoiling, since the picture must stay as the caller handed it over. In the
        // uncounted case the buffer is already null, and the plane address is what shows that
        // nothing moved.
        AVBufferRef* const buffer = picture->buf[0];
        std::uint8_t* const plane = picture->data[0];
        EXPECT_FALSE(DataVideoFF::Adopt({}, *picture));
        EXPECT_EQ(picture->buf[0], buffer);
        EXPECT_EQ(picture->data[0], plane);
        EXPECT_EQ(DataVideoCommon::LiveFrames(), 0);
    }
}

}  // namespace
}  // namespace Zolvane::Proc
