// The driver's floor for the GPU frame service: a minimal EGL program of its
// own, no service. Each of N threads makes a surfaceless OpenGL ES 3 context
// and moves 1080p RGBA8 frames for a window of wall time: glTexSubImage2D
// (upload) or glReadPixels (read-back) of one whole frame, then glFinish,
// cycling through a ring of 8 client buffers and 8 textures of its own, as a
// stream's frames are distinct. Context layouts:
//   alone   every context a share group of its own, its own textures;
//   shared  every context in one share group (textures of the group);
//   images  every context a share group of its own; each thread's textures
//           are made by the next thread's context and reach it as EGLImages
//           (EGL_KHR_gl_texture_2D_image, GL_OES_EGL_image), as the service
//           reads a picture on a context other than the one that wrote it.
// Usage: ferrolink-gpu-floor upload|readback THREADS alone|shared|images [SECONDS]
// Prints: total frames/s, the slowest and the fastest thread's frames/s.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// After gl3.h, whose platform macros it needs.
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRing = 8;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 4;

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "ferrolink-gpu-floor: %s failed (EGL 0x%x, GL 0x%x)\n", what,
                 unsigned(eglGetError()), unsigned(glGetError()));
    std::exit(1);
}

EGLDisplay Display() {
    static const EGLDisplay display = [] {
        const auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getDisplay == nullptr)
            Die("eglGetPlatformDisplayEXT");
        const EGLDisplay made =
            getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (made == EGL_NO_DISPLAY || eglInitialize(made, nullptr, nullptr) != EGL_TRUE)
            Die("eglInitialize");
        return made;
    }();
    return display;
}

EGLContext MakeContext(EGLContext share) {
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    const EGLContext context = eglCreateContext(Display(), EGL_NO_CONFIG_KHR, share, attributes);
    if (context == EGL_NO_CONTEXT)
        Die("eglCreateContext");
    return context;
}

void MakeCurrent(EGLContext context) {
    if (eglMakeCurrent(Display(), EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE)
        Die("eglMakeCurrent");
}

GLuint MakeTexture() {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth, kHeight);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return texture;
}

struct Run {
    bool upload = true;
    std::string layout;
    int threads = 1;
    std::chrono::duration<double> window{2.0};
};

struct Thread {
    EGLContext context = EGL_NO_CONTEXT;
    std::vector<EGLImageKHR> images;  // layout images: made by this thread for the previous one
    std::uint64_t frames = 0;
};

void Work(const Run& run, std::vector<Thread>& threads, int index, std::barrier<>& made,
          std::barrier<>& go, std::atomic<bool>& stop) {
    Thread& self = threads[std::size_t(index)];
    MakeCurrent(self.context);
    std::vector<GLuint> textures(kRing, 0);
    const bool images = run.layout == "images";
    if (images) {
        // This thread makes the textures the previous thread uses.
        const auto create =
            reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        for (int k = 0; k < kRing; ++k) {
            const GLuint texture = MakeTexture();
            const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
            const EGLImageKHR image =
                create(Display(), self.context, EGL_GL_TEXTURE_2D_KHR,
                       reinterpret_cast<EGLClientBuffer>(std::uintptr_t(texture)), attributes);
            if (image == EGL_NO_IMAGE_KHR)
                Die("eglCreateImageKHR");
            self.images.push_back(image);
        }
        glFinish();
    }
    made.arrive_and_wait();
    if (images) {
        const auto bind = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        const Thread& maker = threads[std::size_t((index + 1) % run.threads)];
        glGenTextures(kRing, textures.data());
        for (int k = 0; k < kRing; ++k) {
            glBindTexture(GL_TEXTURE_2D, textures[std::size_t(k)]);
            bind(GL_TEXTURE_2D, static_cast<GLeglImageOES>(maker.images[std::size_t(k)]));
        }
    } else {
        for (GLuint& texture : textures)
            texture = MakeTexture();
    }
    std::vector<std::vector<std::uint8_t>> buffers(kRing, std::vector<std::uint8_t>(kFrameBytes));
    for (int k = 0; k < kRing; ++k)
        std::memset(buffers[std::size_t(k)].data(), 0x20 + k, kFrameBytes);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (glGetError() != GL_NO_ERROR)
        Die("setting up");
    go.arrive_and_wait();
    std::uint64_t frames = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t k = frames % kRing;
        if (run.upload) {
            glBindTexture(GL_TEXTURE_2D, textures[k]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                            buffers[k].data());
        } else {
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[k],
                                   0);
            glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, buffers[k].data());
        }
        glFinish();
        ++frames;
    }
    if (glGetError() != GL_NO_ERROR)
        Die("the transfers");
    self.frames = frames;
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(kRing, textures.data());
    made.arrive_and_wait();  // every import is gone before the images' makers end
    eglMakeCurrent(Display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s upload|readback THREADS alone|shared|images [SECONDS]\n",
                     argv[0]);
        return 2;
    }
    Run run;
    run.upload = std::string(argv[1]) == "upload";
    run.threads = std::max(1, std::atoi(argv[2]));
    run.layout = argv[3];
    if (argc > 4)
        run.window = std::chrono::duration<double>(std::atof(argv[4]));
    std::vector<Thread> threads(std::size_t(run.threads));
    const EGLContext root = run.layout == "shared" ? MakeContext(EGL_NO_CONTEXT) : EGL_NO_CONTEXT;
    for (Thread& thread : threads)
        thread.context = MakeContext(root);
    std::barrier made(run.threads);
    std::barrier go(run.threads + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < run.threads; ++i)
        workers.emplace_back([&, i] { Work(run, threads, i, made, go, stop); });
    go.arrive_and_wait();
    const auto opened = Clock::now();
    std::this_thread::sleep_for(run.window);
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    std::uint64_t total = 0, slowest = ~std::uint64_t{0}, fastest = 0;
    for (const Thread& thread : threads) {
        total += thread.frames;
        slowest = std::min(slowest, thread.frames);
        fastest = std::max(fastest, thread.frames);
    }
    std::printf("%.1f %.1f %.1f\n", double(total) / seconds, double(slowest) / seconds,
                double(fastest) / seconds);
    return 0;
}
