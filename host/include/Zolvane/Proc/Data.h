// Stream data items and video frames. Frames are reference counted and may be
// read from any thread; a frame is written only by whoever currently
// transforms it (one thread at a time). DataVideoFF is a system-memory frame
// that owns the planes of its pixel format, allocated together with the object
// in one block and laid out as libavutil's image helpers lay them out.
// IDataVideoFuture stands for a frame that may not be ready yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/PixelFormat.h"
#include "Zolvane/RefCount.h"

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

    // A new, unfilled system-memory frame: its bytes are whatever the block
    // held before, as every user overwrites them at once. The object and its
    // planes share one block; blocks of released frames are reused for frames
    // of the same size, so a steady stream allocates nothing. Raises
    // std::invalid_argument naming the numbers for a format libavutil does
    // not know or that has no system-memory layout (a hardware format), and
    // for a geometry libavutil refuses: a zero side, a size beyond its image
    // limits, or a byte count that overflows.
    static boost::intrusive_ptr<IDataVideo> Create(const ColorSpace& colorSpace, PixFmt pixFmt,
                                                   const FrameInfo& info);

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

    std::uint32_t AddRef() const noexcept override { return m_refCount.AddRefImpl(); }
    std::uint32_t GetRefCount() const noexcept override { return m_refCount.GetRefCountImpl(); }
    std::uint32_t Release() const noexcept override;

  private:
    struct Layout;
    DataVideoFF(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info,
                const Layout& layout, std::uint8_t* pixels) noexcept;
    ~DataVideoFF() override = default;

    std::uint8_t* m_data[kMaxPlanes] = {};
    int m_lineSizes[kMaxPlanes] = {};
    std::size_t m_planeSizes[kMaxPlanes] = {};
    int m_planeCount = 0;
    std::size_t m_blockBytes = 0;  // the whole block: object, padding and planes
};

}  // namespace Zolvane::Proc
