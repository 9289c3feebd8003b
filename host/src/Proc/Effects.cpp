/*
 * Builds the video effects that change a frame's pixel format in system memory or upload it to an
 * OpenGL frame. The factory picks an effect from a settings class and an implementation name. A
 * caller then passes frames by reference to ProcessFrame, which either swaps in a new frame with
 * the same times and returns true, or leaves the pointer alone and returns false. Unsuitable
 * settings or frames raise std::invalid_argument. Each effect counts its calls and their time for
 * GetStatistics.
 */
#include "Zolvane/Proc/Effects.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Proc/FrameScaler.h"
#include "Zolvane/Core/Statistics.h"
#include "Zolvane/Ogl/Ogl.h"

namespace Zolvane::Proc {
namespace {

// Frames processed and time spent, readable from any thread while frames flow.
class EffectCounters {
  public:
    // Scope guard around one ProcessFrame call. The destructor does the counting, so calls that
    // return early or throw are counted too, as well as those that replace the frame.
    class Timer {
      public:
        explicit Timer(EffectCounters& counters) noexcept
            : m_counters(counters), m_start(std::chrono::steady_clock::now()) {}
        ~Timer() {
            const auto spent = std::chrono::steady_clock::now() - m_start;
            // Relaxed order is enough because the totals publish no other data. They are separate
            // atomics, so a reader may see a call's time before its count.
            m_counters.m_timeNs.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
                std::memory_order_relaxed);
            m_counters.m_count.fetch_add(1, std::memory_order_relaxed);
        }
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

      private:
        EffectCounters& m_counters;
        std::chrono::steady_clock::time_point m_start;
    };

    Core::Property Make(const std::string& name, const std::string& implName) const {
        Core::StatisticInfo info;
        info.name = name;
        info.timeNs = m_timeNs.load(std::memory_order_relaxed);
        info.count = m_count.load(std::memory_order_relaxed);
        info.implName = implName;
        return Core::Statistics::MakeStatistics(info);
    }

  private:
    std::atomic<std::int64_t> m_timeNs{0};
    std::atomic<std::uint64_t> m_count{0};
};

void CopyTimes(const IDataVideo& from, IDataVideo& to) noexcept {
    to.SetTimeStamp(from.GetTimeStamp());
    to.SetDuration(from.GetDuration());
}

// A null pointer fails the cast just as a frame of another class does, so callers need no null
// check of their own. The reference lives only as long as something holds the frame.
const DataVideoFF& RequireSystemMemoryFrame(const boost::intrusive_ptr<IDataVideo>& frame,
                                            const char* effect) {
    const auto* systemFrame = dynamic_cast<const DataVideoFF*>(frame.get());
    if (systemFrame == nullptr) {
        throw std::invalid_argument(std::string(effect) + ": expects a system-memory frame");
    }
    return *systemFrame;
}

class PixelFormatConverter final : public IOneInputEffectVideo {
  public:
    ZOLVANE_REFCOUNT_IMPL()

    void SetSettings(const Settings& settings) override {
        const auto* converter = dynamic_cast<const SettingsPixelFormatConverter*>(&settings);
        if (converter == nullptr) {
            throw std::invalid_argument("PixelFormatConverter: settings of class " +
                                        settings.GetClassId());
        }
        // ProcessFrame takes front() of this list without looking, so an empty one has to be
        // refused here.
        if (converter->GetPixFmts().empty()) {
            throw std::invalid_argument("PixelFormatConverter: no pixel format allowed");
        }
        // Stored only after both checks, so refused settings leave the earlier ones in force.
        m_settings = *converter;
    }

    bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) override {
        EffectCounters::Timer timer(m_counters);
        const DataVideoFF& source = RequireSystemMemoryFrame(frame, "PixelFormatConverter");
        // Until settings arrive frames pass through unchanged, though a frame outside system
        // memory has already raised by now.
        if (!m_settings)
            return false;
        const PixFmt target = m_settings->GetPixFmts().front();
        // The first listed format is the target; the others matter only when keeping is allowed.
        // With nv12 and yuv420p listed, a yuv420p frame stays as it is if KeepsAllowed(), and
        // otherwise becomes nv12.
        if (source.GetPixFmt() == target ||
            (m_settings->KeepsAllowed() && m_settings->IsAllowedFormat(source.GetPixFmt()))) {
            return false;
        }
        boost::intrusive_ptr<IDataVideo> converted =
            DataVideoFF::Create(source.GetColorSpace(), target, source.GetFrameInfo());
        auto& output = static_cast<DataVideoFF&>(*converted);
        m_scaler.Convert(source, output);
        // Must come before frame is reassigned: source refers to the object frame holds, and the
        // assignment may drop its last reference. If Convert throws, the caller still has the
        // original frame.
        CopyTimes(source, output);
        frame = std::move(converted);
        return true;
    }

    Core::Property GetStatistics() const override {
        return m_counters.Make("PixelFormatConverter", ImplNames::DEFAULT);
    }

  private:
    ~PixelFormatConverter() override = default;

    RefCountImpl m_refCount;
    std::optional<SettingsPixelFormatConverter> m_settings;  // driving thread only
    // Kept across frames so that its conversion setup is reused while the formats, geometry and
    // colour spaces stay the same.
    FrameScaler m_scaler;                                    // driving thread only
    EffectCounters m_counters;
};

class Uploader final : public IOneInputEffectVideo {
  public:
    ZOLVANE_REFCOUNT_IMPL()

    void SetSettings(const Settings& settings) override {
        // Only the class is checked and nothing is stored, so ProcessFrame works the same whether
        // or not this was called.
        if (dynamic_cast<const SettingsFrameUploader*>(&settings) == nullptr) {
            throw std::invalid_argument("Uploader: settings of class " + settings.GetClassId());
        }
    }

    bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) override {
        EffectCounters::Timer timer(m_counters);
        // A frame already in OpenGL memory passes through. The null test guards the call on frame;
        // a null frame goes on to the check below, which raises.
        if (frame && frame->GetFrameAllocType() == FrameAllocType::OGL)
            return false;
        const DataVideoFF& source = RequireSystemMemoryFrame(frame, "Uploader");
        boost::intrusive_ptr<IDataVideo> uploaded =
            Ogl::DataVideoOGL::Create(Ogl::Frame::Upload(source), source.GetColorSpace());
        CopyTimes(source, *uploaded);
        frame = std::move(uploaded);
        return true;
    }

    Core::Property GetStatistics() const override {
        return m_counters.Make("Uploader", ImplNames::OGL);
    }

  private:
    ~Uploader() override = default;

    RefCountImpl m_refCount;
    EffectCounters m_counters;
};

class StandardEffectFactory final : public IEffectFactory {
  public:
    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<IOneInputEffectVideo> CreateEffect(
        const std::string& settingsClassId, const std::string& implName,
        const boost::intrusive_ptr<IRefCountable>& /*owner*/) const override {
        // Both names have to match: converter settings with ImplNames::OGL reach the throw at the
        // end, as do uploader settings with ImplNames::DEFAULT.
        if (settingsClassId == SettingsPixelFormatConverter::CLASS_ID &&
            implName == ImplNames::DEFAULT) {
            return new PixelFormatConverter();
        }
        if (settingsClassId == SettingsFrameUploader::CLASS_ID && implName == ImplNames::OGL) {
            return new Uploader();
        }
        throw std::invalid_argument("no effect for settings " + settingsClassId +
                                    " and implementation " + implName);
    }

  private:
    ~StandardEffectFactory() override = default;

    RefCountImpl m_refCount;
};

}  // namespace

boost::intrusive_ptr<const IEffectFactory> CreateStandardEffectFactory() {
    return new StandardEffectFactory();
}

}  // namespace Zolvane::Proc
