#include "Zolvane/Proc/Effects.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zolvane/Ogl/Ogl.h"

namespace Zolvane::Proc {
namespace {

const ColorSpace kColorSpace{ColorSpace::Matrix::Bt2020, true};

// A 2x1 frame whose pixels are {10, 20, 30, 40} and {50, 60, 70, 80} in its format.
boost::intrusive_ptr<IDataVideo> MakeFrame(PixFmt format) {
    auto frame = DataVideoFF::Create(kColorSpace, format, {2, 1});
    auto& ff = static_cast<DataVideoFF&>(*frame);
    const std::size_t size = PixelLayout::BytesPerPixel(format);
    PixelLayout::Encode(format, {10, 20, 30, 40}, ff.Pixels().data());
    PixelLayout::Encode(format, {50, 60, 70, 80}, ff.Pixels().data() + size);
    frame->SetTimeStamp(400);
    frame->SetDuration(40);
    return frame;
}

std::vector<std::uint8_t> Bytes(const IDataVideo& frame) {
    const auto pixels = dynamic_cast<const DataVideoFF&>(frame).Pixels();
    return {pixels.begin(), pixels.end()};
}

class StandardEffectsTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(DataVideoCommon::LiveFrames(), 0); }

    boost::intrusive_ptr<IOneInputEffectVideo> Converter() const {
        return m_factory->CreateEffect(SettingsPixelFormatConverter::CLASS_ID, ImplNames::DEFAULT,
                                       nullptr);
    }
    boost::intrusive_ptr<IOneInputEffectVideo> Uploader() const {
        return m_factory->CreateEffect(SettingsFrameUploader::CLASS_ID, ImplNames::OGL, nullptr);
    }

    boost::intrusive_ptr<const IEffectFactory> m_factory = CreateStandardEffectFactory();
};

TEST_F(StandardEffectsTest, ConverterKeepsOrConvertsAsItsSettingsSay) {
    struct Case {
        const char* name;
        std::vector<PixFmt> allowed;
        bool keepAllowed;
        PixFmt input;
        PixFmt output;
    };
    const Case cases[] = {
        {"allowed, kept", {PixFmt::Rgba, PixFmt::Bgr24}, true, PixFmt::Bgr24, PixFmt::Bgr24},
        {"allowed, not kept", {PixFmt::Rgba, PixFmt::Bgra}, false, PixFmt::Bgra, PixFmt::Rgba},
        {"not allowed", {PixFmt::Argb, PixFmt::Rgba}, true, PixFmt::Bgra, PixFmt::Argb},
        {"already first, not kept", {PixFmt::Bgra}, false, PixFmt::Bgra, PixFmt::Bgra},
        {"unnamed formats", {PixFmt{40}}, true, PixFmt{64}, PixFmt{40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto converter = Converter();
        converter->SetSettings(SettingsPixelFormatConverter(c.allowed, c.keepAllowed));
        const auto input = MakeFrame(c.input);
        auto frame = input;
        const bool changed = converter->ProcessFrame(frame);
        EXPECT_EQ(changed, c.input != c.output);
        EXPECT_EQ(changed, frame != input) << "a converted frame is a new frame";
        EXPECT_EQ(frame->GetPixFmt(), c.output);
        EXPECT_EQ(Bytes(*frame), Bytes(*MakeFrame(c.output)));
        EXPECT_EQ(frame->GetColorSpace(), kColorSpace);
        EXPECT_EQ(frame->GetTimeStamp(), 400);
        EXPECT_EQ(frame->GetDuration(), 40);
        EXPECT_EQ(dynamic_cast<const DataVideoFF&>(*frame).GetFrameInfo(), (FrameInfo{2, 1}));
    }
}

TEST_F(StandardEffectsTest, ConverterLeavesFramesUntilItHasSettings) {
    const auto converter = Converter();
    const auto input = MakeFrame(PixFmt::Bgra);
    auto frame = input;
    EXPECT_FALSE(converter->ProcessFrame(frame));
    EXPECT_EQ(frame, input);
}

TEST_F(StandardEffectsTest, EffectsRefuseWhatTheyCannotHandle) {
    const auto gpuFrame = Ogl::DataVideoOGL::Create(
        Ogl::Frame::Create({1, 1}, PixFmt::Rgba, {1, 2, 3, 4}), kColorSpace);
    const auto converter = Converter();
    const auto uploader = Uploader();
    converter->SetSettings(SettingsPixelFormatConverter(PixFmt::Rgba, true));
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"converter, GPU frame",
         [&] {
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
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->GetFrameAllocType(), FrameAllocType::OGL);
    EXPECT_EQ(gpu->GetPixFmt(), PixFmt::Bgr24);
    EXPECT_EQ(gpu->GetFrameInfo(), (FrameInfo{2, 1}));
    EXPECT_EQ(gpu->GetColorSpace(), kColorSpace);
    EXPECT_EQ(gpu->GetTimeStamp(), 400);
    EXPECT_EQ(gpu->GetDuration(), 40);
    const auto texels = gpu->FrameData()->Texels();
    EXPECT_EQ(std::vector<std::uint8_t>(texels.begin(), texels.end()), Bytes(*input));

    const auto uploaded = frame;
    EXPECT_FALSE(uploader->ProcessFrame(frame)) << "a GPU frame stays as it is";
    EXPECT_EQ(frame, uploaded);
}

// Statistics are read on this thread while another drives the effects (TSan checks the reads).
TEST_F(StandardEffectsTest, StatisticsCountFramesWhileTheyFlow) {
    constexpr std::uint64_t kFrames = 50;
    const auto converter = Converter();
    const auto uploader = Uploader();
    converter->SetSettings(SettingsPixelFormatConverter(PixFmt::Rgba, false));
    std::atomic<bool> done{false};
    std::thread driver([&] {
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            auto frame = MakeFrame(PixFmt::Bgra);
            converter->ProcessFrame(frame);
            uploader->ProcessFrame(frame);
        }
        done = true;
    });
    const auto count = [](const Core::Property& node) {
        return std::get<std::uint64_t>(node.FindChild("count")->GetValue());
    };
    std::uint64_t seen = 0;
    while (!done) {
        const std::uint64_t now = count(uploader->GetStatistics());
        EXPECT_GE(now, seen) << "the count never goes back";
        seen = now;
        EXPECT_GE(count(converter->GetStatistics()), now);
    }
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
