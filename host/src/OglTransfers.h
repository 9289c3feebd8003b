// How a GPU picture's planes live in textures, and the copies between a
// system-memory frame's planes and those textures.
//
// One texture per plane of the format, holding the plane's bytes unchanged:
// a texel per pixel where a pixel takes one, two or four bytes in the plane
// (R8, RG8, RGBA8), else the plane's bytes four to an RGBA8 texel; pal8's
// palette is a 256x1 RGBA8 texture after the index plane.
//
// WritePlanes and ReadPlanes run on a context thread, on textures of the
// layout's shapes; they leave GL's unpack/pack state, texture and framebuffer
// bindings as they found them (defaults) and report nothing themselves: the
// caller reads glGetError() afterwards.
#pragma once

#include <GLES3/gl3.h>

#include <array>

#include "OglTexturePool.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Ogl {

// How one plane of a pixel format lives in a texture.
struct PlaneTexture {
    GLenum internalFormat = GL_RGBA8;
    GLenum format = GL_RGBA;
    int texelBytes = 4;
    int width = 0;  // texels
    int height = 0;
    int rowBytes = 0;  // bytes of one row of the plane itself

    TextureShape Shape() const noexcept { return {internalFormat, width, height, texelBytes}; }
};

struct TextureLayout {
    int planes = 0;
    std::array<PlaneTexture, Frame::kMaxTextures> textures{};
};

using TextureNames = std::array<GLuint, Frame::kMaxTextures>;

// The format and geometry are those of a system-memory frame, which libavutil
// has accepted.
TextureLayout LayoutOf(Proc::PixFmt pixFmt, const Proc::FrameInfo& info);

// Takes a texture per plane from the pool into names and fills it with the
// source's plane.
void WritePlanes(const TextureLayout& layout, const Proc::DataVideoFF& source, TexturePool& pool,
                 TextureNames& names);

// Reads each texture into the target's plane through readFramebuffer.
void ReadPlanes(const TextureLayout& layout, const TextureNames& names, GLuint readFramebuffer,
                Proc::DataVideoFF& target);

}  // namespace Zolvane::Ogl
