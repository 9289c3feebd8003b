// The GPU frame service: GPU pictures (Frame), GPU frames (DataVideoOGL) and
// the process-wide pool of OpenGL ES 3 contexts (OglManager) that runs GPU
// tasks.
//
// OglManager starts its context threads on first use. Each makes a
// window-less EGL context (the GPU's driver, or Mesa's software rasteriser
// where there is no GPU), a share group of its own: a picture is written on
// one context and read on any other through an EGLImage of each texture
// (EGL_KHR_gl_texture_2D_image, GL_OES_EGL_image), so the contexts' uploads
// do not wait on one another inside the driver. Only these threads call
// OpenGL: GL objects are created and deleted on the thread of their context,
// and every service function that calls GL checks that it runs on one (in
// every build; a call elsewhere aborts with a message). There are as many
// contexts as CPUs the process may use, or as the environment variable
// ZOLVANE_GPU_CONTEXTS says (1 is valid), at most kMaxContexts;
// ContextCount() tells. Where no EGL display or context can be made, every
// GPU picture and every task fails with std::runtime_error carrying EGL's
// reason.
//
// Lifetime: the service is never destroyed; at process exit (an exit handler
// registered when it starts) its context threads finish the work they hold,
// delete their GL objects and are joined. From then on uploads raise
// std::runtime_error("GPU frame service has ended"), tasks complete with it
// without running, releases of pictures return at once, and everything a
// late caller touches (the service, GetSupportedPixFmt()'s list) stays valid.
//
// DoBackgroundTask() queues a task and returns at once; tasks start in the
// order they were handed over, each on a free context, as many at once as
// there are contexts. The service keeps each task alive until its Run() has
// returned and completes the task's future afterwards: with success, or with
// whatever Run() raised (the service itself never ends on a task's failure).
// Tasks still queued at exit, or handed over after it, complete with
// std::runtime_error without running; the future of a task handed over
// always completes. A null task raises std::invalid_argument.
//
// GL state: a task may change any state of its context (bindings, pixel
// store, framebuffers, programs, the active texture unit, texture
// parameters) and need not restore it. Before each transfer, the service
// sets all it relies on: pack and unpack alignment, row length, skip rows
// and pixels, image height, the bound pixel-pack and pixel-unpack buffers,
// the bound framebuffer and its read buffer, the active texture unit (left
// at GL_TEXTURE0) and the 2D texture binding of that unit; after it these
// are at GL's defaults (alignment 1). A GL error a task leaves pending is
// counted as the task's and fails no later transfer. The first time a
// context sees a picture through Frame::Texture() or a download, the
// picture's texture there has the service's parameters: GL_NEAREST min and
// mag filters, GL_CLAMP_TO_EDGE wrapping, and the plane's swizzle below;
// texture parameters a task sets last while that picture lives, never into
// another picture that reuses the texture.
//
// A Frame is a set of textures, one per plane of its pixel format, that a GPU
// task samples as images (Frame::TextureOf() tells a plane's texture size and
// internal format): a plane of whole 8- or 16-bit samples has a texel per
// pixel whose channels, swizzled, give the samples in the format's component
// order (R, G, B, A or Y, Cb, Cr, A). One, two or four 8-bit samples are R8,
// RG8, RGBA8 (bgra and argb sample as R, G, B, A too); rgb24 and bgr24 are
// RGBA8 with alpha 255; rgb0-like formats are RGBA8 whose alpha samples as 1.
// 16-bit samples of the machine's byte order (yuv420p10le, p010le,
// gray16le, rgba64le) are R16, RG16, RGBA16 (EXT_texture_norm16): a sample
// v of the 16-bit word samples as v / 65535, whatever bits the format uses
// (a 10-bit sample in the low bits, as yuv420p10le, reads as at most
// 1023 / 65535; p010le's, in the high bits, as up to 1); on a context
// without the extension they are R16UI, RG16UI, RGBA16UI, sampled with a
// usampler as the word itself. pal8 is its R8 indices and a 256x1 RGBA8
// palette sampling as R, G, B, A. Other planes hold their bytes unchanged:
// R8 or RG8 where a pixel takes one or two bytes (yuyv422, rgb565), else the
// bytes four to an RGBA8 texel (x2rgb10le, 16-bit samples of the other byte
// order, and rgb48le/bgr48le: three 16-bit samples, six bytes a pixel, so
// the little-endian sample of component c at pixel x is the bytes 6x + 2c
// and 6x + 2c + 1 of the row, texel (6x + 2c) / 4, channels (6x + 2c) % 4
// and the next; a row is ceil(6 * width / 4) texels). Frame::Upload copies a
// system-memory frame into a new picture; Frame::Download reads it back
// (glReadPixels) and converts it with libswscale where the target's format
// differs. The last release of a picture on any thread hands its textures to
// their context for deletion or reuse; released textures are kept for new
// pictures up to 64 MiB in all (ZOLVANE_GPU_TEXTURE_POOL_MIB to change it, at
// most kMaxPoolMebibytes).
//
// A host that calls GL itself (a task sampling Frame::Texture()) links
// OpenGL ES (GLESv2) itself: this library links it privately.
//
// Hooks for tests live in Zolvane/Ogl/OglTesting.h.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Core/TaskFuture.h"
#include "Zolvane/Proc/Data.h"
#include "Zolvane/RefCount.h"

namespace Zolvane::Ogl {

namespace Testing {
class ServiceHooks;
}

enum class OglCapability : std::uint32_t { None = 0, Transfer = 1, Compute = 2, Render = 4 };

// Compiled GPU programs of a context of the service. It keeps none yet; it
// tells tasks which thread the context belongs to.
class ShaderStorage {
  public:
    std::thread::id ContextThread() const noexcept { return m_contextThread; }

  private:
    friend class OglManager;
    std::thread::id m_contextThread;
};

// The service's context as a running task sees it.
class OglContext {};

class GpuTask : public Core::Utils::TaskCompletion {
  public:
    // Ready once Run() has finished (or the task was dropped at exit).
    Core::Utils::TaskFuture GetFuture() const;
    OglCapability GetCapability() const noexcept { return m_capability; }
    const std::string& GetName() const noexcept { return m_name; }

  protected:
    GpuTask(OglCapability capability, std::string&& name)
        : m_capability(capability), m_name(std::move(name)) {}

  private:
    OglCapability m_capability;
    std::string m_name;
};

class IOglTask : public GpuTask {
  public:
    ZOLVANE_REFCOUNT_IMPL()
    // The task's work; runs on one of the service's context threads.
    virtual void Run(OglContext& context, const ShaderStorage& shaders) = 0;

  protected:
    IOglTask(OglCapability capability, std::string&& name) : GpuTask(capability, std::move(name)) {}

  private:
    RefCountImpl m_refCount;
};

// A GPU picture: textures holding the planes of its pixel format, written
// on one context of the service and read on any.
class Frame : public virtual IRefCountable {
  public:
    static constexpr int kMaxTextures = Proc::DataVideoFF::kMaxPlanes;

    // Copies a system-memory frame into a new picture of the same format and
    // geometry. Callable from any thread; the copy runs on a context thread
    // and this waits until the GPU has completed it, so that every context
    // reads the picture whole. Raises std::invalid_argument for a format the
    // service cannot hold or a size beyond the context's texture limit, and
    // std::runtime_error when there is no GL context, GL fails, or the
    // service has ended (process exit).
    static boost::intrusive_ptr<Frame> Upload(const Proc::DataVideoFF& source);

    const Proc::FrameInfo& Info() const noexcept { return m_info; }
    Proc::PixFmt GetPixFmt() const noexcept { return m_pixFmt; }
    // The GL texture of a plane (pal8's palette is the plane after its
    // indices) on the calling context thread, 0 past them, for a task to
    // sample while the picture lives: the texture the picture was written to
    // on the context that wrote it, elsewhere a texture of the calling
    // context bound to the same storage (made on the first call there). Its
    // texels are complete. The first call for a picture on a context gives
    // the texture the service's parameters: GL_NEAREST filters,
    // GL_CLAMP_TO_EDGE wrapping and the plane's swizzle; a task may change
    // them for its own sampling, and they last while the picture lives. Off
    // the service's threads it is the name on the writing context, which no
    // other GL context knows. 0 also where the context cannot bind it.
    std::uint32_t Texture(int plane) const noexcept;

    // How a plane lives in its texture: size in texels and the texture's
    // sized internal format (GL_R8, GL_RG8, GL_RGBA8, GL_R16_EXT, GL_R16UI
    // ...); all zero past the planes.
    struct TextureInfo {
        int width = 0;
        int height = 0;
        std::uint32_t internalFormat = 0;
    };
    TextureInfo TextureOf(int plane) const noexcept;

    // Fills target, a system-memory frame (Proc::DataVideoFF) of the same
    // geometry, with the picture in the target's pixel format, converted with
    // the target's colour space. Runs on a context thread only (inside a
    // task's Run), else std::logic_error; raises std::invalid_argument for
    // another target or a format libswscale cannot write.
    void Download(const boost::intrusive_ptr<Proc::IDataVideo>& target,
                  const ShaderStorage& shaders) const;

    ZOLVANE_REFCOUNT_IMPL()

    // The textures of a picture on the context that wrote it.
    struct Storage {
        std::size_t context = 0;                            // index of the writing context
        std::array<std::uint32_t, kMaxTextures> names{};    // GL names, 0 past the planes
        std::array<void*, kMaxTextures> images{};           // their EGLImages
        std::array<std::uint64_t, kMaxTextures> serials{};  // the pool's serials
    };

  private:
    Frame(const Proc::FrameInfo& info, Proc::PixFmt pixFmt, const Storage& storage) noexcept;
    ~Frame() override;

    RefCountImpl m_refCount;
    Proc::FrameInfo m_info;
    Proc::PixFmt m_pixFmt;
    Storage m_storage;
    std::uint64_t m_id;  // of this picture, never reused
};

struct SharedDataVideoOGL {
    boost::intrusive_ptr<Frame> frame;
};

template <class SharedData>
class DataVideoGPU_T : public Proc::DataVideoCommon {
  public:
    Proc::FrameAllocType GetFrameAllocType() const noexcept override {
        return Proc::FrameAllocType::OGL;
    }
    using Proc::DataVideoCommon::GetFrameInfo;

  protected:
    DataVideoGPU_T(const Proc::ColorSpace& colorSpace, Proc::PixFmt pixFmt,
                   const Proc::FrameInfo& info, SharedData shared)
        : DataVideoCommon(colorSpace, pixFmt, info), m_shared(std::move(shared)) {}

    SharedData m_shared;
};

// A GPU frame: a picture and its colour space. Execute(false) would make the
// picture's GL work reach the GPU and Execute(true) also wait for it to
// complete; an upload returns only once its work is complete, so neither has
// anything left to do.
class DataVideoOGL final : public DataVideoGPU_T<SharedDataVideoOGL> {
  public:
    static boost::intrusive_ptr<DataVideoOGL> Create(boost::intrusive_ptr<Frame> frame,
                                                     const Proc::ColorSpace& colorSpace);

    void Execute(bool wait) noexcept;
    const boost::intrusive_ptr<Frame>& FrameData() const noexcept { return m_shared.frame; }

    ZOLVANE_REFCOUNT_IMPL()

  private:
    DataVideoOGL(boost::intrusive_ptr<Frame> frame, const Proc::ColorSpace& colorSpace);
    ~DataVideoOGL() override;
};

// The formats a download can write, and 25 (argb), which callers skip.
const std::vector<Proc::PixFmt>& GetSupportedPixFmt();

class OglManager {
  public:
    // The most contexts ZOLVANE_GPU_CONTEXTS or the CPU count gives.
    static constexpr std::size_t kMaxContexts = 64;
    // The largest ZOLVANE_GPU_TEXTURE_POOL_MIB taken, in MiB (1 TiB).
    static constexpr std::size_t kMaxPoolMebibytes = std::size_t{1} << 20;

    static OglManager& GetInstance();

    void DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task);

    // The number of contexts that run tasks (at least 1; 0 once the service ended).
    std::size_t ContextCount() const noexcept;
    // The largest width and height of a texture of the contexts; 0 where
    // there is no context (or once the service ended).
    int MaxTextureSize() const noexcept;

    OglManager(const OglManager&) = delete;
    OglManager& operator=(const OglManager&) = delete;

    class Service;  // the context threads and their queues

  private:
    friend class Frame;
    friend class DataVideoOGL;
    friend class Testing::ServiceHooks;

    static ShaderStorage MakeShaders(std::thread::id contextThread) noexcept {
        ShaderStorage shaders;
        shaders.m_contextThread = contextThread;
        return shaders;
    }

    OglManager();            // starts the service, reached through Service::Current()
    ~OglManager() = delete;  // lives for the whole process
};

}  // namespace Zolvane::Ogl
