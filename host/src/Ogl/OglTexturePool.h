// The GPU frame service's textures: every texture a picture holds is made
// here, on the context that writes it, together with an EGLImage of it
// through which the other contexts read it; a released one is kept for a new
// picture of the same shape on the same context (allocating a texture costs
// far more than filling one) while the kept ones of all contexts stay within
// one byte budget; beyond it a released texture and its image are deleted.
//
// Each context's textures are that context's own: Take, Give and Clear for a
// context run on its thread, any context thread at the same time as the
// others (the pool's mutex guards its maps and is never held across a GL
// call). A texture is given back only once no picture holds it, and the GL
// work that wrote it was complete before its picture existed, so the next
// upload on that context may write it at once. Every texture made has a
// serial of its own, never reused, by which the contexts that imported its
// image know it.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Base/Mutex.h"

namespace Zolvane::Ogl {

class EglContext;

// An immutable 2D texture of one level.
struct TextureShape {
    GLenum internalFormat = GL_RGBA8;
    int width = 0;  // texels
    int height = 0;
    int texelBytes = 4;
};

struct PooledTexture {
    GLuint name = 0;
    EGLImageKHR image = EGL_NO_IMAGE_KHR;
    std::uint64_t serial = 0;
};

class TexturePool {
  public:
    static constexpr std::size_t kDefaultSpareBytes = std::size_t{64} << 20;

    // contexts: how many contexts there are, by index 0 to contexts - 1.
    explicit TexturePool(std::size_t contexts, std::size_t maxSpareBytes = kDefaultSpareBytes);

    // A texture of that shape on the context, bound to GL_TEXTURE_2D: a kept
    // one or a new one. Its contents and parameters are undefined.
    PooledTexture Take(std::size_t context, const EglContext& egl, const TextureShape& shape);
    // The context's textures no picture holds any more: kept, or deleted with
    // their images, whose serials go to deleted. Names the pool did not make
    // are ignored.
    void Give(std::size_t context, const EglContext& egl, std::span<const GLuint> names,
              std::vector<std::uint64_t>& deleted) noexcept;
    // Deletes the context's kept textures and the images of all its
    // textures, and forgets them: the context ends.
    void Clear(std::size_t context, const EglContext& egl) noexcept;

    // Whether Take(context, shape) would reuse a texture: a kept one, or one
    // of released (the context's, not yet given back).
    bool CanReuse(std::size_t context, const TextureShape& shape,
                  std::span<const GLuint> released) const;

    // Textures taken and not yet released by their picture (counted by the
    // service as pictures release them, on any thread).
    std::int64_t Live() const noexcept { return m_live.load(); }
    void Released(std::size_t count) noexcept { m_live.fetch_sub(std::int64_t(count)); }
    std::size_t MaxSpareBytes() const noexcept { return m_maxSpareBytes; }
    // Bytes of the textures kept for reuse, all contexts together.
    std::size_t SpareBytes() const;

  private:
    using Key = std::tuple<GLenum, int, int>;  // internal format, width, height
    struct Made {
        Key key;
        std::size_t bytes;
        EGLImageKHR image;
        std::uint64_t serial;
    };
    struct Context {
        std::unordered_map<GLuint, Made> made;  // every one it made and has not deleted
        std::multimap<Key, GLuint> spare;
    };

    const std::size_t m_maxSpareBytes;
    mutable Base::Mutex m_mutex;
    std::vector<Context> m_contexts ZOLVANE_GUARDED_BY(m_mutex);  // by index
    std::size_t m_spareBytes ZOLVANE_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_lastSerial ZOLVANE_GUARDED_BY(m_mutex) = 0;
    std::atomic<std::int64_t> m_live{0};  // read by the test hooks on any thread
};

}  // namespace Zolvane::Ogl
