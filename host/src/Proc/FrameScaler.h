// Pixel-format conversion of system-memory frames of one geometry with
// libswscale, shared by the converter effect and the GPU service's downloads.
// A FrameScaler keeps one scaler context (two during a band trial, see below)
// and makes new ones only when the source format, the target format, the size
// or a colour space changes, so a stream of like frames sets up once. One
// thread at a time uses an object.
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
// A pair that libyuv has a function for (LibyuvConversions.h) goes through
// libyuv instead, and packed RGB into 4:2:0 with a matrix libyuv lacks through
// the RGB-to-YUV kernel (RgbToYuvHd.h); YUV into packed RGB goes through the
// YUV-to-RGB kernel (YuvToRgb.h) wherever libyuv has no exact function or
// truncates deeper samples: several times faster than libswscale.
// The path is chosen once per source format, target format and colour spaces.
//
// A frame large enough that bands pay for its path is converted in
// horizontal bands on several threads, byte for byte the whole frame's: bands
// of at least 256 Ki pixels on libswscale's paths and of a 1080p frame on the
// direct ones (so 1080p is one piece there, 4K four), never more than the
// CPUs the process may run on (Base/CpuCount.h) nor than maxBands. libswscale's
// bands are its own slice threads (each computes its rows from the whole
// source; libswscale starts them with the context and joins them when it
// frees it); the direct paths' bands run on helper threads that the object
// starts on its first banded frame and joins when it is destroyed. Either
// runs in parallel only if a trial on the pair's first frames (alternately
// the conversion on the calling thread alone and in bands on the threads,
// timed in CPU: the helpers' thread clocks, or the process's clock for
// libswscale's own threads) finds the banded CPU at most 1.2 times the
// one-thread CPU, cheapest frame against cheapest frame; else the pair is
// converted on the calling thread. The trial never changes a picture.
// Convert() returns once every band is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Base/Mutex.h"
#include "Proc/LibyuvConversions.h"
#include "Zolvane/Proc/Data.h"

struct SwsContext;

namespace Zolvane::Proc {

class FrameScaler {
  public:
    // maxBands: at most this many bands for a large frame; 1 converts every
    // frame whole on the calling thread.
    explicit FrameScaler(int maxBands = kMaxBands) noexcept : m_maxBands(maxBands) {}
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

    // The path of the last conversion: "copy", "libswscale", or the direct
    // conversion's function name; how many bands (libswscale: slice threads)
    // it cut the frame into; and whether they run in parallel.
    const char* PathName() const noexcept;
    int Bands() const noexcept;
    bool BandsInParallel() const noexcept;

    static constexpr int kMaxBands = 8;
    // Frames of the trial that decides whether bands run in parallel.
    static constexpr int kTrialFrames = 10;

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

        Base::Mutex m_mutex;
        std::condition_variable m_wake;  // helpers: a new job or the end
        std::condition_variable m_done;  // Run(): the last helper finished
        const std::function<void(int)>* m_job ZOLVANE_GUARDED_BY(m_mutex) = nullptr;
        std::uint64_t m_generation ZOLVANE_GUARDED_BY(m_mutex) = 0;
        int m_pending ZOLVANE_GUARDED_BY(m_mutex) = 0;
        bool m_stopping ZOLVANE_GUARDED_BY(m_mutex) = false;
        std::vector<std::thread> m_threads;  // joined by the destructor
    };

    struct Band {
        int firstRow = 0;
        int rows = 0;
    };

    void MakeContexts(const DataVideoFF& source, const DataVideoFF& target);
    // Runs job(band) for every band: during the trial alternately here and
    // on the team, timing both, then as the trial decided.
    void RunBands(const std::function<void(int)>& job);
    // Counts one frame of the trial, converted one way at that CPU cost, and
    // decides after the last.
    void RecordTrialFrame(bool parallel, double cpuSeconds) noexcept;
    void FreeContexts() noexcept;

    struct Key {
        PixFmt from;
        PixFmt to;
        FrameInfo info;
        ColorSpace fromSpace;
        ColorSpace toSpace;
        friend bool operator==(const Key&, const Key&) = default;
    };

    std::vector<Band> m_bands;           // the direct path's bands, made for m_key
    PlaneConversion m_direct;            // the path chosen for m_key, unless libswscale's
    SwsContext* m_context = nullptr;     // else libswscale's, made for m_key
    SwsContext* m_oneContext = nullptr;  // the same on one thread, during the trial
    int m_scalerThreads = 1;             // m_context's slice threads
    bool m_copy = false;                 // the last conversion was a plain copy
    // The trial, for m_key: frames left, the CPU seconds of the cheapest
    // counted frame each way, and its outcome.
    // m_bandCpu has one slot per band, each written by its band's thread and
    // read after BandTeam::Run() has returned.
    int m_trials = 0;
    double m_oneThreadCpu = 0;
    double m_parallelCpu = 0;
    bool m_parallel = false;
    std::vector<double> m_bandCpu;
    std::optional<Key> m_key;
    std::unique_ptr<BandTeam> m_team;
    int m_maxBands;
};

}  // namespace Zolvane::Proc
