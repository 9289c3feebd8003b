// The GPU frame service's EGL side: a window-less OpenGL ES 3 context on
// Mesa's surfaceless platform (the GPU's driver, or Mesa's software
// rasteriser where there is no GPU), current on the thread that made it and
// released by that thread when destroyed. Each context is a share group of
// its own (the driver serialises the uploads of one share group); a texture
// reaches the other contexts as an EGLImage (EGL_KHR_gl_texture_2D_image)
// that each of them binds to a texture of its own (GL_OES_EGL_image).
// Construction raises std::runtime_error carrying EGL's reason when no
// display or context can be made, or the context lacks those extensions. The
// display is never terminated: EGL gives every user in the process the same
// one.
//
// IsCurrentOnThisThread() tells whether the calling thread holds one of
// these contexts; every function of the service that calls GL checks it,
// in every build (CheckContextThread aborts with a message otherwise).
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <string>

namespace Zolvane::Ogl {

// "0x" and the value in hexadecimal, for GL and EGL error codes.
std::string Hex(unsigned value);

// The one message of every EGL failure: the step and EGL's error.
std::string EglFailure(const std::string& step, EGLint error);

class EglContext {
  public:
    EglContext();
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    EGLDisplay Display() const noexcept { return m_display; }
    EGLContext Handle() const noexcept { return m_context; }
    static bool IsCurrentOnThisThread() noexcept;

    // The texture of this context, bound to GL_TEXTURE_2D, as an image any
    // context can bind; EGL_NO_IMAGE_KHR when EGL refuses.
    EGLImageKHR ImageOf(GLuint texture) const noexcept;
    void DestroyImage(EGLImageKHR image) const noexcept;
    // Binds the image as the storage of the texture bound to GL_TEXTURE_2D.
    static void BindImage(EGLImageKHR image) noexcept;

  private:
    [[noreturn]] void Fail(const std::string& step);
    void Release() noexcept;

    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    bool m_initialized = false;
};

// Aborts with a message when the calling thread holds none of the service's
// contexts: GL called elsewhere would act on a host's context or on none.
void CheckContextThread() noexcept;

}  // namespace Zolvane::Ogl
