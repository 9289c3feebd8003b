// The GPU frame service: GPU pictures (Frame), GPU frames (DataVideoOGL) and
// the process-wide pool of OpenGL ES 3 contexts (OglManager) that runs GPU
// tasks.
//
// OglManager starts its context threads on first use and joins them at
// process exit. Each makes a window-less EGL context (the GPU's driver, or
// Mesa's software rasteriser where there is no GPU); the contexts form one
// share group, so a picture made on one is read on any other. Only these
// threads call OpenGL: GL objects are created and deleted there. There are
// as many contexts as cores the process may use, or as the environment
// variable ZOLVANE_GPU_CONTEXTS says (1 is valid); ContextCount() tells.
// Where no EGL display or context can be made, every GPU picture and every
// task fails with std::runtime_error carrying EGL's reason.
//
// DoBackgroundTask() queues a task and returns at once; tasks start in the
// order they were handed over, each on a free context, as many at once as
// there are contexts. The service keeps each task alive until its Run() has
// returned and completes the task's future afterwards: with success, or with
// whatever Run() raised (the service itself never ends on a task's failure).
// Tasks still queued at exit, or handed over after it, complete with
// std::runtime_error without running. A null task raises
// std::invalid_argument.
//
// A Frame is a set of textures, one per plane of its pixel format, that a GPU
// task samples as images: a plane of whole 8- or 16-bit samples has a texel
// per pixel whose channels, swizzled, give the samples in the format's
// component order (R, G, B, A or Y, Cb, Cr, A). One, two or four 8-bit
// samples are R8, RG8, RGBA8 (bgra and argb sample as R, G, B, A too); rgb24
// and bgr24 are RGBA8 with alpha 255; rgb0-like formats are RGBA8 whose alpha
// samples as 1; 16-bit samples of the machine's byte order are R16, RG16,
// RGBA16 (EXT_texture_norm16) or, on a context without it, R16UI, RG16UI,
// RGBA16UI. pal8 is its R8 indices and a 256x1 RGBA8 palette sampling as
// R, G, B, A. Other planes (yuyv422, rgb565, big-endian samples) hold their
// bytes unchanged: R8, RG8, else four to an RGBA8 texel. Frame::Upload copies a
// system-memory frame into a new picture; Frame::Download reads it back
// (glReadPixels) and converts it with libswscale where the target's format
// differs. The last release of a picture on any thread hands its textures to
// a context for deletion or reuse; released textures are kept for new
// pictures up to 64 MiB in all (ZOLVANE_GPU_TEXTURE_POOL_MIB to change it).
// A picture released after the service has ended (static destruction)
// leaves its textures to the ended contexts.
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
