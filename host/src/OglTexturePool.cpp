// The GPU frame service's texture pool (OglTexturePool.h).
#include "OglTexturePool.h"

namespace Zolvane::Ogl {

GLuint TexturePool::Take(const TextureShape& shape) {
    const Key key{shape.internalFormat, shape.width, shape.height};
    m_live.fetch_add(1);
    // Immutable storage cannot be resized, so only an exact match of internal format, width and
    // height can be reused.
    const auto spare = m_spare.find(key);
    if (spare != m_spare.end()) {
        const GLuint name = spare->second;
        m_spare.erase(spare);
        // Takes off what Give() added for this texture. The key leaves texelBytes out, so an
        // internal format has to come with one texel size for the count to stay right.
        m_spareBytes -= std::size_t(shape.width) * shape.height * shape.texelBytes;
        glBindTexture(GL_TEXTURE_2D, name);
        return name;
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    m_made.emplace(name, Made{key, std::size_t(shape.width) * shape.height * shape.texelBytes});
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, 1, shape.internalFormat, shape.width, shape.height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return name;
}

void TexturePool::Give(std::span<const GLuint> names) noexcept {
    for (const GLuint name : names) {
        m_live.fetch_sub(1);
        const auto made = m_made.find(name);
        if (made == m_made.end())
            continue;
        try {
            // A 1920x1080 RGBA8 texture takes 8,294,400 bytes, so eight of them fit the budget and
            // a ninth is deleted. The count grows only after emplace() succeeded: a throw leaves
            // it unchanged and falls through to the deletion.
            if (m_spareBytes + made->second.bytes <= kMaxSpareBytes) {
                m_spare.emplace(made->second.key, name);
                m_spareBytes += made->second.bytes;
                continue;
            }
        } catch (...) {
            // No room to keep it: delete it.
        }
        m_made.erase(made);
        glDeleteTextures(1, &name);
    }
}

void TexturePool::Clear() noexcept {
    for (const auto& [key, name] : m_spare)
        glDeleteTextures(1, &name);
    // Comes last, because it drops the list of names the loop deletes from.
    Forget();
}

void TexturePool::Forget() noexcept {
    m_spare.clear();
    m_spareBytes = 0;
    m_made.clear();
    m_live.store(0);
}

}  // namespace Zolvane::Ogl
