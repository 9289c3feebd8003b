/*
 * Ties the host's PixFmt and ColorSpace::Matrix numbers to libavutil's at compile time, so that a
 * format can be cast and looked up in libavutil's descriptors at run time. Existence and name
 * queries rest on Descriptor(), which gives null for a number outside libavutil's range, and
 * callers turn that null into their own fallback. Range is decided partly by hand: IsFullRange()
 * asks LimitedTwin() before it reads a descriptor.
 */
#include "Zolvane/Proc/PixelFormat.h"

#include <ostream>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Zolvane::Proc {
namespace {

// Compares bare numbers because the functions below cross between the two enumerations with a
// static_cast; a mismatch stops the build instead of selecting another format's descriptor.
constexpr bool Same(PixFmt format, AVPixelFormat av) {
    return static_cast<std::int32_t>(format) == static_cast<std::int32_t>(av);
}

static_assert(Same(PixFmt::Yuv420p, AV_PIX_FMT_YUV420P));
static_assert(Same(PixFmt::Yuyv422, AV_PIX_FMT_YUYV422));
static_assert(Same(PixFmt::Rgb24, AV_PIX_FMT_RGB24));
static_assert(Same(PixFmt::Bgr24, AV_PIX_FMT_BGR24));
static_assert(Same(PixFmt::Yuv422p, AV_PIX_FMT_YUV422P));
static_assert(Same(PixFmt::Yuv444p, AV_PIX_FMT_YUV444P));
static_assert(Same(PixFmt::Yuv410p, AV_PIX_FMT_YUV410P));
static_assert(Same(PixFmt::Yuv411p, AV_PIX_FMT_YUV411P));
static_assert(Same(PixFmt::Gray8, AV_PIX_FMT_GRAY8));
static_assert(Same(PixFmt::Pal8, AV_PIX_FMT_PAL8));
static_assert(Same(PixFmt::Yuvj420p, AV_PIX_FMT_YUVJ420P));
static_assert(Same(PixFmt::Yuvj422p, AV_PIX_FMT_YUVJ422P));
static_assert(Same(PixFmt::Yuvj444p, AV_PIX_FMT_YUVJ444P));
static_assert(Same(PixFmt::Nv12, AV_PIX_FMT_NV12));
static_assert(Same(PixFmt::Nv21, AV_PIX_FMT_NV21));
static_assert(Same(PixFmt::Argb, AV_PIX_FMT_ARGB));
static_assert(Same(PixFmt::Rgba, AV_PIX_FMT_RGBA));
static_assert(Same(PixFmt::Abgr, AV_PIX_FMT_ABGR));
static_assert(Same(PixFmt::Bgra, AV_PIX_FMT_BGRA));
static_assert(Same(PixFmt::Yuv440p, AV_PIX_FMT_YUV440P));
static_assert(Same(PixFmt::Yuvj440p, AV_PIX_FMT_YUVJ440P));
static_assert(Same(PixFmt::Gbrp, AV_PIX_FMT_GBRP));
static_assert(Same(PixFmt::Gbrap, AV_PIX_FMT_GBRAP));
static_assert(Same(PixFmt::Xrgb, AV_PIX_FMT_0RGB));
static_assert(Same(PixFmt::Rgb0, AV_PIX_FMT_RGB0));
static_assert(Same(PixFmt::Xbgr, AV_PIX_FMT_0BGR));
static_assert(Same(PixFmt::Bgr0, AV_PIX_FMT_BGR0));
static_assert(Same(PixFmt::Yuvj411p, AV_PIX_FMT_YUVJ411P));

constexpr bool Same(ColorSpace::Matrix matrix, AVColorSpace av) {
    return static_cast<int>(matrix) == static_cast<int>(av);
}

static_assert(Same(ColorSpace::Matrix::Bt709, AVCOL_SPC_BT709));
// AVColorSpace has two entries with the BT.601 matrix. Bt601 carries SMPTE170M's number, so
// BT470BG must be mapped to it explicitly, not cast.
static_assert(Same(ColorSpace::Matrix::Bt601, AVCOL_SPC_SMPTE170M));
static_assert(Same(ColorSpace::Matrix::Bt2020, AVCOL_SPC_BT2020_NCL));
// sws_getCoefficients() takes an AVColorSpace number; its named entries agree.
static_assert(SWS_CS_ITU709 == AVCOL_SPC_BT709 && SWS_CS_BT2020 == AVCOL_SPC_BT2020_NCL);

// Kept by hand beside the assertions: a format added there is not listed by NamedPixFmts() until
// it is added here too.
constexpr PixFmt kNamed[] = {
    PixFmt::Yuv420p,  PixFmt::Yuyv422,  PixFmt::Rgb24,    PixFmt::Bgr24, PixFmt::Yuv422p,
    PixFmt::Yuv444p,  PixFmt::Yuv410p,  PixFmt::Yuv411p,  PixFmt::Gray8, PixFmt::Pal8,
    PixFmt::Yuvj420p, PixFmt::Yuvj422p, PixFmt::Yuvj444p, PixFmt::Nv12,  PixFmt::Nv21,
    PixFmt::Argb,     PixFmt::Rgba,     PixFmt::Abgr,     PixFmt::Bgra,  PixFmt::Yuv440p,
    PixFmt::Yuvj440p, PixFmt::Gbrp,     PixFmt::Gbrap,    PixFmt::Xrgb,  PixFmt::Rgb0,
    PixFmt::Xbgr,     PixFmt::Bgr0,     PixFmt::Yuvj411p,
};

// Values outside libavutil's range are not converted to its enumeration at all.
const AVPixFmtDescriptor* Descriptor(PixFmt format) noexcept {
    const auto value = static_cast<std::int32_t>(format);
    // AV_PIX_FMT_NONE is -1 and fails the first test; AV_PIX_FMT_NB is one past the last format,
    // hence >=.
    if (value < 0 || value >= AV_PIX_FMT_NB)
        return nullptr;
    return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(value));
}

}  // namespace

std::span<const PixFmt> NamedPixFmts() noexcept {
    return kNamed;
}

bool IsKnownPixFmt(PixFmt format) noexcept {
    return Descriptor(format) != nullptr;
}

std::string_view PixFmtName(PixFmt format) noexcept {
    const AVPixFmtDescriptor* descriptor = Descriptor(format);
    return descriptor != nullptr ? std::string_view(descriptor->name) : std::string_view("unknown");
}

std::optional<PixFmt> PixFmtFromName(std::string_view name) {
    // av_get_pix_fmt() also takes a name without its endianness suffix as the
    // machine's own; only exact names are accepted here.
    const AVPixelFormat format = av_get_pix_fmt(std::string(name).c_str());
    // The NONE test must come first: PixFmtName() gives "unknown" for -1, so the text "unknown"
    // would otherwise compare equal and return -1 as a format. The name comparison refuses
    // "rgb565", which libavutil resolves to "rgb565le" on a little-endian machine.
    if (format == AV_PIX_FMT_NONE || PixFmtName(static_cast<PixFmt>(format)) != name) {
        return std::nullopt;
    }
    return static_cast<PixFmt>(format);
}

std::optional<PixFmt> LimitedTwin(PixFmt format) noexcept {
    switch (format) {
        case PixFmt::Yuvj420p:
            return PixFmt::Yuv420p;
        case PixFmt::Yuvj422p:
            return PixFmt::Yuv422p;
        case PixFmt::Yuvj444p:
            return PixFmt::Yuv444p;
        case PixFmt::Yuvj440p:
            return PixFmt::Yuv440p;
        case PixFmt::Yuvj411p:
            return PixFmt::Yuv411p;
        // A format that is already limited range also lands here: Yuv420p gives nullopt, not
        // itself.
        default:
            return std::nullopt;
    }
}

bool IsFullRange(PixFmt format, const ColorSpace& colorSpace) noexcept {
    if (LimitedTwin(format))
        return true;
    const AVPixFmtDescriptor* descriptor = Descriptor(format);
    if (descriptor == nullptr)
        return colorSpace.fullRange;
    // Gray has a single component, so it does not count as YUV and is reported as full range
    // whatever colorSpace says; nv12 has three and follows colorSpace.
    const bool yuv = (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 &&
                     descriptor->nb_components >= 3;
    return !yuv || colorSpace.fullRange;
}

const int* ScalerCoefficients(ColorSpace::Matrix matrix) noexcept {
    return sws_getCoefficients(static_cast<int>(matrix));
}

std::ostream& operator<<(std::ostream& out, PixFmt format) {
    // The number tells unrecognised values apart, as they share one name: -1 prints as
    // unknown(-1), Rgb24 as rgb24(2).
    return out << PixFmtName(format) << '(' << static_cast<std::int32_t>(format) << ')';
}

}  // namespace Zolvane::Proc
