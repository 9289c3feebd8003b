// The GPU frame service's texture pool (OglTexturePool.h).
#include "Ogl/OglTexturePool.h"

#include <algorithm>
#include <stdexcept>

#include "Ogl/OglEgl.h"

namespace Zolvane::Ogl {

// Every context gets its entry here, so an index below the count is valid from the start. The byte
// limit is one budget that all contexts share.
TexturePool::TexturePool(std::size_t contexts, std::size_t maxSpareBytes)
    : m_maxSpareBytes(maxSpareBytes), m_contexts(contexts) {}

PooledTexture TexturePool::Take(std::size_t context, const EglContext& egl,
                                const TextureShape& shape) {
    CheckContextThread();
    const Key key{shape.internalFormat, shape.width, shape.height};
    // The cast comes first so that the product is computed in std::size_t. A 1920 by 1080 texture
    // with 4 bytes per texel counts 8294400 bytes.
    const std::size_t bytes = std::size_t(shape.width) * shape.height * shape.texelBytes;
    {
        Base::MutexLock lock(m_mutex);
        Context& own = m_contexts[context];
        // The storage is immutable, so only a spare of exactly the same format, width and height
        // will do.
        const auto spare = own.spare.find(key);
        if (spare != own.spare.end()) {
            const GLuint name = spare->second;
            own.spare.erase(spare);
            m_spareBytes -= bytes;
            // Read again after the unlock, which relies on a context's entries being added and
            // removed on its own thread alone. The reused texture keeps its serial and image, so
            // imports in other contexts stay valid.
            const Made& made = own.made.at(name);
            m_live.fetch_add(1);
            lock.Unlock();
            glBindTexture(GL_TEXTURE_2D, name);
            return {name, made.image, made.serial};
        }
    }
    PooledTexture texture;
    glGenTextures(1, &texture.name);
    glBindTexture(GL_TEXTURE_2D, texture.name);
    glTexStorage2D(GL_TEXTURE_2D, 1, shape.internalFormat, shape.width, shape.height);
    texture.image = egl.ImageOf(texture.name);
    try {
        if (texture.image == EGL_NO_IMAGE_KHR)
            throw std::runtime_error(EglFailure("eglCreateImageKHR(texture)", eglGetError()));
        Base::MutexLock lock(m_mutex);
        // One counter serves all contexts, because GL names can repeat between contexts and after
        // a deletion, while a serial does not.
        texture.serial = ++m_lastSerial;
        m_contexts[context].made.emplace(texture.name,
                                         Made{key, bytes, texture.image, texture.serial});
    } catch (...) {
        egl.DestroyImage(texture.image);
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &texture.name);
        throw;
    }
    m_live.fetch_add(1);
    return texture;
}

void TexturePool::Give(std::size_t context, const EglContext& egl, std::span<const GLuint> names,
                       std::vector<std::uint64_t>& deleted) noexcept {
    CheckContextThread();
    for (const GLuint name : names) {
        EGLImageKHR image = EGL_NO_IMAGE_KHR;
        {
            Base::MutexLock lock(m_mutex);
            Context& own = m_contexts[context];
            // A name this context has no record of is skipped, for instance one that arrives after
            // Clear().
            const auto made = own.made.find(name);
            if (made == own.made.end())
                continue;
            try {
                // Filling the budget exactly is allowed. With 64 MiB (67108864 bytes) and textures
                // of 8294400 bytes, eight are kept and the ninth is deleted.
                if (m_spareBytes + made->second.bytes <= m_maxSpareBytes) {
                    // Added before the bytes are counted, so a failed insertion leaves the sum
                    // right.
                    own.spare.emplace(made->second.key, name);
                    m_spareBytes += made->second.bytes;
                    continue;
                }
            } catch (...) {
                // No room to keep it: delete it.
            }
            image = made->second.image;
            try {
                deleted.push_back(made->second.serial);
            } catch (...) {
                // The other contexts keep their import until they end.
            }
            own.made.erase(made);
        }
        // The driver calls run after the mutex is released, so other contexts can use the pool
        // meanwhile.
        egl.DestroyImage(image);
        glDeleteTextures(1, &name);
    }
}

// Makes no GL call and may run on any thread. A match among the released names is a forecast:
// Give() can still delete that texture when the budget is full, and Take() then makes a new one.
bool TexturePool::CanReuse(std::size_t context, const TextureShape& shape,
                           std::span<const GLuint> released) const {
    const Key key{shape.internalFormat, shape.width, shape.height};
    Base::MutexLock lock(m_mutex);
    const Context& own = m_contexts[context];
    if (own.spare.find(key) != own.spare.end())
        return true;
    return std::any_of(released.begin(), released.end(), [&](GLuint name) {
        const auto made = own.made.find(name);
        return made != own.made.end() && made->second.key == key;
    });
}

std::size_t TexturePool::SpareBytes() const {
    Base::MutexLock lock(m_mutex);
    return m_spareBytes;
}

void TexturePool::Clear(std::size_t context, const EglContext& egl) noexcept {
    CheckContextThread();
    Context ended;
    {
        Base::MutexLock lock(m_mutex);
        // Both maps move out together, as the byte count below looks up each spare's size in made.
        // A later Give() for this context finds no entries.
        ended.made.swap(m_contexts[context].made);
        ended.spare.swap(m_contexts[context].spare);
        for (const auto& [key, name] : ended.spare)
            m_spareBytes -= ended.made.at(name).bytes;
    }
    for (const auto& [key, name] : ended.spare)
        glDeleteTextures(1, &name);
    // Textures that pictures still hold die with the context; their images go now.
    for (const auto& [name, made] : ended.made)
        egl.DestroyImage(made.image);
}

}  // namespace Zolvane::Ogl
