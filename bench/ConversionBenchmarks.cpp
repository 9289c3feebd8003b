/*
 * Times pixel-format conversions of video frames against cheaper reference work done in the same
 * process. The first half registers benchmark cases: a patterned frame, uploaded beforehand if the
 * case starts on the GPU, goes through a transformer, then a memcpy and, for some pairs, a libyuv
 * call are timed, and the faster of these over the measured time is reported as efficiency. The
 * second half prints a table: it works out the colour error once per format pair, then times
 * FrameScaler in one piece, FrameScaler by default and libyuv in turn at two sizes. Both halves
 * run the conversion untimed first, so that set-up cost stays out of the figures.
 */
#include "ConversionBenchmarks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <libyuv/convert.h>
#include <time.h>
#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "Proc/FrameScaler.h"
#include "Proc/LibyuvConversions.h"
#include "support/ColourReference.h"

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Bench {
namespace {

using Clock = std::chrono::steady_clock;
using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::IDataVideo;
using Zolvane::Proc::PixFmt;

constexpr Zolvane::Proc::FrameInfo kSize{1920, 1080};
// Bt601 limited range on both sides: the one matrix libyuv's RGB-to-YUV
// conversions have, so the host and the floor do the same arithmetic.
constexpr Zolvane::Proc::ColorSpace kColorSpace{Zolvane::Proc::ColorSpace::Matrix::Bt601, false};
// Calls per round in Floor, which runs three rounds, so one floor costs 90 calls of its work.
constexpr int kFloorRounds = 30;

// A frame of kSize whose bytes are a fixed non-uniform pattern.
boost::intrusive_ptr<IDataVideo> PatternFrame(PixFmt format) {
    // The frame is held through its interface. The unchecked cast below holds because DataVideoFF
    // made it, and the same goes for the other casts to DataVideoFF here.
    boost::intrusive_ptr<IDataVideo> frame = DataVideoFF::Create(kColorSpace, format, kSize);
    auto& ff = static_cast<DataVideoFF&>(*frame);
    for (int p = 0; p < ff.PlaneCount(); ++p) {
        const auto plane = ff.Plane(p);
        // The first term repeats after 256 bytes and the second shifts the pattern after 2048, so
        // byte 0 is 0 while byte 2048 is 13 (14336 + 13, cut to 8 bits).
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11) * 13);
    }
    return frame;
}

// Convert passes the source frame, so the memcpy floor is sized by the format converted from, not
// by the target's.
std::size_t ByteCount(const IDataVideo& frame) {
    const auto& ff = static_cast<const DataVideoFF&>(frame);
    std::size_t bytes = 0;
    for (int p = 0; p < ff.PlaneCount(); ++p)
        bytes += ff.Plane(p).size();
    return bytes;
}

// The best mean of several rounds of work, in ns per call.
double Floor(const std::function<void()>& work) {
    // Starts at the largest double so that the first round replaces it.
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kFloorRounds; ++i)
            work();
        // Interference from the rest of the machine can only lengthen a round, so the smallest
        // mean is the closest to the true cost. The clock is read around the whole round, which
        // spreads its own cost over 30 calls.
        best =
            std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                               kFloorRounds);
    }
    return best;
}

double MemcpyFloor(std::size_t bytes) {
    // Both buffers are written here, before timing starts, so the floor counts copying and not the
    // first touch of fresh memory.
    std::vector<std::uint8_t> from(bytes, 1), to(bytes);
    return Floor([&] {
        // The clobber after the copy tells the compiler that memory may be read, which keeps the
        // unused result from being optimised away.
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    });
}

// libyuv's conversion from a packed RGB frame into a new yuv420p frame;
// nullopt for a pair libyuv does not have.
std::optional<double> LibyuvFloor(PixFmt from, PixFmt to) {
    using ToI420 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int,
                           std::uint8_t*, int, int, int);
    // Stays null unless one of the two tests below matches, and null is what later means "no such
    // pair". For rgba to rgba neither matches, so that case is held against memcpy alone.
    ToI420 convert = nullptr;
    if (to == PixFmt::Yuv420p && from == PixFmt::Rgb24)
        convert = libyuv::RAWToI420;  // libyuv's "RAW" is R, G, B in memory
    if (to == PixFmt::Yuv420p && from == PixFmt::Rgba)
        convert = libyuv::ABGRToI420;  // libyuv's "ABGR" is R, G, B, A in memory
    if (convert == nullptr)
        return std::nullopt;
    const auto source = PatternFrame(from);
    // The pattern in the target is only overwritten; the call provides a yuv420p frame with memory
    // already touched. One target serves all the timed calls, so no allocation is counted.
    const auto target = PatternFrame(to);
    const auto& in = static_cast<const DataVideoFF&>(*source);
    auto& out = static_cast<DataVideoFF&>(*target);
    return Floor([&] {
        convert(in.PlaneData()[0], in.LineSizes()[0], out.PlaneData()[0], out.LineSizes()[0],
                out.PlaneData()[1], out.LineSizes()[1], out.PlaneData()[2], out.LineSizes()[2],
                static_cast<int>(kSize.width), static_cast<int>(kSize.height));
        benchmark::ClobberMemory();
    });
}

// One benchmark case. For an upload, the target format does not reach the transformer and only
// takes part in the lookup of a libyuv floor.
struct Conversion {
    const char* name;
    PixFmt from;
    PixFmt to;
    bool fromGpu;
    bool toGpu;
};

const Conversion kConversions[] = {
    {"7_convert/ff_rgb24_yuv420p", PixFmt::Rgb24, PixFmt::Yuv420p, false, false},
    {"7_convert/ogl_ff_rgba", PixFmt::Rgba, PixFmt::Rgba, true, false},
    {"7_convert/ogl_ff_yuv420p", PixFmt::Rgba, PixFmt::Yuv420p, true, false},
    {"7_convert/ff_ogl_upload", PixFmt::Rgba, PixFmt::Rgba, false, true},
};

boost::intrusive_ptr<Zolvane::Proc::IVideoContentTransformer> MakeTransformer(
    const Conversion& conversion) {
    // Used only by the two transformers that end in system memory, where it names the format to
    // deliver.
    const Zolvane::Proc::SettingsPixelFormatConverter restriction(conversion.to, true);
    boost::intrusive_ptr<Zolvane::Proc::IVideoContentTransformer> transformer;
    // The upload test comes first, so a row with both flags set would be treated as an upload. No
    // row in kConversions sets both.
    if (conversion.toGpu) {
        transformer = Zolvane::Proc::MakeTransformer_ff_2_ogl();
    } else if (conversion.fromGpu) {
        transformer = Zolvane::Proc::MakeTransformer_ogl_2_ff(restriction);
    } else {
        transformer = Zolvane::Proc::MakeTransformer_ff_2_ff(restriction);
    }
    // The factory is set before the transformer is handed out, so Convert's first Transform
    // already has it.
    transformer->SetEffectFactory(Zolvane::Proc::CreateStandardEffectFactory());
    return transformer;
}

// The benchmark library may call this several times while it settles on an iteration count, and
// each call repeats the set-up, the untimed step and the floors.
void Convert(benchmark::State& state, const Conversion& conversion) {
    const auto frame = PatternFrame(conversion.from);
    boost::intrusive_ptr<IDataVideo> input = frame;
    // The upload happens once, outside the timed loop, so a case that starts on the GPU is charged
    // only for the way back.
    if (conversion.fromGpu) {
        input = Zolvane::Ogl::DataVideoOGL::Create(
            Zolvane::Ogl::Frame::Upload(static_cast<const DataVideoFF&>(*frame)), kColorSpace);
    }
    const auto transformer = MakeTransformer(conversion);
    // Get() hands over the finished output, so a step spans one whole conversion, and the output
    // reference is dropped before the next step begins. The same input is used throughout.
    const auto step = [&] {
        boost::intrusive_ptr<IDataVideo> output = transformer->Transform(input)->Get();
        benchmark::DoNotOptimize(output.get());
    };
    step();  // effects, scaler contexts and pooled blocks exist from here on
    // Timed by hand as well as by the library, because the efficiency counter needs the time per
    // frame as a number inside this function.
    const auto start = Clock::now();
    for (auto _ : state)
        step();
    // The lower bound of 1 keeps the division defined if no iteration ran.
    const double nsPerFrame =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    transformer->Stop();

    const double memcpyNs = MemcpyFloor(ByteCount(*frame));
    double best = memcpyNs;
    state.counters["memcpy_ns"] = memcpyNs;
    if (const std::optional<double> libyuvNs = LibyuvFloor(conversion.from, conversion.to)) {
        state.counters["libyuv_ns"] = *libyuvNs;
        best = std::min(best, *libyuvNs);
    }
    state.counters["ns_per_frame"] = nsPerFrame;
    state.counters["ideal_ns"] = best;
    // With memcpy at 0.4 ms, libyuv at 0.3 ms and the conversion at 0.6 ms, the ideal is 0.3 ms
    // and the efficiency 0.5. A value above 1 means the conversion beat both floors.
    state.counters["efficiency"] = best / nsPerFrame;
}

}  // namespace

void RegisterConversions() {
    for (const Conversion& conversion : kConversions) {
        // Real time is used because work done on other threads would be missing from the calling
        // thread's CPU time. The millisecond unit affects the library's own time columns; the
        // counters stay in nanoseconds.
        benchmark::RegisterBenchmark(conversion.name, Convert, conversion)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

namespace {

using Zolvane::Proc::ColorSpace;
using Zolvane::Proc::FrameInfo;
using Zolvane::Proc::FrameScaler;
namespace Reference = Zolvane::Proc::Testing::Reference;

// The process clock adds up the time of all threads, so work spread over bands is counted in full:
// four threads busy for 2 ms give 8 ms of CPU in 2 ms of wall time. Other activity in the process
// during the interval is counted too.
double ProcessCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Mean process CPU and wall time of one call (ms): medians over rounds in
// which every way is timed in turn, so that all see the same machine.
struct Cost {
    // MeasureInterleaved fills this struct by position, wall time first. Both fields are doubles,
    // so reordering them would swap the figures without a compile error.
    double wallMs = 0;
    double cpuMs = 0;
};

// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty. {3,
// 1, 2} gives 2, and {4, 1, 3, 2} gives 2.5, the mean of the middle two.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Costs come back in the order of ways, and PrintConversionTable relies on that when it picks them
// by index. calls is a divisor and must be positive.
std::vector<Cost> MeasureInterleaved(const std::vector<std::function<void()>>& ways, int calls) {
    constexpr int kRounds = 7;
    for (const auto& work : ways) {
        for (int i = 0; i < 2; ++i)
            work();  // contexts, bands and pooled frames exist from here on
    }
    std::vector<std::vector<double>> walls(ways.size()), cpus(ways.size());
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t w = 0; w < ways.size(); ++w) {
            // The wall clock is read first here and last below, so the wall interval encloses the
            // CPU interval.
            const auto start = Clock::now();
            const double cpuStart = ProcessCpuNs();
            for (int i = 0; i < calls; ++i)
                ways[w]();
            cpus[w].push_back((ProcessCpuNs() - cpuStart) / 1e6 / calls);
            walls[w].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls);
        }
    }
    std::vector<Cost> costs;
    for (std::size_t w = 0; w < ways.size(); ++w)
        costs.push_back({Median(walls[w]), Median(cpus[w])});
    return costs;
}

struct TablePair {
    PixFmt from;
    PixFmt to;
    ColorSpace::Matrix matrix;
};

// A matrix other than Bt601 or Bt709 is labelled 2020, so a new matrix in the table needs its own
// branch here.
std::string PairName(const TablePair& pair) {
    const char* matrix = pair.matrix == ColorSpace::Matrix::Bt601   ? "601"
                         : pair.matrix == ColorSpace::Matrix::Bt709 ? "709"
                                                                    : "2020";
    return fmt::format("{} -> {} {}", Zolvane::Proc::PixFmtName(pair.from),
                       Zolvane::Proc::PixFmtName(pair.to), matrix);
}

boost::intrusive_ptr<IDataVideo> PatternFrame(PixFmt format, FrameInfo info, ColorSpace space) {
    boost::intrusive_ptr<IDataVideo> frame = DataVideoFF::Create(space, format, info);
    auto& ff = static_cast<DataVideoFF&>(*frame);
    for (int p = 0; p < ff.PlaneCount(); ++p) {
        // The mask goes by byte position, not by format, so odd bytes of 8-bit planes are also
        // limited to 0 to 3. In a little-endian 16-bit sample the odd byte is the high one, which
        // caps the sample at 3 * 256 + 255 = 1023.
        const auto plane = ff.Plane(p);
        // 16-bit samples kept to 10 bits so that deep formats hold valid codes.
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13) & ((i & 1) ? 3 : 255));
    }
    return frame;
}

bool IsRgb(PixFmt format) {
    // The cast relies on PixFmt sharing libavutil's numbering. The descriptor is null for a format
    // libavutil does not know, so only known formats may be passed.
    return (av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format))->flags & AV_PIX_FMT_FLAG_RGB) !=
           0;
}

// libyuv's function of the pair's shape: the host's own where it is libyuv's;
// else the same layouts with the matrix (BT.601) or the range (full) libyuv
// has a call for, marked as a stand-in. Empty where libyuv has no such shape.
Zolvane::Proc::PlaneConversion LibyuvCall(const TablePair& pair, bool& standIn) {
    using Zolvane::Proc::ConversionColour;
    // RGB counts as full range and everything else as limited, on the source side here and on the
    // target side in the next line.
    const bool full = IsRgb(pair.from);
    const ConversionColour own{pair.matrix, pair.matrix, full, IsRgb(pair.to)};
    standIn = false;
    if (auto call = FindLibyuvConversion(pair.from, pair.to, own))
        return call;
    // Set before the search and left true even when nothing is found, so the caller must test the
    // returned function before reading the flag.
    standIn = true;
    const ColorSpace::Matrix bt601 = ColorSpace::Matrix::Bt601;
    // A changed matrix is tried before a changed source range. For yuv420p to rgba in Bt709, the
    // first try is Bt601 from limited range, the second Bt709 from full range. For an RGB source
    // the second try equals the call that already failed.
    for (const ConversionColour& other :
         {ConversionColour{bt601, bt601, own.fromFull, own.toFull},
          ConversionColour{pair.matrix, pair.matrix, true, own.toFull}}) {
        if (auto call = FindLibyuvConversion(pair.from, pair.to, other))
            return call;
    }
    return {};
}

// The host's worst and mean error against the colour equations, on a smooth
// 1080p picture (ColourReference.h), in the target's levels.
Reference::Error ErrorOf(const TablePair& pair) {
    const FrameInfo info{1920, 1080};
    const ColorSpace space{pair.matrix, false};
    const bool fromFull = Zolvane::Proc::IsFullRange(pair.from, space);
    const bool toFull = Zolvane::Proc::IsFullRange(pair.to, space);
    const auto source =
        Reference::MakeFrame(Reference::Smooth(1920, 1080), pair.from, space, fromFull);
    const auto target = DataVideoFF::Create(space, pair.to, info);
    FrameScaler scaler;
    scaler.Convert(static_cast<const DataVideoFF&>(*source), static_cast<DataVideoFF&>(*target));
    // The expected picture is computed from the source frame as stored, not from the smooth
    // original, so rounding made while encoding the source is not blamed on the scaler.
    return Reference::Measure(
        Reference::Read(static_cast<const DataVideoFF&>(*target)),
        Reference::Expected(
            Reference::Decode(static_cast<const DataVideoFF&>(*source), pair.matrix, fromFull),
            pair.to, pair.matrix, toFull));
}

}  // namespace

void PrintConversionTable() {
    using Matrix = ColorSpace::Matrix;
    const TablePair pairs[] = {
        {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709},
        {PixFmt::Yuv420p, PixFmt::Bgra, Matrix::Bt709},
        {PixFmt::Yuv420p, PixFmt::Rgb24, Matrix::Bt709},
        {PixFmt::Nv12, PixFmt::Rgba, Matrix::Bt709},
        {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt2020},
        {static_cast<PixFmt>(AV_PIX_FMT_YUV420P10LE), PixFmt::Rgba, Matrix::Bt709},
        {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt601},
        {PixFmt::Rgba, PixFmt::Yuv420p, Matrix::Bt709},
        {PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt709},
        {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709},
        {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt2020},
        {PixFmt::Bgra, PixFmt::Nv12, Matrix::Bt709},
        {PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt601},
        {PixFmt::Bgr0, PixFmt::Rgba, Matrix::Bt709},
        {PixFmt::Rgb24, PixFmt::Rgba, Matrix::Bt709},
        {PixFmt::Yuv422p, PixFmt::Yuv420p, Matrix::Bt709},
        {PixFmt::Yuv420p, PixFmt::Yuv444p, Matrix::Bt709},
        {PixFmt::Nv12, PixFmt::Yuv420p, Matrix::Bt709},
        {static_cast<PixFmt>(AV_PIX_FMT_YUV422P10LE), PixFmt::Yuv420p, Matrix::Bt709},
        {PixFmt::Yuyv422, PixFmt::Yuv420p, Matrix::Bt709},
    };
    const FrameInfo sizes[] = {{1920, 1080}, {3840, 2160}};
    fmt::print(
        "Conversions: the host's FrameScaler into a new frame per call (as the converter "
        "effect does), on one thread and by default (its bands on the process executor), "
        "beside libyuv's one-thread call of the same shape into a kept frame (* its BT.601 or "
        "full-range call where it has none for the pair); ms per frame, medians of 7 "
        "interleaved rounds; ratio = host CPU / libyuv CPU. Error: the host against the colour "
        "equations on a smooth 1080p picture, worst / mean levels\n");
    fmt::print(
        "| {:<30} | {:>9} | {:<22} | {:>5} | {:>8} | {:>6} | {:>8} | {:>8} | {:>6} | {:>9} "
        "| {:>11} |\n",
        "pair", "size", "host path", "bands", "1-thr CPU", "ratio", "dflt wall", "dflt CPU",
        "ratio", "libyuv", "error");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Filled in the order of pairs and read by the same index. The error is measured at 1080p
    // only, so both size rows of a pair show the same figure.
    std::vector<std::string> errors;
    for (const TablePair& pair : pairs) {
        const Reference::Error error = ErrorOf(pair);
        errors.push_back(fmt::format("{} / {:.2f}", error.worst, error.mean));
    }
    for (const FrameInfo& info : sizes) {
        // Keeps the work per round similar: 20 calls at 1080p cover about 41 million pixels, 6
        // calls at 2160p about 50 million.
        const int calls = info.width > 2000 ? 6 : 20;
        for (std::size_t index = 0; index < std::size(pairs); ++index) {
            const TablePair& pair = pairs[index];
            const ColorSpace space{pair.matrix, false};
            const auto source = PatternFrame(pair.from, info, space);
            const auto kept = PatternFrame(pair.to, info, space);
            const auto& in = static_cast<const DataVideoFF&>(*source);
            auto& out = static_cast<DataVideoFF&>(*kept);

            // New scalers for each pair and size, so no state carries over from the previous row.
            // The path name and band count are read from the default one after it has run.
            FrameScaler onePiece(1);
            FrameScaler host;
            const auto convertInto = [&](FrameScaler& scaler) {
                const auto target = DataVideoFF::Create(space, pair.to, info);
                scaler.Convert(in, static_cast<DataVideoFF&>(*target));
                benchmark::DoNotOptimize(target.get());
            };
            // The order is fixed: index 0 is the one-piece scaler, 1 the default, 2 libyuv if
            // present. The lambdas capture by reference and are valid only within this pass of the
            // loop.
            std::vector<std::function<void()>> ways = {[&] { convertInto(onePiece); },
                                                       [&] { convertInto(host); }};
            bool standIn = false;
            const Zolvane::Proc::PlaneConversion libyuv = LibyuvCall(pair, standIn);
            // Without a libyuv call there are only two ways, so costs[2] does not exist; the ratio
            // and the libyuv column both test the function before touching it.
            if (libyuv) {
                ways.emplace_back([&] {
                    libyuv({in.PlaneData(), in.LineSizes(), out.PlaneData(), out.LineSizes(),
                            static_cast<int>(info.width), static_cast<int>(info.height)});
                    benchmark::ClobberMemory();
                });
            }
            const std::vector<Cost> costs = MeasureInterleaved(ways, calls);
            // CPU time is compared even for the default scaler, so splitting into bands does not
            // improve the ratio by itself: 1.2 ms against libyuv's 0.8 ms prints 1.50 however many
            // threads shared the work.
            const auto ratio = [&](const Cost& cost) {
                return libyuv ? fmt::format("{:.2f}", cost.cpuMs / costs[2].cpuMs)
                              : std::string("-");
            };
            fmt::print(
                "| {:<30} | {:>9} | {:<22} | {:>5} | {:>8.3f} | {:>6} | {:>8.3f} | {:>8.3f} | "
                "{:>6} | {:>9} | {:>11} |\n",
                PairName(pair), fmt::format("{}x{}", info.width, info.height), host.PathName(),
                host.Bands(), costs[0].cpuMs, ratio(costs[0]), costs[1].wallMs, costs[1].cpuMs,
                ratio(costs[1]),
                libyuv ? fmt::format("{:.3f}{}", costs[2].cpuMs, standIn ? "*" : "")
                       : std::string("-"),
                errors[index]);
        }
    }
}

}  // namespace Ferrolink::Bench
