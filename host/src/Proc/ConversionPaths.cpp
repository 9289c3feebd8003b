#include "Proc/ConversionPaths.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Base/Mutex.h"
#include "Proc/LibyuvConversions.h"
#include "Proc/RgbToYuvHd.h"
#include "Proc/YuvToRgb.h"

namespace Zolvane::Proc {
namespace {

const AVPixFmtDescriptor& DescriptorOf(PixFmt format) noexcept {
    return *av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

bool IsYuv(const AVPixFmtDescriptor& descriptor) noexcept {
    return (descriptor.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 &&
           descriptor.nb_components >= 3;
}

bool IsYuv(PixFmt format) noexcept {
    return IsYuv(DescriptorOf(format));
}

// The colour space whose matrix a single-step conversion applies: the
// source's when it is Y'CbCr, else the target's.
const ColorSpace& MatrixSpace(const PairKey& key) noexcept {
    return IsYuv(key.from) ? key.fromSpace : key.toSpace;
}

Band WholeFrame(const FrameInfo& info) noexcept {
    return {0, static_cast<int>(info.height)};
}

// The number of the first row of a plane holding the picture's row y.
int PlaneRow(const AVPixFmtDescriptor& descriptor, int plane, int y) noexcept {
    if (!IsYuv(descriptor))
        return y;
    for (int c = 1; c <= 2; ++c) {
        if (descriptor.comp[c].plane == plane)
            return y >> descriptor.log2_chroma_h;
    }
    return y;
}

class CopyPath final : public ConversionPath {
  public:
    void Run(const DataVideoFF& source, DataVideoFF& target, Band) override {
        // av_image_copy's arrays are not declared const; it only reads them.
        int targetLines[DataVideoFF::kMaxPlanes];
        std::copy_n(target.LineSizes(), DataVideoFF::kMaxPlanes, targetLines);
        av_image_copy(const_cast<std::uint8_t**>(target.PlaneData()), targetLines,
                      const_cast<const std::uint8_t**>(source.PlaneData()), source.LineSizes(),
                      static_cast<AVPixelFormat>(source.GetPixFmt()),
                      static_cast<int>(source.GetFrameInfo().width),
                      static_cast<int>(source.GetFrameInfo().height));
    }
    const char* Name() const noexcept override { return "copy"; }
};

// libyuv's functions and the host's kernels: each converts rows (pairs of rows
// for 4:2:0) from the source's own rows, so it runs in bands.
class DirectPath final : public ConversionPath {
  public:
    DirectPath(const PlaneConversion& conversion, PixFmt from, PixFmt to) noexcept
        : m_conversion(conversion), m_from(DescriptorOf(from)), m_to(DescriptorOf(to)) {}

    void Run(const DataVideoFF& source, DataVideoFF& target, Band band) override {
        const std::uint8_t* in[DataVideoFF::kMaxPlanes] = {};
        std::uint8_t* out[DataVideoFF::kMaxPlanes] = {};
        for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
            if (source.PlaneData()[p] != nullptr) {
                in[p] = source.PlaneData()[p] +
                        static_cast<std::ptrdiff_t>(PlaneRow(m_from, p, band.firstRow)) *
                            source.LineSizes()[p];
            }
            if (target.PlaneData()[p] != nullptr) {
                out[p] = target.PlaneData()[p] +
                         static_cast<std::ptrdiff_t>(PlaneRow(m_to, p, band.firstRow)) *
                             target.LineSizes()[p];
            }
        }
        m_conversion({in, source.LineSizes(), out, target.LineSizes(),
                      static_cast<int>(source.GetFrameInfo().width), band.rows});
    }
    const char* Name() const noexcept override { return m_conversion.name; }
    bool Bandable() const noexcept override { return true; }
    // A 1080p frame is one piece, 4K four: these paths cost a few tenths of a
    // nanosecond per pixel, so smaller bands cost more in wake-ups and shared
    // memory bandwidth than they save.
    std::size_t PixelsPerBand() const noexcept override { return std::size_t{1920} * 1080; }

  private:
    const PlaneConversion m_conversion;
    const AVPixFmtDescriptor& m_from;
    const AVPixFmtDescriptor& m_to;
};

// libswscale takes a J format as its twin with the range given explicitly
// (and warns about the J format itself).
AVPixelFormat ScalerFormat(PixFmt format) noexcept {
    return static_cast<AVPixelFormat>(LimitedTwin(format).value_or(format));
}

// libswscale's range flag: 1 for full-range Y'CbCr and gray; RGB has none (0).
int ScalerRange(PixFmt format, const ColorSpace& colorSpace) noexcept {
    const bool rgb =
        (DescriptorOf(format).flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
    return !rgb && IsFullRange(format, colorSpace) ? 1 : 0;
}

// Accurate rounding and chroma at full resolution on either side: libswscale's
// fast paths are up to three levels off the colour equations (its vector
// YUV-to-RGB writers), and from RGB at odd widths they average a pixel past
// the right edge into the last chroma sample.
constexpr int kFlags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// Whether libswscale leaves the chroma of this pair unwritten: its plain
// copy from gray into an 8-bit semi-planar format (nv12, nv21) writes the
// luma only.
bool LeavesChromaUnwritten(const AVPixFmtDescriptor& from, const AVPixFmtDescriptor& to) noexcept {
    const bool gray =
        !IsYuv(from) && (from.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
    return gray && IsYuv(to) && to.comp[1].plane == to.comp[2].plane && to.comp[1].depth == 8;
}

// An AVFrame over a frame's planes, for libswscale's slice interface: its
// buffer reference frees nothing, so libswscale's av_frame_ref() shares the
// planes rather than copying them.
class BorrowedFrame {
  public:
    explicit BorrowedFrame(const DataVideoFF& frame) : m_frame(av_frame_alloc()) {
        if (m_frame == nullptr)
            throw std::bad_alloc();
        m_frame->format = ScalerFormat(frame.GetPixFmt());
        m_frame->width = static_cast<int>(frame.GetFrameInfo().width);
        m_frame->height = static_cast<int>(frame.GetFrameInfo().height);
        for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
            m_frame->data[p] = const_cast<std::uint8_t*>(frame.PlaneData()[p]);
            m_frame->linesize[p] = frame.LineSizes()[p];
        }
        m_frame->buf[0] = av_buffer_create(m_frame->data[0], 1, KeepData, nullptr, 0);
        if (m_frame->buf[0] == nullptr) {
            av_frame_free(&m_frame);
            throw std::bad_alloc();
        }
    }
    ~BorrowedFrame() { av_frame_free(&m_frame); }
    BorrowedFrame(const BorrowedFrame&) = delete;
    BorrowedFrame& operator=(const BorrowedFrame&) = delete;
    AVFrame* Get() const noexcept { return m_frame; }

  private:
    static void KeepData(void* /*opaque*/, std::uint8_t* /*data*/) {}
    AVFrame* m_frame;
};

// libswscale, its own slice threads off. Into RGB of 8 bits or more (no
// dither) its bands are slices of the whole frame, each asked of a context of
// its own that was given the whole source (so its vertical filters see every
// row they need): byte for byte the whole frame's, as FrameScalerBandsTest
// checks. Into Y'CbCr and gray it runs in one piece: there its slices differ
// from the whole frame by a level at some widths.
class ScalerPath final : public ConversionPath {
  public:
    explicit ScalerPath(const PairKey& key)
        : m_key(key),
          m_fillChroma(LeavesChromaUnwritten(DescriptorOf(key.from), DescriptorOf(key.to))) {
        SwsContext* context = NewContext(key);
        if (context == nullptr) {
            throw std::invalid_argument("pixel format conversion: no scaler from " +
                                        Named(key.from) + " to " + Named(key.to));
        }
        // RGB of 8 bits a component or more: fewer bits are dithered.
        const AVPixFmtDescriptor& to = DescriptorOf(key.to);
        const bool rgb = (to.flags & AV_PIX_FMT_FLAG_RGB) != 0 && to.comp[0].depth >= 8;
        m_bandable = rgb && kBandRowMultiple % sws_receive_slice_alignment(context) == 0;
        const Base::MutexLock lock(m_mutex);
        m_idle.reserve(kMaxBands);
        m_idle.push_back(context);
    }
    ~ScalerPath() override {
        const Base::MutexLock lock(m_mutex);
        for (SwsContext* context : m_idle)
            sws_freeContext(context);
    }
    ScalerPath(const ScalerPath&) = delete;
    ScalerPath& operator=(const ScalerPath&) = delete;

    void Run(const DataVideoFF& source, DataVideoFF& target, Band band) override {
        SwsContext* context = Take();
        try {
            Convert(context, source, target, band);
        } catch (...) {
            Give(context);
            throw;
        }
        Give(context);
    }
    const char* Name() const noexcept override { return "libswscale"; }
    bool Bandable() const noexcept override { return m_bandable; }
    // libswscale's accurate paths cost several nanoseconds per pixel.
    std::size_t PixelsPerBand() const noexcept override { return std::size_t{256} * 1024; }

  private:
    void Convert(SwsContext* context, const DataVideoFF& source, DataVideoFF& target,
                 Band band) const {
        const int height = static_cast<int>(source.GetFrameInfo().height);
        if (!m_bandable) {
            if (m_fillChroma) {
                // Gray's chroma is neutral, in either range.
                std::fill(target.Plane(1).begin(), target.Plane(1).end(), std::uint8_t{0x80});
            }
            sws_scale(context, source.PlaneData(), source.LineSizes(), 0, height,
                      target.PlaneData(), target.LineSizes());
            return;
        }
        const BorrowedFrame in(source);
        const BorrowedFrame out(target);
        bool done = sws_frame_start(context, out.Get(), in.Get()) >= 0;
        done = done && sws_send_slice(context, 0, static_cast<unsigned>(height)) >= 0 &&
               sws_receive_slice(context, static_cast<unsigned>(band.firstRow),
                                 static_cast<unsigned>(band.rows)) >= 0;
        sws_frame_end(context);
        if (!done) {
            throw std::runtime_error("pixel format conversion: libswscale failed from " +
                                     Named(m_key.from) + " to " + Named(m_key.to));
        }
    }

    // A context no band is using, made when every one is in use.
    SwsContext* Take() {
        {
            const Base::MutexLock lock(m_mutex);
            if (!m_idle.empty()) {
                SwsContext* context = m_idle.back();
                m_idle.pop_back();
                return context;
            }
        }
        if (SwsContext* context = NewContext(m_key))
            return context;
        throw std::bad_alloc();
    }
    void Give(SwsContext* context) noexcept {
        const Base::MutexLock lock(m_mutex);
        m_idle.push_back(context);  // never more than reserved: one per band at most
    }

    // The ranges are options read by sws_init_context(), which chooses the
    // conversion path from them: given only afterwards
    // (sws_setColorspaceDetails), two same-layout formats would keep the plain
    // plane copy chosen for equal ranges. The matrix has no option; it is set
    // once the context exists, with the same ranges, so the path stays.
    static SwsContext* NewContext(const PairKey& key) noexcept {
        SwsContext* context = sws_alloc_context();
        if (context == nullptr)
            return nullptr;
        const int fromRange = ScalerRange(key.from, key.fromSpace);
        const int toRange = ScalerRange(key.to, key.toSpace);
        const auto width = static_cast<int>(key.info.width);
        const auto height = static_cast<int>(key.info.height);
        const bool set =
            av_opt_set_int(context, "srcw", width, 0) >= 0 &&
            av_opt_set_int(context, "srch", height, 0) >= 0 &&
            av_opt_set_int(context, "dstw", width, 0) >= 0 &&
            av_opt_set_int(context, "dsth", height, 0) >= 0 &&
            av_opt_set_pixel_fmt(context, "src_format", ScalerFormat(key.from), 0) >= 0 &&
            av_opt_set_pixel_fmt(context, "dst_format", ScalerFormat(key.to), 0) >= 0 &&
            av_opt_set_int(context, "src_range", fromRange, 0) >= 0 &&
            av_opt_set_int(context, "dst_range", toRange, 0) >= 0 &&
            av_opt_set_int(context, "sws_flags", kFlags, 0) >= 0 &&
            av_opt_set_int(context, "threads", 1, 0) >= 0;
        if (!set || sws_init_context(context, nullptr, nullptr) < 0) {
            sws_freeContext(context);
            return nullptr;
        }
        // Brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
        // Returns an error where no table is involved (between two Y'CbCr
        // formats of one matrix), which is not one.
        const int* coefficients = ScalerCoefficients(MatrixSpace(key).matrix);
        sws_setColorspaceDetails(context, coefficients, fromRange, coefficients, toRange, 0,
                                 1 << 16, 1 << 16);
        return context;
    }

    const PairKey m_key;
    const bool m_fillChroma;
    bool m_bandable = false;
    Base::Mutex m_mutex;
    std::vector<SwsContext*> m_idle ZOLVANE_GUARDED_BY(m_mutex);  // owned
};

// A palette's entries are native-endian 32-bit ARGB: these bytes in memory.
constexpr PixFmt kPaletteColours =
    std::endian::native == std::endian::little ? PixFmt::Bgra : PixFmt::Argb;

// The palette's colours of a pal8 frame's pixels (exact; libswscale converts
// from a palette through 8-bit BT.601 Y'CbCr, a few levels off even into RGB).
class PalettePath final : public ConversionPath {
  public:
    void Run(const DataVideoFF& source, DataVideoFF& target, Band band) override {
        const int width = static_cast<int>(source.GetFrameInfo().width);
        for (int y = band.firstRow; y < band.firstRow + band.rows; ++y) {
            sws_convertPalette8ToPacked32(
                source.PlaneData()[0] + static_cast<std::ptrdiff_t>(y) * source.LineSizes()[0],
                target.PlaneData()[0] + static_cast<std::ptrdiff_t>(y) * target.LineSizes()[0],
                width, source.PlaneData()[1]);
        }
    }
    const char* Name() const noexcept override { return "palette"; }
};

// Two paths through an intermediate frame of its own, made per frame.
class TwoStepPath final : public ConversionPath {
  public:
    TwoStepPath(std::unique_ptr<ConversionPath> first, PixFmt middle,
                std::unique_ptr<ConversionPath> second)
        : m_first(std::move(first)),
          m_second(std::move(second)),
          m_middle(middle),
          m_name(std::string(m_first->Name()) + " then " + m_second->Name()) {}

    void Run(const DataVideoFF& source, DataVideoFF& target, Band) override {
        const FrameInfo& info = source.GetFrameInfo();
        const boost::intrusive_ptr<IDataVideo> middle =
            DataVideoFF::Create(target.GetColorSpace(), m_middle, info);
        auto& frame = static_cast<DataVideoFF&>(*middle);
        m_first->Run(source, frame, WholeFrame(info));
        m_second->Run(frame, target, WholeFrame(info));
    }
    const char* Name() const noexcept override { return m_name.c_str(); }

  private:
    const std::unique_ptr<ConversionPath> m_first;
    const std::unique_ptr<ConversionPath> m_second;
    const PixFmt m_middle;
    const std::string m_name;
};

// Between two Y'CbCr matrices the picture goes through RGB with 16 bits a
// sample, so the intermediate rounding stays far below a level.
constexpr auto kMatrixChangeRgb = static_cast<PixFmt>(AV_PIX_FMT_GBRP16LE);

// The one place a pair's single-step path is chosen: libyuv's function where
// it does the arithmetic the colour spaces ask for, else the host's kernels,
// else libswscale. The YUV-to-RGB kernel goes before libyuv for deeper
// samples (libyuv truncates them to 8 bits).
std::unique_ptr<ConversionPath> ChooseOneStep(const PairKey& key) {
    const ColorSpace& matrixSpace = MatrixSpace(key);
    const ConversionColour colour{matrixSpace.matrix, matrixSpace.matrix,
                                  IsFullRange(key.from, key.fromSpace),
                                  IsFullRange(key.to, key.toSpace)};
    PlaneConversion direct = DescriptorOf(key.from).comp[0].depth > 8
                                 ? FindYuvToRgbKernel(key.from, key.to, colour)
                                 : PlaneConversion{};
    for (const auto find : {FindLibyuvConversion, FindYuvToRgbKernel, FindRgbToYuvKernel}) {
        if (!direct)
            direct = find(key.from, key.to, colour);
    }
    if (direct)
        return std::make_unique<DirectPath>(direct, key.from, key.to);
    return std::make_unique<ScalerPath>(key);
}

}  // namespace

std::string Named(PixFmt format) {
    return std::string(PixFmtName(format)) + "(" +
           std::to_string(static_cast<std::int32_t>(format)) + ")";
}

std::unique_ptr<ConversionPath> ChoosePath(const PairKey& key) {
    const bool yuvFrom = IsYuv(key.from);
    const bool yuvTo = IsYuv(key.to);
    const bool sameMatrix = !yuvFrom || !yuvTo || key.fromSpace.matrix == key.toSpace.matrix;
    if (key.from == key.to && sameMatrix &&
        IsFullRange(key.from, key.fromSpace) == IsFullRange(key.to, key.toSpace))
        return std::make_unique<CopyPath>();
    if (key.from == PixFmt::Pal8) {
        if (key.to == kPaletteColours)
            return std::make_unique<PalettePath>();
        return std::make_unique<TwoStepPath>(
            std::make_unique<PalettePath>(), kPaletteColours,
            ChooseOneStep({kPaletteColours, key.to, key.info, key.fromSpace, key.toSpace}));
    }
    if (!sameMatrix) {
        // Neither library converts between two matrices in one step: decoded
        // to RGB by the source's, encoded by the target's.
        const ColorSpace rgb{key.toSpace.matrix, true};
        return std::make_unique<TwoStepPath>(
            ChooseOneStep({key.from, kMatrixChangeRgb, key.info, key.fromSpace, rgb}),
            kMatrixChangeRgb,
            ChooseOneStep({kMatrixChangeRgb, key.to, key.info, rgb, key.toSpace}));
    }
    return ChooseOneStep(key);
}

}  // namespace Zolvane::Proc
