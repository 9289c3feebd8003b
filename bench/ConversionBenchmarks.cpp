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
#include <libswscale/swscale.h>
}

#include "Proc/FrameScaler.h"
#include "Proc/LibyuvConversions.h"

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
constexpr int kFloorRounds = 30;

// A frame of kSize whose bytes are a fixed non-uniform pattern.
boost::intrusive_ptr<IDataVideo> PatternFrame(PixFmt format) {
    boost::intrusive_ptr<IDataVideo> frame = DataVideoFF::Create(kColorSpace, format, kSize);
    auto& ff = static_cast<DataVideoFF&>(*frame);
    for (int p = 0; p < ff.PlaneCount(); ++p) {
        const auto plane = ff.Plane(p);
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11) * 13);
    }
    return frame;
}

std::size_t ByteCount(const IDataVideo& frame) {
    const auto& ff = static_cast<const DataVideoFF&>(frame);
    std::size_t bytes = 0;
    for (int p = 0; p < ff.PlaneCount(); ++p)
        bytes += ff.Plane(p).size();
    return bytes;
}

// The best mean of several rounds of work, in ns per call.
double Floor(const std::function<void()>& work) {
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kFloorRounds; ++i)
            work();
        best =
            std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                               kFloorRounds);
    }
    return best;
}

double MemcpyFloor(std::size_t bytes) {
    std::vector<std::uint8_t> from(bytes, 1), to(bytes);
    return Floor([&] {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    });
}

// libyuv's conversion from a packed RGB frame into a new yuv420p frame;
// nullopt for a pair libyuv does not have.
std::optional<double> LibyuvFloor(PixFmt from, PixFmt to) {
    using ToI420 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int,
                           std::uint8_t*, int, int, int);
    ToI420 convert = nullptr;
    if (to == PixFmt::Yuv420p && from == PixFmt::Rgb24)
        convert = libyuv::RAWToI420;  // libyuv's "RAW" is R, G, B in memory
    if (to == PixFmt::Yuv420p && from == PixFmt::Rgba)
        convert = libyuv::ABGRToI420;  // libyuv's "ABGR" is R, G, B, A in memory
    if (convert == nullptr)
        return std::nullopt;
    const auto source = PatternFrame(from);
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
    const Zolvane::Proc::SettingsPixelFormatConverter restriction(conversion.to, true);
    boost::intrusive_ptr<Zolvane::Proc::IVideoContentTransformer> transformer;
    if (conversion.toGpu) {
        transformer = Zolvane::Proc::MakeTransformer_ff_2_ogl();
    } else if (conversion.fromGpu) {
        transformer = Zolvane::Proc::MakeTransformer_ogl_2_ff(restriction);
    } else {
        transformer = Zolvane::Proc::MakeTransformer_ff_2_ff(restriction);
    }
    transformer->SetEffectFactory(Zolvane::Proc::CreateStandardEffectFactory());
    return transformer;
}

void Convert(benchmark::State& state, const Conversion& conversion) {
    const auto frame = PatternFrame(conversion.from);
    boost::intrusive_ptr<IDataVideo> input = frame;
    if (conversion.fromGpu) {
        input = Zolvane::Ogl::DataVideoOGL::Create(
            Zolvane::Ogl::Frame::Upload(static_cast<const DataVideoFF&>(*frame)), kColorSpace);
    }
    const auto transformer = MakeTransformer(conversion);
    const auto step = [&] {
        boost::intrusive_ptr<IDataVideo> output = transformer->Transform(input)->Get();
        benchmark::DoNotOptimize(output.get());
    };
    step();  // effects, scaler contexts and pooled blocks exist from here on
    const auto start = Clock::now();
    for (auto _ : state)
        step();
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
    state.counters["efficiency"] = best / nsPerFrame;
}

}  // namespace

void RegisterConversions() {
    for (const Conversion& conversion : kConversions) {
        benchmark::RegisterBenchmark(conversion.name, Convert, conversion)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

namespace {

using Zolvane::Proc::ColorSpace;
using Zolvane::Proc::FrameInfo;
using Zolvane::Proc::FrameScaler;

double ProcessCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Median over rounds of the mean wall and process CPU time of one call (ms),
// after a call that sets everything up.
Cost Measure(const std::function<void()>& work, int calls) {
    constexpr int kRounds = 7;
    for (int i = 0; i < 2; ++i)
        work();
    std::vector<double> walls, cpus;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        const double cpuStart = ProcessCpuNs();
        for (int i = 0; i < calls; ++i)
            work();
        cpus.push_back((ProcessCpuNs() - cpuStart) / 1e6 / calls);
        walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                        calls);
    }
    return {Median(walls), Median(cpus)};
}

struct TablePair {
    PixFmt from;
    PixFmt to;
    ColorSpace::Matrix matrix;
};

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
        const auto plane = ff.Plane(p);
        // 16-bit samples kept to 10 bits so that deep formats hold valid codes.
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13) & ((i & 1) ? 3 : 255));
    }
    return frame;
}

}  // namespace

void PrintConversionTable() {
    const TablePair pairs[] = {
        {PixFmt::Bgr0, PixFmt::Yuv420p, ColorSpace::Matrix::Bt601},
        {PixFmt::Rgba, PixFmt::Yuv420p, ColorSpace::Matrix::Bt601},
        {PixFmt::Rgb24, PixFmt::Yuv420p, ColorSpace::Matrix::Bt709},
        {PixFmt::Bgr0, PixFmt::Yuv420p, ColorSpace::Matrix::Bt709},
        {PixFmt::Bgra, PixFmt::Yuv420p, ColorSpace::Matrix::Bt2020},
        {PixFmt::Bgr0, PixFmt::Rgba, ColorSpace::Matrix::Bt709},
        {PixFmt::Rgb24, PixFmt::Rgba, ColorSpace::Matrix::Bt709},
        {PixFmt::Nv12, PixFmt::Yuv420p, ColorSpace::Matrix::Bt709},
        {PixFmt::Yuv420p, PixFmt::Rgba, ColorSpace::Matrix::Bt601},
        {PixFmt::Yuv420p, PixFmt::Rgba, ColorSpace::Matrix::Bt709},
        {static_cast<PixFmt>(AV_PIX_FMT_YUV422P10LE), PixFmt::Yuv420p, ColorSpace::Matrix::Bt709},
        {PixFmt::Yuyv422, PixFmt::Yuv420p, ColorSpace::Matrix::Bt709},
    };
    const FrameInfo sizes[] = {{1920, 1080}, {3840, 2160}};
    fmt::print(
        "Conversions: host FrameScaler (its bands) and the same scaler in one piece, beside "
        "libyuv's and libswscale's one-thread calls; ms per frame, medians of 7 rounds; "
        "floor = the faster library call (libyuv's BT.601 function where libyuv has no "
        "call for the matrix, marked *), its CPU / the host's CPU and its wall / the host's "
        "wall; bands: p in parallel, s one after the other (the scaler's trial); "
        "CPU b/w = host CPU / whole CPU\n");
    fmt::print(
        "| {:<30} | {:>9} | {:<28} | {:>5} | {:>9} | {:>9} | {:>9} | {:>7} | {:>9} | {:>9} "
        "| {:>9} | {:>10} |\n",
        "pair", "size", "host path", "bands", "host wall", "host CPU", "whole CPU", "CPU b/w",
        "libyuv", "swscale", "floor/CPU", "floor/wall");
    for (const FrameInfo& info : sizes) {
        const int calls = info.width > 2000 ? 8 : 25;
        for (const TablePair& pair : pairs) {
            const ColorSpace space{pair.matrix, false};
            const auto source = PatternFrame(pair.from, info, space);
            const auto target = PatternFrame(pair.to, info, space);
            const auto& in = static_cast<const DataVideoFF&>(*source);
            auto& out = static_cast<DataVideoFF&>(*target);

            FrameScaler host;
            const Cost banded = Measure([&] { host.Convert(in, out); }, calls);
            FrameScaler onePiece(1);
            const Cost whole = Measure([&] { onePiece.Convert(in, out); }, calls);

            // libyuv: the host's own choice where it is libyuv's, else the
            // BT.601 function for the same layouts as the yardstick.
            const auto isRgb = [](PixFmt format) {
                return (av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format))->flags &
                        AV_PIX_FMT_FLAG_RGB) != 0;
            };
            const bool yuvSource = !isRgb(pair.from);
            const bool yuvTarget = !isRgb(pair.to);
            Zolvane::Proc::ConversionColour colour{pair.matrix, pair.matrix, false, !yuvTarget};
            if (!yuvSource)
                colour.fromFull = true;
            Zolvane::Proc::PlaneConversion libyuv =
                FindLibyuvConversion(pair.from, pair.to, colour);
            bool stand = false;
            if (!libyuv) {
                colour.fromMatrix = colour.toMatrix = ColorSpace::Matrix::Bt601;
                libyuv = FindLibyuvConversion(pair.from, pair.to, colour);
                stand = static_cast<bool>(libyuv);
            }
            std::optional<Cost> libyuvCost;
            if (libyuv) {
                libyuvCost = Measure(
                    [&] {
                        libyuv({in.PlaneData(), in.LineSizes(), out.PlaneData(), out.LineSizes(),
                                static_cast<int>(info.width), static_cast<int>(info.height)});
                    },
                    calls);
            }

            SwsContext* sws =
                sws_getContext(static_cast<int>(info.width), static_cast<int>(info.height),
                               static_cast<AVPixelFormat>(pair.from), static_cast<int>(info.width),
                               static_cast<int>(info.height), static_cast<AVPixelFormat>(pair.to),
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
            const int* coefficients = sws_getCoefficients(
                pair.matrix == ColorSpace::Matrix::Bt601
                    ? SWS_CS_ITU601
                    : (pair.matrix == ColorSpace::Matrix::Bt709 ? SWS_CS_ITU709 : SWS_CS_BT2020));
            sws_setColorspaceDetails(sws, coefficients, yuvSource ? 0 : 1, coefficients,
                                     yuvTarget ? 0 : 1, 0, 1 << 16, 1 << 16);
            const Cost swsCost = Measure(
                [&] {
                    sws_scale(sws, in.PlaneData(), in.LineSizes(), 0, static_cast<int>(info.height),
                              out.PlaneData(), out.LineSizes());
                },
                calls);
            sws_freeContext(sws);

            const double floor = std::min(swsCost.cpuMs, libyuvCost ? libyuvCost->cpuMs : 1e30);
            const double floorWall =
                std::min(swsCost.wallMs, libyuvCost ? libyuvCost->wallMs : 1e30);
            const std::string bands = fmt::format("{}", host.Bands());
            fmt::print(
                "| {:<30} | {:>9} | {:<28} | {:>5} | {:>9.3f} | {:>9.3f} | {:>9.3f} | "
                "{:>7.2f} | {:>9} | {:>9.3f} | {:>9.2f} | {:>10.2f} |\n",
                PairName(pair), fmt::format("{}x{}", info.width, info.height), host.PathName(),
                bands, banded.wallMs, banded.cpuMs, whole.cpuMs, banded.cpuMs / whole.cpuMs,
                libyuvCost ? fmt::format("{:.3f}{}", libyuvCost->cpuMs, stand ? "*" : "")
                           : std::string("-"),
                swsCost.cpuMs, floor / banded.cpuMs, floorWall / banded.wallMs);
        }
    }
}

}  // namespace Ferrolink::Bench
