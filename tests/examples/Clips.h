// Short video clips made at test time: a known pattern in yuv420p, written
// with the samples' writer (FFV1 in Matroska, lossless, or MPEG-4 Part 2 in
// AVI, lossy), plus the pattern itself to compare decoded frames against, and
// a way to run the sample host as a separate process.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

namespace Ferrolink::Samples::Testing {

inline constexpr Zolvane::Proc::FrameInfo kClipSize{64, 48};
inline constexpr std::int64_t kClipPeriod = 40'000;  // microseconds: 25 frames per second
inline const Zolvane::Proc::ColorSpace kClipColors{Zolvane::Proc::ColorSpace::Matrix::Bt601, false};

// A folder of its own for one test, removed with the object.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string File(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// Frame number index of the pattern, in yuv420p, or converted to format with
// libswscale.
boost::intrusive_ptr<Zolvane::Proc::DataVideoFF> PatternFrame(
    std::uint64_t index, Zolvane::Proc::PixFmt format = Zolvane::Proc::PixFmt::Yuv420p);

// Writes frames of the pattern; codec empty: the writer's default.
void WriteClip(const std::string& path, std::uint64_t frames, const std::string& codec = "");

// What RemuxClip changes on the way.
struct RemuxOptions {
    std::string colorSpace;   // libavutil's name, e.g. "bt709", "bt470bg"; empty: as it was
    std::string colorRange;   // "tv" or "pc"; empty: as it was
    double audioSeconds = 0;  // > 0: a silent PCM audio stream of this length beside the video
};
// Copies the video packets of a clip into a new file (container by the name),
// tagged and accompanied as the options say; the codec's data is unchanged.
void RemuxClip(const std::string& from, const std::string& to, const RemuxOptions& options);
// Cuts the file short right before the packet of video frame `keep`, so that
// `keep` whole frames are left and the header still states the whole length.
void CutBeforeFrame(const std::string& path, std::uint64_t keep);

// A clip of the pattern whose frames carry these time stamps (microseconds,
// to the millisecond: Matroska's precision), and, when audioPackets is not 0,
// a mono 16-bit PCM stream at 48 kHz of that many 40 ms packets from 0.
// Made by rewriting the time stamps of WriteClip's packets, so the times do
// not depend on how the writer keeps them; the colour tags, as libavutil
// names them ("bt709", "pc", ...), are set on the video stream where given.
// With flac set, the audio is FLAC (encoded by libavcodec, packets of the
// encoder's own length) instead of PCM. The video stream's sample aspect
// ratio, field order and chroma location are set where given (libavutil's
// AVFieldOrder and AVChromaLocation values).
struct TimedClip {
    std::vector<std::int64_t> timeStamps;
    std::uint64_t audioPackets = 0;
    std::string colorSpace;
    std::string colorRange;
    std::string primaries;
    std::string transfer;
    bool flac = false;
    int aspectNum = 0;  // 0: none
    int aspectDen = 1;
    int fieldOrder = 0;
    int chromaLocation = 0;
};
void WriteTimedClip(const std::string& path, const TimedClip& clip);

// The packets of a file as libavformat reads them: the container, the video
// stream's colour tags, and per kind the codec and the presentation times in
// microseconds, in file order.
struct PacketTimes {
    std::string container;
    std::string videoCodec;
    std::string colorSpace;  // of the video stream, as libavutil names it: "bt709", ...
    std::string colorRange;  // "tv" or "pc"
    std::string primaries;
    std::string transfer;
    std::string audioCodec;
    std::string aspect;      // the video stream's sample aspect ratio, "16:15"; "0:1" for none
    int fieldOrder = 0;      // AVFieldOrder
    int chromaLocation = 0;  // AVChromaLocation
    std::vector<std::int64_t> video;
    std::vector<std::int64_t> audio;
};
PacketTimes ReadPacketTimes(const std::string& path);

struct Difference {
    int largest = 0;
    double mean = 0.0;
};
// Over the visible bytes of every plane; both frames of one format and size.
Difference Compare(const Zolvane::Proc::DataVideoFF& actual,
                   const Zolvane::Proc::DataVideoFF& expected);

struct ProcessResult {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};
// Runs the sample host with these arguments, stdin closed, output captured.
// interrupt: sends it SIGINT as soon as it has started; the signal is blocked
// from the start, so it waits for the host's own handling whenever it starts.
ProcessResult RunDemo(const std::vector<std::string>& arguments, bool interrupt = false);
// Runs the sample host with nothing blocked and sends it SIGINT as soon as
// it has blocked the signal itself, before it has opened anything.
ProcessResult RunDemoInterruptedAtStart(const std::vector<std::string>& arguments);
// Runs the sample host, waits (yielding) until ready(pid) holds or it has
// ended, then sends it each signal in turn.
ProcessResult RunDemoSignalled(const std::vector<std::string>& arguments,
                               const std::function<bool(pid_t)>& ready,
                               const std::vector<int>& signals);
// Runs the sample host and expects it to end by itself with this status.
ProcessResult Demo(const std::vector<std::string>& arguments, int status);

}  // namespace Ferrolink::Samples::Testing
