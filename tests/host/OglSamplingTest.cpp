// GPU pictures as a GPU consumer sees them: a small shader samples each
// plane's texture and draws it into an RGBA8 framebuffer on the service's
// context; the pixels read back are compared with what the test computes from
// the source's bytes by its own reading of each format's memory layout.
#include <GLES3/gl3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "support/Frames.h"
#include "support/Pictures.h"

namespace Zolvane::Ogl {
namespace {

using Proc::ColorSpace;
using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::IDataVideo;
using Proc::PixFmt;
using Proc::Testing::Ff;
using Hooks = Testing::ServiceHooks;

PixFmt Named(const char* name) {
    const std::optional<PixFmt> format = Proc::PixFmtFromName(name);
    if (!format)
        throw std::invalid_argument(std::string("unknown pixel format ") + name);
    return *format;
}

// A system-memory frame whose every plane byte depends on its place, so a
// swapped sample, row or plane shows.
boost::intrusive_ptr<IDataVideo> Pattern(PixFmt format, const FrameInfo& info) {
    auto frame = DataVideoFF::Create(ColorSpace{}, format, info);
    for (int plane = 0; plane < Ff(frame).PlaneCount(); ++plane) {
        const auto bytes = Ff(frame).Plane(plane);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + plane * 71 + i / 253);
    }
    return frame;
}

// One plane as the test reads it from memory: a pixel takes `step` bytes,
// and holds its samples, in the format's component order (R, G, B, A or
// Y, Cb, Cr, A), at these byte offsets, `sampleBytes` little-endian bytes each.
struct PlaneBytes {
    int widthShift = 0;  // of the chroma planes' subsampling
    int heightShift = 0;
    int step = 1;
    int sampleBytes = 1;
    std::vector<int> offsets{0};
};

struct Case {
    const char* name;
    std::vector<PlaneBytes> planes;
};

const PlaneBytes kLuma{};
const PlaneBytes kLuma16{0, 0, 2, 2, {0}};

std::vector<Case> Cases() {
    auto chroma = [](int w, int h, int step = 1, std::vector<int> offsets = {0},
                     int sampleBytes = 1) {
        return PlaneBytes{w, h, step, sampleBytes, std::move(offsets)};
    };
    auto packed = [](int step, std::vector<int> offsets, int sampleBytes = 1) {
        return PlaneBytes{0, 0, step, sampleBytes, std::move(offsets)};
    };
    return {
        {"rgb24", {packed(3, {0, 1, 2})}},
        {"bgr24", {packed(3, {2, 1, 0})}},
        {"rgba", {packed(4, {0, 1, 2, 3})}},
        {"bgra", {packed(4, {2, 1, 0, 3})}},
        {"argb", {packed(4, {1, 2, 3, 0})}},
        {"abgr", {packed(4, {3, 2, 1, 0})}},
        {"rgb0", {packed(4, {0, 1, 2})}},
        {"bgr0", {packed(4, {2, 1, 0})}},
        {"0rgb", {packed(4, {1, 2, 3})}},
        {"0bgr", {packed(4, {3, 2, 1})}},
        {"gray", {kLuma}},
        {"ya8", {packed(2, {0, 1})}},
        {"yuv420p", {kLuma, chroma(1, 1), chroma(1, 1)}},
        {"yuv410p", {kLuma, chroma(2, 2), chroma(2, 2)}},
        {"yuva420p", {kLuma, chroma(1, 1), chroma(1, 1), kLuma}},
        {"gbrp", {kLuma, kLuma, kLuma}},
        {"nv12", {kLuma, chroma(1, 1, 2, {0, 1})}},
        {"nv21", {kLuma, chroma(1, 1, 2, {1, 0})}},
        {"gray16le", {kLuma16}},
        {"ya16le", {packed(4, {0, 2}, 2)}},
        {"yuv420p10le", {kLuma16, chroma(1, 1, 2, {0}, 2), chroma(1, 1, 2, {0}, 2)}},
        {"yuv444p16le", {kLuma16, kLuma16, kLuma16}},
        {"p010le", {kLuma16, chroma(1, 1, 4, {0, 2}, 2)}},
        {"rgba64le", {packed(8, {0, 2, 4, 6}, 2)}},
        {"bgra64le", {packed(8, {4, 2, 0, 6}, 2)}},
    };
}

const FrameInfo kSizes[] = {{33, 17}, {1, 1}, {1001, 70}};

constexpr const char* kVertexShader = R"(#version 300 es
void main() {
    vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
})";

// An 8-bit plane: its samples as they are.
constexpr const char* kColourShader = R"(#version 300 es
precision highp float;
uniform highp sampler2D picture;
out vec4 colour;
void main() { colour = texelFetch(picture, ivec2(gl_FragCoord.xy), 0); })";

// A 16-bit plane: two of its channels (pair 0: R, G; pair 1: B, A) as high
// and low bytes. WORDS is the texel as 16-bit words, from a normalised or an
// integer texture.
constexpr const char* kWordsShader = R"(
precision highp float;
uniform int pair;
out vec4 colour;
void main() {
    uvec4 words = WORDS;
    uvec2 two = pair == 0 ? words.xy : words.zw;
    colour = vec4(uvec4(two.x >> 8, two.x & 255u, two.y >> 8, two.y & 255u)) / 255.0;
})";

// pal8: the palette entry each index names.
constexpr const char* kPaletteShader = R"(#version 300 es
precision highp float;
uniform highp sampler2D picture;
uniform highp sampler2D palette;
out vec4 colour;
void main() {
    int index = int(texelFetch(picture, ivec2(gl_FragCoord.xy), 0).r * 255.0 + 0.5);
    colour = texelFetch(palette, ivec2(index, 0), 0);
})";

enum class Sampling { Colour, NormalisedWords, IntegerWords, Palette };

// GL objects of one check, made and deleted on the context thread.
class Drawer {
  public:
    Drawer() {
        glGenFramebuffers(1, &m_framebuffer);
        glGenTextures(1, &m_target);
    }
    ~Drawer() {
        for (GLuint program : m_programs) {
            if (program != 0)
                glDeleteProgram(program);
        }
        glDeleteTextures(1, &m_target);
        glDeleteFramebuffers(1, &m_framebuffer);
    }
    Drawer(const Drawer&) = delete;
    Drawer& operator=(const Drawer&) = delete;

    // Draws width x height pixels of the textures through the sampling and
    // returns them, four bytes each, row by row.
    std::vector<std::uint8_t> Draw(Sampling sampling, std::array<GLuint, 2> textures, int width,
                                   int height, int pair = 0) {
        const GLuint program = Program(sampling);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "picture"), 0);
        glUniform1i(glGetUniformLocation(program, "palette"), 1);
        glUniform1i(glGetUniformLocation(program, "pair"), pair);
        glBindTexture(GL_TEXTURE_2D, m_target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_target, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        for (int unit = 1; unit >= 0; --unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, textures[unit]);
        }
        glViewport(0, 0, width, height);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());

        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        for (int unit = 1; unit >= 0; --unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        glUseProgram(0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return pixels;
    }

  private:
    GLuint Program(Sampling sampling) {
        GLuint& program = m_programs[int(sampling)];
        if (program != 0)
            return program;
        std::string fragment;
        switch (sampling) {
            case Sampling::Colour:
                fragment = kColourShader;
                break;
            case Sampling::NormalisedWords:
                fragment = std::string("#version 300 es\nuniform highp sampler2D picture;\n") +
                           "#define WORDS uvec4(round(texelFetch(picture, "
                           "ivec2(gl_FragCoord.xy), 0) * 65535.0))\n" +
                           kWordsShader;
                break;
            case Sampling::IntegerWords:
                fragment = std::string("#version 300 es\nuniform highp usampler2D picture;\n") +
                           "#define WORDS texelFetch(picture, ivec2(gl_FragCoord.xy), 0)\n" +
                           kWordsShader;
                break;
            case Sampling::Palette:
                fragment = kPaletteShader;
                break;
        }
        program = glCreateProgram();
        const GLuint shaders[] = {Compile(GL_VERTEX_SHADER, kVertexShader),
                                  Compile(GL_FRAGMENT_SHADER, fragment.c_str())};
        for (GLuint shader : shaders) {
            glAttachShader(program, shader);
            glDeleteShader(shader);
        }
        glLinkProgram(program);
        GLint linked = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE) << "program does not link";
        return program;
    }

    static GLuint Compile(GLenum kind, const char* source) {
        const GLuint shader = glCreateShader(kind);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint compiled = GL_FALSE;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        if (compiled != GL_TRUE) {
            char log[1024] = {};
            glGetShaderInfoLog(shader, sizeof log, nullptr, log);
            ADD_FAILURE() << "shader does not compile: " << log;
        }
        return shader;
    }

    GLuint m_framebuffer = 0;
    GLuint m_target = 0;
    std::array<GLuint, 4> m_programs{};
};

unsigned Sample(const std::uint8_t* at, int bytes) {
    return bytes == 1 ? at[0] : unsigned(at[0]) | unsigned(at[1]) << 8;
}

// What sampling gives for channel (0 R, 1 G, 2 B, 3 A) of a pixel: the
// plane's samples in component order, a missing alpha as one and other
// missing channels as zero. `one` is the top of the texture's range.
unsigned Expected(const PlaneBytes& bytes, const std::uint8_t* pixel, int channel, unsigned one) {
    if (channel < int(bytes.offsets.size()))
        return Sample(pixel + bytes.offsets[std::size_t(channel)], bytes.sampleBytes);
    if (channel == 3)
        return one;
    return 0;
}

// Runs work on one context after another, so that with several contexts a
// picture is mostly sampled on another context than the one that uploaded it.
void OnNextContext(const std::function<void()>& work) {
    static std::size_t next = 0;
    const std::size_t context = next++ % OglManager::GetInstance().ContextCount();
    Hooks::RunOnContext(context, [&](OglContext&, const ShaderStorage&) { work(); });
}

// Draws each plane of the picture through the sampling its samples need and
// compares every channel of every pixel with the source's bytes.
void ExpectPlanesSampleAsTheirComponents(const Case& c, const DataVideoFF& source,
                                         const Frame& picture, bool integer,
                                         const std::string& label) {
    const FrameInfo& info = source.GetFrameInfo();
    OnNextContext([&] {
        Drawer drawer;
        for (std::size_t plane = 0; plane < c.planes.size(); ++plane) {
            const PlaneBytes& bytes = c.planes[plane];
            // Subsampled sides are rounded up.
            const int width = -((-int(info.width)) >> bytes.widthShift);
            const int height = -((-int(info.height)) >> bytes.heightShift);
            const GLuint texture = picture.Texture(int(plane));
            ASSERT_NE(texture, 0u) << label << " plane " << plane;
            const bool words = bytes.sampleBytes == 2;
            const unsigned one = !words ? 255 : (integer ? 1 : 65535);
            const Sampling sampling =
                !words ? Sampling::Colour
                       : (integer ? Sampling::IntegerWords : Sampling::NormalisedWords);
            for (int pair = 0; pair < (words ? 2 : 1); ++pair) {
                const auto pixels = drawer.Draw(sampling, {texture, 0}, width, height, pair);
                for (int y = 0; y < height; ++y) {
                    const std::uint8_t* row =
                        source.PlaneData()[plane] + std::size_t(source.LineSizes()[plane]) * y;
                    for (int x = 0; x < width; ++x) {
                        const std::uint8_t* drawn = &pixels[(std::size_t(y) * width + x) * 4];
                        for (int channel = 0; channel < (words ? 2 : 4); ++channel) {
                            const int sampled = words ? 2 * pair + channel : channel;
                            const unsigned expected =
                                Expected(bytes, row + std::size_t(x) * bytes.step, sampled, one);
                            const unsigned actual =
                                words ? unsigned(drawn[2 * channel]) << 8 | drawn[2 * channel + 1]
                                      : drawn[channel];
                            ASSERT_EQ(actual, expected) << label << " plane " << plane << " pixel "
                                                        << x << "," << y << " channel " << sampled;
                        }
                    }
                }
            }
        }
    });
}

// Leaves the shared service as it found it: no texture alive, no new GL
// error, 16-bit samples normalised again.
class OglSamplingTest : public ::testing::Test {
  protected:
    const std::uint64_t m_glErrorsBefore = Hooks::GlErrors();

    void TearDown() override {
        Hooks::SixteenBitAsInteger(false);
        Hooks::RunOnContext([](OglContext&, const ShaderStorage&) {});  // released pictures
        EXPECT_EQ(Hooks::LiveTextures(), 0) << "textures leaked";
        EXPECT_EQ(Hooks::GlErrors(), m_glErrorsBefore);
    }

    // Uploads the case's pattern, samples every plane, and downloads it again
    // in its own format: every visible byte comes back.
    static void Check(const Case& c, const FrameInfo& size, bool integer) {
        const std::string label = std::string(c.name) + " " + std::to_string(size.width) + "x" +
                                  std::to_string(size.height) + (integer ? " integer" : "");
        SCOPED_TRACE(label);
        const PixFmt format = Named(c.name);
        const auto source = Pattern(format, size);
        const auto picture = Frame::Upload(Ff(source));
        EXPECT_EQ(picture->Texture(int(c.planes.size())), 0u) << "a texture a plane";
        ExpectPlanesSampleAsTheirComponents(c, Ff(source), *picture, integer, label);
        const auto back = DataVideoFF::Create(ColorSpace{}, format, size);
        Hooks::RunOnContext(
            [&](OglContext&, const ShaderStorage& shaders) { picture->Download(back, shaders); });
        EXPECT_EQ(Proc::Testing::VisibleBytes(*back), Proc::Testing::VisibleBytes(*source));
    }
};

TEST_F(OglSamplingTest, EveryPlaneSamplesAsItsComponentsAndDownloadsExactly) {
    for (const Case& c : Cases()) {
        for (const FrameInfo& size : kSizes)
            Check(c, size, false);
    }
}

// As on a context without normalised 16-bit textures: the words themselves,
// through an integer sampler.
TEST_F(OglSamplingTest, SixteenBitSamplesAsIntegerTexturesSampleAndDownloadExactly) {
    Hooks::SixteenBitAsInteger(true);
    for (const Case& c : Cases()) {
        if (c.planes.front().sampleBytes != 2)
            continue;
        for (const FrameInfo& size : kSizes)
            Check(c, size, true);
    }
}

// pal8: each index drawn through the palette gives the colour of its entry,
// a native-endian ARGB value.
TEST_F(OglSamplingTest, PaletteIndicesDrawTheirEntriesColours) {
    const FrameInfo size{33, 17};
    const auto source = Pattern(PixFmt::Pal8, size);
    const auto picture = Frame::Upload(Ff(source));
    OnNextContext([&] {
        Drawer drawer;
        const auto pixels =
            drawer.Draw(Sampling::Palette, {picture->Texture(0), picture->Texture(1)},
                        int(size.width), int(size.height));
        const auto& frame = Ff(source);
        for (std::uint32_t y = 0; y < size.height; ++y) {
            for (std::uint32_t x = 0; x < size.width; ++x) {
                const std::uint8_t index = frame.PlaneData()[0][y * frame.LineSizes()[0] + x];
                std::uint32_t entry;
                std::memcpy(&entry, frame.PlaneData()[1] + 4 * index, 4);
                const std::uint8_t expected[] = {std::uint8_t(entry >> 16),
                                                 std::uint8_t(entry >> 8), std::uint8_t(entry),
                                                 std::uint8_t(entry >> 24)};
                const std::uint8_t* drawn = &pixels[(std::size_t(y) * size.width + x) * 4];
                for (int channel = 0; channel < 4; ++channel)
                    ASSERT_EQ(drawn[channel], expected[channel])
                        << "pixel " << x << "," << y << " channel " << channel;
            }
        }
    });
}

}  // namespace
}  // namespace Zolvane::Ogl
