// The GPU frame service's textures: every texture a picture holds is made
// here, and a released one is kept for a new picture of the same shape
// (allocating a texture costs far more than filling one) while the kept ones
// stay within a byte budget; beyond it a released texture is deleted.
//
// One pool serves every context of the service's share group; any context
// thread may call any operation at the same time as the others (the pool's
// mutex guards its maps and is never held across a GL call). A texture is
// given back only once the GL work that wrote it is known to be complete, so
// whichever context takes it next may write it at once. Textures still kept
// when the service ends die with the share group (Clear() deletes them first
// where a context is still current).
#pragma once

#include <GLES3/gl3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>

#include "Base/Mutex.h"

namespace Zolvane::Ogl {

// An immutable 2D texture of one level.
struct TextureShape {
    GLenum internalFormat = GL_RGBA8;
    int width = 0;  // texels
    int height = 0;
    int texelBytes = 4;
};

class TexturePool {
  public:
    static constexpr std::size_t kDefaultSpareBytes = std::size_t{64} << 20;

    explicit TexturePool(std::size_t maxSpareBytes = kDefaultSpareBytes) noexcept
        : m_maxSpareBytes(maxSpareBytes) {}

    // A texture of that shape, bound to GL_TEXTURE_2D: a kept one or a new
    // one with nearest filtering. Its contents are undefined.
    GLuint Take(const TextureShape& shape);
    // The textures no picture holds any more: kept or deleted. Names the pool
    // did not make are only counted.
    void Give(std::span<const GLuint> names) noexcept;
    // Deletes the kept textures and forgets every texture it made.
    void Clear() noexcept;
    // The share group ended and took every texture with it.
    void Forget() noexcept;

    // Textures taken and not given back.
    std::int64_t Live() const noexcept { return m_live.load(); }
    std::size_t MaxSpareBytes() const noexcept { return m_maxSpareBytes; }
    // Bytes of the textures kept for reuse.
    std::size_t SpareBytes() const;

  private:
    using Key = std::tuple<GLenum, int, int>;  // internal format, width, height
    struct Made {
        Key key;
        std::size_t bytes;
    };

    const std::size_t m_maxSpareBytes;
    mutable Base::Mutex m_mutex;
    std::unordered_map<GLuint, Made> m_made ZOLVANE_GUARDED_BY(m_mutex);  // every one it made
    std::multimap<Key, GLuint> m_spare ZOLVANE_GUARDED_BY(m_mutex);
    std::size_t m_spareBytes ZOLVANE_GUARDED_BY(m_mutex) = 0;
    std::atomic<std::int64_t> m_live{0};  // read by the test hooks on any thread
};

}  // namespace Zolvane::Ogl
