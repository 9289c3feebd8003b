// The planes of a GPU picture in textures, and the copies both ways
// (OglTransfers.h).
#include "OglTransfers.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <vector>

#include "OglEgl.h"

namespace Zolvane::Ogl {

using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::PixFmt;

// GL reads and writes a plane in place: a frame's line size is a multiple of
// 64 bytes, so it holds a whole number of texels, and a row of whole texels
// (the last one of a packed plane partly padding) fits in it.
static_assert(DataVideoFF::kAlignment % 4 == 0);

// The texel size follows from comparing a row's bytes with the plane's width in pixels, not from a
// table of formats. The descriptor is used unchecked, so the format must be one libavutil knows.
TextureLayout LayoutOf(PixFmt pixFmt, const FrameInfo& info) {
    const auto format = static_cast<AVPixelFormat>(pixFmt);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    TextureLayout layout;
    layout.planes = av_pix_fmt_count_planes(format);
    for (int plane = 0; plane < layout.planes; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        // Subsampled sizes round up, so an odd edge keeps its chroma: 1921x1080 in 4:2:0 has
        // chroma planes of 961x540.
        const int planeWidth = chroma ? AV_CEIL_RSHIFT(width, descriptor->log2_chroma_w) : width;
        const int rows = chroma ? AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h) : height;
        const int rowBytes = av_image_get_linesize(format, width, plane);
        PlaneTexture& texture = layout.textures[plane];
        if (rowBytes == planeWidth) {
            texture = {GL_R8, GL_RED, 1, planeWidth, rows, rowBytes};
        } else if (rowBytes == 2 * planeWidth) {
            // Interleaved chroma lands here: nv12 at width 1920 has a second plane of 1920 bytes a
            // row for 960 chroma pixels, so 960 RG8 texels.
            texture = {GL_RG8, GL_RG, 2, planeWidth, rows, rowBytes};
        } else {
            // Four-byte pixels give one texel each. Other sizes are packed and rounded up: rgb24
            // at width 1921 has rows of 5763 bytes, held in 1441 texels (5764 bytes), the last
            // byte being padding.
            texture = {GL_RGBA8, GL_RGBA, 4, (rowBytes + 3) / 4, rows, rowBytes};
        }
    }
    // The plane count taken from libavutil leaves the palette out, so it is appended in the next
    // slot and counted here.
    if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0)
        layout.textures[layout.planes++] = {GL_RGBA8, GL_RGBA, 4, 256, 1, 1024};
    return layout;
}

void WritePlanes(const TextureLayout& layout, const DataVideoFF& source, TexturePool& pool,
                 TextureNames& names) {
    AssertContextThread();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        // Take() leaves the texture bound, and the upload below relies on that binding. A kept
        // texture still has old contents, which the upload overwrites in full.
        names[plane] = pool.Take(texture.Shape());
        // A palette has no line size: its one row is its 1024 bytes.
        const int lineSize = std::max(source.LineSizes()[plane], texture.rowBytes);
        // GL counts the row length in texels, not bytes: a line size of 1984 is 1984 for R8, 992
        // for RG8 and 496 for RGBA8.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, lineSize / texture.texelBytes);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.width, texture.height, texture.format,
                        GL_UNSIGNED_BYTE, source.PlaneData()[plane]);
    }
    // Row length and binding belong to the context, so a later upload there would otherwise step
    // through its source with this frame's stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void ReadPlanes(const TextureLayout& layout, const TextureNames& names, GLuint readFramebuffer,
                DataVideoFF& target) {
    AssertContextThread();
    glBindFramebuffer(GL_FRAMEBUFFER, readFramebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<std::uint8_t> staging;
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, names[plane],
                               0);
        // A driver may read a one- or two-channel texture only as RGBA.
        GLint readFormat = GL_RGBA;
        // The answer depends on the texture attached at the moment, so it is asked anew for each
        // plane, after the attachment.
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &readFormat);
        std::uint8_t* bytes = target.PlaneData()[plane];
        const int lineSize = std::max(target.LineSizes()[plane], texture.rowBytes);
        // The texture's own format can be read straight into the target, with the target's stride
        // as the pack row length.
        if (static_cast<GLenum>(readFormat) == texture.format) {
            glPixelStorei(GL_PACK_ROW_LENGTH, lineSize / texture.texelBytes);
            glReadPixels(0, 0, texture.width, texture.height, texture.format, GL_UNSIGNED_BYTE,
                         bytes);
            continue;
        }
        staging.resize(std::size_t(texture.width) * 4 * texture.height);
        // Staging rows are tightly packed, while an earlier plane read directly may have left its
        // own row length set.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadPixels(0, 0, texture.width, texture.height, GL_RGBA, GL_UNSIGNED_BYTE,
                     staging.data());
        for (int row = 0; row < texture.height; ++row) {
            const std::uint8_t* from = staging.data() + std::size_t(texture.width) * 4 * row;
            std::uint8_t* to = bytes + std::size_t(lineSize) * row;
            for (int texel = 0; texel < texture.width; ++texel) {
                // Keeps the channels the plane really has and drops those GL filled in: for RG8,
                // texel 5 is read from staging bytes 20 and 21 and written to row bytes 10 and 11.
                for (int channel = 0; channel < texture.texelBytes; ++channel)
                    to[texel * texture.texelBytes + channel] = from[texel * 4 + channel];
            }
        }
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // A texture left attached would be kept alive by this framebuffer even after the pool deletes
    // its name.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace Zolvane::Ogl
