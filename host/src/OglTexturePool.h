// The GPU frame service's textures: every texture a picture holds is made
// here, and a released one is kept for a new picture of the same shape
// (allocating a texture costs far more than filling one) while the kept ones
// stay within a byte budget; beyond it a released texture is deleted.
//
// Context thread only, every operation: the pool calls GL. Textures still
// kept when the context ends die with it (Clear() deletes them first where
// the context is still current).
#pragma once

#include <GLES3/gl3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>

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
    static constexpr std::size_t kMaxSpareBytes = std::size_t{64} << 20;

    // A texture of that shape, bound to GL_TEXTURE_2D: a kept one or a new
    // one with nearest filtering. Its contents are undefined.
    GLuint Take(const TextureShape& shape);
    // The textures no picture holds any more: kept or deleted. Names the pool
    // did not make are only counted.
    void Give(std::span<const GLuint> names) noexcept;
    // Deletes the kept textures and forgets every texture it made.
    void Clear() noexcept;

    // Textures taken and not given back.
    std::int64_t Live() const noexcept { return m_live.load(); }
    // The context ended and took every texture with it.
    void Forget() noexcept;

  private:
    using Key = std::tuple<GLenum, int, int>;  // internal format, width, height
    struct Made {
        Key key;
        std::size_t bytes;
    };

    std::unordered_map<GLuint, Made> m_made;  // every texture the pool made
    std::multimap<Key, GLuint> m_spare;
    std::size_t m_spareBytes = 0;
    std::atomic<std::int64_t> m_live{0};  // read by the test hooks on any thread
};

}  // namespace Zolvane::Ogl
