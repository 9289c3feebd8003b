/*
 * Runs a pixel format converter and a GPU uploader, both made by one factory, on small
 * hand-written frames and on larger computed pictures, and checks the frames that come back.
 * ProcessFrame takes the frame pointer by reference: it returns true and puts a new frame there
 * when it did something, or returns false and leaves the pointer alone. The tests therefore hold a
 * second pointer to the input and compare the two afterwards. Refusals surface as
 * std::invalid_argument, and several tests also look for the offending value in the message. After
 * each test the fixture requires that no video frame is still alive.
 */
#include "Zolvane/Proc/Effects.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zolvane/Ogl/Ogl.h"
#include "support/ColourReference.h"
#include "support/PairNames.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

using Testing::PackedBytes;
using Testing::VisibleBytes;

// The second member is the full range flag: the tests below set it to false for their limited
// spaces and to true for their full ones.
const ColorSpace kColorSpace{ColorSpace::Matrix::Bt2020, true};

// The RGB(A) pixels {10, 20, 30, 40} and {50, 60, 70, 80} in formats that
// hold them exactly (alpha 255 where the format has none).
Testing::PlaneBytes TwoPixels(PixFmt format) {
    // One inner list per plane: the packed formats have a single list of interleaved bytes, while
    // Gbrap has four.
    switch (format) {
        case PixFmt::Rgba:
            return {{10, 20, 30, 40, 50, 60, 70, 80}};
        case PixFmt::Bgra:
            return {{30, 20, 10, 40, 70, 60, 50, 80}};
        case PixFmt::Argb:
            return {{40, 10, 20, 30, 80, 50, 60, 70}};
        case PixFmt::Bgr24:
            return {{30, 20, 10, 70, 60, 50}};
        case PixFmt::Rgb24:
            return {{10, 20, 30, 50, 60, 70}};
        // Planes in the order green, blue, red, alpha, with one byte per pixel in each: the first
        // pixel {10, 20, 30, 40} is the first byte of the third, first, second and fourth list.
        case PixFmt::Gbrap:
            return {{20, 60}, {30, 70}, {10, 50}, {40, 80}};
        // A table entry with a format not listed here stops its test with a clear message instead
        // of comparing against made-up bytes.
        default:
            throw std::invalid_argument("TwoPixels: no bytes for this format");
    }
}

// A 2x1 frame of TwoPixels(format).
boost::intrusive_ptr<IDataVideo> MakeFrame(PixFmt format) {
    auto frame = Testing::FrameWithBytes(kColorSpace, format, {2, 1}, TwoPixels(format));
    // The tests repeat 400 and 40 as literals when they check that an effect carried the times
    // over, so change them together.
    frame->SetTimeStamp(400);
    frame->SetDuration(40);
    return frame;
}

class StandardEffectsTest : public ::testing::Test {
  protected:
    // Runs after the locals of the test body are gone but while the fixture, and so m_factory,
    // still exists. A frame still referenced at this point makes the test fail, so a test must not
    // park frames in fixture members.
    void TearDown() override { EXPECT_EQ(DataVideoCommon::LiveFrames(), 0); }

    // Every call makes a fresh effect without settings; the caller applies them when the test
    // needs them.
    boost::intrusive_ptr<IOneInputEffectVideo> Converter() const {
        return m_factory->CreateEffect(SettingsPixelFormatConverter::CLASS_ID, ImplNames::DEFAULT,
                                       nullptr);
    }
    boost::intrusive_ptr<IOneInputEffectVideo> Uploader() const {
        return m_factory->CreateEffect(SettingsFrameUploader::CLASS_ID, ImplNames::OGL, nullptr);
    }

    boost::intrusive_ptr<const IEffectFactory> m_factory = CreateStandardEffectFactory();
};

// The expected output is the input format if it is in the allowed list and keepAllowed is set,
// else the first format of the list. With {Rgba, Bgra} and keepAllowed false, a Bgra frame becomes
// Rgba although Bgra is allowed, and its bytes 30, 20, 10, 40 become 10, 20, 30, 40.
TEST_F(StandardEffectsTest, ConverterKeepsOrConvertsAsItsSettingsSay) {
    struct Case {
        const char* name;
        std::vector<PixFmt> allowed;
        bool keepAllowed;
        PixFmt input;
        PixFmt output;
    };
    // The cases that convert go between formats with alpha, so the result can be compared byte for
    // byte. Going from Rgb24 to Rgba would not fit this table, as the source has no alpha from
    // which to produce the 40 and 80 that TwoPixels lists.
    const Case cases[] = {
        {"allowed, kept", {PixFmt::Rgba, PixFmt::Bgr24}, true, PixFmt::Bgr24, PixFmt::Bgr24},
        {"allowed, not kept", {PixFmt::Rgba, PixFmt::Bgra}, false, PixFmt::Bgra, PixFmt::Rgba},
        {"not allowed", {PixFmt::Argb, PixFmt::Rgba}, true, PixFmt::Bgra, PixFmt::Argb},
        {"already first, not kept", {PixFmt::Bgra}, false, PixFmt::Bgra, PixFmt::Bgra},
        {"planar target", {PixFmt::Gbrap}, true, PixFmt::Rgba, PixFmt::Gbrap},
        {"planar source", {PixFmt::Bgra}, true, PixFmt::Gbrap, PixFmt::Bgra},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto converter = Converter();
        converter->SetSettings(SettingsPixelFormatConverter(c.allowed, c.keepAllowed));
        const auto input = MakeFrame(c.input);
        // The second reference keeps the input alive while the converter replaces frame, so a new
        // frame cannot reuse its address and the pointer comparison below is reliable.
        auto frame = input;
        const bool changed = converter->ProcessFrame(frame);
        EXPECT_EQ(changed, c.input != c.output);
        EXPECT_EQ(changed, frame != input) << "a converted frame is a new frame";
        EXPECT_EQ(frame->GetPixFmt(), c.output);
        EXPECT_EQ(VisibleBytes(*frame), TwoPixels(c.output));
        EXPECT_EQ(frame->GetColorSpace(), kColorSpace);
        EXPECT_EQ(frame->GetTimeStamp(), 400);
        EXPECT_EQ(frame->GetDuration(), 40);
        EXPECT_EQ(dynamic_cast<const DataVideoFF&>(*frame).GetFrameInfo(), (FrameInfo{2, 1}));
    }
}

// Missing settings are not an error: the frame passes through untouched. Settings without a format
// are a different matter and are refused in the next test.
TEST_F(StandardEffectsTest, ConverterLeavesFramesUntilItHasSettings) {
    const auto converter = Converter();
    const auto input = MakeFrame(PixFmt::Bgra);
    auto frame = input;
    EXPECT_FALSE(converter->ProcessFrame(frame));
    EXPECT_EQ(frame, input);
}

TEST_F(StandardEffectsTest, EffectsRefuseWhatTheyCannotHandle) {
    // The frame from MakeFrame is a temporary that lives until the end of this statement, so
    // Upload must be done reading it by then.
    const auto gpuFrame = Ogl::DataVideoOGL::Create(
        Ogl::Frame::Upload(static_cast<const DataVideoFF&>(*MakeFrame(PixFmt::Rgba))), kColorSpace);
    const auto converter = Converter();
    const auto uploader = Uploader();
    // An unset converter leaves frames alone, so the frame refusals below are tried on one that
    // has a target format.
    converter->SetSettings(SettingsPixelFormatConverter(PixFmt::Rgba, true));
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"converter, GPU frame",
         [&] {
             // ProcessFrame may replace the pointer it is given, so it gets a local copy and
             // gpuFrame stays as it is.
             boost::intrusive_ptr<IDataVideo> frame = gpuFrame;
             converter->ProcessFrame(frame);
         }},
        {"converter, null frame",
         [&] {
             boost::intrusive_ptr<IDataVideo> frame;
             converter->ProcessFrame(frame);
         }},
        {"converter, uploader settings", [&] { converter->SetSettings(SettingsFrameUploader()); }},
        {"converter, no format", [&] { converter->SetSettings(SettingsPixelFormatConverter()); }},
        {"uploader, null frame",
         [&] {
             boost::intrusive_ptr<IDataVideo> frame;
             uploader->ProcessFrame(frame);
         }},
        {"uploader, converter settings",
         [&] { uploader->SetSettings(SettingsPixelFormatConverter(PixFmt::Rgba, true)); }},
        {"factory, unknown class",
         [&] { m_factory->CreateEffect("SettingsUnknown", ImplNames::DEFAULT, nullptr); }},
        {"factory, converter with another implementation",
         [&] {
             m_factory->CreateEffect(SettingsPixelFormatConverter::CLASS_ID, ImplNames::OGL,
                                     nullptr);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(c.call(), std::invalid_argument) << c.name;
    }
    // EXPECT_THROW sees the type of the exception but not its text, hence another call here. The
    // message has to name both the class and the implementation asked for.
    try {
        m_factory->CreateEffect("SettingsUnknown", ImplNames::ZOLVANE, nullptr);
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("SettingsUnknown"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("zolvane"), std::string::npos) << e.what();
    }
}

TEST_F(StandardEffectsTest, UploaderMakesAGpuFrameWithTheSamePixels) {
    const auto uploader = Uploader();
    uploader->SetSettings(SettingsFrameUploader());
    const auto input = MakeFrame(PixFmt::Bgr24);
    auto frame = input;
    EXPECT_TRUE(uploader->ProcessFrame(frame));
    const auto* gpu = dynamic_cast<const Ogl::DataVideoOGL*>(frame.get());
    // Stops the test here, since the checks below dereference gpu.
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->GetFrameAllocType(), FrameAllocType::OGL);
    EXPECT_EQ(gpu->GetPixFmt(), PixFmt::Bgr24);
    EXPECT_EQ(gpu->GetFrameInfo(), (FrameInfo{2, 1}));
    EXPECT_EQ(gpu->GetColorSpace(), kColorSpace);
    EXPECT_EQ(gpu->GetTimeStamp(), 400);
    EXPECT_EQ(gpu->GetDuration(), 40);
    EXPECT_EQ(PackedBytes(*Testing::DownloadOnService(gpu->FrameData(), PixFmt::Bgr24)),
              PackedBytes(*input));

    // Processing the uploader's own output again must return false and keep the same pointer, so
    // an uploader can sit behind a source that already delivers GPU frames.
    const auto uploaded = frame;
    EXPECT_FALSE(uploader->ProcessFrame(frame)) << "a GPU frame stays as it is";
    EXPECT_EQ(frame, uploaded);
}

TEST_F(StandardEffectsTest, ConverterRefusesFormatsItCannotWriteNamingThem) {
    struct Case {
        PixFmt target;
        const char* named;
    };
    const Case cases[] = {
        {PixFmt{9999}, "9999"},
        {PixFmt{-3}, "-3"},
        {PixFmt::Pal8, "pal8(11)"},  // libswscale reads palettes but does not make them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const auto converter = Converter();
        // Outside the try block on purpose: setting an unwritable target is accepted, and the
        // refusal comes with the first frame that needs the conversion.
        converter->SetSettings(SettingsPixelFormatConverter(c.target, false));
        auto frame = MakeFrame(PixFmt::Rgba);
        try {
            converter->ProcessFrame(frame);
            // Reached when nothing was thrown; without it a converter that accepted the format
            // would pass unnoticed.
            ADD_FAILURE() << "converted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

// A frame libavutil accepts can still be wider than any GL texture.
TEST_F(StandardEffectsTest, UploaderRefusesAFrameTheContextCannotHoldNamingTheNumbers) {
    const auto uploader = Uploader();
    uploader->SetSettings(SettingsFrameUploader());
    // 1u << 17 is 131072 pixels, at one byte each, so the frame is extremely wide yet takes little
    // memory. The message must give this size as 131072x1.
    boost::intrusive_ptr<IDataVideo> frame =
        DataVideoFF::Create(kColorSpace, PixFmt::Gray8, {1u << 17, 1});
    try {
        uploader->ProcessFrame(frame);
        ADD_FAILURE() << "uploaded";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("131072x1"), std::string::npos) << error.what();
    }
}

// The reference's smooth picture in format.
boost::intrusive_ptr<IDataVideo> SmoothFrame(PixFmt format, const FrameInfo& info,
                                             const ColorSpace& colorSpace) {
    // The range is derived from the format and the colour space together, because FFmpeg's yuvj
    // formats are full range by definition, even beside a colour space marked limited.
    return Testing::Reference::MakeFrame(
        Testing::Reference::Smooth(static_cast<int>(info.width), static_cast<int>(info.height)),
        format, colorSpace, IsFullRange(format, colorSpace));
}

// Large frames through the effect: the picture is the colour equations'
// within libswscale's rounding (two levels worst, 0.6 mean: see
// tests/host/FrameScalerTest.cpp; bands against whole frames:
// tests/host/FrameScalerBandsTest.cpp).
TEST_F(StandardEffectsTest, ConverterMatchesTheEquationsOnLargeFrames) {
    const ColorSpace limited709{ColorSpace::Matrix::Bt709, false};
    const ColorSpace limited601{ColorSpace::Matrix::Bt601, false};
    const ColorSpace full601{ColorSpace::Matrix::Bt601, true};
    struct Case {
        PixFmt from;
        PixFmt to;
        ColorSpace colorSpace;
    };
    const Case cases[] = {
        {PixFmt::Rgb24, PixFmt::Yuv420p, limited709},
        {PixFmt::Rgba, PixFmt::Nv12, limited709},
        {PixFmt::Yuv420p, PixFmt::Bgra, limited709},
        {PixFmt::Yuvj422p, PixFmt::Yuv410p, limited709},
        {PixFmt::Gbrp, PixFmt::Yuv444p, limited709},
        {PixFmt::Nv21, PixFmt::Rgb24, limited709},
        {PixFmt::Rgb24, PixFmt::Yuv420p, limited601},
        {PixFmt::Bgr24, PixFmt::Yuv420p, limited601},
        {PixFmt::Rgba, PixFmt::Yuvj420p, limited601},
        {PixFmt::Bgra, PixFmt::Yuv420p, full601},
        {PixFmt::Yuv422p, PixFmt::Bgr24, limited601},
    };
    // The height does not divide evenly for the coarser chroma: 4:2:0 gives an odd 281 rows, and
    // the 4:1:0 of Yuv410p gives 140.5, which has to be rounded to whole rows.
    const FrameInfo info{1000, 562};
    const auto picture =
        Testing::Reference::Smooth(static_cast<int>(info.width), static_cast<int>(info.height));
    for (const Case& c : cases) {
        SCOPED_TRACE(Testing::PairName(c.from, c.to, c.colorSpace));
        const auto source = Testing::Reference::MakeFrame(picture, c.from, c.colorSpace,
                                                          IsFullRange(c.from, c.colorSpace));
        const auto converter = Converter();
        converter->SetSettings(SettingsPixelFormatConverter(c.to, false));
        auto frame = source;
        ASSERT_TRUE(converter->ProcessFrame(frame));
        // The expectation starts from what the source bytes show, not from the ideal picture.
        // Making an Nv21 source, for example, already loses chroma detail, and that loss must not
        // count as the converter's error.
        const auto shown =
            Testing::Reference::Decode(static_cast<const DataVideoFF&>(*source),
                                       c.colorSpace.matrix, IsFullRange(c.from, c.colorSpace));
        const auto error = Testing::Reference::Measure(
            Testing::Reference::Read(static_cast<const DataVideoFF&>(*frame)),
            Testing::Reference::Expected(shown, c.to, c.colorSpace.matrix,
                                         IsFullRange(c.to, c.colorSpace)));
        // Checked before the levels, as a difference per sample means little between pictures of
        // different shape.
        ASSERT_TRUE(error.sameShape);
        EXPECT_LE(error.worst, 2) << error.where;
        EXPECT_LE(error.mean, 0.6);
    }
}

// One converter sees frames whose colour space, size or format change: each
// output is the direct conversion with that frame's own description, so no
// scaler made for an earlier frame is reused for a different one.
TEST_F(StandardEffectsTest, ConverterFollowsEachFramesDescription) {
    const ColorSpace limited709{ColorSpace::Matrix::Bt709, false};
    const ColorSpace full709{ColorSpace::Matrix::Bt709, true};
    const ColorSpace limited601{ColorSpace::Matrix::Bt601, false};
    struct Step {
        PixFmt from;
        FrameInfo info;
        ColorSpace colorSpace;
    };
    // Step 1 repeats step 0, step 2 changes the range alone, step 3 changes the matrix and goes
    // back to limited range, step 4 changes the size and step 5 the format.
    const Step steps[] = {
        {PixFmt::Yuv420p, {64, 32}, limited709}, {PixFmt::Yuv420p, {64, 32}, limited709},
        {PixFmt::Yuv420p, {64, 32}, full709},    {PixFmt::Yuv420p, {64, 32}, limited601},
        {PixFmt::Yuv420p, {32, 16}, limited601}, {PixFmt::Nv12, {32, 16}, limited601},
    };
    // Made once, outside the loop, so that whatever it keeps from one step is still there in the
    // next.
    const auto converter = Converter();
    converter->SetSettings(SettingsPixelFormatConverter(PixFmt::Rgb24, false));
    std::vector<std::uint8_t> previous;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        // The same YUV bytes each time, so only the description differs.
        const auto source = SmoothFrame(step.from, step.info, limited709);
        // Same format and size as source but with the step's colour space. The planes of the two
        // frames must match in length, because std::copy does not check the destination.
        auto described = DataVideoFF::Create(step.colorSpace, step.from, step.info);
        auto& copy = static_cast<DataVideoFF&>(*described);
        for (int p = 0; p < copy.PlaneCount(); ++p) {
            const auto plane = static_cast<const DataVideoFF&>(*source).Plane(p);
            std::copy(plane.begin(), plane.end(), copy.Plane(p).begin());
        }
        // The converter replaces frame, while described keeps the YUV input alive; copy refers to
        // that input and is decoded again below.
        auto frame = described;
        ASSERT_TRUE(converter->ProcessFrame(frame));
        const std::vector<std::uint8_t> rgb = PackedBytes(*frame);
        const auto error = Testing::Reference::Measure(
            Testing::Reference::Read(static_cast<const DataVideoFF&>(*frame)),
            Testing::Reference::Expected(
                Testing::Reference::Decode(copy, step.colorSpace.matrix,
                                           IsFullRange(step.from, step.colorSpace)),
                PixFmt::Rgb24, step.colorSpace.matrix, true));
        EXPECT_LE(error.worst, 2) << "the frame's own description: " << error.where;
        // In these two steps the bytes and the size equal those of the step before, so identical
        // colours would mean the new description was ignored. Step 1 should repeat its
        // predecessor, step 4 differs in size anyway, and step 5 shows the same picture in another
        // format.
        if (i == 2 || i == 3) {
            EXPECT_NE(rgb, previous) << "another range or matrix gives other colours";
        }
        previous = rgb;
    }
}

// Statistics are read on this thread while another drives the effects (TSan checks the reads).
TEST_F(StandardEffectsTest, StatisticsCountFramesWhileTheyFlow) {
    constexpr std::uint64_t kFrames = 50;
    const auto converter = Converter();
    const auto uploader = Uploader();
    converter->SetSettings(SettingsPixelFormatConverter(PixFmt::Rgba, false));
    std::atomic<bool> done{false};
    // The thread uses the locals by reference, so it has to be joined before they go. Until then
    // the test uses EXPECT and not ASSERT: an early return would destroy a joinable std::thread,
    // which terminates the program.
    std::thread driver([&] {
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            auto frame = MakeFrame(PixFmt::Bgra);
            converter->ProcessFrame(frame);
            // The uploader has no settings in this test, and its count must still reach kFrames.
            uploader->ProcessFrame(frame);
        }
        done = true;
    });
    const auto count = [](const Core::Property& node) {
        return std::get<std::uint64_t>(node.FindChild("count")->GetValue());
    };
    std::uint64_t seen = 0;
    while (!done) {
        // The uploader is read first because a frame reaches the converter before it. Read the
        // other way round, the converter might show 10, the driver might finish two more frames,
        // and the uploader would then show 12, failing the check below with nothing wrong.
        const std::uint64_t now = count(uploader->GetStatistics());
        EXPECT_GE(now, seen) << "the count never goes back";
        seen = now;
        EXPECT_GE(count(converter->GetStatistics()), now);
    }
    // Once the driver has ended the counts are final, so the nodes taken below can be compared
    // with exactly kFrames. The frames it made are released too, as TearDown requires.
    driver.join();
    const struct {
        Core::Property node;
        const char* name;
        const char* impl;
    } nodes[] = {{converter->GetStatistics(), "PixelFormatConverter", "default"},
                 {uploader->GetStatistics(), "Uploader", "ogl"}};
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.node.Name(), n.name);
        EXPECT_EQ(count(n.node), kFrames);
        EXPECT_EQ(std::get<std::string>(n.node.FindChild("implementation")->GetValue()), n.impl);
        EXPECT_GT(std::get<double>(n.node.FindChild("time, s")->GetValue()), 0.0);
    }
}

}  // namespace
}  // namespace Zolvane::Proc
