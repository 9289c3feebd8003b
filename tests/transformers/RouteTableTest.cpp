// Real pictures through every route of the bridge's built-in transformers
// (ff->ff, ff->ogl, ogl->ff, ogl->ogl) with the host's own effects and GPU
// service, compared with libswscale's direct conversion of the same picture
// into the format asked for. Sources: every format of the download table and
// the common ones. GPU outputs are read back into the format asked for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"
#include "support/ColourReference.h"
#include "support/Frames.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

namespace Reference = Testing::Reference;

constexpr FrameInfo kSize{96, 48};
constexpr ColorSpace kColorSpace{ColorSpace::Matrix::Bt709, false};

// Every sample of the route's picture is within kMaxDifference of the colour
// equations applied to the source's samples, and kMaxMeanDifference on
// average: routes through an intermediate format round twice (a range
// change, a chroma subsampling, an RGB step) where the equations round once.
constexpr int kMaxDifference = 2;
constexpr double kMaxMeanDifference = 0.5;

// The reference's smooth picture in format; pal8 gets a palette
// of 256 greys and reds and a pattern of indices.
boost::intrusive_ptr<IDataVideo> TestPicture(PixFmt format) {
    if (format == PixFmt::Pal8) {
        std::vector<std::uint8_t> indices, palette;
        for (std::uint32_t y = 0; y < kSize.height; ++y) {
            for (std::uint32_t x = 0; x < kSize.width; ++x)
                indices.push_back(static_cast<std::uint8_t>((x + 2 * y) % 256));
        }
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<std::uint8_t>(i);
            palette.insert(palette.end(),
                           {static_cast<std::uint8_t>(v / 2), v, v, 255});  // B G R A
        }
        return Testing::FrameWithBytes(kColorSpace, format, kSize, {indices, palette});
    }
    return Reference::MakeFrame(
        Reference::Smooth(static_cast<int>(kSize.width), static_cast<int>(kSize.height)), format,
        kColorSpace, IsFullRange(format, kColorSpace));
}

enum class Route { FfToFf, FfToOgl, OglToFf, OglToOgl };

const char* RouteName(Route route) {
    switch (route) {
        case Route::FfToFf:
            return "ff->ff";
        case Route::FfToOgl:
            return "ff->ogl";
        case Route::OglToFf:
            return "ogl->ff";
        case Route::OglToOgl:
            return "ogl->ogl";
    }
    return "?";
}

boost::intrusive_ptr<IVideoContentTransformer> MakeRoute(Route route, PixFmt requested) {
    const SettingsPixelFormatConverter restriction(requested, true);
    boost::intrusive_ptr<IVideoContentTransformer> transformer;
    switch (route) {
        case Route::FfToFf:
            transformer = MakeTransformer_ff_2_ff(restriction);
            break;
        case Route::FfToOgl:
            transformer = MakeTransformer_ff_2_ogl();
            break;
        case Route::OglToFf:
            transformer = MakeTransformer_ogl_2_ff(restriction);
            break;
        case Route::OglToOgl:
            transformer = MakeTransformer_ogl_2_ogl();
            break;
    }
    transformer->SetEffectFactory(CreateStandardEffectFactory());
    return transformer;
}

// The route's output for the picture, in the requested format.
boost::intrusive_ptr<IDataVideo> ThroughRoute(Route route, const IDataVideo& picture,
                                              PixFmt requested) {
    boost::intrusive_ptr<IDataVideo> input(const_cast<IDataVideo*>(&picture));
    if (route == Route::OglToFf || route == Route::OglToOgl) {
        input = Testing::Uploaded(picture, kColorSpace);
    }
    const auto transformer = MakeRoute(route, requested);
    boost::intrusive_ptr<IDataVideo> output = transformer->Transform(input)->Get();
    transformer->Stop();
    if (const auto* gpu = dynamic_cast<const Ogl::DataVideoOGL*>(output.get())) {
        return Testing::DownloadOnService(gpu->FrameData(), requested, kColorSpace);
    }
    return output;
}

const PixFmt kSources[] = {
    // the download table's keys
    PixFmt::Pal8, PixFmt::Yuvj420p, PixFmt::Yuvj422p, PixFmt::Yuvj444p, PixFmt::Nv12, PixFmt::Nv21,
    PixFmt::Yuvj440p, PixFmt::Gbrp, PixFmt::Gbrap, PixFmt::Xrgb, PixFmt::Rgb0, PixFmt::Xbgr,
    PixFmt::Bgr0, PixFmt::Yuvj411p,
    // common ones
    PixFmt::Yuv420p, PixFmt::Rgb24, PixFmt::Rgba};

TEST(RouteTableTest, EveryRouteMatchesTheColourEquations) {
    const std::int64_t framesBefore = DataVideoCommon::LiveFrames();
    for (PixFmt source : kSources) {
        const auto picture = TestPicture(source);
        const auto& sourceFrame = static_cast<const DataVideoFF&>(*picture);
        const Reference::Picture shown = Reference::Decode(
            sourceFrame, kColorSpace.matrix, IsFullRange(source, sourceFrame.GetColorSpace()));
        // The default restriction (yuv420p), RGBA, and the source's own format
        // where it can be written (which goes through the download table).
        std::vector<PixFmt> requests{PixFmt::Yuv420p, PixFmt::Rgba};
        if (source != PixFmt::Pal8)
            requests.push_back(source);
        for (PixFmt requested : requests) {
            const Reference::Components expected = Reference::Expected(
                shown, requested, kColorSpace.matrix, IsFullRange(requested, kColorSpace));
            for (Route route : {Route::FfToFf, Route::FfToOgl, Route::OglToFf, Route::OglToOgl}) {
                SCOPED_TRACE(::testing::PrintToString(source) + " -> " +
                             ::testing::PrintToString(requested) + " via " + RouteName(route));
                const auto output = ThroughRoute(route, *picture, requested);
                if (route != Route::FfToOgl && route != Route::OglToOgl) {
                    EXPECT_EQ(output->GetFrameAllocType(), FrameAllocType::FF);
                }
                ASSERT_EQ(output->GetPixFmt(), requested);
                EXPECT_EQ(output->GetColorSpace(), kColorSpace);
                const Reference::Error error = Reference::Measure(
                    Reference::Read(dynamic_cast<const DataVideoFF&>(*output)), expected);
                ASSERT_TRUE(error.sameShape);
                EXPECT_LE(error.worst, kMaxDifference) << error.where;
                EXPECT_LE(error.mean, kMaxMeanDifference);
            }
        }
    }
    EXPECT_EQ(DataVideoCommon::LiveFrames(), framesBefore) << "frames leaked";
}

}  // namespace
}  // namespace Zolvane::Proc
