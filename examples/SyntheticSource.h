// A synthetic video source on the stand-in host, for the sample host and the
// benchmarks. It delivers system-memory frames, GPU frames or both in turn,
// of one size and pixel format, carrying a test pattern of colour bars that
// scroll by a few pixels per frame and a band that moves down the picture.
// Frame i has the time stamp i * kFrameDuration; Seek() moves to the frame
// that holds the given position.
//
// Any format the host's converter can write is drawn (not pal8); another
// raises std::invalid_argument at construction.
//
// GetFrame() is called by one thread at a time (the bridge's producer); the
// queries, Seek(), StopStream() and Interrupt() may come from any thread.
// A per-frame cost, if set, is spent as a busy spin inside GetFrame().
//
// A frame that nobody but the source still holds is handed out again instead
// of a new one, so a pipeline that releases its frames allocates none in
// steady state. With drawing off the pattern is drawn once per frame object
// (system memory) or once for all GPU frames, which then share one picture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Streams.h"

namespace Ferrolink::Samples {

enum class SourceKind { FF, OGL, Mixed };

// The memory kind of frame number `number` from a source of this kind:
// Mixed alternates, FF for even numbers.
std::uint8_t FrameKindOf(SourceKind kind, std::uint64_t number) noexcept;

struct SyntheticSourceOptions {
    SourceKind kind = SourceKind::OGL;
    Zolvane::Proc::FrameInfo size{1920, 1080};
    Zolvane::Proc::PixFmt pixFmt = Zolvane::Proc::PixFmt::Rgb24;
    std::uint64_t frameCount = 0;  // 0: the source never ends
    std::chrono::nanoseconds cost{0};
    bool drawPattern = true;  // false: frames keep the picture they were created with
};

class SyntheticSource final : public Zolvane::Proc::IStreamVideo {
  public:
    static constexpr std::int64_t kFrameDuration = 40'000;  // microseconds: 25 frames per second

    explicit SyntheticSource(const SyntheticSourceOptions& options);

    ZOLVANE_REFCOUNT_IMPL()

    // The memory kind of frame number index (Mixed alternates, FF first).
    std::uint8_t KindOf(std::uint64_t index) const noexcept;
    static std::uint64_t IndexOf(std::int64_t timeStamp) noexcept;
    std::uint64_t FramesRead() const noexcept {
        return m_framesRead.load(std::memory_order_acquire);
    }

    void Initialize(const Zolvane::Core::Property& parameters) override;
    Zolvane::Core::Property GetSettings() const override;
    std::int64_t GetLength() const override;
    std::int64_t GetPosition() const override;
    boost::intrusive_ptr<Zolvane::Proc::IData> GetData() override;
    void Seek(std::int64_t position, boost::intrusive_ptr<Zolvane::IRefCountable> context) override;
    std::string GetStreamName() const override;
    bool SetOption(const std::string& key, const std::string& value) override;
    Zolvane::Core::Property GetStatistic() const override;
    void StopStream() override;
    bool IsFinished() const override;
    void Interrupt() override;
    void Accept(Zolvane::Proc::IStreamVisitor& visitor) override;

    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> GetFrame() override;
    Zolvane::Proc::FormatCodecVideo GetFormatCodec() const override;

  private:
    ~SyntheticSource() override = default;

    // A frame of the pool that only the pool holds, or a new one (pooled
    // while the pool has room).
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> TakeFrame(std::uint8_t kind,
                                                              std::uint64_t index);
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> NewFrame(std::uint8_t kind,
                                                             std::uint64_t index) const;
    void DrawPattern(Zolvane::Proc::DataVideoFF& frame, std::uint64_t index) const noexcept;

    Zolvane::RefCountImpl m_refCount;
    const SyntheticSourceOptions m_options;
    const Zolvane::Proc::ColorSpace m_colorSpace;
    // Strips in the source's format: two widths of bars, so a scrolled row
    // is one copy per plane, and one width of the moving band.
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> m_bars;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> m_band;
    // GPU frames are drawn here, then uploaded; GetFrame only.
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> m_scratch;
    boost::intrusive_ptr<Zolvane::Ogl::Frame> m_picture;  // shared by GPU frames without drawing

    mutable std::mutex m_mutex;
    std::uint64_t m_next = 0;  // guarded by m_mutex: index of the next frame
    bool m_stopped = false;    // guarded by m_mutex: StopStream or Interrupt until Seek
    std::vector<boost::intrusive_ptr<Zolvane::Proc::IDataVideo>> m_pool;  // GetFrame only

    std::atomic<std::uint64_t> m_framesRead{0};
    std::atomic<std::int64_t> m_timeNs{0};  // spent in GetFrame; relaxed
};

}  // namespace Ferrolink::Samples
