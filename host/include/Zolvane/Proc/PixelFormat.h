// Frame description values: memory kind, pixel format, colour space and
// geometry, and the pixel layouts that give every format real bytes.
// Every pixel format is packed (one plane, BytesPerPixel bytes per pixel).
// The named formats have their natural layout; any other value is a 4-byte
// format whose bytes are RGBA each XORed with the low byte of the value, so
// distinct formats give distinct bytes and conversions between them are exact
// except into Gray8 and Yuv444 (rounded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Zolvane::Proc {

// The one-byte memory kind of a frame; its values are also bits of masks.
class FrameAllocType {
  public:
    static constexpr std::uint8_t FF = 1;   // system memory
    static constexpr std::uint8_t OGL = 2;  // OpenGL GPU frame
    static constexpr std::uint8_t RESERVED = 4;

    constexpr FrameAllocType() noexcept = default;
    constexpr FrameAllocType(std::uint8_t value) noexcept : m_value(value) {}
    constexpr std::uint8_t Value() const noexcept { return m_value; }
    friend constexpr bool operator==(FrameAllocType, FrameAllocType) noexcept = default;

  private:
    std::uint8_t m_value = 0;
};

enum class PixFmt : std::int32_t {
    Rgba = 0,
    Rgb24 = 2,
    Bgr24 = 4,
    Bgra = 5,
    Gray8 = 7,
    Yuv444 = 26,  // packed Y, Cb, Cr, full-range BT.601
    Argb = 31,
};

struct ColorSpace {
    enum class Matrix : std::uint8_t { Bt601, Bt709, Bt2020 };
    Matrix matrix = Matrix::Bt709;
    bool fullRange = false;
    friend bool operator==(const ColorSpace&, const ColorSpace&) = default;
};

struct FrameInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t PixelCount() const noexcept { return std::size_t{width} * height; }
    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

namespace PixelLayout {
std::size_t BytesPerPixel(PixFmt format) noexcept;
void Encode(PixFmt format, Rgba pixel, std::uint8_t* out) noexcept;
Rgba Decode(PixFmt format, const std::uint8_t* in) noexcept;
// Converts pixelCount pixels from one format's layout into another's.
void Convert(PixFmt from, const std::uint8_t* source, PixFmt to, std::uint8_t* target,
             std::size_t pixelCount) noexcept;
}  // namespace PixelLayout

}  // namespace Zolvane::Proc

template <>
struct std::hash<Zolvane::Proc::FrameAllocType> {
    std::size_t operator()(Zolvane::Proc::FrameAllocType kind) const noexcept {
        return kind.Value();
    }
};
