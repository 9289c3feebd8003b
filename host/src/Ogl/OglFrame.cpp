// GPU pictures and GPU frames (Zolvane/Ogl/Ogl.h): uploads and downloads
// through the service's context, and the formats a download writes.
#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "Ogl/OglEgl.h"
#include "Ogl/OglService.h"
#include "Ogl/OglTransfers.h"
#include "Proc/PixelLayout.h"

namespace Zolvane::Ogl {

using Proc::ColorSpace;
using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::PixFmt;

namespace {

std::atomic<std::uint64_t> g_lastPicture{0};
// The context of the calling thread's last upload (OglService.h: uploads).
thread_local std::optional<std::size_t> t_uploadContext;

// Context thread only: the picture's textures as the calling context names them.
TextureNames NamesOn(OglManager::Service& service, ContextState& context,
                     const TextureLayout& layout, const Frame::Storage& storage,
                     std::uint64_t picture) {
    TextureNames names{};
    for (int plane = 0; plane < layout.planes; ++plane) {
        names[plane] = context.index == storage.context
                           ? storage.names[plane]
                           : service.ImportedTexture(context, storage, plane, picture,
                                                     layout.textures[plane].swizzle);
        if (names[plane] == 0)
            throw std::runtime_error("Frame::Download: the picture's plane " +
                                     std::to_string(plane) + " cannot be bound here");
    }
    return names;
}

// Context thread only: the picture's planes into the target's.
void ReadTextures(OglManager::Service& service, const ContextState& context,
                  const TextureLayout& layout, const TextureNames& names, DataVideoFF& target) {
    ReadPlanes(layout, names, context.readFramebuffer, target);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        service.CountGlError();
        throw std::runtime_error("Frame::Download: GL error " + Hex(error));
    }
}

// rgb24 and bgr24 pictures live in RGBA8 textures with their bytes in order
// and alpha 255, which is already a four-byte format's layout: a download
// into that format reads the texture as it is, with no packing and no
// conversion.
bool StoredAsTarget(PixFmt picture, PixFmt target) noexcept {
    const auto stored = Proc::PackedRgbLayoutOf(picture);
    const auto wanted = Proc::PackedRgbLayoutOf(target);
    return stored && wanted && stored->pixelBytes == 3 && stored->sampleBytes == 1 &&
           wanted->pixelBytes == 4 && wanted->sampleBytes == 1 && wanted->r == stored->r &&
           wanted->g == stored->g && wanted->b == stored->b;
}

TextureShape FirstShape(const TextureLayout& layout) {
    const PlaneTexture& first = layout.textures[0];
    return {InternalFormatOf(first), first.width, first.height, first.TexelBytes()};
}

std::span<const GLuint> UsedNames(const Frame::Storage& storage) noexcept {
    const auto used =
        std::find(storage.names.begin(), storage.names.end(), 0u) - storage.names.begin();
    return {storage.names.data(), std::size_t(used)};
}

}  // namespace

Frame::Frame(const FrameInfo& info, PixFmt pixFmt, const Storage& storage) noexcept
    : m_info(info),
      m_pixFmt(pixFmt),
      m_storage(storage),
      m_id(g_lastPicture.fetch_add(1, std::memory_order_relaxed) + 1) {}

boost::intrusive_ptr<Frame> Frame::Upload(const DataVideoFF& source) {
    const FrameInfo& info = source.GetFrameInfo();
    const TextureLayout layout = LayoutOf(source.GetPixFmt(), info);
    OglManager::Service& service = OglManager::Service::Started();
    service.RequireContext();
    service.RequireRunning();
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        if (texture.width > service.MaxTextureSize() || texture.height > service.MaxTextureSize()) {
            throw std::invalid_argument(
                "Frame::Upload: plane " + std::to_string(plane) + " needs a " +
                std::to_string(texture.width) + "x" + std::to_string(texture.height) +
                " texture, the context allows " + std::to_string(service.MaxTextureSize()));
        }
    }
    Storage storage;
    service.RunJob(
        [&] {
            ContextState& context = *OglManager::Service::CurrentContext();
            // An error a task left pending is the task's, not this upload's.
            service.DrainGlErrors();
            Storage written;
            GLenum error = GL_NO_ERROR;
            try {
                WritePlanes(layout, source, service.Pool(), context.index, *context.egl, written);
                error = glGetError();
            } catch (...) {
                service.ReleaseTextures(context.index, UsedNames(written));
                throw;
            }
            if (error != GL_NO_ERROR) {
                service.CountGlError();
                service.ReleaseTextures(context.index, UsedNames(written));
                throw std::runtime_error("Frame::Upload: GL error " + Hex(error));
            }
            // The writes are complete before the picture exists, so any context
            // that binds the textures' images afterwards reads them whole.
            const GLsync complete = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glClientWaitSync(complete, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
            glDeleteSync(complete);
            storage = written;
        },
        OglManager::Service::UploadPlace{t_uploadContext, FirstShape(layout)});
    t_uploadContext = storage.context;
    try {
        return new Frame(info, source.GetPixFmt(), storage);
    } catch (...) {
        service.ReleaseTextures(storage.context, UsedNames(storage));
        throw;
    }
}

Frame::~Frame() {
    OglManager::Service* service = OglManager::Service::Current();
    if (service != nullptr)
        service->ReleaseTextures(m_storage.context, UsedNames(m_storage));
}

std::uint32_t Frame::Texture(int plane) const noexcept {
    if (plane < 0 || plane >= kMaxTextures || m_storage.names[std::size_t(plane)] == 0)
        return 0;
    OglManager::Service* service = OglManager::Service::Current();
    ContextState* context = OglManager::Service::CurrentContext();
    if (service == nullptr || context == nullptr || context->index == m_storage.context)
        return m_storage.names[std::size_t(plane)];
    return service->ImportedTexture(*context, m_storage, plane, m_id,
                                    LayoutOf(m_pixFmt, m_info).textures[plane].swizzle);
}

Frame::TextureInfo Frame::TextureOf(int plane) const noexcept {
    if (plane < 0 || plane >= kMaxTextures || m_storage.names[std::size_t(plane)] == 0)
        return {};
    const Ogl::PlaneTexture texture = LayoutOf(m_pixFmt, m_info).textures[plane];
    return {texture.width, texture.height, InternalFormatOf(texture)};
}

void Frame::Download(const boost::intrusive_ptr<Proc::IDataVideo>& target,
                     const ShaderStorage& /*shaders*/) const {
    auto* frame = dynamic_cast<DataVideoFF*>(target.get());
    if (frame == nullptr) {
        throw std::invalid_argument("Frame::Download: the target is not a system-memory frame");
    }
    if (!(frame->GetFrameInfo() == m_info)) {
        throw std::invalid_argument("Frame::Download: the target has another geometry");
    }
    OglManager::Service* service = OglManager::Service::Current();
    ContextState* context = OglManager::Service::CurrentContext();
    if (service == nullptr || context == nullptr) {
        throw std::logic_error("Frame::Download: runs on the GPU service's context threads only");
    }
    if (frame->GetPixFmt() != m_pixFmt)
        Proc::FrameScaler::CheckPair(m_pixFmt, frame->GetPixFmt());
    service->BeforeDownload();
    CheckContextThread();
    // An error a task left pending is the task's, not this download's.
    service->DrainGlErrors();
    const TextureLayout layout = LayoutOf(m_pixFmt, m_info);
    const TextureNames names = NamesOn(*service, *context, layout, m_storage, m_id);
    if (frame->GetPixFmt() == m_pixFmt) {
        ReadTextures(*service, *context, layout, names, *frame);
        return;
    }
    if (StoredAsTarget(m_pixFmt, frame->GetPixFmt())) {
        ReadTextures(*service, *context, LayoutOf(frame->GetPixFmt(), m_info), names, *frame);
        return;
    }
    const boost::intrusive_ptr<Proc::IDataVideo> scratch =
        DataVideoFF::Create(frame->GetColorSpace(), m_pixFmt, m_info);
    auto& picture = static_cast<DataVideoFF&>(*scratch);
    ReadTextures(*service, *context, layout, names, picture);
    context->scaler->Convert(picture, *frame);
}

boost::intrusive_ptr<DataVideoOGL> DataVideoOGL::Create(boost::intrusive_ptr<Frame> frame,
                                                        const ColorSpace& colorSpace) {
    if (!frame)
        throw std::invalid_argument("DataVideoOGL::Create: no picture");
    return new DataVideoOGL(std::move(frame), colorSpace);
}

DataVideoOGL::DataVideoOGL(boost::intrusive_ptr<Frame> frame, const ColorSpace& colorSpace)
    // Copied, not moved: the order in which the arguments are evaluated is unspecified.
    : DataVideoGPU_T(colorSpace, frame->GetPixFmt(), frame->Info(), SharedDataVideoOGL{frame}) {}

DataVideoOGL::~DataVideoOGL() {
    Testing::ForgetExecutes(this);
}

// Frame::Upload returns once its writes are complete, so neither a flush
// nor a wait is left to do.
void DataVideoOGL::Execute(bool wait) noexcept {
    Testing::NoteExecute(this, wait);
}

const std::vector<PixFmt>& GetSupportedPixFmt() {
    // Every named format a conversion can write (the picture's own format is
    // read straight from its textures); argb among them.
    // Never freed: threads of a host may ask while the process exits.
    static const std::vector<PixFmt>* const formats = [] {
        auto* list = new std::vector<PixFmt>;
        for (PixFmt format : Proc::NamedPixFmts()) {
            if (Proc::FrameScaler::CanWrite(format))
                list->push_back(format);
        }
        return list;
    }();
    return *formats;
}

}  // namespace Zolvane::Ogl
