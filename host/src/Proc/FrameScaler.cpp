#include "Proc/FrameScaler.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Base/CpuCount.h"
#include "Proc/RgbToYuvHd.h"
#include "Proc/YuvToRgb.h"

namespace Zolvane::Proc {
namespace {

std::string Named(PixFmt format) {
    return std::string(PixFmtName(format)) + "(" +
           std::to_string(static_cast<std::int32_t>(format)) + ")";
}

bool IsYuv(const AVPixFmtDescriptor& descriptor) noexcept {
    return (descriptor.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 &&
           descriptor.nb_components >= 3;
}

// libswscale takes a J format as its twin with the range given explicitly
// (and warns about the J format itself).
AVPixelFormat ScalerFormat(PixFmt format) noexcept {
    return static_cast<AVPixelFormat>(LimitedTwin(format).value_or(format));
}

// libswscale's range flag: 1 for full-range Y'CbCr and gray; RGB has none (0).
int ScalerRange(PixFmt format, const ColorSpace& colorSpace) noexcept {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    const bool rgb = (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
    return !rgb && IsFullRange(format, colorSpace) ? 1 : 0;
}

// Accurate rounding and chroma at full resolution on either side: libswscale's
// fast paths are up to three levels off the colour equations (its vector
// YUV-to-RGB writers), and from RGB at odd widths they average a pixel past
// the right edge into the last chroma sample.
constexpr int kFlags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// A context for the whole picture, converting it on that many threads. The ranges are options read
// by sws_init_context(), which chooses the conversion path from them: given only afterwards
// (sws_setColorspaceDetails), two same-layout formats would keep the plain plane copy chosen for
// equal ranges. The matrix has no option; it is set once the context exists, with the same ranges,
// so the path stays.
SwsContext* NewContext(PixFmt from, int fromRange, PixFmt to, int toRange, int width, int height,
                       const int* coefficients, int threads) noexcept {
    SwsContext* context = sws_alloc_context();
    if (context == nullptr)
        return nullptr;
    const bool set = av_opt_set_int(context, "srcw", width, 0) >= 0 &&
                     av_opt_set_int(context, "srch", height, 0) >= 0 &&
                     av_opt_set_int(context, "dstw", width, 0) >= 0 &&
                     av_opt_set_int(context, "dsth", height, 0) >= 0 &&
                     av_opt_set_pixel_fmt(context, "src_format", ScalerFormat(from), 0) >= 0 &&
                     av_opt_set_pixel_fmt(context, "dst_format", ScalerFormat(to), 0) >= 0 &&
                     av_opt_set_int(context, "src_range", fromRange, 0) >= 0 &&
                     av_opt_set_int(context, "dst_range", toRange, 0) >= 0 &&
                     av_opt_set_int(context, "sws_flags", kFlags, 0) >= 0 &&
                     av_opt_set_int(context, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    // Brightness 0, contrast and saturation 1.0 in 16.16 fixed point. Returns
    // an error where no table is involved (between two Y'CbCr formats), which
    // is not one.
    sws_setColorspaceDetails(context, coefficients, fromRange, coefficients, toRange, 0, 1 << 16,
                             1 << 16);
    return context;
}

// An AVFrame over a frame's planes, for libswscale's frame interface (the one
// its threads serve): its buffer reference frees nothing, so libswscale's
// av_frame_ref() shares the planes rather than copying them.
class BorrowedFrame {
  public:
    BorrowedFrame(PixFmt format, const FrameInfo& info, const std::uint8_t* const* data,
                  const int* lines)
        : m_frame(av_frame_alloc()) {
        if (m_frame == nullptr)
            throw std::bad_alloc();
        m_frame->format = ScalerFormat(format);
        m_frame->width = static_cast<int>(info.width);
        m_frame->height = static_cast<int>(info.height);
        for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
            m_frame->data[p] = const_cast<std::uint8_t*>(data[p]);
            m_frame->linesize[p] = lines[p];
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

// A palette's entries are native-endian 32-bit ARGB: these bytes in memory.
constexpr PixFmt kPaletteColours =
    std::endian::native == std::endian::little ? PixFmt::Bgra : PixFmt::Argb;

// The palette's colours of a pal8 frame's pixels into a kPaletteColours frame.
void ExpandPalette(const DataVideoFF& source, DataVideoFF& target) noexcept {
    const int width = static_cast<int>(source.GetFrameInfo().width);
    for (std::uint32_t y = 0; y < source.GetFrameInfo().height; ++y) {
        sws_convertPalette8ToPacked32(
            source.PlaneData()[0] + static_cast<std::ptrdiff_t>(y) * source.LineSizes()[0],
            target.PlaneData()[0] + static_cast<std::ptrdiff_t>(y) * target.LineSizes()[0], width,
            source.PlaneData()[1]);
    }
}

// Whether libswscale leaves the chroma of this pair unwritten: its plain
// copy from gray into an 8-bit semi-planar format (nv12, nv21) writes the
// luma only.
bool LeavesChromaUnwritten(const AVPixFmtDescriptor& from, const AVPixFmtDescriptor& to) noexcept {
    const bool gray =
        !IsYuv(from) && (from.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
    return gray && IsYuv(to) && to.comp[1].plane == to.comp[2].plane && to.comp[1].depth == 8;
}

// Each band gets at least this many pixels, so a frame below twice the size
// is converted whole on the calling thread. Smaller bands cost more CPU in
// wake-ups and shared memory bandwidth than they save: bench/run's conversion
// table shows banded CPU within 1.2x of one piece only past these sizes
// (libyuv's and the kernel's paths are several times cheaper per pixel than
// libswscale's, so they need larger bands).
constexpr std::size_t kScalerPixelsPerBand = std::size_t{256} * 1024;
constexpr std::size_t kDirectPixelsPerBand = std::size_t{1920} * 1080;
constexpr int kMinBandRows = 64;
// Bands run in parallel only when their CPU time, summed, is at most this
// much more than the same conversion's on one thread.
constexpr double kBandCpuAllowance = 1.2;

// Band edges fall on rows that every chroma subsampling (up to 4:1) starts.
constexpr int kBandRowMultiple = 4;

double CpuSeconds(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
double ThreadCpuSeconds() noexcept {
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}
double ProcessCpuSeconds() noexcept {
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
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

}  // namespace

FrameScaler::BandTeam::BandTeam(int helpers) {
    m_threads.reserve(static_cast<std::size_t>(helpers));
    for (int band = 1; band <= helpers; ++band)
        m_threads.emplace_back([this, band] { Loop(band); });
}

FrameScaler::BandTeam::~BandTeam() {
    {
        Base::MutexLock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void FrameScaler::BandTeam::Run(const std::function<void(int)>& job) {
    {
        Base::MutexLock lock(m_mutex);
        m_job = &job;
        m_pending = static_cast<int>(m_threads.size());
        ++m_generation;
    }
    m_wake.notify_all();
    job(0);
    Base::MutexLock lock(m_mutex);
    while (m_pending != 0)
        lock.Wait(m_done);
    m_job = nullptr;
}

void FrameScaler::BandTeam::Loop(int band) {
    std::uint64_t seen = 0;
    Base::MutexLock lock(m_mutex);
    for (;;) {
        while (!m_stopping && m_generation == seen)
            lock.Wait(m_wake);
        if (m_stopping)
            return;
        seen = m_generation;
        const std::function<void(int)>* job = m_job;
        lock.Unlock();
        (*job)(band);
        lock.Lock();
        if (--m_pending == 0)
            m_done.notify_one();
    }
}

FrameScaler::~FrameScaler() {
    FreeContexts();
}

void FrameScaler::FreeContexts() noexcept {
    sws_freeContext(m_context);
    m_context = nullptr;
    sws_freeContext(m_oneContext);
    m_oneContext = nullptr;
    m_scalerThreads = 1;
    m_bands.clear();
    m_direct = {};
    m_key.reset();
}

void FrameScaler::MakeContexts(const DataVideoFF& source, const DataVideoFF& target) {
    const PixFmt from = source.GetPixFmt();
    const PixFmt to = target.GetPixFmt();
    const int width = static_cast<int>(source.GetFrameInfo().width);
    const int height = static_cast<int>(source.GetFrameInfo().height);
    const AVPixFmtDescriptor* fromDescriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(from));
    const AVPixFmtDescriptor* toDescriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(to));
    const ColorSpace& matrixSpace =
        IsYuv(*fromDescriptor) ? source.GetColorSpace() : target.GetColorSpace();
    const ConversionColour colour{matrixSpace.matrix, matrixSpace.matrix,
                                  IsFullRange(from, source.GetColorSpace()),
                                  IsFullRange(to, target.GetColorSpace())};
    // The YUV-to-RGB kernel before libyuv for deeper samples (libyuv truncates them to 8 bits)
    // and, like the RGB-to-YUV kernel, wherever libyuv has no exact function.
    m_direct = fromDescriptor->comp[0].depth > 8 ? FindYuvToRgbKernel(from, to, colour)
                                                 : PlaneConversion{};
    for (const auto find : {FindLibyuvConversion, FindYuvToRgbKernel, FindRgbToYuvKernel}) {
        if (!m_direct)
            m_direct = find(from, to, colour);
    }

    const std::size_t pixelsPerBand = m_direct ? kDirectPixelsPerBand : kScalerPixelsPerBand;
    const auto bySize = static_cast<int>(std::min<std::size_t>(
        source.GetFrameInfo().PixelCount() / pixelsPerBand, static_cast<std::size_t>(kMaxBands)));
    int bands = 1;
    // Every band would write a palette target's one palette.
    if (bySize > 1 && (toDescriptor->flags & AV_PIX_FMT_FLAG_PAL) == 0) {
        bands =
            std::clamp(std::min({Base::UsableCpus(), height / kMinBandRows, m_maxBands, bySize}), 1,
                       kMaxBands);
    }

    m_parallel = false;
    m_oneThreadCpu = 0;
    m_parallelCpu = 0;
    if (!m_direct) {
        const auto newContext = [&](int threads) {
            SwsContext* context = NewContext(from, ScalerRange(from, source.GetColorSpace()), to,
                                             ScalerRange(to, target.GetColorSpace()), width, height,
                                             ScalerCoefficients(matrixSpace.matrix), threads);
            if (context == nullptr) {
                FreeContexts();
                throw std::invalid_argument("pixel format conversion: no scaler from " +
                                            Named(from) + " to " + Named(to));
            }
            return context;
        };
        m_context = newContext(bands);
        m_scalerThreads = bands;
        // The trial's other way: the same conversion on the calling thread.
        if (bands > 1)
            m_oneContext = newContext(1);
        m_trials = bands > 1 ? kTrialFrames : 0;
        return;
    }
    // The direct paths convert rows (pairs of rows for 4:2:0) on their own, so
    // bands of whole pairs give the whole frame's bytes.
    const int perBand =
        ((height + bands - 1) / bands + kBandRowMultiple - 1) / kBandRowMultiple * kBandRowMultiple;
    for (int firstRow = 0; firstRow < height; firstRow += perBand)
        m_bands.push_back({firstRow, std::min(perBand, height - firstRow)});
    const int helpers = static_cast<int>(m_bands.size()) - 1;
    if (helpers > 0 && (!m_team || m_team->Bands() != helpers + 1))
        m_team = std::make_unique<BandTeam>(helpers);
    m_trials = helpers > 0 ? kTrialFrames : 0;
    m_bandCpu.assign(m_bands.size(), 0.0);
}

const char* FrameScaler::PathName() const noexcept {
    if (m_copy)
        return "copy";
    return m_direct ? m_direct.name : "libswscale";
}

int FrameScaler::Bands() const noexcept {
    if (m_copy)
        return 1;
    return m_direct ? static_cast<int>(m_bands.size()) : m_scalerThreads;
}

bool FrameScaler::BandsInParallel() const noexcept {
    return Bands() > 1 && (!m_direct || m_parallel);
}

bool FrameScaler::CanWrite(PixFmt format) noexcept {
    return IsKnownPixFmt(format) && sws_isSupportedOutput(static_cast<AVPixelFormat>(format)) > 0;
}

void FrameScaler::CheckPair(PixFmt from, PixFmt to) {
    for (PixFmt format : {from, to}) {
        if (!IsKnownPixFmt(format)) {
            throw std::invalid_argument("pixel format conversion: unknown pixel format " +
                                        std::to_string(static_cast<std::int32_t>(format)));
        }
    }
    if (from == to)
        return;
    if (sws_isSupportedInput(static_cast<AVPixelFormat>(from)) <= 0) {
        throw std::invalid_argument("pixel format conversion: cannot read " + Named(from));
    }
    if (!CanWrite(to)) {
        throw std::invalid_argument("pixel format conversion: cannot write " + Named(to));
    }
}

void FrameScaler::Convert(const DataVideoFF& source, DataVideoFF& target) {
    const FrameInfo& info = source.GetFrameInfo();
    if (!(target.GetFrameInfo() == info)) {
        throw std::invalid_argument("pixel format conversion: source " +
                                    std::to_string(info.width) + "x" + std::to_string(info.height) +
                                    ", target " + std::to_string(target.GetFrameInfo().width) +
                                    "x" + std::to_string(target.GetFrameInfo().height));
    }
    const PixFmt from = source.GetPixFmt();
    const PixFmt to = target.GetPixFmt();
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    m_copy = from == to;
    if (m_copy) {
        // av_image_copy's arrays are not declared const; it only reads them.
        int targetLines[DataVideoFF::kMaxPlanes];
        std::copy_n(target.LineSizes(), DataVideoFF::kMaxPlanes, targetLines);
        av_image_copy(const_cast<std::uint8_t**>(target.PlaneData()), targetLines,
                      const_cast<const std::uint8_t**>(source.PlaneData()), source.LineSizes(),
                      static_cast<AVPixelFormat>(from), width, height);
        return;
    }
    if (from == PixFmt::Pal8) {
        // libswscale converts from a palette through 8-bit BT.601 Y'CbCr, a
        // few levels off even into RGB; the palette's own colours are exact.
        CheckPair(kPaletteColours, to);
        if (to == kPaletteColours) {
            ExpandPalette(source, target);
            return;
        }
        const boost::intrusive_ptr<IDataVideo> colours =
            DataVideoFF::Create(source.GetColorSpace(), kPaletteColours, info);
        ExpandPalette(source, static_cast<DataVideoFF&>(*colours));
        Convert(static_cast<const DataVideoFF&>(*colours), target);
        return;
    }

    const Key key{from, to, info, source.GetColorSpace(), target.GetColorSpace()};
    if (!m_key || !(*m_key == key)) {
        CheckPair(from, to);
        FreeContexts();
        MakeContexts(source, target);
        m_key = key;
    }
    const AVPixFmtDescriptor* fromDescriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(from));
    const AVPixFmtDescriptor* toDescriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(to));
    if (m_direct) {
        RunBands([&](int index) {
            const Band& band = m_bands[static_cast<std::size_t>(index)];
            const std::uint8_t* in[DataVideoFF::kMaxPlanes] = {};
            std::uint8_t* out[DataVideoFF::kMaxPlanes] = {};
            for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
                if (source.PlaneData()[p] != nullptr) {
                    in[p] = source.PlaneData()[p] + static_cast<std::ptrdiff_t>(PlaneRow(
                                                        *fromDescriptor, p, band.firstRow)) *
                                                        source.LineSizes()[p];
                }
                if (target.PlaneData()[p] != nullptr) {
                    out[p] = target.PlaneData()[p] + static_cast<std::ptrdiff_t>(PlaneRow(
                                                         *toDescriptor, p, band.firstRow)) *
                                                         target.LineSizes()[p];
                }
            }
            m_direct({in, source.LineSizes(), out, target.LineSizes(), width, band.rows});
        });
        return;
    }
    if (LeavesChromaUnwritten(*fromDescriptor, *toDescriptor)) {
        // Gray's chroma is neutral, in either range; libswscale overwrites
        // this where it does write the chroma.
        std::fill(target.Plane(1).begin(), target.Plane(1).end(), std::uint8_t{0x80});
    }
    const auto oneThread = [&](SwsContext* context) {
        sws_scale(context, source.PlaneData(), source.LineSizes(), 0, height, target.PlaneData(),
                  target.LineSizes());
    };
    const auto threaded = [&] {
        const BorrowedFrame in(from, info, source.PlaneData(), source.LineSizes());
        const BorrowedFrame out(to, info, target.PlaneData(), target.LineSizes());
        if (sws_scale_frame(m_context, out.Get(), in.Get()) < 0) {
            throw std::runtime_error("pixel format conversion: libswscale failed from " +
                                     Named(from) + " to " + Named(to));
        }
    };
    if (m_scalerThreads == 1) {
        oneThread(m_context);
        return;
    }
    if (m_trials == 0) {
        if (m_parallel) {
            threaded();
        } else {
            oneThread(m_oneContext);
        }
        return;
    }
    // libswscale's slice threads are its own: the trial times them in the
    // process's CPU clock, which other threads of the process add to as well
    // (the cheapest frame of each way filters most of that out).
    const bool parallel = m_trials % 2 == 0;
    const double start = ProcessCpuSeconds();
    if (parallel) {
        threaded();
    } else {
        oneThread(m_oneContext);
    }
    RecordTrialFrame(parallel, ProcessCpuSeconds() - start);
    if (m_trials == 0) {
        // Only the chosen way's context is kept.
        if (m_parallel) {
            sws_freeContext(m_oneContext);
        } else {
            sws_freeContext(m_context);
            m_context = m_oneContext;
            m_scalerThreads = 1;
        }
        m_oneContext = nullptr;
    }
}

void FrameScaler::RecordTrialFrame(bool parallel, double cpuSeconds) noexcept {
    // The first two frames (cold caches, new threads) are not counted. The
    // cheapest frame of each way is kept: other load on the machine only
    // ever adds to a frame's cost.
    if (m_trials <= kTrialFrames - 2) {
        double& best = parallel ? m_parallelCpu : m_oneThreadCpu;
        best = best == 0 ? cpuSeconds : std::min(best, cpuSeconds);
    }
    if (--m_trials == 0)
        m_parallel = m_parallelCpu <= kBandCpuAllowance * m_oneThreadCpu;
}

void FrameScaler::RunBands(const std::function<void(int)>& job) {
    const int bands = static_cast<int>(m_bands.size());
    const auto oneThread = [&] {
        for (int index = 0; index < bands; ++index)
            job(index);
    };
    if (bands == 1 || (m_trials == 0 && !m_parallel)) {
        oneThread();
        return;
    }
    if (m_trials == 0) {
        m_team->Run(job);
        return;
    }
    // The trial: frames alternate between every band on this thread and the
    // bands on the helpers, each timed in thread CPU.
    const bool parallel = m_trials % 2 == 0;
    double cpu = 0;
    if (parallel) {
        m_team->Run([&](int index) {
            const double start = ThreadCpuSeconds();
            job(index);
            m_bandCpu[static_cast<std::size_t>(index)] = ThreadCpuSeconds() - start;
        });
        for (double seconds : m_bandCpu)
            cpu += seconds;
    } else {
        const double start = ThreadCpuSeconds();
        oneThread();
        cpu = ThreadCpuSeconds() - start;
    }
    RecordTrialFrame(parallel, cpu);
}

}  // namespace Zolvane::Proc
