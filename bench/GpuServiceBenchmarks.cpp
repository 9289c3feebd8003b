// The GPU frame service per 1080p frame: upload of a system-memory frame
// into a new picture (from the calling thread, as the uploader effect does),
// read-back of a picture into a frame of its own format (inside the context,
// as a download task does), and beside each the floor: a memcpy of the same
// planes; and downloads that convert on the way.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"

namespace {

using Zolvane::Ogl::Frame;
using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::FrameInfo;
using Zolvane::Proc::IDataVideo;
using Zolvane::Proc::PixFmt;

constexpr FrameInfo kSize{1920, 1080};

boost::intrusive_ptr<IDataVideo> FilledFrame(PixFmt format) {
    auto frame = DataVideoFF::Create({}, format, kSize);
    auto& planes = static_cast<DataVideoFF&>(*frame);
    for (int plane = 0; plane < planes.PlaneCount(); ++plane)
        std::memset(planes.Plane(plane).data(), 0x40 + plane, planes.Plane(plane).size());
    return frame;
}

void SetBytes(benchmark::State& state, const DataVideoFF& frame) {
    std::size_t bytes = 0;
    for (int plane = 0; plane < frame.PlaneCount(); ++plane)
        bytes += frame.Plane(plane).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Upload(benchmark::State& state, PixFmt format) {
    const auto source = FilledFrame(format);
    const auto& frame = static_cast<const DataVideoFF&>(*source);
    for (auto _ : state) {
        auto picture = Frame::Upload(frame);
        benchmark::DoNotOptimize(picture.get());
    }
    SetBytes(state, frame);
}

void ReadBack(benchmark::State& state, PixFmt format, PixFmt targetFormat) {
    const auto source = FilledFrame(format);
    const auto picture = Frame::Upload(static_cast<const DataVideoFF&>(*source));
    const auto target = FilledFrame(targetFormat);
    Zolvane::Ogl::Testing::ServiceHooks::RunOnContext(
        [&](Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage& shaders) {
            for (auto _ : state)
                picture->Download(target, shaders);
        });
    SetBytes(state, static_cast<const DataVideoFF&>(*target));
}

void Memcpy(benchmark::State& state, PixFmt format) {
    const auto source = FilledFrame(format);
    const auto target = FilledFrame(format);
    const auto& from = static_cast<const DataVideoFF&>(*source);
    auto& to = static_cast<DataVideoFF&>(*target);
    for (auto _ : state) {
        for (int plane = 0; plane < from.PlaneCount(); ++plane) {
            std::memcpy(to.Plane(plane).data(), from.Plane(plane).data(), from.Plane(plane).size());
        }
        benchmark::ClobberMemory();
    }
    SetBytes(state, from);
}

void Register() {
    const std::pair<const char*, PixFmt> formats[] = {
        {"rgba", PixFmt::Rgba},
        {"rgb24", PixFmt::Rgb24},
        {"yuv420p", PixFmt::Yuv420p},
        {"nv12", PixFmt::Nv12},
        {"bgra", PixFmt::Bgra},
        {"yuv420p10le", *Zolvane::Proc::PixFmtFromName("yuv420p10le")},
        {"p010le", *Zolvane::Proc::PixFmtFromName("p010le")},
    };
    for (const auto& [name, format] : formats) {
        const std::string suffix = std::string("/") + name + "/1080p";
        benchmark::RegisterBenchmark(("Upload" + suffix).c_str(), Upload, format)->UseRealTime();
        benchmark::RegisterBenchmark(("ReadBack" + suffix).c_str(), ReadBack, format, format)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Memcpy" + suffix).c_str(), Memcpy, format)->UseRealTime();
    }
    // A download that converts: the read-back, then the frame scaler.
    benchmark::RegisterBenchmark("Download/rgb24-to-yuv420p/1080p", ReadBack, PixFmt::Rgb24,
                                 PixFmt::Yuv420p)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Download/rgba-to-yuv420p/1080p", ReadBack, PixFmt::Rgba,
                                 PixFmt::Yuv420p)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Download/yuv420p-to-rgba/1080p", ReadBack, PixFmt::Yuv420p,
                                 PixFmt::Rgba)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
