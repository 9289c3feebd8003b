// The GPU service against GL state a host task leaves behind on a context:
// every upload and download after it still moves every byte, a GL error the
// task left pending is counted as the task's and fails no transfer, and a
// texture that comes back out of the pool has the service's parameters again.
#include <GLES3/gl3.h>

#include <cstdint>
#include <functional>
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

boost::intrusive_ptr<IDataVideo> Filled(PixFmt format, const FrameInfo& info) {
    auto frame = DataVideoFF::Create(ColorSpace{}, format, info);
    for (int plane = 0; plane < Ff(frame).PlaneCount(); ++plane) {
        const auto bytes = Ff(frame).Plane(plane);
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xa5});
    }
    return frame;
}

// GL objects a leftover binds; made and deleted on context 0.
struct Objects {
    GLuint buffer = 0;       // a pixel buffer big enough to make a misplaced transfer legal
    GLuint framebuffer = 0;  // the task's own, with a texture of its own attached
    GLuint texture = 0;
};

// A state a task leaves on its context, and the undoing of it (the test's
// own cleanup, so that one case never meets the next).
struct Leftover {
    const char* name;
    std::function<void(const Objects&)> leave;
    std::function<void()> undo;
    int pendingErrors = 0;  // GL errors the leftover leaves pending
};

std::vector<Leftover> Leftovers() {
    const auto store = [](const char* name, GLenum parameter, GLint value) {
        return Leftover{name, [=](const Objects&) { glPixelStorei(parameter, value); },
                        [=] {
                            glPixelStorei(parameter, parameter == GL_UNPACK_ALIGNMENT ||
                                                             parameter == GL_PACK_ALIGNMENT
                                                         ? 4
                                                         : 0);
                        }};
    };
    return {
        store("unpack_alignment_8", GL_UNPACK_ALIGNMENT, 8),
        store("unpack_row_length", GL_UNPACK_ROW_LENGTH, 7),
        store("unpack_skip_rows", GL_UNPACK_SKIP_ROWS, 3),
        store("unpack_skip_pixels", GL_UNPACK_SKIP_PIXELS, 5),
        store("unpack_image_height", GL_UNPACK_IMAGE_HEIGHT, 9),
        store("pack_alignment_8", GL_PACK_ALIGNMENT, 8),
        store("pack_row_length", GL_PACK_ROW_LENGTH, 7),
        store("pack_skip_rows", GL_PACK_SKIP_ROWS, 3),
        store("pack_skip_pixels", GL_PACK_SKIP_PIXELS, 5),
        {"pixel_unpack_buffer",
         [](const Objects& objects) { glBindBuffer(GL_PIXEL_UNPACK_BUFFER, objects.buffer); },
         [] { glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0); }},
        {"pixel_pack_buffer",
         [](const Objects& objects) { glBindBuffer(GL_PIXEL_PACK_BUFFER, objects.buffer); },
         [] { glBindBuffer(GL_PIXEL_PACK_BUFFER, 0); }},
        {"framebuffer",
         [](const Objects& objects) { glBindFramebuffer(GL_FRAMEBUFFER, objects.framebuffer); },
         [] { glBindFramebuffer(GL_FRAMEBUFFER, 0); }},
        {"active_texture_unit",
         [](const Objects& objects) {
             glActiveTexture(GL_TEXTURE3);
             glBindTexture(GL_TEXTURE_2D, objects.texture);
         },
         [] {
             glBindTexture(GL_TEXTURE_2D, 0);
             glActiveTexture(GL_TEXTURE0);
         }},
        {"pending_error", [](const Objects&) { glEnable(GL_TEXTURE_2D); }, [] {}, 1},
    };
}

struct FormatCase {
    const char* name;
    PixFmt format;
};

const FormatCase kFormats[] = {
    {"rgba", PixFmt::Rgba},
    {"rgb24", PixFmt::Rgb24},
    {"yuv420p", PixFmt::Yuv420p},
    {"nv12", PixFmt::Nv12},
    {"yuv420p10le", *Proc::PixFmtFromName("yuv420p10le")},
};

void OnContext(std::size_t context, const std::function<void(const ShaderStorage&)>& work) {
    Hooks::RunOnContext(context, [&](OglContext&, const ShaderStorage& shaders) { work(shaders); });
}

class OglStateIsolationTest : public ::testing::Test {
  protected:
    static constexpr FrameInfo kSize{37, 19};

    void SetUp() override {
        OnContext(0, [&](const ShaderStorage&) {
            glGenBuffers(1, &m_objects.buffer);
            // Large enough for any transfer below, so that a transfer the
            // buffer misdirects is legal GL and only the bytes show it.
            glBindBuffer(GL_PIXEL_PACK_BUFFER, m_objects.buffer);
            glBufferData(GL_PIXEL_PACK_BUFFER, 1 << 20, nullptr, GL_STREAM_READ);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            glGenTextures(1, &m_objects.texture);
            glBindTexture(GL_TEXTURE_2D, m_objects.texture);
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 8, 8);
            glBindTexture(GL_TEXTURE_2D, 0);
            glGenFramebuffers(1, &m_objects.framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, m_objects.framebuffer);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                   m_objects.texture, 0);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        });
        m_errorsBefore = Hooks::GlErrors();
    }

    void TearDown() override {
        OnContext(0, [&](const ShaderStorage&) {
            glDeleteFramebuffers(1, &m_objects.framebuffer);
            glDeleteTextures(1, &m_objects.texture);
            glDeleteBuffers(1, &m_objects.buffer);
        });
        EXPECT_EQ(Proc::DataVideoCommon::LiveFrames(), 0);
        EXPECT_EQ(Hooks::LiveTextures(), 0) << "textures leaked";
    }

    Objects m_objects;
    std::uint64_t m_errorsBefore = 0;
};

// Each leftover state, left by a task on the context that makes the next
// transfer, in each direction and format class: the round trip gives back
// every byte of the source, the transfer raises nothing, and the only GL
// errors counted are those the task left.
TEST_F(OglStateIsolationTest, TransfersAfterATaskLeftStateMoveEveryByte) {
    int expectedErrors = 0;
    for (const Leftover& leftover : Leftovers()) {
        for (const FormatCase& format : kFormats) {
            for (const bool upload : {true, false}) {
                SCOPED_TRACE(std::string(leftover.name) + " " + format.name +
                             (upload ? " upload" : " download"));
                const auto source = Proc::Testing::PlacePattern(format.format, kSize);
                const auto target = Filled(format.format, kSize);
                boost::intrusive_ptr<Frame> picture;
                if (!upload)
                    picture = Frame::Upload(Ff(source));
                OnContext(0, [&](const ShaderStorage&) { leftover.leave(m_objects); });
                OnContext(0, [&](const ShaderStorage& shaders) {
                    if (upload) {
                        EXPECT_NO_THROW(picture = Frame::Upload(Ff(source)));
                    }
                    if (picture) {
                        EXPECT_NO_THROW(picture->Download(target, shaders));
                    }
                });
                OnContext(0, [&](const ShaderStorage&) {
                    leftover.undo();
                    picture.reset();
                });
                expectedErrors += leftover.pendingErrors;
                EXPECT_EQ(Proc::Testing::VisibleBytes(*target),
                          Proc::Testing::VisibleBytes(*source));
            }
        }
    }
    EXPECT_EQ(Hooks::GlErrors() - m_errorsBefore, std::uint64_t(expectedErrors))
        << "errors counted beyond the ones the tasks left";
}

// A task changes the parameters of a picture's texture on the context that
// wrote it and on another; a new picture that reuses the texture samples
// with the service's parameters again on both.
TEST_F(OglStateIsolationTest, TextureFromThePoolHasTheServiceParametersAgain) {
    const std::size_t reader = OglManager::GetInstance().ContextCount() > 1 ? 1 : 0;
    const auto source = Proc::Testing::PlacePattern(PixFmt::Rgba, kSize);
    boost::intrusive_ptr<Frame> first;
    OnContext(0, [&](const ShaderStorage&) { first = Frame::Upload(Ff(source)); });
    GLuint writerName = 0;
    GLuint readerName = 0;
    const auto spoil = [](GLuint texture) {
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_ONE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glBindTexture(GL_TEXTURE_2D, 0);
    };
    OnContext(0, [&](const ShaderStorage&) { spoil(writerName = first->Texture(0)); });
    OnContext(reader, [&](const ShaderStorage&) { spoil(readerName = first->Texture(0)); });
    OnContext(0, [&](const ShaderStorage&) { first.reset(); });  // back into the pool at once
    boost::intrusive_ptr<Frame> second;
    OnContext(0, [&](const ShaderStorage&) { second = Frame::Upload(Ff(source)); });
    for (const std::size_t context : {std::size_t{0}, reader}) {
        SCOPED_TRACE("context " + std::to_string(context));
        OnContext(context, [&](const ShaderStorage&) {
            const GLuint name = second->Texture(0);
            ASSERT_EQ(name, context == 0 ? writerName : readerName)
                << "the pool did not hand the texture out again: the case shows nothing";
            GLint bound = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            glBindTexture(GL_TEXTURE_2D, name);
            GLint value = 0;
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
            EXPECT_EQ(value, GL_NEAREST);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &value);
            EXPECT_EQ(value, GL_NEAREST);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, &value);
            EXPECT_EQ(value, GL_RED);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
            EXPECT_EQ(value, GL_CLAMP_TO_EDGE);
            glBindTexture(GL_TEXTURE_2D, GLuint(bound));
        });
    }
    // The size and internal format a consumer asks for.
    const Frame::TextureInfo info = second->TextureOf(0);
    EXPECT_EQ(info.width, 37);
    EXPECT_EQ(info.height, 19);
    EXPECT_EQ(info.internalFormat, std::uint32_t(GL_RGBA8));
    EXPECT_EQ(second->TextureOf(1).internalFormat, 0u);
    OnContext(0, [&](const ShaderStorage&) { second.reset(); });
}

}  // namespace
}  // namespace Zolvane::Ogl
