// The GPU frame service's EGL side: a window-less OpenGL ES 3 context on
// Mesa's surfaceless platform (the GPU's driver, or Mesa's software
// rasteriser where there is no GPU), current on the thread that made it and
// released by that thread when destroyed. Construction raises
// std::runtime_error carrying EGL's reason when no display or context can be
// made. The display is never terminated: EGL gives every user in the process
// the same one.
#pragma once

#include <EGL/egl.h>

#include <string>

namespace Zolvane::Ogl {

// "0x" and the value in hexadecimal, for GL and EGL error codes.
std::string Hex(unsigned value);

class EglContext {
  public:
    EglContext();
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

  private:
    [[noreturn]] void Fail(const std::string& step);
    void Release() noexcept;

    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    bool m_initialized = false;
};

}  // namespace Zolvane::Ogl
