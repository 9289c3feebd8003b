// Randomized stress of the bridge. Each seed scripts one run: a bridge over a
// StressSource of system-memory, GPU or mixed frames, converted by the
// built-in transformers on the stand-in effects and GPU service (with
// injected download failures) or by a StressTransformer; one consumer thread
// calling GetFrame(), and one or two control threads calling the stream
// operations at random moments. The checks of a run:
//  - delivered frames come in source order without duplicates (their stamps
//    rise strictly: a Seek() starts a later epoch), each one a frame the
//    source produced;
//  - each producer failure reaches the consumer at most once and is logged
//    exactly once, and nothing else is logged or raised to the consumer;
//  - GetFrame() after the end returns null while no Seek() intervenes;
//  - after a Seek() the consumer's next GetFrame() returns without further
//    control calls (a consumer waiting on an empty queue is not left asleep);
//  - valid settings are taken, invalid ones refused with the documented type;
//  - after the last reference is released, no frame, effect, transformer or
//    source is left alive and the factory's reference count is back.
// A watchdog aborts a run that does not end in time, printing the seed and
// what each thread was doing.
//
// Usage: stress_tests [--seeds FIRST:END] [--seed N] [--verbose]
// (default --seeds 0:300, END excluded; CTest runs 0:2000).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <glog/logging.h>
#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"
#include "Proc/diagnostics/Exceptions.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "stress/StressDoubles.h"
#include "support/LogCapture.h"
#include "support/Watchdog.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace Zolvane::Proc::Testing {
namespace {

constexpr std::chrono::seconds kRunLimit{30};

// The seed of the run in progress, for reports of a sanitizer that ends the program.
std::atomic<std::uint64_t> s_currentSeed{0};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void PrintCurrentSeed() {
    std::fprintf(stderr, "stress: the failing run is seed %llu\n",
                 static_cast<unsigned long long>(s_currentSeed.load()));
}
#endif

enum Role { kConsumer, kControlA, kControlB, kMain, kRoles };
constexpr const char* kRoleNames[kRoles] = {"consumer", "control A", "control B", "main"};

// What each thread of a run is doing, for the watchdog's report.
struct Labels {
    std::atomic<const char*> op[kRoles] = {};

    void Set(Role role, const char* what) { op[role].store(what); }
};

// Collects what a run found wrong, from any of its threads.
class Findings {
  public:
    void Add(std::string finding) {
        std::lock_guard lock(m_mutex);
        m_findings.push_back(std::move(finding));
    }
    std::vector<std::string> All() const {
        std::lock_guard lock(m_mutex);
        return m_findings;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_findings;  // guarded by m_mutex
};

// What the watchdog prints when a run has not ended within the limit: the
// seed and what each thread was doing.
std::function<void()> ReportHungRun(std::uint64_t seed, const Labels& labels,
                                    const Findings& findings) {
    return [seed, &labels, &findings] {
        std::fprintf(stderr, "stress: seed %llu hung; the threads were in:\n",
                     static_cast<unsigned long long>(seed));
        for (int role = 0; role < kRoles; ++role) {
            const char* op = labels.op[role].load();
            std::fprintf(stderr, "  %s: %s\n", kRoleNames[role], op ? op : "-");
        }
        for (const std::string& finding : findings.All())
            std::fprintf(stderr, "  found before: %s\n", finding.c_str());
    };
}

class ConfigurationVisitor final : public IStreamVisitor {
  public:
    explicit ConfigurationVisitor(bool reset) : m_configuration(new PipelineConfiguration) {
        m_configuration->resetStatistics = reset;
    }
    void Visit(const std::string& /*objectName*/, IStreamVideoDecoder* /*decoder*/) override {}
    std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const override {
        return m_configuration;
    }

  private:
    std::shared_ptr<PipelineConfiguration> m_configuration;
};

class Run {
  public:
    Run(std::uint64_t seed, bool verbose) : m_seed(seed), m_verbose(verbose), m_rng(seed) {}

    // True when every check held.
    bool Execute();

  private:
    std::uint64_t Pick(std::mt19937_64& rng, std::uint64_t count) { return rng() % count; }

    template <class Change>
    void Notify(Change change) {
        {
            std::lock_guard lock(m_eventMutex);
            change();
        }
        m_event.notify_all();
    }
    void Consumer();
    void CheckDelivered(const IDataVideo& frame);
    void CheckRaised(const std::exception& failure);
    void Control(Role role, std::uint64_t operations);
    void Interrupter(Role role);
    // True when it stopped the producer (Seek, StopStream or Interrupt).
    bool ControlOperation(Role role, std::mt19937_64& rng, bool mayStop);
    void InitializeAtRandom(std::mt19937_64& rng);
    void Teardown();
    void CheckLog(const LogCapture& capture);

    const std::uint64_t m_seed;
    const bool m_verbose;
    std::mt19937_64 m_rng;  // main thread only
    Ledger m_ledger;
    Findings m_findings;
    Labels m_labels;
    bool m_builtins = true;  // whether settings name built-in kinds, set before threads start
    boost::intrusive_ptr<StressSource> m_source;
    boost::intrusive_ptr<StressTransformer> m_transformer;
    boost::intrusive_ptr<CountingEffectFactory> m_factory;
    boost::intrusive_ptr<IFerrolinkVideo> m_bridge;
    std::atomic<std::uint64_t> m_seeksBegun{0};
    std::atomic<std::uint64_t> m_seeksEnded{0};
    std::atomic<bool> m_controlDone{false};
    // Wakes a consumer at the end when a Seek() begins or the control threads are done.
    std::mutex m_eventMutex;
    std::condition_variable m_event;
    std::atomic<bool> m_controlADone{false};
    bool m_blocking = false;  // set before the threads start
    // A control thread asks for proof that the consumer still makes progress
    // after a Seek(): the consumer serves a ticket with a GetFrame() call that
    // began after the ticket was issued.
    std::atomic<std::uint64_t> m_ticket{0};
    std::atomic<std::uint64_t> m_served{0};
    // Consumer only.
    std::int64_t m_lastStamp = -1;
    std::map<std::string, int> m_raised;
    std::uint64_t m_delivered = 0;
    std::uint64_t m_nulls = 0;
};

bool Run::Execute() {
    s_currentSeed.store(m_seed);
    const std::int64_t framesBefore = DataVideoCommon::LiveFrames();
    const std::int64_t effectsBefore = CountingEffectFactory::LiveEffects();
    const std::int64_t transformersBefore = StressTransformer::LiveCount();
    const std::int64_t sourcesBefore = StressSource::LiveCount();
    const boost::intrusive_ptr<const IEffectFactory> standard = CreateStandardEffectFactory();
    const std::uint32_t standardRefs = standard->GetRefCount();

    const bool twoControls = Pick(m_rng, 2) == 1;
    // A read that blocks until Interrupt() would hang a Seek() or StopStream()
    // that joins it, so blocking reads come only with a second control thread
    // that keeps interrupting.
    const bool blocking = twoControls && Pick(m_rng, 3) == 0;
    m_blocking = blocking;
    SourceScript script;
    script.seed = m_seed;
    script.length = static_cast<std::int64_t>(Pick(m_rng, 121));
    script.kinds = static_cast<SourceKinds>(Pick(m_rng, 3));
    script.failPermille = static_cast<unsigned>(Pick(m_rng, 4) * 20);
    script.blockPermille = blocking ? 50 + static_cast<unsigned>(Pick(m_rng, 150)) : 0;
    script.raiseWhenInterrupted = Pick(m_rng, 2) == 1;
    TransformerScript transformerScript;
    transformerScript.seed = m_seed;
    transformerScript.throwPermille = static_cast<unsigned>(Pick(m_rng, 3) * 30);
    transformerScript.futurePermille = static_cast<unsigned>(Pick(m_rng, 3) * 30);
    m_builtins = Pick(m_rng, 3) != 0;

    LogCapture capture;
    {
        const Watchdog watchdog(kRunLimit, ReportHungRun(m_seed, m_labels, m_findings));
        m_source = new StressSource(script, m_ledger);
        m_transformer = new StressTransformer(transformerScript, m_ledger);
        m_factory = new CountingEffectFactory(standard);
        const std::uint32_t factoryRefs = m_factory->GetRefCount();
        m_bridge = CreateFerrolinkVideo(m_source, m_factory);
        InitializeAtRandom(m_rng);

        const std::uint64_t operationsA = 10 + Pick(m_rng, 40);
        const std::uint64_t operationsB = 10 + Pick(m_rng, 40);
        std::thread consumer([this] { Consumer(); });
        std::thread controlA([this, operationsA] {
            Control(kControlA, operationsA);
            m_controlADone.store(true);
        });
        std::thread controlB;
        if (blocking) {
            controlB = std::thread([this] { Interrupter(kControlB); });
        } else if (twoControls) {
            controlB = std::thread([this, operationsB] { Control(kControlB, operationsB); });
        }
        controlA.join();
        if (controlB.joinable())
            controlB.join();
        Notify([this] { m_controlDone.store(true); });
        // Ends the stream for good: the consumer leaves at its next null.
        m_labels.Set(kMain, "Interrupt after the control threads");
        m_bridge->Interrupt();
        consumer.join();

        Teardown();
        m_labels.Set(kMain, "releasing the bridge");
        m_bridge = nullptr;
        // The settings transformer, held here too, keeps the factory it was given.
        m_transformer = nullptr;
        if (m_source->GetRefCount() != 1)
            m_findings.Add("the source keeps " + std::to_string(m_source->GetRefCount() - 1) +
                           " references after the bridge was released");
        if (m_factory->GetRefCount() != factoryRefs)
            m_findings.Add("the effect factory keeps " +
                           std::to_string(m_factory->GetRefCount() - factoryRefs) +
                           " references after the bridge was released");
        m_source = nullptr;
        m_factory = nullptr;
        m_labels.Set(kMain, "waiting for the GPU service");
        Ogl::Testing::ServiceHooks::WaitIdle();
        Ogl::Testing::ServiceHooks::FailNextDownloads(0);
    }

    const auto leaked = [&](const char* what, std::int64_t now, std::int64_t before) {
        if (now != before)
            m_findings.Add(std::string(what) + " alive: " + std::to_string(now - before) +
                           " more than before the run");
    };
    leaked("frames", DataVideoCommon::LiveFrames(), framesBefore);
    leaked("effects", CountingEffectFactory::LiveEffects(), effectsBefore);
    leaked("transformers", StressTransformer::LiveCount(), transformersBefore);
    leaked("sources", StressSource::LiveCount(), sourcesBefore);
    if (standard->GetRefCount() != standardRefs)
        m_findings.Add("the standard effect factory's reference count changed");
    CheckLog(capture);

    if (m_verbose) {
        std::uint64_t raised = 0;
        for (const auto& [message, count] : m_raised)
            raised += static_cast<std::uint64_t>(count);
        std::fprintf(
            stderr,
            "stress: seed %llu: %llu frames, %llu nulls, %llu raised, %zu logged, "
            "%llu seeks\n",
            static_cast<unsigned long long>(m_seed), static_cast<unsigned long long>(m_delivered),
            static_cast<unsigned long long>(m_nulls), static_cast<unsigned long long>(raised),
            capture.Errors().size(), static_cast<unsigned long long>(m_seeksBegun.load()));
    }
    const std::vector<std::string> findings = m_findings.All();
    for (const std::string& finding : findings) {
        std::fprintf(stderr, "stress: seed %llu: %s\n", static_cast<unsigned long long>(m_seed),
                     finding.c_str());
    }
    return findings.empty();
}

void Run::Consumer() {
    for (;;) {
        // A null with no Seek() begun or running from before the call until
        // after the next call marks an end that must stay.
        const std::uint64_t ticket = m_ticket.load();
        const std::uint64_t seeksBefore = m_seeksBegun.load();
        const bool seekRunning = m_seeksEnded.load() != seeksBefore;
        m_labels.Set(kConsumer, "GetFrame");
        bool ended = false;
        try {
            if (const auto frame = m_bridge->GetFrame()) {
                CheckDelivered(*frame);
            } else {
                ended = true;
            }
        } catch (const std::exception& failure) {
            CheckRaised(failure);
        }
        Notify([&] { m_served.store(ticket); });
        if (!ended)
            continue;
        ++m_nulls;
        m_labels.Set(kConsumer, "GetFrame after the end");
        bool gotMore = false;
        try {
            if (const auto frame = m_bridge->GetFrame()) {
                gotMore = true;
                CheckDelivered(*frame);
            }
        } catch (const std::exception& failure) {
            gotMore = true;
            CheckRaised(failure);
        }
        if (gotMore && !seekRunning && m_seeksBegun.load() == seeksBefore)
            m_findings.Add("GetFrame after the end returned more without a Seek");
        // Nothing comes until a Seek() begins, unless a ticket asks for a call.
        m_labels.Set(kConsumer, "waiting for a Seek");
        std::unique_lock lock(m_eventMutex);
        m_event.wait(lock, [&] {
            return m_controlDone.load() || m_seeksBegun.load() != seeksBefore ||
                   m_ticket.load() != ticket;
        });
        if (m_controlDone.load() && m_seeksBegun.load() == seeksBefore)
            break;
    }
    m_labels.Set(kConsumer, "done");
}

void Run::CheckDelivered(const IDataVideo& frame) {
    const std::int64_t stamp = frame.GetTimeStamp();
    const std::string text = "frame " + std::to_string(stamp / kEpochSpan) + ":" +
                             std::to_string(stamp % kEpochSpan / kFrameDuration);
    if (!m_ledger.WasProduced(stamp)) {
        m_findings.Add(text + " was delivered but never produced");
    } else if (stamp <= m_lastStamp) {
        m_findings.Add(text + " was delivered after " + std::to_string(m_lastStamp / kEpochSpan) +
                       ":" + std::to_string(m_lastStamp % kEpochSpan / kFrameDuration));
    }
    if (frame.GetDuration() != kFrameDuration)
        m_findings.Add(text + " lost its duration");
    const FrameAllocType kind = frame.GetFrameAllocType();
    if (kind != FrameAllocType::FF && kind != FrameAllocType::OGL)
        m_findings.Add(text + " was delivered in a memory kind no settings allow");
    m_lastStamp = std::max(m_lastStamp, stamp);
    ++m_delivered;
}

void Run::CheckRaised(const std::exception& failure) {
    const std::string message = failure.what();
    const bool producer = m_ledger.IsProducerFailure(message);
    if (producer || m_ledger.IsFutureFailure(message)) {
        if (++m_raised[message] > 1)
            m_findings.Add("\"" + message + "\" reached the consumer more than once");
    } else if (message.find("download failed") == std::string::npos &&
               dynamic_cast<const std::future_error*>(&failure) == nullptr) {
        m_findings.Add(std::string("GetFrame raised an unexpected ") + typeid(failure).name() +
                       ": " + message);
    }
}

void Run::Control(Role role, std::uint64_t operations) {
    std::mt19937_64 rng(Hash(m_seed, static_cast<std::uint64_t>(role), 0));
    for (std::uint64_t i = 0; i < operations; ++i) {
        ControlOperation(role, rng, true);
        m_labels.Set(role, "busy work");
        for (std::uint64_t round = Pick(rng, 24); round > 0; --round)
            BusyWork(rng());
    }
    m_labels.Set(role, "done");
}

// Interrupts often and only queries or configures in between: it never calls
// Seek() or StopStream(), which could wait to join a producer stuck in a read
// that only an Interrupt() releases.
void Run::Interrupter(Role role) {
    std::mt19937_64 rng(Hash(m_seed, static_cast<std::uint64_t>(role), 0));
    while (!m_controlADone.load()) {
        if (Pick(rng, 2) == 0) {
            m_labels.Set(role, "Interrupt");
            m_bridge->Interrupt();
        } else {
            ControlOperation(role, rng, false);
        }
        m_labels.Set(role, "busy work");
        BusyWork(rng());
    }
    m_labels.Set(role, "done");
}

bool Run::ControlOperation(Role role, std::mt19937_64& rng, bool mayStop) {
    switch (Pick(rng, mayStop ? 12 : 7)) {
        case 0:
            m_labels.Set(role, "GetStatistic");
            m_bridge->GetStatistic();
            break;
        case 1: {
            const bool reset = Pick(rng, 2) == 1;
            m_labels.Set(role, reset ? "Accept with reset" : "Accept");
            ConfigurationVisitor visitor(reset);
            m_bridge->Accept(visitor);
            break;
        }
        case 2:
            m_labels.Set(role, "GetPosition");
            m_bridge->GetPosition();
            break;
        case 3:
            m_labels.Set(role, "IsFinished");
            m_bridge->IsFinished();
            break;
        case 4:
        case 5:
            m_labels.Set(role, "Initialize");
            InitializeAtRandom(rng);
            break;
        case 6:
            m_labels.Set(role, "FailNextDownloads");
            Ogl::Testing::ServiceHooks::FailNextDownloads(static_cast<std::uint32_t>(Pick(rng, 3)));
            break;
        case 7:
            m_labels.Set(role, "StopStream");
            m_bridge->StopStream();
            return true;
        case 8:
            m_labels.Set(role, "Interrupt");
            m_bridge->Interrupt();
            return true;
        default:
            m_labels.Set(role, "Seek");
            Notify([this] { m_seeksBegun.fetch_add(1); });
            m_bridge->Seek(static_cast<std::int64_t>(Pick(rng, 1000)), nullptr);
            m_seeksEnded.fetch_add(1);
            if (!m_blocking && Pick(rng, 2) == 0) {
                // The consumer may be waiting on an empty queue that this
                // Seek() stopped and restarted; it must not sleep on.
                m_labels.Set(role, "waiting for the consumer after a Seek");
                std::uint64_t ticket = 0;
                Notify([&] { ticket = m_ticket.fetch_add(1) + 1; });
                std::unique_lock lock(m_eventMutex);
                m_event.wait(lock, [&] { return m_served.load() >= ticket; });
            }
            return true;
    }
    return false;
}

// Valid settings must be taken and invalid ones refused with
// std::invalid_argument; an invalid range is refused by the settings object.
void Run::InitializeAtRandom(std::mt19937_64& rng) {
    static const SettingsFerrolinkVideo::FrameCountRange kRanges[] = {{0, 1}, {0, 2}, {1, 3},
                                                                      {2, 5}, {0, 8}, {1, 2}};
    SettingsFerrolinkVideo settings;
    try {
        if (Pick(rng, 8) == 0) {
            settings.SetFrameCountRange({3, 3});
            m_findings.Add("SetFrameCountRange took the range 3..3");
        }
    } catch (const SettingsException&) {
    }
    settings.SetFrameCountRange(kRanges[Pick(rng, std::size(kRanges))]);

    bool valid = true;
    const std::uint64_t choice = m_builtins ? Pick(rng, 10) : 9;
    const bool keep = Pick(rng, 2) == 1;
    switch (choice) {
        case 0:
        case 1:
            settings.AllowFF(SettingsPixelFormatConverter(PixFmt::Rgba, keep));
            break;
        case 2:
            settings.AllowFF(SettingsPixelFormatConverter({PixFmt::Bgra, PixFmt::Rgb24}, keep));
            settings.AllowOGL();
            break;
        case 3:
        case 4:
            settings.AllowOGL();
            break;
        case 5:
            settings.AllowFF(SettingsPixelFormatConverter({PixFmt::Yuv444p, PixFmt::Rgba}, keep));
            settings.AllowOGL();
            break;
        case 6:
            settings.AllowFF(SettingsPixelFormatConverter());
            valid = false;
            break;
        case 7:
            valid = false;  // no kind and no transformer
            break;
        default:
            settings.SetTransformer(m_transformer);
            break;
    }
    try {
        m_bridge->Initialize(static_cast<const Settings&>(settings));
        if (!valid)
            m_findings.Add("Initialize took invalid settings (choice " + std::to_string(choice) +
                           ")");
    } catch (const std::invalid_argument& refusal) {
        if (valid)
            m_findings.Add("Initialize refused valid settings (choice " + std::to_string(choice) +
                           "): " + refusal.what());
    }
}

// Half the runs end with a producer running or waiting for room when the last
// reference goes: the destructor must join it. The source is interrupted
// first, as a host stops its source before dropping the bridge, since the
// destructor does not interrupt a read.
void Run::Teardown() {
    if (Pick(m_rng, 2) == 0)
        return;
    m_labels.Set(kMain, "Seek before the teardown");
    m_bridge->Seek(0, nullptr);
    m_source->Interrupt();
    m_labels.Set(kMain, "GetFrame before the teardown");
    try {
        if (const auto frame = m_bridge->GetFrame())
            CheckDelivered(*frame);
    } catch (const std::exception& failure) {
        CheckRaised(failure);
    }
}

void Run::CheckLog(const LogCapture& capture) {
    const std::vector<LogCapture::Record> errors = capture.Errors();
    std::vector<bool> matched(errors.size(), false);
    for (const std::string& failure : m_ledger.ProducerFailures()) {
        int count = 0;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (errors[i].text.find(failure) != std::string::npos) {
                ++count;
                matched[i] = true;
            }
        }
        if (count != 1)
            m_findings.Add("\"" + failure + "\" was logged " + std::to_string(count) + " times");
    }
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (!matched[i])
            m_findings.Add("unexpected error record: " + errors[i].text.substr(0, 200));
    }
}

struct Options {
    std::uint64_t first = 0;
    std::uint64_t end = 300;
    bool verbose = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        try {
            if (argument == "--seeds" && hasValue) {
                const std::string range = argv[++i];
                const std::size_t colon = range.find(':');
                if (colon == std::string::npos)
                    return false;
                options.first = std::stoull(range.substr(0, colon));
                options.end = std::stoull(range.substr(colon + 1));
            } else if (argument == "--seed" && hasValue) {
                options.first = std::stoull(argv[++i]);
                options.end = options.first + 1;
            } else if (argument == "--verbose") {
                options.verbose = true;
            } else {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return options.first < options.end;
}

}  // namespace
}  // namespace Zolvane::Proc::Testing

int main(int argc, char** argv) {
    using namespace Zolvane::Proc::Testing;
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--seeds FIRST:END] [--seed N] [--verbose]\n", argv[0]);
        return 2;
    }
    google::InitGoogleLogging(argv[0]);
    // The captured records are checked; glog's own copies would be noise.
    google::SetStderrLogging(google::GLOG_FATAL);
    for (const google::LogSeverity severity :
         {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR})
        google::SetLogDestination(severity, "");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_set_death_callback(PrintCurrentSeed);
#endif
    std::uint64_t failed = 0;
    for (std::uint64_t seed = options.first; seed < options.end; ++seed) {
        if (!Run(seed, options.verbose).Execute())
            ++failed;
    }
    std::fprintf(stderr, "stress: seeds %llu:%llu, %llu failed\n",
                 static_cast<unsigned long long>(options.first),
                 static_cast<unsigned long long>(options.end),
                 static_cast<unsigned long long>(failed));
    return failed == 0 ? 0 : 1;
}
