// The GPU frame service's texture pool (OglTexturePool.h).
#include "Ogl/OglTexturePool.h"

#include <vector>

#include "Ogl/OglEgl.h"

namespace Zolvane::Ogl {

GLuint TexturePool::Take(const TextureShape& shape) {
    AssertContextThread();
    const Key key{shape.internalFormat, shape.width, shape.height};
    const std::size_t bytes = std::size_t(shape.width) * shape.height * shape.texelBytes;
    GLuint name = 0;
    {
        Base::MutexLock lock(m_mutex);
        const auto spare = m_spare.find(key);
        if (spare != m_spare.end()) {
            name = spare->second;
            m_spare.erase(spare);
            m_spareBytes -= bytes;
        }
    }
    m_live.fetch_add(1);
    if (name != 0) {
        glBindTexture(GL_TEXTURE_2D, name);
        return name;
    }
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, 1, shape.internalFormat, shape.width, shape.height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    try {
        Base::MutexLock lock(m_mutex);
        m_made.emplace(name, Made{key, bytes});
    } catch (...) {
        m_live.fetch_sub(1);
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &name);
        throw;
    }
    return name;
}

void TexturePool::Give(std::span<const GLuint> names) noexcept {
    AssertContextThread();
    for (const GLuint name : names) {
        m_live.fetch_sub(1);
        bool kept = false;
        {
            Base::MutexLock lock(m_mutex);
            const auto made = m_made.find(name);
            if (made == m_made.end())
                continue;
            try {
                if (m_spareBytes + made->second.bytes <= m_maxSpareBytes) {
                    m_spare.emplace(made->second.key, name);
                    m_spareBytes += made->second.bytes;
                    kept = true;
                }
            } catch (...) {
                // No room to keep it: delete it.
            }
            if (!kept)
                m_made.erase(made);
        }
        if (!kept)
            glDeleteTextures(1, &name);
    }
}

std::size_t TexturePool::SpareBytes() const {
    Base::MutexLock lock(m_mutex);
    return m_spareBytes;
}

void TexturePool::Clear() noexcept {
    AssertContextThread();
    std::vector<GLuint> spare;
    {
        Base::MutexLock lock(m_mutex);
        try {
            spare.reserve(m_spare.size());
            for (const auto& [key, name] : m_spare)
                spare.push_back(name);
        } catch (...) {
            // Out of memory: the kept textures die with the share group.
        }
    }
    if (!spare.empty())
        glDeleteTextures(static_cast<GLsizei>(spare.size()), spare.data());
    Forget();
}

void TexturePool::Forget() noexcept {
    Base::MutexLock lock(m_mutex);
    m_spare.clear();
    m_spareBytes = 0;
    m_made.clear();
    m_live.store(0);
}

}  // namespace Zolvane::Ogl
