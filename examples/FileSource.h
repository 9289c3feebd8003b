// A video file as a source stream on the stand-in host: the first video
// stream of any container and codec that the FFmpeg libraries read.
//
// Frames keep the decoder's own pixel format. They come as system-memory
// frames, as GPU frames uploaded inside GetFrame() (the way a hardware decoder
// hands frames over), or both in turn by frame number (FF for even numbers). Time stamps,
// durations, positions and the length are microseconds, counted from the stream's first time stamp;
// a frame without a duration of its own lasts one frame period of the stream's frame rate. The
// colour space comes from the stream.
//
// Seek(position) moves to the key frame at or before position and decodes
// forward from it: the next frame is the one that holds the position, or the
// first one after it.
//
// Errors: the constructor raises MediaError naming the file and the
// libraries' reason (missing, not a container, no video stream, no decoder);
// GetFrame() raises MediaError for a packet that cannot be read or decoded or
// a frame that the decoder finds damaged (checksums are checked where the
// stream has them; damage before a seek position is passed over), moves the
// position past it, and goes on after it when called again; at the end it
// raises MediaError once when the frames stop more than a frame period short
// of the video's stated length (a file cut short; known when the stream states
// it, or the file does and holds nothing else).
//
// Threads: GetFrame() is called by one thread at a time. Seek() waits for a
// GetFrame() in progress. StopStream(), Interrupt() and the queries may come
// from any thread and never wait for decoding; Interrupt() also ends a read
// that is waiting for the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "SyntheticSource.h"
#include "Zolvane/Proc/Streams.h"

namespace Ferrolink::Samples {

// A file that cannot be opened, read, decoded or written; the message names
// the file and says why.
class MediaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FileSourceOptions {
    std::string path;
    SourceKind kind = SourceKind::FF;
    int decoderThreads = 0;  // 0: as many as the decoder finds useful
};

class FileSource final : public Zolvane::Proc::IStreamVideo {
  public:
    static constexpr std::int64_t kUnitsPerSecond = 1'000'000;

    explicit FileSource(const FileSourceOptions& options);

    ZOLVANE_REFCOUNT_IMPL()

    // The memory kind of the frame with this number.
    std::uint8_t KindOf(std::uint64_t number) const noexcept;
    // The number of the frame with this time stamp: the frame periods from
    // the start, rounded.
    std::uint64_t FrameNumber(std::int64_t timeStamp) const noexcept;
    // The number of frames the file says it holds (or its length times its
    // frame rate); 0 when it says nothing.
    std::uint64_t FrameCountHint() const noexcept { return m_frameCountHint; }
    // One frame period in microseconds.
    std::int64_t FramePeriod() const noexcept { return m_framePeriod; }
    const std::string& Path() const noexcept { return m_options.path; }

    void Initialize(const Zolvane::Core::Property& parameters) override;
    Zolvane::Core::Property GetSettings() const override;
    std::int64_t GetLength() const override { return m_length; }
    std::int64_t GetPosition() const override;
    boost::intrusive_ptr<Zolvane::Proc::IData> GetData() override;
    void Seek(std::int64_t position, boost::intrusive_ptr<Zolvane::IRefCountable> context) override;
    std::string GetStreamName() const override { return m_options.path; }
    bool SetOption(const std::string& key, const std::string& value) override;
    Zolvane::Core::Property GetStatistic() const override;
    void StopStream() override;
    bool IsFinished() const override;
    void Interrupt() override;
    void Accept(Zolvane::Proc::IStreamVisitor& visitor) override;

    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> GetFrame() override;
    Zolvane::Proc::FormatCodecVideo GetFormatCodec() const override { return m_formatCodec; }

  private:
    struct Decoder;

    ~FileSource() override;

    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> ReadFrame();
    // Moves the position past what failed, then raises MediaError.
    [[noreturn]] void Fail(std::int64_t resumeAt, const std::string& reason);
    static int OnBlockingRead(void* self) noexcept;

    Zolvane::RefCountImpl m_refCount;
    const FileSourceOptions m_options;
    std::unique_ptr<Decoder> m_decoder;  // used under m_decodeMutex
    Zolvane::Proc::FormatCodecVideo m_formatCodec;
    std::int64_t m_length = Zolvane::Proc::kUnknownPosition;       // the stream's, else the file's
    std::int64_t m_videoLength = Zolvane::Proc::kUnknownPosition;  // the stream's, when known
    std::int64_t m_framePeriod = 40'000;
    std::uint64_t m_frameCountHint = 0;

    std::mutex m_decodeMutex;

    std::atomic<bool> m_stopped{false};      // StopStream or Interrupt until Seek
    std::atomic<bool> m_interrupted{false};  // ends reads that wait for the file
    std::atomic<bool> m_ended{false};        // the decoder gave its last frame
    std::atomic<std::int64_t> m_position{0};
    std::atomic<std::uint64_t> m_framesRead{0};
    std::atomic<std::uint64_t> m_framesSkipped{0};  // decoded to reach a seek position
    std::atomic<std::int64_t> m_timeNs{0};          // spent in GetFrame; relaxed
};

}  // namespace Ferrolink::Samples
