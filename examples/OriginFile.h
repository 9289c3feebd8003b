// The file a writer's frames came from, read a second time by the writer:
// the properties of its video stream that the frames do not carry (colour
// primaries and transfer, sample aspect ratio, field order, chroma location),
// and its audio streams, copied packet for packet (no re-encoding) into the
// output as far as the writer asks. One thread uses an object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Libav.h"

namespace Ferrolink::Samples {

class OriginFile {
  public:
    struct VideoTags {
        AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
        AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
        AVRational sampleAspectRatio{0, 1};
        AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
        AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
        // What the tags belong to.
        int width = 0;
        int height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
    };

    // Raises MediaError (the file and why) when it cannot be read again.
    explicit OriginFile(const std::string& path);
    ~OriginFile();
    OriginFile(const OriginFile&) = delete;
    OriginFile& operator=(const OriginFile&) = delete;

    const VideoTags& Video() const noexcept { return m_video; }
    // The video stream's first time stamp, microseconds.
    std::int64_t Start() const noexcept { return m_start; }

    // Adds to output a copy of each audio stream that its container holds
    // (and writes a header with); a note for each one left out. outputPath
    // names the output in failures (MediaError).
    void AddAudioStreams(AVFormatContext& output, const std::string& outputPath,
                         std::vector<std::string>& notes);
    // Writes the audio packets that start before end, an output time: the
    // input's time in microseconds less shift.
    void CopyAudioUntil(AVFormatContext& output, const std::string& outputPath, std::int64_t end,
                        std::int64_t shift);
    std::uint64_t AudioPacketsCopied() const noexcept { return m_copied; }

  private:
    Libav::Input m_input;
    VideoTags m_video;
    std::int64_t m_start = 0;
    std::vector<int> m_target;  // per input stream: the output stream, or -1
    Libav::Packet m_packet = Libav::NewPacket();
    bool m_pending = false;  // m_packet holds one read but not yet written
    bool m_ended = false;
    std::uint64_t m_copied = 0;
};

}  // namespace Ferrolink::Samples
