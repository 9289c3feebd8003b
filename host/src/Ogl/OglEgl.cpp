// The window-less OpenGL ES 3 context of the GPU frame service (OglEgl.h).
#include "Ogl/OglEgl.h"

#include <EGL/eglext.h>

#include <charconv>
#include <iterator>
#include <stdexcept>

namespace Zolvane::Ogl {
namespace {

std::string EglErrorText(EGLint error) {
    switch (error) {
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        default:
            return "EGL error " + Hex(static_cast<unsigned>(error));
    }
}

[[noreturn]] void ThrowEgl(const std::string& step) {
    throw std::runtime_error("GPU frame service: no OpenGL ES context: " + step + " failed (" +
                             EglErrorText(eglGetError()) + ")");
}

thread_local bool t_contextCurrent = false;

}  // namespace

std::string Hex(unsigned value) {
    char digits[16];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
    return "0x" + std::string(digits, end);
}

EglContext::EglContext(EGLContext share) {
    const auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr)
        ThrowEgl("eglGetProcAddress(eglGetPlatformDisplayEXT)");
    m_display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (m_display == EGL_NO_DISPLAY)
        ThrowEgl("eglGetPlatformDisplayEXT(surfaceless)");
    EGLint major = 0, minor = 0;
    if (eglInitialize(m_display, &major, &minor) != EGL_TRUE)
        Fail("eglInitialize");
    m_initialized = true;
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE)
        Fail("eglBindAPI(OpenGL ES)");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                 EGL_NONE};
    m_context = eglCreateContext(m_display, EGL_NO_CONFIG_KHR, share, attributes);
    if (m_context == EGL_NO_CONTEXT)
        Fail("eglCreateContext(OpenGL ES 3)");
    if (eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) != EGL_TRUE)
        Fail("eglMakeCurrent(no surface)");
    t_contextCurrent = true;
}
EglContext::~EglContext() {
    Release();
}

void EglContext::Fail(const std::string& step) {
    const EGLint error = eglGetError();
    Release();
    throw std::runtime_error("GPU frame service: no OpenGL ES context: " + step + " failed (" +
                             EglErrorText(error) + ")");
}

bool EglContext::IsCurrentOnThisThread() noexcept {
    return t_contextCurrent;
}

void EglContext::Release() noexcept {
    if (m_context != EGL_NO_CONTEXT) {
        t_contextCurrent = false;
        eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(m_display, m_context);
        m_context = EGL_NO_CONTEXT;
    }
    // The display stays initialised: EGL gives every user in the process the
    // same one, and terminating it would end theirs too.
    if (m_initialized) {
        eglReleaseThread();
        m_initialized = false;
    }
}

}  // namespace Zolvane::Ogl
