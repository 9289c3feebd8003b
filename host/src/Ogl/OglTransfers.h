// How a GPU picture's planes live in textures, and the copies between a
// system-memory frame's planes and those textures.
//
// One texture per plane of the format. A plane whose pixels are whole 8- or
// 16-bit samples is a texture of one texel per pixel whose channels are those
// samples, swizzled (GL_TEXTURE_SWIZZLE_*) so that sampling gives them in the
// format's component order (R, G, B, A or Y, Cb, Cr, A) whatever their order
// in memory:
//   - one, two or four 8-bit samples: R8, RG8, RGBA8 (gray8, the planes of
//     yuv420p, nv12's and nv21's Cb/Cr, rgba, bgra, argb, abgr);
//   - three 8-bit samples in three bytes (rgb24, bgr24): RGBA8 with alpha
//     255, expanded on upload and packed again on download;
//   - three 8-bit samples and a padding byte (rgb0, bgr0, 0rgb, 0bgr): RGBA8
//     whose alpha samples as 1 (the padding byte is kept for downloads);
//   - one, two or four 16-bit samples of the machine's byte order
//     (yuv420p10le, p010le, gray16le, rgba64le): R16, RG16, RGBA16 where the
//     context has EXT_texture_norm16, else R16UI, RG16UI, RGBA16UI (sampled
//     with a usampler, the word as stored).
// pal8's indices are R8 and its palette a 256x1 RGBA8 texture sampling as
// R, G, B, A. Any other plane (packed 4:2:2 such as yuyv422, bit fields such
// as rgb565, 16-bit samples of the other byte order, three 16-bit samples)
// holds its bytes unchanged: R8 or RG8 where a pixel takes one or two bytes,
// else the bytes four to an RGBA8 texel.
//
// WritePlanes and ReadPlanes run on a context thread, on textures of the
// layout's shapes. A task may have left any GL state of the context changed:
// each first sets every state it relies on (pixel store, pixel buffer,
// framebuffer and texture bindings, the active texture unit, the read
// buffer) and leaves it at GL's defaults, and reports nothing itself: the
// caller drains pending errors before and reads glGetError() afterwards.
// Downloads in the picture's own format give back every byte of every plane.
#pragma once

#include <GLES3/gl3.h>

#include <array>

#include "Ogl/OglEgl.h"
#include "Ogl/OglTexturePool.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Ogl {

// How one plane of a pixel format lives in a texture.
struct PlaneTexture {
    int channels = 4;        // of a texel: 1, 2 or 4
    int sampleBytes = 1;     // of a channel: 1, or 2 for 16-bit samples
    bool expandRgb = false;  // three bytes a pixel, stored with alpha 255
    std::array<GLint, 4> swizzle{GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    int width = 0;  // texels
    int height = 0;
    int rowBytes = 0;  // bytes of one row of the plane itself

    int TexelBytes() const noexcept { return channels * sampleBytes; }
};

struct TextureLayout {
    int planes = 0;
    std::array<PlaneTexture, Frame::kMaxTextures> textures{};
};

using TextureNames = std::array<GLuint, Frame::kMaxTextures>;

// The format and geometry are those of a system-memory frame, which libavutil
// has accepted.
TextureLayout LayoutOf(Proc::PixFmt pixFmt, const Proc::FrameInfo& info);

// Takes a texture per plane from the context's pool into storage, gives it
// the service's parameters (SetTextureDefaults) and fills it with the
// source's plane.
void WritePlanes(const TextureLayout& layout, const Proc::DataVideoFF& source, TexturePool& pool,
                 std::size_t context, const EglContext& egl, Frame::Storage& storage);

// The sized internal format of a plane's texture on the calling context.
GLenum InternalFormatOf(const PlaneTexture& texture);

// The service's parameters of the texture bound to GL_TEXTURE_2D: nearest
// filters, clamped wrapping, the plane's swizzle.
void SetTextureDefaults(const std::array<GLint, 4>& swizzle) noexcept;

// Reads each texture into the target's plane through readFramebuffer.
void ReadPlanes(const TextureLayout& layout, const TextureNames& names, GLuint readFramebuffer,
                Proc::DataVideoFF& target);

// One pixel written to and read back from a texture of each of one and four
// 8-bit channels through readFramebuffer, deleted again: the driver makes
// what it makes lazily on its first transfers (its exit handlers among them)
// before the service registers its own (OglService.h: lifetime).
void PrimeTransfers(GLuint readFramebuffer) noexcept;

// Context thread only: whether 16-bit samples are integer textures (R16UI
// ...): where the context lacks EXT_texture_norm16 (every context of the
// process shares the answer), or where the test hooks ask for it.
bool SixteenBitAsInteger();
// Test hooks: 16-bit samples as integer textures even where the context has
// normalised ones; set only while no 16-bit picture lives.
void ForceSixteenBitAsInteger(bool on) noexcept;

}  // namespace Zolvane::Ogl
