// GPU pictures downloaded into every format the GPU service supports, judged
// against the colour equations applied to the uploaded samples.
#include <string>

#include <gtest/gtest.h>

#include "Zolvane/Ogl/Ogl.h"
#include "support/ColourReference.h"
#include "support/ConversionTolerances.h"
#include "support/Pictures.h"

namespace Zolvane::Ogl {
namespace {

namespace Reference = Proc::Testing::Reference;
using Proc::ColorSpace;
using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::PixFmt;

// Each format's picture is uploaded once and downloaded into every supported format at the same
// size. What is expected comes from the CPU-side source frame, so upload and download are judged
// together.
void CheckDownloads(const FrameInfo& info, const ColorSpace& space) {
    const auto picture =
        Reference::Smooth(static_cast<int>(info.width), static_cast<int>(info.height));
    for (const PixFmt from : GetSupportedPixFmt()) {
        // The range is asked for each format, because the colour space alone does not settle it:
        // in a limited-range space white luma is 235 in yuv420p but 255 in yuvj420p.
        const bool fromFull = Proc::IsFullRange(from, space);
        const auto source = Reference::MakeFrame(picture, from, space, fromFull);
        const auto& sourceFrame = static_cast<const DataVideoFF&>(*source);
        const auto gpu = Frame::Upload(sourceFrame);
        // Decoding the stored samples, instead of using the picture itself, keeps the rounding and
        // chroma averaging of the source format out of the measured error.
        const Reference::Picture shown = Reference::Decode(sourceFrame, space.matrix, fromFull);
        for (const PixFmt to : GetSupportedPixFmt()) {
            const std::string name = std::string(Proc::PixFmtName(from)) + " -> " +
                                     std::string(Proc::PixFmtName(to)) + " " +
                                     std::to_string(info.width) + "x" + std::to_string(info.height);
            const auto target = Proc::Testing::DownloadOnService(gpu, to, space);
            const Reference::Error error = Reference::Measure(
                Reference::Read(static_cast<const DataVideoFF&>(*target)),
                Reference::Expected(shown, to, space.matrix, Proc::IsFullRange(to, space)));
            const Proc::Testing::Tolerance tolerance = Proc::Testing::ToleranceFor(from, to, info);
            // A shape mismatch leaves this function at once, skipping its remaining pairs, though
            // the caller goes on to its next size. The two checks below only record a failure and
            // let the loop continue.
            ASSERT_TRUE(error.sameShape) << name;
            EXPECT_LE(error.worst, tolerance.worst) << name << ", worst at " << error.where;
            EXPECT_LE(error.mean, tolerance.mean) << name;
        }
    }
}

// Every supported format into every other: a download of a picture in its own
// format is exact, any other within libswscale's rounding of the equations.
TEST(OglDownloadPixelsTest, EveryFormatDownloadsIntoEveryFormat) {
    CheckDownloads({1, 1}, {ColorSpace::Matrix::Bt601, true});
    // Odd sides make subsampled planes round up: a 4:2:0 picture of 17x9 has chroma planes of 9x5.
    CheckDownloads({17, 9}, {ColorSpace::Matrix::Bt709, false});
    CheckDownloads({64, 6}, {ColorSpace::Matrix::Bt2020, false});
}

// Large pictures: the widths whose rows end inside a vector of libswscale's
// writers, and heights that cut the picture into uneven bands.
TEST(OglDownloadPixelsTest, LargePicturesDownloadIntoTheCommonFormats) {
    // With a limited-range space, the yuv420p to yuvj420p case has to stretch the range and cannot
    // pass as a plain copy.
    const ColorSpace space{ColorSpace::Matrix::Bt709, false};
    // Counted in groups of 16 samples, the widths 1000, 1001, 1366 and 4097 leave 8, 9, 6 and 1
    // over. The heights 602, 390 and 130 each leave 2 when divided by 4.
    const struct {
        PixFmt from;
        PixFmt to;
        FrameInfo info;
    } cases[] = {
        {PixFmt::Yuv420p, PixFmt::Bgr24, {1000, 602}},
        {PixFmt::Yuv420p, PixFmt::Yuvj420p, {1001, 602}},
        {PixFmt::Nv12, PixFmt::Rgba, {1366, 390}},
        {PixFmt::Rgba, PixFmt::Yuv420p, {4097, 130}},
    };
    for (const auto& c : cases) {
        const auto picture =
            Reference::Smooth(static_cast<int>(c.info.width), static_cast<int>(c.info.height));
        const bool fromFull = Proc::IsFullRange(c.from, space);
        const auto source = Reference::MakeFrame(picture, c.from, space, fromFull);
        const auto& sourceFrame = static_cast<const DataVideoFF&>(*source);
        // The uploaded picture is a temporary that lives until the end of this statement, so it
        // outlasts the download call.
        const auto target =
            Proc::Testing::DownloadOnService(Frame::Upload(sourceFrame), c.to, space);
        const Reference::Error error = Reference::Measure(
            Reference::Read(static_cast<const DataVideoFF&>(*target)),
            Reference::Expected(Reference::Decode(sourceFrame, space.matrix, fromFull), c.to,
                                space.matrix, Proc::IsFullRange(c.to, space)));
        const std::string name = std::string(Proc::PixFmtName(c.from)) + " -> " +
                                 std::string(Proc::PixFmtName(c.to)) + " " +
                                 std::to_string(c.info.width) + "x" + std::to_string(c.info.height);
        ASSERT_TRUE(error.sameShape) << name;
        // All the formats in the table have 8-bit samples, so one fixed tolerance serves every
        // case.
        EXPECT_LE(error.worst, Proc::Testing::kEightBit.worst)
            << name << ", worst at " << error.where;
        EXPECT_LE(error.mean, Proc::Testing::kEightBit.mean) << name;
    }
}

}  // namespace
}  // namespace Zolvane::Ogl
