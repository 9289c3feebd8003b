#include "Zolvane/Proc/Data.h"

#include <climits>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Base/Mutex.h"

namespace Zolvane::Proc {
namespace {

// Blocks of released system-memory frames, kept for the next frames of the
// same byte count (so of the same format and geometry, or of another with as
// many bytes), as libavutil's AVBufferPool keeps buffers of one size: a
// steady stream of frames then allocates nothing and touches no fresh pages.
// Bounded: at most kMaxBlocks blocks and kMaxBytes bytes are kept; a block
// released into a full pool pushes out the blocks released longest ago, so
// the sizes in use stay and sizes no longer used go. AddressSanitizer builds
// free every block, so a use after release is caught.
class FrameBlockPool {
  public:
    FrameBlockPool() { m_blocks.reserve(kMaxBlocks); }

    void* Take([[maybe_unused]] std::size_t bytes) {
#if !defined(__SANITIZE_ADDRESS__)
        {
            Base::MutexLock lock(m_mutex);
            // The most recently released first: its pages are the warmest.
            for (auto it = m_blocks.rbegin(); it != m_blocks.rend(); ++it) {
                if (it->bytes == bytes) {
                    void* memory = it->memory;
                    m_pooledBytes -= bytes;
                    m_blocks.erase(std::next(it).base());
                    return memory;
                }
            }
        }
#endif
        return ::operator new(bytes, kBlockAlignment);
    }

    void Give(void* memory, [[maybe_unused]] std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        if (bytes <= kMaxBytes) {
            Block evicted[kMaxBlocks];
            std::size_t evictedCount = 0;
            {
                Base::MutexLock lock(m_mutex);
                while (!m_blocks.empty() &&
                       (m_blocks.size() == kMaxBlocks || m_pooledBytes + bytes > kMaxBytes)) {
                    evicted[evictedCount++] = m_blocks.front();
                    m_pooledBytes -= m_blocks.front().bytes;
                    m_blocks.erase(m_blocks.begin());
                }
                m_blocks.push_back({memory, bytes});  // capacity reserved: never allocates
                m_pooledBytes += bytes;
            }
            // Freed outside the lock: returning a large block unmaps it.
            for (std::size_t i = 0; i < evictedCount; ++i)
                ::operator delete(evicted[i].memory, kBlockAlignment);
            return;
        }
#endif
        ::operator delete(memory, kBlockAlignment);
    }

    static constexpr std::align_val_t kBlockAlignment{DataVideoFF::kAlignment};

  private:
    struct Block {
        void* memory = nullptr;
        std::size_t bytes = 0;
    };
    static constexpr std::size_t kMaxBlocks = DataVideoFF::kPoolBlocks;
    static constexpr std::size_t kMaxBytes = DataVideoFF::kPoolBytes;

    Base::Mutex m_mutex;
    std::vector<Block> m_blocks ZOLVANE_GUARDED_BY(m_mutex);  // oldest release first
    std::size_t m_pooledBytes ZOLVANE_GUARDED_BY(m_mutex) = 0;
};

// Never destroyed: frames may be released by static destructors at exit.
FrameBlockPool& BlockPool() {
    static FrameBlockPool* const pool = new FrameBlockPool;
    return *pool;
}

}  // namespace

std::atomic<std::int64_t> DataVideoCommon::s_live{0};

std::int64_t DataVideoCommon::LiveFrames() noexcept {
    return s_live.load(std::memory_order_acquire);
}

struct DataVideoFF::Layout {
    int lineSizes[kMaxPlanes] = {};
    std::size_t planeSizes[kMaxPlanes] = {};
    std::size_t bytes = 0;  // of all planes
};

namespace {

[[noreturn]] void Refuse(const std::string& what) {
    throw std::invalid_argument("DataVideoFF::Create: " + what);
}

std::string Describe(PixFmt format, const FrameInfo& info) {
    return std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
           std::string(PixFmtName(format)) + "(" +
           std::to_string(static_cast<std::int32_t>(format)) + ")";
}

constexpr std::size_t RoundUp(std::size_t value, std::size_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}

// Bytes of the block before the first plane: the object, rounded up so the
// planes start aligned.
constexpr std::size_t HeaderBytes(std::size_t objectBytes) noexcept {
    return RoundUp(objectBytes, DataVideoFF::kAlignment);
}

// Slack after the last plane: SIMD loads of a scaler may read one vector
// past the last pixel of a line.
constexpr std::size_t kTrailingBytes = DataVideoFF::kAlignment;

// Whether libavutil knows the format and lays it out in system memory.
bool HasSystemPlanes(PixFmt pixFmt) noexcept {
    return IsKnownPixFmt(pixFmt) &&
           (av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixFmt))->flags &
            AV_PIX_FMT_FLAG_HWACCEL) == 0;
}

// Whether bytes from address lie inside one of the picture's buffers.
bool InsideABuffer(const AVFrame& picture, const std::uint8_t* address,
                   std::size_t bytes) noexcept {
    for (const AVBufferRef* buffer : picture.buf) {
        if (buffer == nullptr)
            break;
        const std::uint8_t* end = buffer->data + buffer->size;
        if (address >= buffer->data && address <= end &&
            bytes <= static_cast<std::size_t>(end - address))
            return true;
    }
    return false;
}

bool Aligned(std::uintptr_t value) noexcept {
    return value % DataVideoFF::kAlignment == 0;
}

}  // namespace

boost::intrusive_ptr<IDataVideo> DataVideoFF::Create(const ColorSpace& colorSpace, PixFmt pixFmt,
                                                     const FrameInfo& info) {
    if (!IsKnownPixFmt(pixFmt)) {
        Refuse("unknown pixel format " + std::to_string(static_cast<std::int32_t>(pixFmt)));
    }
    const auto format = static_cast<AVPixelFormat>(pixFmt);
    if (!HasSystemPlanes(pixFmt)) {
        Refuse("pixel format " + Describe(pixFmt, info) + " has no system-memory planes");
    }
    if (info.width == 0 || info.height == 0 || info.width > INT_MAX || info.height > INT_MAX ||
        av_image_check_size(static_cast<unsigned>(info.width), static_cast<unsigned>(info.height),
                            0, nullptr) < 0) {
        Refuse("geometry " + Describe(pixFmt, info) + " is refused (zero or too large)");
    }
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);

    Layout layout;
    if (av_image_fill_linesizes(layout.lineSizes, format, width) < 0) {
        Refuse("no line size for " + Describe(pixFmt, info));
    }
    ptrdiff_t lineSizes[kMaxPlanes] = {};
    for (int i = 0; i < kMaxPlanes; ++i) {
        const std::size_t aligned =
            RoundUp(static_cast<std::size_t>(layout.lineSizes[i]), kAlignment);
        if (aligned > INT_MAX)
            Refuse("line size overflows for " + Describe(pixFmt, info));
        layout.lineSizes[i] = static_cast<int>(aligned);
        lineSizes[i] = layout.lineSizes[i];
    }
    if (av_image_fill_plane_sizes(layout.planeSizes, format, height, lineSizes) < 0) {
        Refuse("plane sizes overflow for " + Describe(pixFmt, info));
    }
    std::uint8_t* unplaced[kMaxPlanes];
    const int bytes = av_image_fill_pointers(unplaced, format, height, nullptr, layout.lineSizes);
    if (bytes <= 0)
        Refuse("byte count overflows for " + Describe(pixFmt, info));
    layout.bytes = static_cast<std::size_t>(bytes);

    static_assert(alignof(DataVideoFF) <= kAlignment);
    const std::size_t header = HeaderBytes(sizeof(DataVideoFF));
    void* memory = BlockPool().Take(header + layout.bytes + kTrailingBytes);
    return new (memory)
        DataVideoFF(colorSpace, pixFmt, info, layout, static_cast<std::uint8_t*>(memory) + header);
}

boost::intrusive_ptr<IDataVideo> DataVideoFF::Adopt(const ColorSpace& colorSpace,
                                                    AVFrame& picture) {
    const auto pixFmt = static_cast<PixFmt>(picture.format);
    if (picture.buf[0] == nullptr || !HasSystemPlanes(pixFmt) || picture.width <= 0 ||
        picture.height <= 0 ||
        av_image_check_size(static_cast<unsigned>(picture.width),
                            static_cast<unsigned>(picture.height), 0, nullptr) < 0)
        return nullptr;
    const auto format = static_cast<AVPixelFormat>(picture.format);
    Layout layout;
    ptrdiff_t lineSizes[kMaxPlanes] = {};
    for (int i = 0; i < kMaxPlanes; ++i) {
        layout.lineSizes[i] = picture.linesize[i];
        lineSizes[i] = picture.linesize[i];
    }
    if (av_image_fill_plane_sizes(layout.planeSizes, format, picture.height, lineSizes) < 0)
        return nullptr;
    for (int i = 0; i < kMaxPlanes; ++i) {
        if (layout.planeSizes[i] == 0)
            continue;
        const std::uint8_t* plane = picture.data[i];
        // A negative line size (a picture stored bottom up) does not suit either.
        if (plane == nullptr ||
            picture.linesize[i] < av_image_get_linesize(format, picture.width, i) ||
            !Aligned(reinterpret_cast<std::uintptr_t>(plane)) ||
            !Aligned(static_cast<std::uintptr_t>(picture.linesize[i])) ||
            !InsideABuffer(picture, plane, layout.planeSizes[i] + kTrailingBytes))
            return nullptr;
    }

    AVFrame* held = av_frame_alloc();
    if (held == nullptr)
        throw std::bad_alloc();
    void* memory = nullptr;
    try {
        memory = BlockPool().Take(HeaderBytes(sizeof(DataVideoFF)));
    } catch (...) {
        av_frame_free(&held);
        throw;
    }
    av_frame_move_ref(held, &picture);
    const FrameInfo info{static_cast<std::uint32_t>(held->width),
                         static_cast<std::uint32_t>(held->height)};
    return new (memory) DataVideoFF(colorSpace, pixFmt, info, layout, held);
}

DataVideoFF::DataVideoFF(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info,
                         const Layout& layout, AVFrame* picture) noexcept
    : DataVideoCommon(colorSpace, pixFmt, info),
      m_blockBytes(HeaderBytes(sizeof(DataVideoFF))),
      m_picture(picture) {
    for (int i = 0; i < kMaxPlanes; ++i) {
        m_planeSizes[i] = layout.planeSizes[i];
        if (layout.planeSizes[i] != 0) {
            m_planeCount = i + 1;
            m_data[i] = picture->data[i];
            m_lineSizes[i] = layout.lineSizes[i];
        }
    }
}

DataVideoFF::~DataVideoFF() {
    av_frame_free(&m_picture);
}

bool DataVideoFF::IsWritable() const noexcept {
    return m_picture == nullptr || av_frame_is_writable(m_picture) != 0;
}

DataVideoFF::DataVideoFF(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info,
                         const Layout& layout, std::uint8_t* pixels) noexcept
    : DataVideoCommon(colorSpace, pixFmt, info),
      m_blockBytes(HeaderBytes(sizeof(DataVideoFF)) + layout.bytes + kTrailingBytes) {
    // Cannot fail: the same call succeeded without a buffer in Create().
    av_image_fill_pointers(m_data, static_cast<AVPixelFormat>(pixFmt),
                           static_cast<int>(info.height), pixels, layout.lineSizes);
    for (int i = 0; i < kMaxPlanes; ++i) {
        m_planeSizes[i] = layout.planeSizes[i];
        if (layout.planeSizes[i] != 0) {
            m_planeCount = i + 1;
            m_lineSizes[i] = layout.lineSizes[i];
        }
    }
}

std::span<std::uint8_t> DataVideoFF::Plane(int index) noexcept {
    if (index < 0 || index >= m_planeCount)
        return {};
    return {m_data[index], m_planeSizes[index]};
}

std::span<const std::uint8_t> DataVideoFF::Plane(int index) const noexcept {
    if (index < 0 || index >= m_planeCount)
        return {};
    return {m_data[index], m_planeSizes[index]};
}

std::uint32_t DataVideoFF::Release() const noexcept {
    const std::uint32_t count = m_refCount.ReleaseImpl();
    if (count == 0) {
        auto* self = const_cast<DataVideoFF*>(this);
        const std::size_t bytes = m_blockBytes;
        self->~DataVideoFF();
        BlockPool().Give(static_cast<void*>(self), bytes);
    }
    return count;
}

}  // namespace Zolvane::Proc
