#include "ConversionBenchmarks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <boost/intrusive_ptr.hpp>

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

}  // namespace Ferrolink::Bench
