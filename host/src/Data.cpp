#include "Zolvane/Proc/Data.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace Zolvane::Proc {
namespace {

// Blocks of released system-memory frames, kept for the next frames of the
// same size: a steady stream of frames then allocates nothing (and touches no
// fresh pages). Bounded in count and bytes; what does not fit is freed.
// AddressSanitizer builds free every block, so a use after release is caught.
class FrameBlockPool {
  public:
    FrameBlockPool() { m_blocks.reserve(kMaxBlocks); }

    void* Take([[maybe_unused]] std::size_t bytes) {
#if !defined(__SANITIZE_ADDRESS__)
        std::lock_guard lock(m_mutex);
        for (auto it = m_blocks.begin(); it != m_blocks.end(); ++it) {
            if (it->bytes == bytes) {
                void* memory = it->memory;
                m_pooledBytes -= bytes;
                *it = m_blocks.back();
                m_blocks.pop_back();
                return memory;
            }
        }
#endif
        return ::operator new(bytes);
    }

    void Give(void* memory, [[maybe_unused]] std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        std::lock_guard lock(m_mutex);
        if (m_blocks.size() < kMaxBlocks && m_pooledBytes + bytes <= kMaxBytes) {
            m_blocks.push_back({memory, bytes});  // capacity reserved: never allocates
            m_pooledBytes += bytes;
            return;
        }
#endif
        ::operator delete(memory);
    }

  private:
    struct Block {
        void* memory;
        std::size_t bytes;
    };
    static constexpr std::size_t kMaxBlocks = 16;
    // 67,108,864 bytes: eight blocks of 8,000,000 bytes fit, a ninth would pass the limit and is
    // freed instead.
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    std::mutex m_mutex;
    std::vector<Block> m_blocks;    // guarded by m_mutex
    std::size_t m_pooledBytes = 0;  // guarded by m_mutex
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

boost::intrusive_ptr<IDataVideo> DataVideoFF::Create(const ColorSpace& colorSpace, PixFmt pixFmt,
                                                     const FrameInfo& info) {
    // The pixels follow the object in the same block; sizeof keeps them
    // aligned as the object is.
    const std::size_t size = info.PixelCount() * PixelLayout::BytesPerPixel(pixFmt);
    void* memory = BlockPool().Take(sizeof(DataVideoFF) + size);
    auto* pixels = static_cast<std::uint8_t*>(memory) + sizeof(DataVideoFF);
    std::memset(pixels, 0, size);
    return new (memory) DataVideoFF(colorSpace, pixFmt, info, pixels, size);
}

DataVideoFF::DataVideoFF(const ColorSpace& colorSpace, PixFmt pixFmt, const FrameInfo& info,
                         std::uint8_t* pixels, std::size_t size) noexcept
    : DataVideoCommon(colorSpace, pixFmt, info), m_pixels(pixels), m_size(size) {}

std::size_t DataVideoFF::Stride() const noexcept {
    return std::size_t{GetFrameInfo().width} * PixelLayout::BytesPerPixel(GetPixFmt());
}

std::uint32_t DataVideoFF::Release() const noexcept {
    const std::uint32_t count = m_refCount.ReleaseImpl();
    if (count == 0) {
        auto* self = const_cast<DataVideoFF*>(this);
        const std::size_t bytes = sizeof(DataVideoFF) + m_size;
        self->~DataVideoFF();
        BlockPool().Give(static_cast<void*>(self), bytes);
    }
    return count;
}

}  // namespace Zolvane::Proc
