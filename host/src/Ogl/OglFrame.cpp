// GPU pictures and GPU frames (Zolvane/Ogl/Ogl.h): uploads and downloads
// through the service's context, and the formats a download writes.
#include <algorithm>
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

}  // namespace

boost::intrusive_ptr<Frame> Frame::Upload(const DataVideoFF& source) {
    const FrameInfo& info = source.GetFrameInfo();
    const TextureLayout layout = LayoutOf(source.GetPixFmt(), info);
    OglManager::Service& service = OglManager::Service::Started();
    service.RequireContext();
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        if (texture.width > service.MaxTextureSize() || texture.height > service.MaxTextureSize()) {
            throw std::invalid_argument(
                "Frame::Upload: plane " + std::to_string(plane) + " needs a " +
                std::to_string(texture.width) + "x" + std::to_string(texture.height) +
                " texture, the context allows " + std::to_string(service.MaxTextureSize()));
        }
    }
    std::array<std::uint32_t, kMaxTextures> names{};
    service.RunJob([&] {
        AssertContextThread();
        TextureNames created{};
        WritePlanes(layout, source, service.Pool(), created);
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR) {
            service.CountGlError();
            service.ReleaseTextures(std::span<const GLuint>(created.data(), layout.planes));
            throw std::runtime_error("Frame::Upload: GL error " + Hex(error));
        }
        // The writes are complete before the picture exists, so any context of
        // the group that attaches the textures afterwards sees them (GLES 3:
        // completion determined by a fence wait, then a new attachment).
        const GLsync written = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glClientWaitSync(written, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
        glDeleteSync(written);
        std::copy(created.begin(), created.end(), names.begin());
    });
    try {
        return new Frame(info, source.GetPixFmt(), names);
    } catch (...) {
        service.ReleaseTextures(std::span<const GLuint>(names.data(), layout.planes));
        throw;
    }
}

Frame::~Frame() {
    OglManager::Service* service = OglManager::Service::Current();
    if (service == nullptr)
        return;
    const auto used = std::find(m_textures.begin(), m_textures.end(), 0u) - m_textures.begin();
    service->ReleaseTextures(std::span<const GLuint>(m_textures.data(), std::size_t(used)));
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
    AssertContextThread();
    const TextureLayout layout = LayoutOf(m_pixFmt, m_info);
    if (frame->GetPixFmt() == m_pixFmt) {
        ReadTextures(*service, *context, layout, m_textures, *frame);
        return;
    }
    if (StoredAsTarget(m_pixFmt, frame->GetPixFmt())) {
        ReadTextures(*service, *context, LayoutOf(frame->GetPixFmt(), m_info), m_textures, *frame);
        return;
    }
    const boost::intrusive_ptr<Proc::IDataVideo> scratch =
        DataVideoFF::Create(frame->GetColorSpace(), m_pixFmt, m_info);
    auto& picture = static_cast<DataVideoFF&>(*scratch);
    ReadTextures(*service, *context, layout, m_textures, picture);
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

// Frame::Upload returns once its writes are complete, so neither a flush
// nor a wait is left to do.
void DataVideoOGL::Execute(bool wait) noexcept {
    m_lastExecuteWaited.store(wait);
    m_executeCount.fetch_add(1);
}

const std::vector<PixFmt>& GetSupportedPixFmt() {
    // Every named format a conversion can write (the picture's own format is
    // read straight from its textures); argb among them.
    static const std::vector<PixFmt> formats = [] {
        std::vector<PixFmt> list;
        for (PixFmt format : Proc::NamedPixFmts()) {
            if (Proc::FrameScaler::CanWrite(format))
                list.push_back(format);
        }
        return list;
    }();
    return formats;
}

}  // namespace Zolvane::Ogl
