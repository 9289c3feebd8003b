// Pixel-format conversion of system-memory frames of one geometry with
// libswscale, shared by the converter effect and the GPU service's downloads.
// A FrameScaler keeps one scaler context and makes a new one only when the
// source format, the target format, the size or a colour space changes, so a
// stream of like frames sets up once. One thread at a time uses an object.
//
// Range: as IsFullRange() says for each side (the J formats, RGB, palette and
// gray full; other Y'CbCr formats as their frame's ColorSpace::fullRange), so
// a J format and its limited twin convert into each other. The matrix is the
// source frame's (its target's when the source is RGB). libswscale rounds
// accurately and interpolates chroma at full resolution, within a level or
// two of the colour equations. Frames of the same format are copied plane by
// plane; a palette's pixels are expanded to their colours (exact) and
// converted from those.
//
// Packed RGB (rgb24, bgr24, rgba, bgra) into yuv420p or yuvj420p with the
// BT.601 matrix goes through libyuv instead, about ten times faster than
// libswscale's RGB-to-YUV path; libyuv has no other matrix for it. The path
// is chosen once per source format, target format and colour spaces.
//
// A large frame is converted in horizontal bands on several threads, byte for
// byte the whole frame's: by libswscale's own slice threads (each computes
// its rows from the whole source; libswscale starts them with the context and
// joins them when it frees it), or for libyuv on helper threads that the
// object starts on its first large frame and joins when it is destroyed.
// Convert() returns once every band is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Zolvane/Core/Mutex.h"
#include "Zolvane/Proc/Data.h"

struct SwsContext;

namespace Zolvane::Proc {

class FrameScaler {
  public:
    // maxBands: at most this many bands for a large frame; 1 converts every
    // frame whole on the calling thread.
    explicit FrameScaler(int maxBands = 8) noexcept : m_maxBands(maxBands) {}
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Raises std::invalid_argument, naming the formats, when a conversion
    // between the two cannot be set up (a format libavutil does not know, or
    // one libswscale cannot read or write).
    static void CheckPair(PixFmt from, PixFmt to);
    // Whether a conversion can write the format (a copy from the same one aside).
    static bool CanWrite(PixFmt format) noexcept;

    // Writes source's picture into target in target's format. Raises
    // std::invalid_argument for another geometry or a pair CheckPair refuses.
    void Convert(const DataVideoFF& source, DataVideoFF& target);

  private:
    // Helper threads that run one job per band, band 0 on the caller.
    class BandTeam {
      public:
        explicit BandTeam(int helpers);
        ~BandTeam();
        BandTeam(const BandTeam&) = delete;
        BandTeam& operator=(const BandTeam&) = delete;
        int Bands() const noexcept { return static_cast<int>(m_threads.size()) + 1; }
        // Runs job(0) here and job(1..helpers) on the helpers; returns when all are done.
        void Run(const std::function<void(int)>& job);

      private:
        void Loop(int band);

        Core::Mutex m_mutex;
        std::condition_variable m_wake;  // helpers: a new job or the end
        std::condition_variable m_done;  // Run(): the last helper finished
        const std::function<void(int)>* m_job ZOLVANE_GUARDED_BY(m_mutex) = nullptr;
        std::uint64_t m_generation ZOLVANE_GUARDED_BY(m_mutex) = 0;
        int m_pending ZOLVANE_GUARDED_BY(m_mutex) = 0;
        bool m_stopping ZOLVANE_GUARDED_BY(m_mutex) = false;
        std::vector<std::thread> m_threads;  // joined by the destructor
    };

    // libyuv's packed-RGB-to-4:2:0 signature.
    using LibyuvConversion = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*,
                                     int, std::uint8_t*, int, int, int);

    struct Band {
        int firstRow = 0;
        int rows = 0;
    };

    static LibyuvConversion ChooseLibyuv(PixFmt from, PixFmt to, const ColorSpace& target);
    void MakeContexts(const DataVideoFF& source, const DataVideoFF& target);
    // Runs job(band) for every band, on the team when there are several.
    void RunBands(const std::function<void(int)>& job);
    void FreeContexts() noexcept;

    struct Key {
        PixFmt from;
        PixFmt to;
        FrameInfo info;
        ColorSpace fromSpace;
        ColorSpace toSpace;
        friend bool operator==(const Key&, const Key&) = default;
    };

    std::vector<Band> m_bands;            // libyuv's bands, made for m_key
    LibyuvConversion m_libyuv = nullptr;  // the path chosen for m_key, if libyuv's
    SwsContext* m_context = nullptr;      // else libswscale's, made for m_key
    int m_scalerThreads = 1;              // m_context's slice threads
    std::optional<Key> m_key;
    std::unique_ptr<BandTeam> m_team;
    int m_maxBands;
};

}  // namespace Zolvane::Proc
