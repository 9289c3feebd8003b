// Stream data items and video frames. Frames are reference counted and may be
// read from any thread; a frame is written only by whoever currently
// transforms it (one thread at a time), and only while it is writable.
// DataVideoFF is a system-memory frame holding the planes of its pixel format,
// laid out as libavutil's image helpers lay them out: either its own planes,
// allocated together with the object in one block, or a decoded picture's
// reference-counted buffers, adopted without a copy and released with the
// frame. IDataVideoFuture stands for a frame that may not be ready yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/PixelFormat.h"
#include "Zolvane/RefCount.h"

// libavutil's decoded picture, only named here: a frame can adopt one.
struct AVFrame;

namespace Zolvane::Proc {

class IData : public virtual IRefCountable {};

class IDataVideo : public virtual IData {
  public:
    virtual FrameAllocType GetFrameAllocType() const noexcept = 0;
    virtual std::int64_t GetTimeStamp() const noexcept = 0;
    virtual void SetTimeStamp(std::int64_t timeStamp) noexcept = 0;
    virtual std::int64_t GetDuration() const noexcept = 0;
    virtual void SetDuration(std::int64_t duration) noexcept = 0;
    virtual PixFmt GetPixFmt() const noexcept = 0;
    virtual const ColorSpace& GetColorSpace() const noexcept = 0;
};

class IDataVideoFuture {
  public:
    virtual ~IDataVideoFuture() = default;
    // The frame, waiting for it if needed; may throw the conversion's failure.
    virtual boost::intrusive_ptr<IDataVideo> Get() = 0;
};

// The fields every frame class shares. Counts live frames of all classes, so
// tests can check that nothing leaks.
class DataVideoCommon : public IDataVideo {
  public:
    std::int64_t GetTimeStamp() const noexcept override { return m_timeStamp; }
    void SetTimeStamp(std::int64_t timeStamp) noexcept override { m_timeStamp = timeStamp; }
    std::int64_t GetDuration() const noexcept override { return m_duration; }
    void SetDuration(std::int64_t duration) noexcept override { m_duration = duration; }
    PixFmt GetPixFmt() const noexcept override { return m_pixFmt; }
    const ColorSpace& GetColorSpace() const noexcept override { return m_colorSpace; }
    const FrameInfo& GetFrameInfo() const noexcept { return m_info; }

    // One count for the whole process: defined in the host library, so code
    // built with hidden visibility counts into the same variable.
    static std::int64_t LiveFrames() noexcept;

  protected:
    DataVideoCommon(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info) noexcept
        : m_colorSpace(colorSpace), m_pixFmt(pixFmt), m_info(info) {
        s_live.fetch_add(1, std::memory_order_relaxed);
    }
    ~DataVideoCommon() override { s_live.fetch_sub(1, std::memory_order_release); }

    RefCountImpl m_refCount;

  private:
    ColorSpace m_colorSpace;
    PixFmt m_pixFmt;
    FrameInfo m_info;
    std::int64_t m_timeStamp = 0;
    std::int64_t m_duration = 0;
    static std::atomic<std::int64_t> s_live;
};

class DataVideoFF final : public DataVideoCommon {
  public:
    static constexpr int kMaxPlanes = 4;
    // Every line size is a multiple of this, and so is every plane's address.
    static constexpr std::size_t kAlignment = 64;

    // Released frames' blocks kept for reuse, at most: kPoolBlocks blocks
    // and kPoolBytes bytes in the whole process (beyond the frames alive).
    static constexpr std::size_t kPoolBlocks = 16;
    static constexpr std::size_t kPoolBytes = std::size_t{64} << 20;

    // A new, unfilled system-memory frame: its bytes are whatever the block
    // held before, as every user overwrites them at once. The object and its
    // planes share one block; blocks of released frames are kept (up to
    // kPoolBlocks and kPoolBytes, the longest unused pushed out first) and
    // reused for frames of the same byte count, so a steady stream allocates
    // nothing and touches no fresh pages. Raises
    // std::invalid_argument naming the numbers for a format libavutil does
    // not know or that has no system-memory layout (a hardware format), and
    // for a geometry libavutil refuses: a zero side, a size beyond its image
    // limits, or a byte count that overflows.
    static boost::intrusive_ptr<IDataVideo> Create(const ColorSpace& colorSpace, PixFmt pixFmt,
                                                   const FrameInfo& info);

    // A frame over a decoded picture's planes, without a copy: takes over the
    // picture's reference to its buffers (picture is left blank, as
    // av_frame_move_ref leaves it) and releases them with the frame. Only
    // where the picture's layout suits this class: reference-counted buffers,
    // a format Create() takes, every plane's address and line size a multiple
    // of kAlignment, and kAlignment bytes of slack after each plane inside one
    // of its buffers. Otherwise returns null and leaves picture as it was,
    // for the caller to copy it into a frame of Create(). Time stamp and
    // duration start at 0.
    static boost::intrusive_ptr<IDataVideo> Adopt(const ColorSpace& colorSpace, AVFrame& picture);

    FrameAllocType GetFrameAllocType() const noexcept override { return FrameAllocType::FF; }

    int PlaneCount() const noexcept { return m_planeCount; }
    // kMaxPlanes pointers, null past PlaneCount(); usable as the plane arrays
    // of libswscale and of libavutil's image copy. A pal8 frame's palette is
    // plane 1 (256 native-endian 32-bit ARGB entries), as libavutil has it.
    std::uint8_t* const* PlaneData() noexcept { return m_data; }
    const std::uint8_t* const* PlaneData() const noexcept { return m_data; }
    // kMaxPlanes line sizes in bytes, 0 past PlaneCount() (and for a palette).
    const int* LineSizes() const noexcept { return m_lineSizes; }
    // The bytes of one plane (its rows times its line size; 1024 for a
    // palette); empty past PlaneCount().
    std::span<std::uint8_t> Plane(int index) noexcept;
    std::span<const std::uint8_t> Plane(int index) const noexcept;

    // Whether the planes are an adopted picture's rather than the frame's own.
    bool HoldsPicture() const noexcept { return m_picture != nullptr; }
    // Whether the planes may be written: always for the frame's own planes;
    // for an adopted picture only while no one else holds its buffers (a
    // decoder keeps the pictures that later ones are predicted from). Whoever
    // changes pixels of a frame that is not writable makes a frame of its own.
    bool IsWritable() const noexcept;

    std::uint32_t AddRef() const noexcept override { return m_refCount.AddRefImpl(); }
    std::uint32_t GetRefCount() const noexcept override { return m_refCount.GetRefCountImpl(); }
    std::uint32_t Release() const noexcept override;

  private:
    struct Layout;
    DataVideoFF(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info,
                const Layout& layout, std::uint8_t* pixels) noexcept;
    DataVideoFF(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info,
                const Layout& layout, AVFrame* picture) noexcept;
    ~DataVideoFF() override;

    std::uint8_t* m_data[kMaxPlanes] = {};
    int m_lineSizes[kMaxPlanes] = {};
    std::size_t m_planeSizes[kMaxPlanes] = {};
    int m_planeCount = 0;
    std::size_t m_blockBytes = 0;  // the whole block: object, padding and own planes
    AVFrame* m_picture = nullptr;  // the adopted picture, owned; null for own planes
};

}  // namespace Zolvane::Proc
