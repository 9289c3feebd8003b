// The planes of a GPU picture in textures, and the copies both ways
// (OglTransfers.h).
#include "Ogl/OglTransfers.h"

#include <GLES2/gl2ext.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Ogl/OglEgl.h"

namespace Zolvane::Ogl {

using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::PixFmt;

// GL reads and writes a plane in place: a frame's line size is a multiple of
// 64 bytes, so it holds a whole number of texels of up to eight bytes, and a
// row of whole texels (the last one of a packed plane partly padding) fits
// in it.
static_assert(DataVideoFF::kAlignment % 8 == 0);

namespace {

// Maps a sample's place within a texel to the swizzle source that reads it. SampleTexture indexes
// it with byte offset over sample size: bgra keeps red at offset 2, so red is read from GL_BLUE.
constexpr GLint kChannels[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};

// Where rows pass through memory of ours (expanding, packing, picking
// channels), they go a few at a time, so that the staging stays in cache.
constexpr std::size_t kStagingBytes = std::size_t{256} << 10;

// Read afresh by each SixteenBitAsInteger() call. A texture keeps the storage it was made with, so
// flipping this while a 16-bit texture lives makes ReadPlanes ask for a format that no longer fits
// it.
std::atomic<bool> g_forceInteger{false};

struct GlFormat {
    GLenum internalFormat;
    GLenum format;
    GLenum type;
};

GlFormat FormatOf(const PlaneTexture& texture) {
    // The tables are indexed by channels - 1, so 1, 2 and 4 channels hit entries 0, 1 and 3. Entry
    // 2 is a hole: SampleTexture stores three samples in four channels, and LayoutOf's fallbacks
    // use one, two or four.
    static constexpr GLenum kFormats[] = {GL_RED, GL_RG, 0, GL_RGBA};
    static constexpr GLenum kIntegerFormats[] = {GL_RED_INTEGER, GL_RG_INTEGER, 0, GL_RGBA_INTEGER};
    const int index = texture.channels - 1;
    if (texture.sampleBytes == 1) {
        static constexpr GLenum kInternal[] = {GL_R8, GL_RG8, 0, GL_RGBA8};
        return {kInternal[index], kFormats[index], GL_UNSIGNED_BYTE};
    }
    if (SixteenBitAsInteger()) {
        static constexpr GLenum kInternal[] = {GL_R16UI, GL_RG16UI, 0, GL_RGBA16UI};
        return {kInternal[index], kIntegerFormats[index], GL_UNSIGNED_SHORT};
    }
    static constexpr GLenum kInternal[] = {GL_R16_EXT, GL_RG16_EXT, 0, GL_RGBA16_EXT};
    return {kInternal[index], kFormats[index], GL_UNSIGNED_SHORT};
}

// The texture of a plane whose pixels are whole samples (see the header), or
// nullopt for any other plane.
std::optional<PlaneTexture> SampleTexture(const AVPixFmtDescriptor& descriptor, int plane) {
    // For bitstream formats the descriptor counts step and offset in bits, so the byte arithmetic
    // below would not hold. A refusal here is no error: LayoutOf falls back to storing the plane's
    // raw bytes.
    if ((descriptor.flags &
         (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT)) != 0)
        return std::nullopt;
    int offsets[4] = {};  // of the plane's samples, in component order
    int count = 0;
    int step = 0;
    int depth = 0;
    // Walks the components in the format's order, not in memory order. nv21's plane 1 yields
    // offsets {1, 0}, Cb before Cr, which the last loop turns into the swizzle GL_GREEN, GL_RED,
    // GL_ZERO, GL_ONE.
    for (int component = 0; component < descriptor.nb_components; ++component) {
        const AVComponentDescriptor& held = descriptor.comp[component];
        if (held.plane != plane)
            continue;
        if (count > 0 && (held.step != step || held.depth != depth))
            return std::nullopt;  // chroma inside a packed plane (yuyv422), mixed depths
        step = held.step;
        depth = held.depth;
        offsets[count++] = held.offset;
    }
    const int sampleBytes = depth == 8 ? 1 : (depth > 8 && depth <= 16 ? 2 : 0);
    if (count == 0 || sampleBytes == 0)
        return std::nullopt;
    const bool bigEndian = (descriptor.flags & AV_PIX_FMT_FLAG_BE) != 0;
    // GL reads GL_UNSIGNED_SHORT in the machine's own order, so a word of the other order would be
    // sampled with its bytes swapped. One-byte samples have no order and pass whatever the flag
    // says.
    if (sampleBytes == 2 && bigEndian != (std::endian::native == std::endian::big))
        return std::nullopt;
    PlaneTexture texture;
    texture.sampleBytes = sampleBytes;
    texture.channels = count;
    // Three samples always use a four-channel texel. rgb24 has step 3 and is expanded; rgb0 has
    // step 4 and is uploaded as it is; rgb48 has step 6, neither 3 nor 4 * 2, and is refused.
    if (count == 3) {
        texture.channels = 4;
        texture.expandRgb = step == 3 && sampleBytes == 1;
        if (!texture.expandRgb && step != 4 * sampleBytes)
            return std::nullopt;
    } else if (step != count * sampleBytes) {
        return std::nullopt;
    }
    bool used[4] = {};
    texture.swizzle = {GL_ZERO, GL_ZERO, GL_ZERO, GL_ONE};
    // Each offset must fall on a whole, unshared channel inside the texel. argb's offsets 1, 2, 3,
    // 0 for R, G, B, A give the swizzle GL_GREEN, GL_BLUE, GL_ALPHA, GL_RED.
    for (int sample = 0; sample < count; ++sample) {
        const int channel = offsets[sample] / sampleBytes;
        if (offsets[sample] % sampleBytes != 0 || channel >= texture.channels || used[channel])
            return std::nullopt;  // bit fields (x2rgb10le)
        used[channel] = true;
        texture.swizzle[sample] = kChannels[channel];
    }
    return texture;
}

// A palette entry is a native-endian 32-bit ARGB value.
PlaneTexture PaletteTexture() {
    PlaneTexture palette;
    // 0xAARRGGBB lies in little-endian memory as B, G, R, A, so red comes from the third channel;
    // in big-endian memory it lies as A, R, G, B, so red comes from the second.
    palette.swizzle = std::endian::native == std::endian::big
                          ? std::array<GLint, 4>{GL_GREEN, GL_BLUE, GL_ALPHA, GL_RED}
                          : std::array<GLint, 4>{GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA};
    palette.width = 256;
    palette.height = 1;
    palette.rowBytes = 1024;
    return palette;
}

bool QueryNorm16() {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
        if (name != nullptr && std::string_view(name) == "GL_EXT_texture_norm16")
            return true;
    }
    return false;
}

// Staging memory of the context thread, kept between transfers.
std::vector<std::uint8_t>& Staging(std::size_t bytes) {
    // One buffer per thread, which only grows. A larger request may move its bytes, so callers
    // take data() after the call and finish with it before the next one.
    thread_local std::vector<std::uint8_t> staging;
    if (staging.size() < bytes)
        staging.resize(bytes);
    return staging;
}

int ChunkRows(std::size_t rowBytes, int rows) {
    // A row of 1920 RGBA8 texels takes 7680 bytes, so 262144 / 7680 gives 34 rows. A row longer
    // than the staging size still gets one, and rows must be at least 1, since std::clamp needs
    // its bounds in order.
    return std::clamp(int(kStagingBytes / std::max<std::size_t>(rowBytes, 1)), 1, rows);
}

// Copies each texel's first channels of a staging row read as four channels
// of From into the plane's row of To samples.
template <class From, class To>
void PickChannels(const std::uint8_t* from, std::uint8_t* to, int texels, int channels) {
    // Source texels are always four values apart while the plane's are packed: for two channels,
    // channel 1 of texel 5 is read at index 21 and written at index 11. memcpy avoids the need for
    // aligned pointers.
    for (int texel = 0; texel < texels; ++texel) {
        for (int channel = 0; channel < channels; ++channel) {
            From value;
            std::memcpy(&value, from + (std::size_t(texel) * 4 + channel) * sizeof(From),
                        sizeof(From));
            const auto sample = static_cast<To>(value);
            std::memcpy(to + (std::size_t(texel) * channels + channel) * sizeof(To), &sample,
                        sizeof(To));
        }
    }
}

// Reads a texture through GL's always-supported four-channel form, a few
// rows at a time, keeping the texture's own channels.
void ReadPicking(const PlaneTexture& texture, const GlFormat& gl, std::uint8_t* bytes,
                 int lineSize) {
    const bool integer =
        gl.format == GL_RED_INTEGER || gl.format == GL_RG_INTEGER || gl.format == GL_RGBA_INTEGER;
    // An unsigned integer texture is always readable as four 32-bit integers, so staging needs 16
    // bytes a texel for it: a 100-texel R16UI row takes 1600 bytes there and 200 in the plane.
    const GLenum format = integer ? GL_RGBA_INTEGER : GL_RGBA;
    const GLenum type = integer ? GL_UNSIGNED_INT : gl.type;
    const int readBytes = integer ? 4 : texture.sampleBytes;
    const std::size_t rowBytes = std::size_t(texture.width) * 4 * readBytes;
    const int chunk = ChunkRows(rowBytes, texture.height);
    std::vector<std::uint8_t>& staging = Staging(rowBytes * chunk);
    for (int first = 0; first < texture.height; first += chunk) {
        const int rows = std::min(chunk, texture.height - first);
        glReadPixels(0, first, texture.width, rows, format, type, staging.data());
        for (int row = 0; row < rows; ++row) {
            const std::uint8_t* from = staging.data() + rowBytes * row;
            std::uint8_t* to = bytes + std::size_t(lineSize) * (first + row);
            if (integer)
                PickChannels<std::uint32_t, std::uint16_t>(from, to, texture.width,
                                                           texture.channels);
            else if (texture.sampleBytes == 2)
                PickChannels<std::uint16_t, std::uint16_t>(from, to, texture.width,
                                                           texture.channels);
            else
                PickChannels<std::uint8_t, std::uint8_t>(from, to, texture.width, texture.channels);
        }
    }
}

// Every unpack state an upload relies on, whatever a task left.
void SetUnpackState() {
    // While a buffer is bound here, glTexSubImage2D takes its pointer argument as an offset into
    // that buffer, so a leftover binding would upload the wrong bytes.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
    glActiveTexture(GL_TEXTURE0);
}

// Every pack state a read-back relies on, whatever a task left.
void SetPackState(GLuint readFramebuffer) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, readFramebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
}

}  // namespace

GLenum InternalFormatOf(const PlaneTexture& texture) {
    return FormatOf(texture).internalFormat;
}

void SetTextureDefaults(const std::array<GLint, 4>& swizzle) noexcept {
    // Integer textures are incomplete with linear filters, so the 16-bit integer planes depend on
    // nearest ones. The swizzle affects sampling alone; uploads and glReadPixels see the channels
    // as stored, which is how ReadPlanes gets the memory order back.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, swizzle[0]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, swizzle[1]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, swizzle[2]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, swizzle[3]);
}

void PrimeTransfers(GLuint readFramebuffer) noexcept {
    CheckContextThread();
    SetUnpackState();
    SetPackState(readFramebuffer);
    for (const auto& [internalFormat, format] :
         {std::pair<GLenum, GLenum>{GL_R8, GL_RED}, std::pair<GLenum, GLenum>{GL_RGBA8, GL_RGBA}}) {
        std::array<std::uint8_t, 4> pixel{};
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexStorage2D(GL_TEXTURE_2D, 1, internalFormat, 1, 1);
        SetTextureDefaults({GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA});
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, format, GL_UNSIGNED_BYTE, pixel.data());
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &texture);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // A fresh context: nothing of anyone else's is pending.
    while (glGetError() != GL_NO_ERROR) {
    }
}

bool SixteenBitAsInteger() {
    // Queried once, on the first call, which must therefore have a current context; later calls
    // reuse the answer and add just the test switch.
    static const bool hasNorm16 = QueryNorm16();
    return !hasNorm16 || g_forceInteger.load();
}

void ForceSixteenBitAsInteger(bool on) noexcept {
    g_forceInteger.store(on);
}

TextureLayout LayoutOf(PixFmt pixFmt, const FrameInfo& info) {
    const auto format = static_cast<AVPixelFormat>(pixFmt);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    TextureLayout layout;
    layout.planes = av_pix_fmt_count_planes(format);
    for (int plane = 0; plane < layout.planes; ++plane) {
        // Only planes 1 and 2 are subsampled; an alpha plane 3 keeps the full size. The shift
        // rounds up, so a yuv420p frame 5 pixels wide has 3 chroma texels a row.
        const bool chroma = plane == 1 || plane == 2;
        const int planeWidth = chroma ? AV_CEIL_RSHIFT(width, descriptor->log2_chroma_w) : width;
        const int rows = chroma ? AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h) : height;
        const int rowBytes = av_image_get_linesize(format, width, plane);
        PlaneTexture& texture = layout.textures[plane];
        const std::optional<PlaneTexture> samples = SampleTexture(*descriptor, plane);
        const int pixelBytes = samples ? (samples->expandRgb ? 3 : samples->TexelBytes()) : 0;
        // The sample layout is taken only if it accounts for every byte of the row. For nv12 at
        // width 1920, plane 1 has 960 texels of 2 bytes, matching its 1920-byte row.
        if (samples && rowBytes == planeWidth * pixelBytes) {
            texture = *samples;
            texture.width = planeWidth;
        } else if (rowBytes == planeWidth || rowBytes == 2 * planeWidth) {
            texture.channels = rowBytes / planeWidth;
            texture.width = planeWidth;
        } else {
            // Rounds up to whole RGBA8 texels: rgb48 at width 5 has a 30-byte row and gets 8
            // texels. The last two bytes come from the line's padding, which the assertion on
            // kAlignment leaves room for.
            texture.width = (rowBytes + 3) / 4;
        }
        texture.height = rows;
        texture.rowBytes = rowBytes;
    }
    // Component planes alone were counted so far, one for pal8, so the palette lands at index 1,
    // the slot where libavutil keeps it.
    if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0)
        layout.textures[layout.planes++] = PaletteTexture();
    return layout;
}

void WritePlanes(const TextureLayout& layout, const DataVideoFF& source, TexturePool& pool,
                 std::size_t context, const EglContext& egl, Frame::Storage& storage) {
    CheckContextThread();
    SetUnpackState();
    storage.context = context;
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        const GlFormat gl = FormatOf(texture);
        const PooledTexture taken = pool.Take(
            context, egl, {gl.internalFormat, texture.width, texture.height, texture.TexelBytes()});
        storage.names[plane] = taken.name;
        storage.images[plane] = taken.image;
        storage.serials[plane] = taken.serial;
        // A kept texture may come from a format of other swizzle, or from a
        // task that changed its parameters.
        SetTextureDefaults(texture.swizzle);
        const std::uint8_t* bytes = source.PlaneData()[plane];
        // A palette has no line size: its one row is its 1024 bytes.
        const int lineSize = std::max(source.LineSizes()[plane], texture.rowBytes);
        if (!texture.expandRgb) {
            // The row length counts texels, not bytes: a 2048-byte line of 16-bit one-channel
            // samples gives 1024. It is reset after the upload because the expanding path sends
            // tightly packed rows.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, lineSize / texture.TexelBytes());
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.width, texture.height, gl.format,
                            gl.type, bytes);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            continue;
        }
        const std::size_t rowBytes = std::size_t(texture.width) * 4;
        const int chunk = ChunkRows(rowBytes, texture.height);
        std::vector<std::uint8_t>& staging = Staging(rowBytes * chunk);
        // At 1920x1080 the chunk is 34 rows, giving 32 passes with 26 rows in the last.
        // glTexSubImage2D has read the staging by the time it returns, so the next pass may
        // overwrite it.
        for (int first = 0; first < texture.height; first += chunk) {
            const int rows = std::min(chunk, texture.height - first);
            // Keeps the bytes' order and adds a fourth byte of 255.
            libyuv::RGB24ToARGB(bytes + std::size_t(lineSize) * first, lineSize, staging.data(),
                                int(rowBytes), texture.width, rows);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, texture.width, rows, GL_RGBA,
                            GL_UNSIGNED_BYTE, staging.data());
        }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

void ReadPlanes(const TextureLayout& layout, const TextureNames& names, GLuint readFramebuffer,
                DataVideoFF& target) {
    CheckContextThread();
    SetPackState(readFramebuffer);
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        const GlFormat gl = FormatOf(texture);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, names[plane],
                               0);
        std::uint8_t* bytes = target.PlaneData()[plane];
        const int lineSize = std::max(target.LineSizes()[plane], texture.rowBytes);
        if (texture.expandRgb) {
            const std::size_t rowBytes = std::size_t(texture.width) * 4;
            const int chunk = ChunkRows(rowBytes, texture.height);
            std::vector<std::uint8_t>& staging = Staging(rowBytes * chunk);
            for (int first = 0; first < texture.height; first += chunk) {
                const int rows = std::min(chunk, texture.height - first);
                glReadPixels(0, first, texture.width, rows, GL_RGBA, GL_UNSIGNED_BYTE,
                             staging.data());
                // Drops the fourth byte, keeping the order of the other three.
                libyuv::ARGBToRGB24(staging.data(), int(rowBytes),
                                    bytes + std::size_t(lineSize) * first, lineSize, texture.width,
                                    rows);
            }
            continue;
        }
        // Four normalised channels are always readable as they are stored;
        // a driver may read fewer, or integer ones, only as four.
        GLint readFormat = 0;
        GLint readType = 0;
        // The answer depends on the framebuffer's current attachment, so it is asked again for
        // each plane, after attaching.
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &readFormat);
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &readType);
        // An R8 plane is read straight when the driver reports GL_RED with GL_UNSIGNED_BYTE, and
        // through ReadPicking when it reports GL_RGBA. RGBA16UI has the format GL_RGBA_INTEGER, so
        // it too depends on the report.
        const bool direct = gl.format == GL_RGBA ||
                            (GLenum(readFormat) == gl.format && GLenum(readType) == gl.type);
        if (!direct) {
            ReadPicking(texture, gl, bytes, lineSize);
            continue;
        }
        glPixelStorei(GL_PACK_ROW_LENGTH, lineSize / texture.TexelBytes());
        glReadPixels(0, 0, texture.width, texture.height, gl.format, gl.type, bytes);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    }
    // A deleted texture that is still attached to an unbound framebuffer keeps its storage, so the
    // last plane is detached first.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace Zolvane::Ogl
