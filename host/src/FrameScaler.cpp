/*
 * Converts a frame into another of the same size and a different pixel format, in horizontal bands
 * that may run on helper threads. Convert() copies when the formats match; otherwise it compares
 * formats, size and colour spaces with the stored key and, on a change, has MakeContexts() choose
 * the path and lay out the bands. With several bands, the first frames after such a change are a
 * timing trial, which decides whether RunBands() gives later frames to the BandTeam. Bands, path
 * and key belong together, so FreeContexts() clears all three.
 */
#include "FrameScaler.h"

#include <time.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "CpuCount.h"
#include "RgbToYuvHd.h"

namespace Zolvane::Proc {
namespace {

std::string Named(PixFmt format) {
    return std::string(PixFmtName(format)) + "(" +
           std::to_string(static_cast<std::int32_t>(format)) + ")";
}

// Gray formats have fewer than three components and so count as not YUV, like RGB and palette
// formats. IsFullRange() then treats them as full range whatever their colour space says.
bool IsYuv(const AVPixFmtDescriptor& descriptor) noexcept {
    return (descriptor.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 &&
           descriptor.nb_components >= 3;
}

// The limited-range twin of a "J" format (the same layout), or nullopt.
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
        default:
            return std::nullopt;
    }
}

bool IsFullRange(PixFmt format, const ColorSpace& colorSpace) noexcept {
    if (LimitedTwin(format))
        return true;
    // The lookup gives null for a format libavutil does not know, so the format must be a known
    // one. Convert() runs CheckPair() before anything reaches this point.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return !IsYuv(*descriptor) || colorSpace.fullRange;
}

// libswscale takes a J format as its twin with the range given explicitly
// (and warns about the J format itself).
AVPixelFormat ScalerFormat(PixFmt format) noexcept {
    return static_cast<AVPixelFormat>(LimitedTwin(format).value_or(format));
}

const int* Coefficients(ColorSpace::Matrix matrix) noexcept {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return sws_getCoefficients(SWS_CS_ITU601);
        case ColorSpace::Matrix::Bt709:
            return sws_getCoefficients(SWS_CS_ITU709);
        case ColorSpace::Matrix::Bt2020:
            return sws_getCoefficients(SWS_CS_BT2020);
    }
    // Reached only by a matrix value outside the cases above.
    return sws_getCoefficients(SWS_CS_DEFAULT);
}

// Each band gets at least this many pixels, so a frame below twice the size
// is converted whole on the calling thread. Smaller bands cost more CPU in
// wake-ups and shared memory bandwidth than they save: bench/run's conversion
// table shows banded CPU within 1.2x of one piece only past these sizes
// (libyuv's and the kernel's paths are several times cheaper per pixel than
// libswscale's, so they need larger bands).
constexpr std::size_t kScalerPixelsPerBand = std::size_t{256} * 1024;
// By size alone, a 3840x2160 frame makes four bands on a direct path, and a 1920x1080 frame makes
// seven through libswscale (2073600 / 262144, rounded down).
constexpr std::size_t kDirectPixelsPerBand = std::size_t{1920} * 1080;
constexpr int kMinBandRows = 64;
// Bands run on the helpers only when their CPU time, summed, is at most this
// much more than the same bands' one after the other on one thread.
constexpr double kBandCpuAllowance = 1.2;

double ThreadCpuSeconds() noexcept {
    // This clock counts the calling thread's CPU time only, so both readings of an interval must
    // be taken on the thread that does the work.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
// Band edges fall on rows that every chroma subsampling (up to 4:1) starts.
constexpr int kBandRowMultiple = 4;

// The number of the first row of a plane holding the picture's row y.
int PlaneRow(const AVPixFmtDescriptor& descriptor, int plane, int y) noexcept {
    if (!IsYuv(descriptor))
        return y;
    for (int c = 1; c <= 2; ++c) {
        // Components 1 and 2 are the chroma ones. In yuv420p, picture row 156 is row 78 of either
        // chroma plane and row 156 of the luma plane; an alpha plane also keeps y.
        if (descriptor.comp[c].plane == plane)
            return y >> descriptor.log2_chroma_h;
    }
    return y;
}

}  // namespace

FrameScaler::BandTeam::BandTeam(int helpers) {
    m_threads.reserve(static_cast<std::size_t>(helpers));
    // Helpers are numbered from 1 because band 0 belongs to the thread that calls Run().
    for (int band = 1; band <= helpers; ++band)
        m_threads.emplace_back([this, band] { Loop(band); });
}

FrameScaler::BandTeam::~BandTeam() {
    {
        // The flag is set under the mutex so that a helper between testing it and going to sleep
        // cannot miss the wake-up.
        Core::MutexLock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void FrameScaler::BandTeam::Run(const std::function<void(int)>& job) {
    {
        Core::MutexLock lock(m_mutex);
        // Only the address is kept. The caller's function stays alive long enough because Run()
        // waits for m_pending to reach zero before it returns.
        m_job = &job;
        m_pending = static_cast<int>(m_threads.size());
        // The new number is what tells a helper that there is work; a spurious wake-up leaves it
        // equal to the helper's last seen value.
        ++m_generation;
    }
    m_wake.notify_all();
    // Runs without the lock, alongside the helpers.
    job(0);
    Core::MutexLock lock(m_mutex);
    while (m_pending != 0)
        lock.Wait(m_done);
    m_job = nullptr;
}

void FrameScaler::BandTeam::Loop(int band) {
    std::uint64_t seen = 0;
    Core::MutexLock lock(m_mutex);
    for (;;) {
        while (!m_stopping && m_generation == seen)
            lock.Wait(m_wake);
        if (m_stopping)
            return;
        // Remembering the number makes each helper run a job once. None is skipped, since Run()
        // cannot post another until every helper has counted itself off.
        seen = m_generation;
        const std::function<void(int)>* job = m_job;
        // Released during the job, or the bands would run one after the other.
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
    // Bands on a direct path hold a null context, which sws_freeContext() accepts. The helper
    // threads are left running for the next set of bands.
    for (Band& band : m_bands)
        sws_freeContext(band.context);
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
    // One matrix serves both sides, so a YUV to YUV conversion does not change the matrix, even if
    // the target's colour space names another.
    const ColorSpace& matrixSpace =
        IsYuv(*fromDescriptor) ? source.GetColorSpace() : target.GetColorSpace();
    const ConversionColour colour{matrixSpace.matrix, matrixSpace.matrix,
                                  IsFullRange(from, source.GetColorSpace()),
                                  IsFullRange(to, target.GetColorSpace())};
    // The libyuv conversion is preferred, then the RGB kernel; when neither covers the pair,
    // m_direct stays empty and libswscale does the work.
    m_direct = FindLibyuvConversion(from, to, colour);
    if (!m_direct)
        m_direct = FindRgbToYuvKernel(from, to, colour);

    const std::size_t pixelsPerBand = m_direct ? kDirectPixelsPerBand : kScalerPixelsPerBand;
    const auto bySize = static_cast<int>(std::min<std::size_t>(
        source.GetFrameInfo().PixelCount() / pixelsPerBand, static_cast<std::size_t>(kMaxBands)));
    int bands = 1;
    if (bySize > 1) {
        // The lower bound matters because the smallest term can be zero, as for a frame of fewer
        // than kMinBandRows rows.
        bands = std::clamp(std::min({UsableCpus(), m_maxBands, height / kMinBandRows, bySize}), 1,
                           kMaxBands);
    }
    // Divides rounding up, then rounds up to a multiple of four. For 1080 rows in 7 bands: 155,
    // then 156, giving six bands of 156 rows and a last one of 144.
    const int perBand =
        ((height + bands - 1) / bands + kBandRowMultiple - 1) / kBandRowMultiple * kBandRowMultiple;

    const int* coefficients = Coefficients(matrixSpace.matrix);
    for (int firstRow = 0; firstRow < height; firstRow += perBand) {
        Band band;
        band.firstRow = firstRow;
        band.rows = std::min(perBand, height - firstRow);
        if (m_direct) {
            m_bands.push_back(band);
            continue;
        }
        // Each band has its own context, as tall as the band, because a context holds working
        // state that two threads cannot share.
        band.context = sws_getContext(width, band.rows, ScalerFormat(from), width, band.rows,
                                      ScalerFormat(to), SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (band.context == nullptr) {
            // Frees the contexts of the earlier bands, so a failed setup leaves nothing behind
            // that a later call could use.
            FreeContexts();
            throw std::invalid_argument("pixel format conversion: no scaler from " + Named(from) +
                                        " to " + Named(to));
        }
        // Brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(
            band.context, coefficients, IsFullRange(from, source.GetColorSpace()) ? 1 : 0,
            coefficients, IsFullRange(to, target.GetColorSpace()) ? 1 : 0, 0, 1 << 16, 1 << 16);
        m_bands.push_back(band);
    }
    const int helpers = static_cast<int>(m_bands.size()) - 1;
    // A team of the right size is kept across key changes; replacing it joins the old threads.
    if (helpers > 0 && (!m_team || m_team->Bands() != helpers + 1))
        m_team = std::make_unique<BandTeam>(helpers);
    // Every new set of bands starts its trial afresh, since the timings depend on format and size.
    // A single band needs none.
    m_trials = helpers > 0 ? kTrialFrames : 0;
    m_parallel = false;
    m_oneThreadCpu = 0;
    m_parallelCpu = 0;
    m_bandCpu.assign(m_bands.size(), 0.0);
}

const char* FrameScaler::PathName() const noexcept {
    if (m_copy)
        return "copy";
    return m_direct ? m_direct.name : "libswscale";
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
    // Equal formats are only copied, so libswscale need not support them.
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
    // The copy path returns before the key is looked at, so the bands of the last real conversion
    // stay ready for use.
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

    const Key key{from, to, info, source.GetColorSpace(), target.GetColorSpace()};
    if (!m_key || !(*m_key == key)) {
        // Checked before anything is freed, so a refused pair leaves the previous setup usable.
        // The key is stored last, once MakeContexts() has succeeded.
        CheckPair(from, to);
        FreeContexts();
        MakeContexts(source, target);
        m_key = key;
    }
    const AVPixFmtDescriptor* fromDescriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(from));
    const AVPixFmtDescriptor* toDescriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(to));
    const auto convertBand = [&](int index) {
        const Band& band = m_bands[static_cast<std::size_t>(index)];
        const std::uint8_t* in[DataVideoFF::kMaxPlanes] = {};
        std::uint8_t* out[DataVideoFF::kMaxPlanes] = {};
        for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
            if (source.PlaneData()[p] != nullptr) {
                // Moves the plane pointer to the band's first row. The offset is computed as
                // ptrdiff_t because row times line size may not fit in an int. Unused planes stay
                // null.
                in[p] = source.PlaneData()[p] +
                        static_cast<std::ptrdiff_t>(PlaneRow(*fromDescriptor, p, band.firstRow)) *
                            source.LineSizes()[p];
            }
            if (target.PlaneData()[p] != nullptr) {
                out[p] = target.PlaneData()[p] +
                         static_cast<std::ptrdiff_t>(PlaneRow(*toDescriptor, p, band.firstRow)) *
                             target.LineSizes()[p];
            }
        }
        if (m_direct) {
            m_direct({in, source.LineSizes(), out, target.LineSizes(), width, band.rows});
            return;
        }
        // The slice starts at row 0 because the pointers are already at the band, which its
        // context sees as a whole picture.
        sws_scale(band.context, in, source.LineSizes(), 0, band.rows, out, target.LineSizes());
    };
    if (m_bands.size() == 1) {
        convertBand(0);
        return;
    }
    // After the trial the choice in m_parallel holds until the key changes.
    if (m_trials == 0) {
        RunBands(convertBand, m_parallel);
        return;
    }
    // The trial: frames alternate between every band on this thread and the
    // bands on the helpers, each timed in thread CPU, the first two frames
    // (cold caches, new threads) aside.
    const bool parallel = m_trials % 2 == 0;
    // m_trials counts down from kTrialFrames, so its two highest values are the frames left out:
    // one of each kind.
    const bool counted = m_trials <= kTrialFrames - 2;
    if (parallel) {
        m_team->Run([&](int index) {
            const double start = ThreadCpuSeconds();
            convertBand(index);
            // Each band writes its own slot, so no lock is needed; the sum is taken after Run()
            // has returned.
            m_bandCpu[static_cast<std::size_t>(index)] = ThreadCpuSeconds() - start;
        });
        if (counted) {
            for (double seconds : m_bandCpu)
                m_parallelCpu += seconds;
        }
    } else {
        const double start = ThreadCpuSeconds();
        RunBands(convertBand, false);
        if (counted)
            m_oneThreadCpu += ThreadCpuSeconds() - start;
    }
    // With 10 ms on one thread, 11 ms summed over the helpers' bands keeps them in use, while 13
    // ms puts all later frames on the calling thread.
    if (--m_trials == 0)
        m_parallel = m_parallelCpu <= kBandCpuAllowance * m_oneThreadCpu;
}

void FrameScaler::RunBands(const std::function<void(int)>& convertBand, bool parallel) {
    if (parallel) {
        m_team->Run(convertBand);
        return;
    }
    // The same bands in order on the calling thread, which gives the same picture as the team
    // does.
    for (int index = 0; index < static_cast<int>(m_bands.size()); ++index)
        convertBand(index);
}

}  // namespace Zolvane::Proc
