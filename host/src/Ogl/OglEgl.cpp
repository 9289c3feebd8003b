// The window-less OpenGL ES 3 context of the GPU frame service (OglEgl.h).
#include "Ogl/OglEgl.h"

#include <GLES2/gl2ext.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace Zolvane::Ogl {
namespace {

// Builds and tears down one EGL context per object and carries textures between contexts as EGL
// images. The constructor runs a fixed chain of steps, and a failing step goes through Fail, which
// undoes the earlier ones and throws. The thread-local flag follows the context's life and is what
// CheckContextThread tests before GL work. The constructor refuses a context without the image
// entry points, so the image methods call them unchecked.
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

// Belongs to the thread, not to an EglContext: Release clears it whichever object set it, so a
// thread holds one context at a time.
thread_local bool t_contextCurrent = false;

// The image entry points, looked up once for the process.
struct ImageFunctions {
    PFNEGLCREATEIMAGEKHRPROC create = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC destroy = nullptr;
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC bind = nullptr;
};

const ImageFunctions& Images() {
    // Initialised by the first caller while concurrent callers wait. A pointer may be null here;
    // the constructor tests all three.
    static const ImageFunctions functions{
        reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR")),
        reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR")),
        reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"))};
    return functions;
}

bool HasExtension(const char* list, const std::string& name) {
    // The added spaces make the search match whole names: "GL_OES_EGL_image" is not found in a
    // list holding just "GL_OES_EGL_image_external". A null list finds nothing.
    const std::string all = list != nullptr ? std::string(" ") + list + " " : std::string();
    return all.find(" " + name + " ") != std::string::npos;
}

}  // namespace

std::string Hex(unsigned value) {
    // Not zero-terminated, hence the end pointer: 1282 writes "502" and gives "0x502".
    char digits[16];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
    return "0x" + std::string(digits, end);
}

std::string EglFailure(const std::string& step, EGLint error) {
    return "GPU frame service: no OpenGL ES context: " + step + " failed (" + EglErrorText(error) +
           ")";
}

EglContext::EglContext() {
    const auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr)
        Fail("eglGetProcAddress(eglGetPlatformDisplayEXT)");
    m_display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (m_display == EGL_NO_DISPLAY)
        Fail("eglGetPlatformDisplayEXT(surfaceless)");
    EGLint major = 0, minor = 0;
    if (eglInitialize(m_display, &major, &minor) != EGL_TRUE)
        Fail("eglInitialize");
    // Set before the remaining steps, so a later failure still releases EGL's per-thread state.
    m_initialized = true;
    // eglCreateContext makes a context for the API bound to the calling thread, so this comes
    // first.
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE)
        Fail("eglBindAPI(OpenGL ES)");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                 EGL_NONE};
    m_context = eglCreateContext(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (m_context == EGL_NO_CONTEXT)
        Fail("eglCreateContext(OpenGL ES 3)");
    if (eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) != EGL_TRUE)
        Fail("eglMakeCurrent(no surface)");
    // Set before the extension check, whose failure then clears it again through Release.
    t_contextCurrent = true;
    const auto* glExtensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!HasExtension(eglQueryString(m_display, EGL_EXTENSIONS), "EGL_KHR_gl_texture_2D_image") ||
        !HasExtension(glExtensions, "GL_OES_EGL_image") || Images().create == nullptr ||
        Images().destroy == nullptr || Images().bind == nullptr)
        Fail("EGL_KHR_gl_texture_2D_image and GL_OES_EGL_image");
}

EglContext::~EglContext() {
    Release();
}

void EglContext::Fail(const std::string& step) {
    // Read first, because the EGL calls in Release replace the thread's last error. Release is
    // called by hand since no destructor runs for an object whose constructor throws.
    const EGLint error = eglGetError();
    Release();
    throw std::runtime_error(EglFailure(step, error));
}

bool EglContext::IsCurrentOnThisThread() noexcept {
    return t_contextCurrent;
}

EGLImageKHR EglContext::ImageOf(GLuint texture) const noexcept {
    // Without EGL_IMAGE_PRESERVED_KHR the texels could become undefined when the image is made.
    const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_IMAGE_PRESERVED_KHR, EGL_TRUE,
                                 EGL_NONE};
    return Images().create(m_display, m_context, EGL_GL_TEXTURE_2D_KHR,
                           reinterpret_cast<EGLClientBuffer>(static_cast<std::uintptr_t>(texture)),
                           attributes);
}

void EglContext::DestroyImage(EGLImageKHR image) const noexcept {
    if (image != EGL_NO_IMAGE_KHR)
        Images().destroy(m_display, image);
}

void EglContext::BindImage(EGLImageKHR image) noexcept {
    Images().bind(GL_TEXTURE_2D, static_cast<GLeglImageOES>(image));
}

// Works on a half-built object: if eglCreateContext failed, the first block is skipped and just
// the thread state goes. The context is unbound before it is destroyed, since EGL defers deleting
// a current one.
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

void CheckContextThread() noexcept {
    if (!t_contextCurrent) {
        std::fputs("GPU frame service: GL called off its context threads\n", stderr);
        std::abort();
    }
}

}  // namespace Zolvane::Ogl
