// The GPU frame service per 1080p frame: upload of a system-memory frame
// into a new picture (from the calling thread, as the uploader effect does),
// read-back of a picture into a frame of its own format (inside a context,
// as a download task does), and beside each two floors: a memcpy of the same
// planes, and a minimal EGL program of its own in this process (one context
// on the benchmark's thread, textures made once, glTexSubImage2D and
// glReadPixels of the same planes in the same texture formats), which is
// what the driver itself costs; and downloads that convert on the way.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstring>
#include <stdexcept>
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

// Upload on context 0, then read back on context 0 or on context 1: what
// crossing contexts of the share group costs.
void CrossContext(benchmark::State& state, PixFmt format, std::size_t readOn) {
    if (Zolvane::Ogl::OglManager::GetInstance().ContextCount() <= readOn) {
        state.SkipWithError("needs two contexts");
        return;
    }
    const auto source = FilledFrame(format);
    const auto& frame = static_cast<const DataVideoFF&>(*source);
    const auto target = FilledFrame(format);
    using Zolvane::Ogl::Testing::ServiceHooks;
    for (auto _ : state) {
        boost::intrusive_ptr<Frame> picture;
        ServiceHooks::RunOnContext(
            0, [&](Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage&) {
                picture = Frame::Upload(frame);
            });
        ServiceHooks::RunOnContext(
            readOn, [&](Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage& shaders) {
                picture->Download(target, shaders);
            });
    }
    SetBytes(state, frame);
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

// The planes of a format as the service keeps them: texture format, texel
// bytes, texture width and height; none for a format without floor rows.
struct FloorPlane {
    GLenum internalFormat;
    GLenum format;
    int texelBytes;
    int width;
    int height;
};

std::vector<FloorPlane> FloorPlanes(PixFmt format) {
    const int w = static_cast<int>(kSize.width);
    const int h = static_cast<int>(kSize.height);
    switch (format) {
        case PixFmt::Rgba:
            return {{GL_RGBA8, GL_RGBA, 4, w, h}};
        case PixFmt::Yuv420p:
            return {{GL_R8, GL_RED, 1, w, h},
                    {GL_R8, GL_RED, 1, w / 2, h / 2},
                    {GL_R8, GL_RED, 1, w / 2, h / 2}};
        case PixFmt::Nv12:
            return {{GL_R8, GL_RED, 1, w, h}, {GL_RG8, GL_RG, 2, w / 2, h / 2}};
        default:
            // rgb24's texture is rgba's (RGBA8 of the picture's size, the
            // service expands the pixels): the rgba rows are its floor.
            return {};
    }
}

EGLDisplay FloorDisplay() {
    static const EGLDisplay display = [] {
        const auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        const EGLDisplay made =
            getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        eglInitialize(made, nullptr, nullptr);
        return made;
    }();
    return display;
}

EGLContext MakeFloorContext(EGLContext share) {
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    return eglCreateContext(FloorDisplay(), EGL_NO_CONFIG_KHR, share, attributes);
}

// The share partner of the floor's contexts that join one group; never current.
EGLContext FloorShareRoot() {
    static const EGLContext root = MakeFloorContext(EGL_NO_CONTEXT);
    return root;
}

// A minimal EGL program: its own surfaceless context on this thread, alone
// or in one share group with the other threads' floor contexts.
class OwnContext {
  public:
    explicit OwnContext(bool shareGroup = false) : m_display(FloorDisplay()) {
        m_context = MakeFloorContext(shareGroup ? FloorShareRoot() : EGL_NO_CONTEXT);
        if (m_context == EGL_NO_CONTEXT ||
            eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) != EGL_TRUE)
            throw std::runtime_error("no EGL context for the floor");
    }
    ~OwnContext() {
        eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(m_display, m_context);
        eglReleaseThread();
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;

  private:
    EGLDisplay m_display;
    EGLContext m_context;
};

// Textures of the format's planes, made once; the frame's planes in place.
struct FloorTextures {
    explicit FloorTextures(PixFmt format) : planes(FloorPlanes(format)), names(planes.size()) {
        glGenTextures(static_cast<GLsizei>(names.size()), names.data());
        for (std::size_t i = 0; i < planes.size(); ++i) {
            glBindTexture(GL_TEXTURE_2D, names[i]);
            glTexStorage2D(GL_TEXTURE_2D, 1, planes[i].internalFormat, planes[i].width,
                           planes[i].height);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
    }
    ~FloorTextures() { glDeleteTextures(static_cast<GLsizei>(names.size()), names.data()); }
    FloorTextures(const FloorTextures&) = delete;
    FloorTextures& operator=(const FloorTextures&) = delete;

    std::vector<FloorPlane> planes;
    std::vector<GLuint> names;
};

// shareGroup: every benchmark thread's context joins one share group, as the
// service's contexts do; else each thread's context is alone.
void DriverUpload(benchmark::State& state, PixFmt format, bool shareGroup) {
    OwnContext context(shareGroup);
    const auto source = FilledFrame(format);
    const auto& frame = static_cast<const DataVideoFF&>(*source);
    FloorTextures textures(format);
    for (auto _ : state) {
        for (std::size_t i = 0; i < textures.planes.size(); ++i) {
            const FloorPlane& plane = textures.planes[i];
            glBindTexture(GL_TEXTURE_2D, textures.names[i]);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.LineSizes()[i] / plane.texelBytes);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, plane.format,
                            GL_UNSIGNED_BYTE, frame.PlaneData()[i]);
        }
        glFlush();
    }
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error in the floor");
    SetBytes(state, frame);
}

void DriverReadBack(benchmark::State& state, PixFmt format) {
    OwnContext context;
    const auto target = FilledFrame(format);
    auto& frame = static_cast<DataVideoFF&>(*target);
    FloorTextures textures(format);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    for (auto _ : state) {
        for (std::size_t i = 0; i < textures.planes.size(); ++i) {
            const FloorPlane& plane = textures.planes[i];
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                   textures.names[i], 0);
            glPixelStorei(GL_PACK_ROW_LENGTH, frame.LineSizes()[i] / plane.texelBytes);
            glReadPixels(0, 0, plane.width, plane.height, plane.format, GL_UNSIGNED_BYTE,
                         frame.PlaneData()[i]);
        }
        benchmark::ClobberMemory();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error in the floor");
    SetBytes(state, frame);
}

// Frame::Upload from each benchmark thread, as N streams' producers do,
// cycling through a ring of 8 distinct 1080p frames (a stream's frames are
// distinct, as the floor's client buffers are); each picture is released at
// once. Items: frames; bench/run divides by ferrolink-gpu-floor's.
constexpr int kRing = 8;

void ServiceUpload(benchmark::State& state, PixFmt format) {
    std::vector<boost::intrusive_ptr<IDataVideo>> ring;
    for (int k = 0; k < kRing; ++k)
        ring.push_back(FilledFrame(format));
    std::size_t next = 0;
    for (auto _ : state) {
        auto picture = Frame::Upload(static_cast<const DataVideoFF&>(*ring[next]));
        benchmark::DoNotOptimize(picture.get());
        next = (next + 1) % ring.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same uploads made on a context thread itself: no job hop, no wake-up;
// the difference to ServiceUpload/threads:1 is what the hop costs.
void UploadOnContext(benchmark::State& state, PixFmt format) {
    std::vector<boost::intrusive_ptr<IDataVideo>> ring;
    for (int k = 0; k < kRing; ++k)
        ring.push_back(FilledFrame(format));
    std::size_t next = 0;
    Zolvane::Ogl::Testing::ServiceHooks::RunOnContext(
        [&](Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage&) {
            for (auto _ : state) {
                auto picture = Frame::Upload(static_cast<const DataVideoFF&>(*ring[next]));
                benchmark::DoNotOptimize(picture.get());
                next = (next + 1) % ring.size();
            }
        });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A read-back task as the bridge's download hands over: one picture into
// one target, on whichever context is free.
class ReadBackTask final : public Zolvane::Ogl::IOglTask {
  public:
    ReadBackTask(const boost::intrusive_ptr<Frame>& picture,
                 const boost::intrusive_ptr<IDataVideo>& target)
        : IOglTask(Zolvane::Ogl::OglCapability::Transfer, "ReadBack"),
          m_picture(picture),
          m_target(target) {}
    void Run(Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage& shaders) override {
        m_picture->Download(m_target, shaders);
    }

  private:
    boost::intrusive_ptr<Frame> m_picture;
    boost::intrusive_ptr<IDataVideo> m_target;
};

// Each benchmark thread reads a ring of 8 pictures back into 8 targets
// through tasks, waiting for each, as N streams' download tasks do.
void ServiceReadBack(benchmark::State& state, PixFmt format) {
    std::vector<boost::intrusive_ptr<Frame>> pictures;
    std::vector<boost::intrusive_ptr<IDataVideo>> targets;
    for (int k = 0; k < kRing; ++k) {
        pictures.push_back(Frame::Upload(static_cast<const DataVideoFF&>(*FilledFrame(format))));
        targets.push_back(FilledFrame(format));
    }
    auto& service = Zolvane::Ogl::OglManager::GetInstance();
    std::size_t next = 0;
    for (auto _ : state) {
        boost::intrusive_ptr<ReadBackTask> task(new ReadBackTask(pictures[next], targets[next]));
        service.DoBackgroundTask(task);
        task->GetFuture().Wait();
        next = (next + 1) % pictures.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Register() {
    for (const auto& [name, format] : {std::pair{"rgba", PixFmt::Rgba}, {"rgb24", PixFmt::Rgb24}}) {
        benchmark::RegisterBenchmark((std::string("UploadOnContext/") + name + "/1080p").c_str(),
                                     UploadOnContext, format)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ServiceUpload/") + name + "/1080p").c_str(),
                                     ServiceUpload, format)
            ->UseRealTime();
    }
    for (const int threads : {1, 2, 8, 16}) {
        benchmark::RegisterBenchmark("ServiceUpload/rgba/1080p", ServiceUpload, PixFmt::Rgba)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ServiceReadBack/rgba/1080p", ServiceReadBack, PixFmt::Rgba)
            ->Threads(threads)
            ->UseRealTime();
    }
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
        if (!FloorPlanes(format).empty()) {
            benchmark::RegisterBenchmark(("DriverUpload" + suffix).c_str(), DriverUpload, format,
                                         false)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("DriverReadBack" + suffix).c_str(), DriverReadBack,
                                         format)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("Memcpy" + suffix).c_str(), Memcpy, format)->UseRealTime();
        benchmark::RegisterBenchmark(("UploadReadBack/same-context" + suffix).c_str(), CrossContext,
                                     format, std::size_t{0})
            ->UseRealTime();
        benchmark::RegisterBenchmark(("UploadReadBack/other-context" + suffix).c_str(),
                                     CrossContext, format, std::size_t{1})
            ->UseRealTime();
    }
    // The driver's own uploads from four threads at once, each with a context
    // of its own: in one share group and each alone (the driver may
    // serialise uploads within a share group).
    for (const bool shareGroup : {true, false}) {
        benchmark::RegisterBenchmark(
            shareGroup ? "DriverUpload/rgba/1080p/share-group" : "DriverUpload/rgba/1080p/alone",
            DriverUpload, PixFmt::Rgba, shareGroup)
            ->Threads(4)
            ->UseRealTime();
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
