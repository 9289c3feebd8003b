/*
 * Delivers numbered test frames: a counter under the mutex hands out the next index, and a frame's
 * time stamp, memory kind and drawn pattern all follow from that index. The constructor renders
 * two low strips once, through the host's converter, so that drawing a frame is only copying rows
 * out of them. GetFrame() claims an index, TakeFrame() reuses a pooled frame or asks NewFrame(),
 * and DrawPattern() fills system memory, which is uploaded for GPU frames. The mutex covers only
 * the position and the stop flag; pool and scratch picture rely on GetFrame() running on one
 * thread at a time.
 */
#include "SyntheticSource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "BusySpin.h"
#include "Zolvane/Core/Statistics.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;

// Enough for the deepest read-ahead plus the frames in the consumer's hands.
constexpr std::size_t kPoolLimit = 32;

// Red, green and blue of each bar from left to right: white, yellow, cyan, green, magenta, red,
// blue, black, with 16 and 235 as the low and high levels.
constexpr std::array<std::array<std::uint8_t, 3>, 8> kBarColours{{{235, 235, 235},
                                                                  {235, 235, 16},
                                                                  {16, 235, 235},
                                                                  {16, 235, 16},
                                                                  {235, 16, 235},
                                                                  {235, 16, 16},
                                                                  {16, 16, 235},
                                                                  {16, 16, 16}}};

// Rows of a strip, enough for the tallest chroma subsampling of any format.
constexpr std::uint32_t kStripRows = 4;
// Scrolling moves by whole chroma samples of every format.
constexpr std::uint32_t kStepMultiple = 8;

// The steady clock does not jump when the wall clock is set, so a difference of two readings is a
// true duration.
std::int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An rgb24 strip of kStripRows equal rows, drawn by colourOf(x), turned into
// the source's format by the host's converter.
template <class ColourOf>
boost::intrusive_ptr<Zolvane::Proc::IDataVideo> MakeStrip(
    const Zolvane::Proc::ColorSpace& colorSpace, PixFmt format, std::uint32_t width,
    ColourOf colourOf) {
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> strip =
        DataVideoFF::Create(colorSpace, PixFmt::Rgb24, {width, kStripRows});
    auto& rgb = static_cast<DataVideoFF&>(*strip);
    for (std::uint32_t y = 0; y < kStripRows; ++y) {
        // Rows are found by line size, which may exceed width * 3 because of padding.
        std::uint8_t* row = rgb.PlaneData()[0] + std::size_t{y} * rgb.LineSizes()[0];
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::array<std::uint8_t, 3> colour = colourOf(x);
            std::copy(colour.begin(), colour.end(), row + std::size_t{x} * 3);
        }
    }
    const auto converter = Zolvane::Proc::CreateStandardEffectFactory()->CreateEffect(
        Zolvane::Proc::SettingsPixelFormatConverter::CLASS_ID, Zolvane::Proc::ImplNames::DEFAULT,
        nullptr);
    converter->SetSettings(Zolvane::Proc::SettingsPixelFormatConverter(format, false));
    converter->ProcessFrame(strip);
    return strip;
}

}  // namespace

SyntheticSource::SyntheticSource(const SyntheticSourceOptions& options)
    : m_options(options), m_colorSpace{Zolvane::Proc::ColorSpace::Matrix::Bt709, true} {
    const std::uint32_t width = std::max<std::uint32_t>(options.size.width, 1);
    // The bar of column x is (x % width) * 8 / width. At width 1920 a bar is 240 columns wide: x =
    // 250 gives 2000 / 1920 = 1, and x = 1920, the start of the second copy, gives 0 again. The
    // minimum width of 1 above keeps the division defined.
    m_bars = MakeStrip(m_colorSpace, options.pixFmt, 2 * width, [width](std::uint32_t x) {
        return kBarColours[(x % width) * kBarColours.size() / width];
    });
    m_band = MakeStrip(m_colorSpace, options.pixFmt, width, [width](std::uint32_t x) {
        // A ramp from 48 at the left to 207 at the right (48 + 1919 * 160 / 1920), so it fits a
        // byte at every width.
        const auto grey = static_cast<std::uint8_t>(48 + std::size_t{x} * 160 / width);
        return std::array<std::uint8_t, 3>{grey, grey, grey};
    });
    // A source of system-memory frames alone needs no scratch picture. With drawing off, the
    // pattern of index 0 is uploaded once here, after both strips exist, because DrawPattern()
    // reads them.
    if (options.kind != SourceKind::FF) {
        m_scratch = DataVideoFF::Create(m_colorSpace, options.pixFmt, options.size);
        if (!options.drawPattern) {
            DrawPattern(static_cast<DataVideoFF&>(*m_scratch), 0);
            m_picture = Zolvane::Ogl::Frame::Upload(static_cast<DataVideoFF&>(*m_scratch));
        }
    }
}

// Mixed leaves the switch for the parity rule at the end: 0 is FF, 1 is OGL, 2 is FF.
std::uint8_t FrameKindOf(SourceKind kind, std::uint64_t number) noexcept {
    switch (kind) {
        case SourceKind::FF:
            return FrameAllocType::FF;
        case SourceKind::OGL:
            return FrameAllocType::OGL;
        case SourceKind::Mixed:
            break;
    }
    return number % 2 == 0 ? FrameAllocType::FF : FrameAllocType::OGL;
}

std::uint8_t SyntheticSource::KindOf(std::uint64_t index) const noexcept {
    return FrameKindOf(m_options.kind, index);
}

// Rounds down to the frame whose span holds the time: 79'999 gives 1, 80'000 gives 2. Zero and
// negative times give 0, which also keeps the cast to unsigned from wrapping.
std::uint64_t SyntheticSource::IndexOf(std::int64_t timeStamp) noexcept {
    return timeStamp <= 0 ? 0 : static_cast<std::uint64_t>(timeStamp / kFrameDuration);
}

void SyntheticSource::Initialize(const Zolvane::Core::Property& /*parameters*/) {
    // Everything is fixed at construction; there is nothing to read.
}

Zolvane::Core::Property SyntheticSource::GetSettings() const {
    Zolvane::Core::Property settings("SyntheticSource");
    settings.SetChild("width", std::uint64_t{m_options.size.width});
    settings.SetChild("height", std::uint64_t{m_options.size.height});
    settings.SetChild("pixel format", std::int64_t{static_cast<std::int32_t>(m_options.pixFmt)});
    settings.SetChild("frames", m_options.frameCount);
    return settings;
}

std::int64_t SyntheticSource::GetLength() const {
    // A count of 0 means an endless source, whose length is unknown; 250 frames give 10'000'000
    // microseconds.
    if (m_options.frameCount == 0)
        return Zolvane::Proc::kUnknownPosition;
    return static_cast<std::int64_t>(m_options.frameCount) * kFrameDuration;
}

// The start of the next frame to be read. GetFrame() advances the index before it draws, so a
// frame still being drawn is already behind this position.
std::int64_t SyntheticSource::GetPosition() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::int64_t>(m_next) * kFrameDuration;
}

boost::intrusive_ptr<Zolvane::Proc::IData> SyntheticSource::GetData() {
    return GetFrame();
}

// Also lifts an earlier stop, so a stopped stream can be read again. A position past the end is
// accepted, and the next GetFrame() then returns null.
void SyntheticSource::Seek(std::int64_t position,
                           boost::intrusive_ptr<Zolvane::IRefCountable> /*context*/) {
    std::lock_guard lock(m_mutex);
    m_next = IndexOf(position);
    m_stopped = false;
}

std::string SyntheticSource::GetStreamName() const {
    return "SyntheticSource";
}

bool SyntheticSource::SetOption(const std::string& /*key*/, const std::string& /*value*/) {
    return false;
}

Zolvane::Core::Property SyntheticSource::GetStatistic() const {
    Zolvane::Core::Property root("Statistics");
    Zolvane::Core::Property& node = root.Add(Zolvane::Core::Property("SyntheticSource"));
    node.SetChild("frames read", m_framesRead.load(std::memory_order_relaxed));
    node.SetChild("time, s",
                  Zolvane::Core::Utils::ToFPSeconds(m_timeNs.load(std::memory_order_relaxed)));
    return root;
}

void SyntheticSource::StopStream() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
}

bool SyntheticSource::IsFinished() const {
    std::lock_guard lock(m_mutex);
    // The same end test as in GetFrame(); the two must stay alike, or a reader would be told of an
    // end that GetFrame() does not follow.
    return m_stopped || (m_options.frameCount != 0 && m_next >= m_options.frameCount);
}

// Does not cut short a GetFrame() in progress: a call that has already claimed its index still
// delivers its frame.
void SyntheticSource::Interrupt() {
    StopStream();
}

void SyntheticSource::Accept(Zolvane::Proc::IStreamVisitor& visitor) {
    std::weak_ptr<Zolvane::Proc::PipelineConfiguration> configuration;
    Zolvane::Proc::Visitors::ProcessStandartVisitors(visitor, "SyntheticSource", nullptr,
                                                     &configuration);
    // The lock yields null unless a visitor supplied a live configuration. A reset clears only the
    // time; the count behind FramesRead() runs on from construction.
    if (const auto config = configuration.lock(); config && config->resetStatistics) {
        m_timeNs.store(0, std::memory_order_relaxed);
    }
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> SyntheticSource::GetFrame() {
    const std::int64_t start = NowNs();
    std::uint64_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        // The end test and the increment share one lock, so a Seek() from another thread falls
        // wholly before or wholly after the claim of an index.
        if (m_stopped || (m_options.frameCount != 0 && m_next >= m_options.frameCount)) {
            m_timeNs.fetch_add(NowNs() - start, std::memory_order_relaxed);
            return nullptr;
        }
        index = m_next++;
    }
    // The lock is released by now, so queries and Seek() do not wait for the spin or the drawing.
    BusySpin(m_options.cost);
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = TakeFrame(KindOf(index), index);
    // Set on every delivery, because a pooled frame still carries the stamp of its last use.
    frame->SetTimeStamp(static_cast<std::int64_t>(index) * kFrameDuration);
    frame->SetDuration(kFrameDuration);
    // Pairs with the acquire load in FramesRead(): a thread that sees this count also sees the
    // work done before it. The time is added afterwards and may lag by a frame.
    m_framesRead.fetch_add(1, std::memory_order_release);
    m_timeNs.fetch_add(NowNs() - start, std::memory_order_relaxed);
    return frame;
}

Zolvane::Proc::FormatCodecVideo SyntheticSource::GetFormatCodec() const {
    Zolvane::Proc::FormatCodecVideo codec;
    codec.codecName = "synthetic";
    codec.info = m_options.size;
    codec.pixFmt = m_options.pixFmt;
    // 1e6 / 40'000 gives 25 frames per second.
    codec.frameRate = 1e6 / kFrameDuration;
    return codec;
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> SyntheticSource::TakeFrame(std::uint8_t kind,
                                                                           std::uint64_t index) {
    // A drawn GPU picture is immutable, so such frames cannot be reused.
    const bool reusable = !(m_options.drawPattern && kind == FrameAllocType::OGL);
    if (reusable) {
        for (const auto& pooled : m_pool) {
            // Only the pool holds it: whoever released it last is done with it
            // (the release and this read order the accesses).
            if (pooled->GetFrameAllocType() == kind && pooled->GetRefCount() == 1) {
                // With drawing off, a pooled frame keeps the picture it was created with and only
                // its time stamp changes.
                if (m_options.drawPattern) {
                    DrawPattern(static_cast<DataVideoFF&>(*pooled), index);
                }
                return pooled;
            }
        }
    }
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = NewFrame(kind, index);
    // While the caller holds the frame too, its count is above 1 and the search skips it. Once the
    // pool is full, further frames are delivered without being pooled and go away with their last
    // holder.
    if (reusable && m_pool.size() < kPoolLimit)
        m_pool.push_back(frame);
    return frame;
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> SyntheticSource::NewFrame(
    std::uint8_t kind, std::uint64_t index) const {
    if (kind == FrameAllocType::FF) {
        boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame =
            DataVideoFF::Create(m_colorSpace, m_options.pixFmt, m_options.size);
        // Drawn even when drawing is off, since a new frame has no picture yet.
        DrawPattern(static_cast<DataVideoFF&>(*frame), index);
        return frame;
    }
    // Set only when drawing is off; those GPU frames are then new wrappers around one shared
    // picture.
    if (m_picture)
        return Zolvane::Ogl::DataVideoOGL::Create(m_picture, m_colorSpace);
    auto& scratch = static_cast<DataVideoFF&>(*m_scratch);
    DrawPattern(scratch, index);
    return Zolvane::Ogl::DataVideoOGL::Create(Zolvane::Ogl::Frame::Upload(scratch), m_colorSpace);
}

void SyntheticSource::DrawPattern(DataVideoFF& frame, std::uint64_t index) const noexcept {
    const std::uint32_t width = m_options.size.width;
    const std::uint32_t height = m_options.size.height;
    const auto& bars = static_cast<const DataVideoFF&>(*m_bars);
    const auto& band = static_cast<const DataVideoFF&>(*m_band);
    // About 1/160 of the width, rounded up to a multiple of 8: width 1920 gives 12, then 16; width
    // 640 gives 4, then 8.
    const std::uint64_t step = (std::max<std::uint32_t>(width / 160, 1) + kStepMultiple - 1) /
                               kStepMultiple * kStepMultiple;
    // Stays below the width, so a full row starting here ends within the two widths of the bar
    // strip. At width 1920, index 121 gives 1936 % 1920 = 16.
    const std::size_t offset = index * step % width;
    const std::uint32_t bandHeight = std::max<std::uint32_t>(height / 12, 1);
    // At height 1080 the band is 90 rows high and moves 9 rows per frame, so it is back at the top
    // after 120 frames.
    const std::uint64_t bandTop = index * std::max<std::uint32_t>(height / 120, 1) % height;
    for (int plane = 0; plane < frame.PlaneCount(); ++plane) {
        const int lineSize = frame.LineSizes()[plane];
        if (lineSize == 0)
            continue;  // a palette, converted with the strips
        const std::size_t rows = frame.Plane(plane).size() / static_cast<std::size_t>(lineSize);
        const auto format = static_cast<AVPixelFormat>(m_options.pixFmt);
        // The bytes of visible samples only; padding at the end of a row is left alone.
        const auto rowBytes =
            static_cast<std::size_t>(av_image_get_linesize(format, static_cast<int>(width), plane));
        // The scroll offset in bytes of this plane: 16 pixels of yuv420p are 16 bytes of luma but
        // 8 of each chroma plane.
        const auto shift = static_cast<std::size_t>(
            av_image_get_linesize(format, static_cast<int>(offset), plane));
        for (std::size_t y = 0; y < rows; ++y) {
            // Maps a row of a subsampled plane to a picture row, so the band lines up in all
            // planes: row 10 of 540 stands for row 20 of 1080.
            const std::size_t pictureRow = y * height / rows;
            // Adding the height first keeps the unsigned difference from underflowing and lets the
            // band wrap round the bottom edge. At height 1080 with the band's top at 1035, row 20
            // gives 65, which is below 90 and so inside.
            const bool inBand = (pictureRow + height - bandTop) % height < bandHeight;
            const std::uint8_t* from =
                inBand ? band.PlaneData()[plane] : bars.PlaneData()[plane] + shift;
            // All rows of a strip are equal, so its first row serves for every y.
            std::memcpy(frame.PlaneData()[plane] + y * static_cast<std::size_t>(lineSize), from,
                        rowBytes);
        }
    }
}

}  // namespace Ferrolink::Samples
