// The run of the sample host: the sources and bridges of its streams, the
// consumers that pull them (one thread each), and what each stream's run
// came to.
//
// A failure raised by one GetFrame is reported on its own line and the run
// goes on (after a failure that ended the bridge's producer, from the
// source's position past it). After a seek, the frames queued before it and
// the failures raised before the first frame read after it are what the seek
// dropped: counted apart, per seek, and neither written nor counted as
// delivered.
//
// Threads: OpenStreams, Consume and StopStreams are called by the main
// thread; Consume runs one consumer thread per stream and joins them all
// before it returns. The InterruptWatcher's thread interrupts the bridges it
// watches; the Console and the SharedProgress may be used from any thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Base/Mutex.h"
#include "DemoOptions.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Progress.h"
#include "StepLog.h"
#include "TemporaryOutput.h"

namespace Ferrolink::Samples {

class VideoFileWriter;

using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitBadCommandLine = 2;
constexpr int kExitInterrupted = 130;

std::string KindName(std::uint8_t kind);
std::string FormatName(Zolvane::Proc::PixFmt format);

// Stops the run on SIGINT, SIGTERM, SIGHUP (the terminal closed) or
// SIGQUIT: a thread of its own waits for the signals (blocked in every
// thread from the process's start, see BlockStopSignals) and interrupts the
// bridges being watched, so that consumers blocked in GetFrame return. A
// second signal ends the process at once, after removing the outputs'
// unfinished temporary files.
class InterruptWatcher {
  public:
    static sigset_t Signals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        sigaddset(&signals, SIGQUIT);
        sigaddset(&signals, SIGUSR1);
        return signals;
    }

    InterruptWatcher() : m_thread([this] { Wait(); }) {}
    ~InterruptWatcher() {
        m_stopping.store(true, std::memory_order_release);
        pthread_kill(m_thread.native_handle(), SIGUSR1);
        m_thread.join();
    }
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    void Watch(boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge) {
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_bridges.push_back(std::move(bridge));
    }
    void Forget() {
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_bridges.clear();
    }
    bool Interrupted() const noexcept { return m_interrupted.load(std::memory_order_acquire); }

  private:
    void Wait() noexcept {
        const sigset_t signals = Signals();
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || m_stopping.load(std::memory_order_acquire))
                return;
            if (signal == SIGUSR1)
                continue;
            if (m_interrupted.exchange(true, std::memory_order_acq_rel)) {
                TemporaryOutput::RemoveUnfinished();
                std::_Exit(kExitInterrupted);
            }
            std::vector<boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo>> bridges;
            {
                const Zolvane::Base::MutexLock lock(m_mutex);
                bridges = m_bridges;
            }
            for (const auto& bridge : bridges) {
                try {
                    bridge->Interrupt();
                } catch (...) {
                    // The consumer's next GetFrame reports what went wrong.
                }
            }
        }
    }

    Zolvane::Base::Mutex m_mutex;
    std::vector<boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo>> m_bridges
        ZOLVANE_GUARDED_BY(m_mutex);
    std::atomic<bool> m_interrupted{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// The source the run reads, with what the report needs to know about it.
struct Input {
    boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> stream;
    std::function<std::uint64_t(std::int64_t)> frameNumber;  // of a time stamp
    std::function<std::uint8_t(std::uint64_t)> kindOf;       // of a frame number
    std::uint64_t frameCountHint = 0;                        // 0: unknown
    std::string file;                                        // empty: synthetic
    std::function<std::uint64_t()> framesCopied;             // out of the decoder; file only
};

Input OpenInput(const DemoOptions& options);

// The lines a run prints besides its report, by verbosity.
class Console {
  public:
    Console(Verbosity verbosity, bool json) : m_verbosity(verbosity), m_json(json) {}

    // Failures: always, one line each.
    template <class... Args>
    void Error(fmt::format_string<Args...> format, Args&&... args) const {
        const Zolvane::Base::MutexLock lock(m_mutex);
        fmt::print(stderr, "ferrolink-demo: {}\n",
                   fmt::format(format, std::forward<Args>(args)...));
    }
    // Notes about the files: on stdout after the report, on stderr with --json.
    void Note(const std::string& text) const {
        if (m_verbosity == Verbosity::Quiet)
            return;
        const Zolvane::Base::MutexLock lock(m_mutex);
        fmt::print(m_json ? stderr : stdout, "{}\n", text);
    }
    bool Verbose() const noexcept { return m_verbosity == Verbosity::Verbose; }
    bool Quiet() const noexcept { return m_verbosity == Verbosity::Quiet; }

  private:
    const Verbosity m_verbosity;
    const bool m_json;
    mutable Zolvane::Base::Mutex m_mutex;  // keeps the lines of several consumers whole
};

// The description of the failure in flight and the call stack it carries:
// boost::exception types hold both as items, standard ones thrown by the
// bridge hold the call stack after the first line of what().
std::pair<std::string, std::string> DescribeFailure();

struct Route {
    std::uint8_t fromKind;
    Zolvane::Proc::PixFmt fromFormat;
    std::uint8_t toKind;
    Zolvane::Proc::PixFmt toFormat;
    std::string how;
    friend auto operator<=>(const Route&, const Route&) = default;
};

struct Outcome {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;             // frames and failures that a seek made stale
    std::vector<std::uint64_t> seekDrops;  // of each seek
    std::uint64_t seeksTimed = 0;
    Clock::duration seekLatency{};
    Clock::duration elapsed{};
    std::map<Route, std::uint64_t> routes;

    std::uint64_t Seeks() const noexcept { return seekDrops.size(); }
};

// The progress display shared by the consumers of all streams.
class SharedProgress {
  public:
    SharedProgress(std::uint64_t total, bool shown) : m_progress(total), m_shown(shown) {}

    void Delivered(Clock::duration elapsed) {
        const std::uint64_t done = m_done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!m_shown)
            return;
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_progress.Update(done, elapsed);
    }
    // Ends a bar on the screen, so that a message starts on its own line.
    void Interject() {
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_progress.Interject();
    }
    void Finish(std::uint64_t failed, std::uint64_t dropped, Clock::duration elapsed) {
        const Zolvane::Base::MutexLock lock(m_mutex);
        if (m_shown)
            m_progress.Finish(m_done.load(std::memory_order_relaxed), failed, dropped, elapsed);
    }

  private:
    Zolvane::Base::Mutex m_mutex;
    Progress m_progress ZOLVANE_GUARDED_BY(m_mutex);
    const bool m_shown;
    std::atomic<std::uint64_t> m_done{0};
};

// One bridge over its own source, pulled by a consumer thread of its own.
struct StreamRun {
    std::size_t index = 0;
    Input input;
    Zolvane::Proc::FormatCodecVideo codec;
    std::shared_ptr<StepLog> steps = std::make_shared<StepLog>();
    boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge;
    Outcome outcome;
    Zolvane::Core::Property statistics;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> last;
    std::exception_ptr failure;  // what ended the stream's run early
};

// What the consumers share: the options, the end, the outputs and the display.
struct RunContext {
    const DemoOptions& options;
    const Console& console;
    InterruptWatcher& watcher;
    SharedProgress& progress;
    VideoFileWriter* writer;  // stream 0's, or null
    std::uint64_t limit;      // frames per stream; 0: all
    Clock::time_point start;
};

// The sources and bridges of every stream, set up and watched.
std::vector<StreamRun> OpenStreams(const DemoOptions& options, InterruptWatcher& watcher);

// Runs every stream's consumer on a thread of its own; returns once all
// have ended. A stream whose run failed keeps its failure.
void Consume(const RunContext& run, std::vector<StreamRun>& streams);

// Stops every bridge, keeps its statistics and releases it: joins whatever
// still runs.
void StopStreams(std::vector<StreamRun>& streams, bool interrupted);

// The frames each stream pulls: a run with seeks needs an end of its own, as
// many frames as the input holds.
std::uint64_t FrameLimit(const DemoOptions& options, const Input& input);

}  // namespace Ferrolink::Samples
