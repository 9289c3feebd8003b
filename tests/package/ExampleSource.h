// A source of system-memory frames for the host examples: `count` frames of
// 16x8 pixels in pixel format 26, each 40 time units long, except that the
// frame at damagedAt (if any) comes without a duration.
//
// The bridge calls GetFrame() on its producer thread, and the queries and
// Interrupt() from host threads with its lock held, so the read position is
// atomic and no query waits for a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <Zolvane/Proc/Data.h>
#include <Zolvane/Proc/Streams.h>

namespace Example {

using namespace Zolvane;
using namespace Zolvane::Proc;

constexpr std::int64_t kFrameDuration = 40;

class ExampleSource final : public IStreamVideo {
  public:
    explicit ExampleSource(int count, int damagedAt = -1)
        : m_count(count), m_damagedAt(damagedAt) {}

    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<IDataVideo> GetFrame() override {
        const int next = m_next.load();
        if (next >= m_count)
            return nullptr;
        boost::intrusive_ptr<IDataVideo> frame =
            DataVideoFF::Create(ColorSpace{}, static_cast<PixFmt>(26), FrameInfo{16, 8});
        frame->SetTimeStamp(next * kFrameDuration);
        frame->SetDuration(next == m_damagedAt ? 0 : kFrameDuration);
        m_next.store(next + 1);
        return frame;
    }
    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable>) override {
        m_next.store(static_cast<int>(position / kFrameDuration));
    }
    void Interrupt() override {}  // GetFrame() never blocks
    void StopStream() override {}

    std::int64_t GetLength() const override { return m_count * kFrameDuration; }
    std::int64_t GetPosition() const override { return m_next.load() * kFrameDuration; }
    bool IsFinished() const override { return m_next.load() >= m_count; }
    FormatCodecVideo GetFormatCodec() const override {
        return {{"raw"}, FrameInfo{16, 8}, static_cast<PixFmt>(26), 25.0};
    }
    Core::Property GetStatistic() const override { return Core::Property("ExampleSource"); }
    void Accept(IStreamVisitor& visitor) override {
        Visitors::ProcessStandartVisitors(visitor, "ExampleSource", nullptr, nullptr);
    }

    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property("settings"); }
    std::string GetStreamName() const override { return "example source"; }
    bool SetOption(const std::string&, const std::string&) override { return false; }

  private:
    ~ExampleSource() override = default;

    RefCountImpl m_refCount;
    const int m_count;
    const int m_damagedAt;
    std::atomic<int> m_next{0};
};

}  // namespace Example
