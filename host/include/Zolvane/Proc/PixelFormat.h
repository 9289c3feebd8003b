// Frame description values: memory kind, pixel format, colour space and
// geometry. A PixFmt value is the host media framework's pixel-format number,
// which is libavutil's numbering (FFmpeg 5.1); the named values are the ones
// the framework and the bridge refer to, and any other int32 value is still a
// PixFmt. Values libavutil does not know are refused wherever a frame is
// created or a conversion set up. No FFmpeg header is needed to use this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace Zolvane::Proc {

// The one-byte memory kind of a frame; its values are also bits of masks.
class FrameAllocType {
  public:
    static constexpr std::uint8_t FF = 1;   // system memory
    static constexpr std::uint8_t OGL = 2;  // OpenGL GPU frame
    static constexpr std::uint8_t RESERVED = 4;

    constexpr FrameAllocType() noexcept = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a kind is its one-byte value
    constexpr FrameAllocType(std::uint8_t value) noexcept : m_value(value) {}
    constexpr std::uint8_t Value() const noexcept { return m_value; }
    friend constexpr bool operator==(FrameAllocType, FrameAllocType) noexcept = default;

  private:
    std::uint8_t m_value = 0;
};

enum class PixFmt : std::int32_t {
    Yuv420p = 0,
    Yuyv422 = 1,
    Rgb24 = 2,
    Bgr24 = 3,
    Yuv422p = 4,
    Yuv444p = 5,
    Yuv410p = 6,
    Yuv411p = 7,
    Gray8 = 8,
    Pal8 = 11,
    Yuvj420p = 12,  // full-range twins of the planar YUV formats
    Yuvj422p = 13,
    Yuvj444p = 14,
    Nv12 = 23,  // semi-planar: Y plane, then interleaved Cb/Cr
    Nv21 = 24,  // the same with Cr first
    Argb = 25,
    Rgba = 26,
    Abgr = 27,
    Bgra = 28,
    Yuv440p = 31,
    Yuvj440p = 32,
    Gbrp = 71,  // planar RGB, planes in G, B, R order
    Gbrap = 111,
    Xrgb = 118,  // "0rgb": packed RGB with a padding byte
    Rgb0 = 119,
    Xbgr = 120,  // "0bgr"
    Bgr0 = 121,
    Yuvj411p = 138,
};

// The named values above, in increasing order.
std::span<const PixFmt> NamedPixFmts() noexcept;
// libavutil's name of the format ("yuv420p", "0rgb", ...), or "unknown".
std::string_view PixFmtName(PixFmt format) noexcept;
// The format of a libavutil name; nullopt for a name libavutil does not know.
std::optional<PixFmt> PixFmtFromName(std::string_view name);
// Whether libavutil describes the format (only those have frames).
bool IsKnownPixFmt(PixFmt format) noexcept;
// Prints the name and the number, e.g. "rgba(26)".
std::ostream& operator<<(std::ostream& out, PixFmt format);

// The Y'CbCr matrix and range of a frame. A Matrix value is libavutil's
// AVColorSpace number for it, which is also libswscale's SWS_CS_ number for
// its coefficients. fullRange speaks for the Y'CbCr formats that have no range
// of their own; see IsFullRange().
struct ColorSpace {
    enum class Matrix : std::uint8_t { Bt709 = 1, Bt601 = 6, Bt2020 = 9 };
    Matrix matrix = Matrix::Bt709;
    bool fullRange = false;
    friend bool operator==(const ColorSpace&, const ColorSpace&) = default;
};

// The limited-range twin of a "J" format (yuvj420p gives yuv420p): the same
// layout, with samples that are always full range. nullopt for other formats.
std::optional<PixFmt> LimitedTwin(PixFmt format) noexcept;
// Whether a frame of the format in the colour space holds full-range samples:
// always for the J formats and for RGB, palette and gray formats; for the other
// Y'CbCr formats as colorSpace.fullRange says.
bool IsFullRange(PixFmt format, const ColorSpace& colorSpace) noexcept;
// libswscale's table of the matrix's coefficients (sws_getCoefficients()).
const int* ScalerCoefficients(ColorSpace::Matrix matrix) noexcept;

struct FrameInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t PixelCount() const noexcept { return std::size_t{width} * height; }
    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

}  // namespace Zolvane::Proc
