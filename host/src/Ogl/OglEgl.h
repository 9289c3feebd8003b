// The GPU frame service's EGL side: a window-less OpenGL ES 3 context on
// Mesa's surfaceless platform (the GPU's driver, or Mesa's software
// rasteriser where there is no GPU), current on the thread that made it and
// released by that thread when destroyed. A context made with another as its
// share partner joins that one's share group: textures and sync objects are
// objects of the group, framebuffers stay the context's own. Construction
// raises std::runtime_error carrying EGL's reason when no display or context
// can be made. The display is never terminated: EGL gives every user in the
// process the same one.
//
// IsCurrentOnThisThread() tells whether the calling thread holds one of
// these contexts; every function of the service that calls GL asserts it in
// debug builds (AssertContextThread).
#pragma once

#include <EGL/egl.h>

#include <cassert>
#include <string>

namespace Zolvane::Ogl {

// "0x" and the value in hexadecimal, for GL and EGL error codes.
std::string Hex(unsigned value);

class EglContext {
  public:
    // share: a context of the group to join, or EGL_NO_CONTEXT for a new group.
    explicit EglContext(EGLContext share = EGL_NO_CONTEXT);
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    EGLContext Handle() const noexcept { return m_context; }
    static bool IsCurrentOnThisThread() noexcept;

  private:
    [[noreturn]] void Fail(const std::string& step);
    void Release() noexcept;

    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    bool m_initialized = false;
};

inline void AssertContextThread() noexcept {
    assert(EglContext::IsCurrentOnThisThread() && "GL called off the GPU service's contexts");
}

}  // namespace Zolvane::Ogl
