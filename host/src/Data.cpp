#include "Zolvane/Proc/Data.h"

#include <cstring>
#include <new>

namespace Zolvane::Proc {

boost::intrusive_ptr<IDataVideo> DataVideoFF::Create(const ColorSpace& colorSpace, PixFmt pixFmt,
                                                     const FrameInfo& info) {
    // The pixels follow the object in the same allocation; sizeof keeps them
    // aligned as the object is.
    const std::size_t size = info.PixelCount() * PixelLayout::BytesPerPixel(pixFmt);
    void* memory = ::operator new(sizeof(DataVideoFF) + size);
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
        self->~DataVideoFF();
        ::operator delete(static_cast<void*>(self));
    }
    return count;
}

}  // namespace Zolvane::Proc
