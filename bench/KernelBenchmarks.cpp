// The host's own SIMD colour kernels beside libyuv's one-thread call of the
// same shape (its *Matrix functions for YUV into RGB, its BT.601 functions
// for RGB into YUV, which has no other matrix), at 1080p and 4K. Each
// iteration runs both, in alternating order, on the calling thread, into
// frames made once; the counters are medians of their thread CPU time and
// the ratio of the medians, and (at 1080p) the worst and mean error of each
// against the colour equations in levels. After the Google Benchmark output a
// Markdown table of the same figures is printed.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Proc/LibyuvConversions.h"
#include "Proc/RgbToYuvHd.h"
#include "Proc/YuvToRgb.h"
#include "support/ColourReference.h"

namespace Ferrolink::Bench {
namespace {

using namespace Zolvane::Proc;
namespace Reference = Zolvane::Proc::Testing::Reference;
using Matrix = ColorSpace::Matrix;

using LibyuvCall = void (*)(const DataVideoFF& in, DataVideoFF& out);

// Views a plane as 16-bit samples for the calls that take 10-bit sources. Use it with Line16, so
// that pointer and stride count in the same unit.
const std::uint16_t* Samples16(const DataVideoFF& frame, int plane) {
    return reinterpret_cast<const std::uint16_t*>(frame.PlaneData()[plane]);
}
// LineSizes is in bytes, while libyuv's 16-bit functions take strides in samples. A 1920-wide luma
// row stored in 3840 bytes gives 1920 here; passing the byte value would skip every second row.
int Line16(const DataVideoFF& frame, int plane) {
    return frame.LineSizes()[plane] / 2;
}
int Width(const DataVideoFF& frame) {
    return static_cast<int>(frame.GetFrameInfo().width);
}
int Height(const DataVideoFF& frame) {
    return static_cast<int>(frame.GetFrameInfo().height);
}
const std::uint8_t* In(const DataVideoFF& f, int p) {
    return f.PlaneData()[p];
}
std::uint8_t* Out(DataVideoFF& f, int p) {
    return f.PlaneData()[p];
}
int Line(const DataVideoFF& f, int p) {
    return f.LineSizes()[p];
}

// One table entry. The kernel is looked up from the formats, matrix and range flag, while the
// libyuv side is already bound to one function, so both halves must describe the same conversion.
struct Pair {
    const char* name;
    PixFmt from;
    PixFmt to;
    Matrix matrix;  // the kernel's; libyuv's RGB-into-YUV calls are BT.601
    // Range flag shared by the kernel lookup, the frames' colour space and both error
    // measurements.
    bool full;
    const char* libyuvName;
    LibyuvCall libyuv;
    // The matrix libyuv's output is judged against. Where it differs from the kernel's, libyuv is
    // measured against its own equations, so the difference between BT.601 and BT.709 does not
    // count as error.
    Matrix libyuvMatrix;
};

constexpr PixFmt Av(AVPixelFormat format) {
    return static_cast<PixFmt>(format);
}

// libyuv's calls by shape. Its names read a little-endian word: its ARGB is
// bgra in memory, ABGR rgba, RAW rgb24; "swapped" passes V for U with the V-U
// constants, which writes R and B the other way round.
template <auto F, const libyuv::YuvConstants* kConstants, bool kSwapped = false>
void PlanarToRgb(const DataVideoFF& i, DataVideoFF& o) {
    // The swap works only together with a kYvu constant set: exchanged planes and exchanged
    // coefficients cancel in the colour arithmetic and leave just the R and B positions exchanged.
    // Setting one without the other gives wrong colours.
    const int u = kSwapped ? 2 : 1;
    const int v = kSwapped ? 1 : 2;
    F(In(i, 0), Line(i, 0), In(i, u), Line(i, u), In(i, v), Line(i, v), Out(o, 0), Line(o, 0),
      kConstants, Width(i), Height(i));
}
// Has no swap flag, because interleaved chroma is one plane and its halves cannot be exchanged by
// pointer. For rgba output the table uses the NV21 function on NV12 data instead, which reads each
// U as V, again with V-U constants.
template <auto F, const libyuv::YuvConstants* kConstants>
void SemiToRgb(const DataVideoFF& i, DataVideoFF& o) {
    F(In(i, 0), Line(i, 0), In(i, 1), Line(i, 1), Out(o, 0), Line(o, 0), kConstants, Width(i),
      Height(i));
}
// Both source pointers and strides go through the 16-bit helpers, while the output stays 8-bit and
// keeps its byte stride.
template <auto F, const libyuv::YuvConstants* kConstants>
void Planar16ToRgb(const DataVideoFF& i, DataVideoFF& o) {
    F(Samples16(i, 0), Line16(i, 0), Samples16(i, 1), Line16(i, 1), Samples16(i, 2), Line16(i, 2),
      Out(o, 0), Line(o, 0), kConstants, Width(i), Height(i));
}
template <auto F, const libyuv::YuvConstants* kConstants>
void Semi16ToRgb(const DataVideoFF& i, DataVideoFF& o) {
    F(Samples16(i, 0), Line16(i, 0), Samples16(i, 1), Line16(i, 1), Out(o, 0), Line(o, 0),
      kConstants, Width(i), Height(i));
}
// Takes no constants: the matrix is fixed inside F, which is why entries using it carry Bt601 as
// libyuvMatrix whatever the kernel's matrix is.
template <auto F>
void PackedToPlanar(const DataVideoFF& i, DataVideoFF& o) {
    F(In(i, 0), Line(i, 0), Out(o, 0), Line(o, 0), Out(o, 1), Line(o, 1), Out(o, 2), Line(o, 2),
      Width(i), Height(i));
}
template <auto F>
void PackedToSemi(const DataVideoFF& i, DataVideoFF& o) {
    F(In(i, 0), Line(i, 0), Out(o, 0), Line(o, 0), Out(o, 1), Line(o, 1), Width(i), Height(i));
}

// Names must be unique, since PrintTable finds an entry again by its name. The array must also
// outlive registration, because the benchmark lambdas in main hold references to its elements.
const Pair kPairs[] = {
    {"yuv420p->bgra 709", PixFmt::Yuv420p, PixFmt::Bgra, Matrix::Bt709, false, "I420ToARGBMatrix",
     PlanarToRgb<libyuv::I420ToARGBMatrix, &libyuv::kYuvH709Constants>, Matrix::Bt709},
    {"yuv420p->rgba 709", PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709, false,
     "I420ToARGBMatrix (V-U)",
     PlanarToRgb<libyuv::I420ToARGBMatrix, &libyuv::kYvuH709Constants, true>, Matrix::Bt709},
    {"yuv420p->rgb24 709", PixFmt::Yuv420p, PixFmt::Rgb24, Matrix::Bt709, false,
     "I420ToRGB24Matrix (V-U)",
     PlanarToRgb<libyuv::I420ToRGB24Matrix, &libyuv::kYvuH709Constants, true>, Matrix::Bt709},
    {"yuv420p->rgba 2020", PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt2020, false,
     "I420ToARGBMatrix (V-U)",
     PlanarToRgb<libyuv::I420ToARGBMatrix, &libyuv::kYvu2020Constants, true>, Matrix::Bt2020},
    {"yuv420p->bgra 601", PixFmt::Yuv420p, PixFmt::Bgra, Matrix::Bt601, false, "I420ToARGBMatrix",
     PlanarToRgb<libyuv::I420ToARGBMatrix, &libyuv::kYuvI601Constants>, Matrix::Bt601},
    {"yuvj420p->bgra 709 full", PixFmt::Yuvj420p, PixFmt::Bgra, Matrix::Bt709, true,
     "I420ToARGBMatrix", PlanarToRgb<libyuv::I420ToARGBMatrix, &libyuv::kYuvF709Constants>,
     Matrix::Bt709},
    {"nv12->rgba 709", PixFmt::Nv12, PixFmt::Rgba, Matrix::Bt709, false, "NV21ToARGBMatrix (V-U)",
     SemiToRgb<libyuv::NV21ToARGBMatrix, &libyuv::kYvuH709Constants>, Matrix::Bt709},
    {"nv12->bgra 709", PixFmt::Nv12, PixFmt::Bgra, Matrix::Bt709, false, "NV12ToARGBMatrix",
     SemiToRgb<libyuv::NV12ToARGBMatrix, &libyuv::kYuvH709Constants>, Matrix::Bt709},
    {"yuv422p->bgra 709", PixFmt::Yuv422p, PixFmt::Bgra, Matrix::Bt709, false, "I422ToARGBMatrix",
     PlanarToRgb<libyuv::I422ToARGBMatrix, &libyuv::kYuvH709Constants>, Matrix::Bt709},
    {"yuv444p->bgra 709", PixFmt::Yuv444p, PixFmt::Bgra, Matrix::Bt709, false, "I444ToARGBMatrix",
     PlanarToRgb<libyuv::I444ToARGBMatrix, &libyuv::kYuvH709Constants>, Matrix::Bt709},
    {"yuv420p10le->bgra 709", Av(AV_PIX_FMT_YUV420P10LE), PixFmt::Bgra, Matrix::Bt709, false,
     "I010ToARGBMatrix", Planar16ToRgb<libyuv::I010ToARGBMatrix, &libyuv::kYuvH709Constants>,
     Matrix::Bt709},
    {"p010le->bgra 709", Av(AV_PIX_FMT_P010LE), PixFmt::Bgra, Matrix::Bt709, false,
     "P010ToARGBMatrix", Semi16ToRgb<libyuv::P010ToARGBMatrix, &libyuv::kYuvH709Constants>,
     Matrix::Bt709},

    {"bgra->yuv420p 709", PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt709, false, "ARGBToI420 (601)",
     PackedToPlanar<libyuv::ARGBToI420>, Matrix::Bt601},
    {"rgba->yuv420p 709", PixFmt::Rgba, PixFmt::Yuv420p, Matrix::Bt709, false, "ABGRToI420 (601)",
     PackedToPlanar<libyuv::ABGRToI420>, Matrix::Bt601},
    {"bgr0->yuv420p 2020", PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt2020, false, "ARGBToI420 (601)",
     PackedToPlanar<libyuv::ARGBToI420>, Matrix::Bt601},
    {"rgb24->yuv420p 709", PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, false, "RAWToI420 (601)",
     PackedToPlanar<libyuv::RAWToI420>, Matrix::Bt601},
    {"bgra->nv12 709", PixFmt::Bgra, PixFmt::Nv12, Matrix::Bt709, false, "ARGBToNV12 (601)",
     PackedToSemi<libyuv::ARGBToNV12>, Matrix::Bt601},
    {"rgba->nv12 2020", PixFmt::Rgba, PixFmt::Nv12, Matrix::Bt2020, false, "ABGRToNV12 (601)",
     PackedToSemi<libyuv::ABGRToNV12>, Matrix::Bt601},
};

// Tries the YUV-to-RGB kernels first and then the RGB-to-YUV ones, so a table entry need not state
// its direction. The result is null when neither lookup has a match, and Compare tests for that.
PlaneConversion KernelFor(const Pair& pair) {
    const ConversionColour colour{pair.matrix, pair.matrix, pair.full, pair.full};
    if (PlaneConversion kernel = FindYuvToRgbKernel(pair.from, pair.to, colour))
        return kernel;
    return FindRgbToYuvKernel(pair.from, pair.to, colour);
}

// Time the thread spends descheduled is not counted, which keeps other load on the machine out of
// most of the figure; work done on another thread would be missed too. Only differences between
// two calls are meaningful. A reading of 1 s and 500000 ns becomes 1000.5.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// Takes its argument by value, so sorting leaves the caller's list in order. An even count yields
// the upper of the two middle values: 1, 2, 3, 4 gives 3, and 200 samples give the 101st smallest.
// An empty list gives 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The cast is unchecked: the pointer must be non-null and hold a DataVideoFF. The reference is
// valid only while some pointer keeps the frame alive.
const DataVideoFF& Ff(const boost::intrusive_ptr<IDataVideo>& frame) {
    return static_cast<const DataVideoFF&>(*frame);
}
DataVideoFF& Ff(boost::intrusive_ptr<IDataVideo>& frame) {
    return static_cast<DataVideoFF&>(*frame);
}

// Worst and mean error of a converted frame against the equations of the
// matrix, from the source frame as the reference decodes it.
Reference::Error ErrorOf(const DataVideoFF& in, const DataVideoFF& out, Matrix matrix, bool full) {
    // The source is decoded and then expressed in the output's own pixel format, so the comparison
    // is made in the levels that were actually written. The same matrix and range serve both
    // steps.
    return Reference::Measure(
        Reference::Read(out),
        Reference::Expected(Reference::Decode(in, matrix, full), out.GetPixFmt(), matrix, full));
}

// Result of one Compare run. The two error fields hold real figures only when measured is true.
struct Row {
    std::string pair;
    std::string size;
    double kernelMs, libyuvMs;
    Reference::Error kernelError, libyuvError;
    bool measured;
};
// Carries results from the benchmark runs to PrintTable, which is called after the last of them.
// There is no lock, so rows must be added from one thread at a time.
std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}

void Compare(benchmark::State& state, const Pair& pair, FrameInfo info) {
    const PlaneConversion kernel = KernelFor(pair);
    // Leaving here adds no row, so a pair without a kernel shows as an error in the benchmark
    // output and is absent from the table.
    if (!kernel) {
        state.SkipWithError("no kernel for the pair");
        return;
    }
    const ColorSpace space{pair.matrix, pair.full};
    const auto in = Reference::MakeFrame(
        Reference::Smooth(static_cast<int>(info.width), static_cast<int>(info.height)), pair.from,
        space, pair.full || LimitedTwin(pair.from).has_value());
    // Each side has its own output frame, so after the loop both results are still there to be
    // measured.
    auto kernelOut = DataVideoFF::Create(space, pair.to, info);
    auto libyuvOut = DataVideoFF::Create(space, pair.to, info);
    const int lines = static_cast<int>(info.height);
    const auto runKernel = [&] {
        kernel({Ff(in).PlaneData(), Ff(in).LineSizes(), Ff(kernelOut).PlaneData(),
                Ff(kernelOut).LineSizes(), static_cast<int>(info.width), lines});
    };
    const auto runLibyuv = [&] { pair.libyuv(Ff(in), Ff(libyuvOut)); };
    std::vector<double> kernelMs, libyuvMs;
    bool kernelFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // With kernelFirst true, turn 0 runs the kernel and turn 1 libyuv; with it false, turn
            // 0 compares true with false and runs libyuv, and turn 1 runs the kernel.
            const bool isKernel = (turn == 0) == kernelFirst;
            const double start = ThreadCpuMs();
            if (isKernel) {
                runKernel();
            } else {
                runLibyuv();
            }
            (isKernel ? kernelMs : libyuvMs).push_back(ThreadCpuMs() - start);
        }
        // Swapping the order each time keeps either side from always finding the source already in
        // cache.
        kernelFirst = !kernelFirst;
        // Makes the compiler treat the written frames as observed.
        benchmark::ClobberMemory();
    }
    Row row{pair.name,
            std::to_string(info.width) + "x" + std::to_string(info.height),
            Median(kernelMs),
            Median(libyuvMs),
            {},
            {},
            false};
    state.counters["kernel_ms"] = row.kernelMs;
    state.counters["libyuv_ms"] = row.libyuvMs;
    // Below 1 means the kernel needed less CPU time: 1.2 ms against 1.5 ms gives 0.80.
    state.counters["ratio"] = row.kernelMs / row.libyuvMs;
    // Errors are taken once, outside the timed loop, from the frames the last iteration left
    // behind.
    if (info.width == 1920) {
        row.kernelError = ErrorOf(Ff(in), Ff(kernelOut), pair.matrix, pair.full);
        row.libyuvError = ErrorOf(Ff(in), Ff(libyuvOut), pair.libyuvMatrix, pair.full);
        row.measured = true;
        state.counters["kernel_worst"] = row.kernelError.worst;
        state.counters["kernel_mean"] = row.kernelError.mean;
        state.counters["libyuv_worst"] = row.libyuvError.worst;
        state.counters["libyuv_mean"] = row.libyuvError.mean;
    }
    Rows().push_back(row);
}

void PrintTable() {
    std::printf(
        "\n| pair | size | kernel ms | libyuv call | libyuv ms | ratio | kernel worst/mean | "
        "libyuv worst/mean |\n|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : Rows()) {
        const Pair* pair = nullptr;
        for (const Pair& p : kPairs) {
            if (row.pair == p.name)
                pair = &p;
        }
        // Two empty cells, so a row without errors still fills all eight columns.
        std::string errors = " | | ";
        if (row.measured) {
            char text[96];
            std::snprintf(text, sizeof text, " | %d/%.3f | %d/%.3f", row.kernelError.worst,
                          row.kernelError.mean, row.libyuvError.worst, row.libyuvError.mean);
            errors = text;
        }
        std::printf("| %s | %s | %.3f | %s | %.3f | %.2f%s |\n", row.pair.c_str(), row.size.c_str(),
                    row.kernelMs, pair != nullptr ? pair->libyuvName : "", row.libyuvMs,
                    row.kernelMs / row.libyuvMs, errors.c_str());
    }
}

}  // namespace
}  // namespace Ferrolink::Bench

int main(int argc, char** argv) {
    using namespace Ferrolink::Bench;
    for (const Pair& pair : kPairs) {
        // The iteration count is fixed because a time-based run would call Compare repeatedly to
        // find one, and each call appends a row.
        for (const auto& [info, iterations] :
             {std::pair{FrameInfo{1920, 1080}, 200}, std::pair{FrameInfo{3840, 2160}, 60}}) {
            benchmark::RegisterBenchmark(
                (std::string(pair.name) + "/" + std::to_string(info.width) + "x" +
                 std::to_string(info.height))
                    .c_str(),
                [&pair, info = info](benchmark::State& state) { Compare(state, pair, info); })
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
    // A filter given on the command line also shortens the table, as only benchmarks that ran have
    // rows.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
