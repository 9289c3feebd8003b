// Plays a host that knows the library only as an installed package: a source
// of system-memory frames wrapped in the bridge, which converts them into the
// allowed pixel format; every frame is pulled and the statistics are read.
// Exits 0 when every frame arrived converted, in order, and the statistics
// carry the bridge's node.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <Proc/Filters/Ferrolink/FerrolinkVideo.h>
#include <Zolvane/Proc/Data.h>
#include <Zolvane/Proc/Effects.h>
#include <Zolvane/Proc/Streams.h>

namespace {

using namespace Zolvane;
using namespace Zolvane::Proc;

constexpr int kFrames = 12;
constexpr std::int64_t kDuration = 40;

// Hands out kFrames system-memory frames in Rgb24, then null.
class CountingSource final : public IStreamVideo {
  public:
    ZOLVANE_REFCOUNT_IMPL()

    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property("settings"); }
    std::int64_t GetLength() const override { return kFrames * kDuration; }
    // Start time of the next frame to hand out: after 3 frames, 3 * 40 = 120.
    std::int64_t GetPosition() const override { return m_next * kDuration; }
    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable>) override {
        // Integer division picks the frame that contains the position: 100 / 40 is 2, so reading
        // goes on with the frame stamped 80.
        m_next = static_cast<int>(position / kDuration);
    }
    std::string GetStreamName() const override { return "counting source"; }
    bool SetOption(const std::string&, const std::string&) override { return false; }
    Core::Property GetStatistic() const override { return Core::Property("CountingSource"); }
    void StopStream() override {}
    bool IsFinished() const override { return m_next >= kFrames; }
    void Interrupt() override {}
    void Accept(IStreamVisitor& visitor) override {
        Visitors::ProcessStandartVisitors(visitor, "CountingSource", nullptr, nullptr);
    }
    FormatCodecVideo GetFormatCodec() const override { return {}; }

    boost::intrusive_ptr<IDataVideo> GetFrame() override {
        if (m_next >= kFrames)
            return nullptr;
        boost::intrusive_ptr<IDataVideo> frame =
            DataVideoFF::Create(ColorSpace{}, PixFmt::Rgb24, FrameInfo{16, 8});
        // Stamped before m_next moves on, so the first frame starts at 0 and the twelfth at 11 *
        // 40 = 440.
        frame->SetTimeStamp(m_next * kDuration);
        frame->SetDuration(kDuration);
        ++m_next;
        return frame;
    }

  private:
    RefCountImpl m_refCount;
    int m_next = 0;  // producer thread only, once the bridge runs
};

int Run() {
    const boost::intrusive_ptr<IStreamVideo> source = new CountingSource;
    const boost::intrusive_ptr<IFerrolinkVideo> bridge =
        CreateFerrolinkVideo(source, CreateStandardEffectFactory());

    SettingsFerrolinkVideo settings;
    // The source yields Rgb24 and the settings allow Bgra alone, so a frame passed through
    // unconverted is caught in the loop below.
    settings.AllowFF(SettingsPixelFormatConverter(PixFmt::Bgra, true));
    settings.SetFrameCountRange({1, 4});
    bridge->Initialize(settings);

    int delivered = 0;
    // A null frame ends the loop whether the stream is complete or stopped early, which is why the
    // count is checked afterwards.
    while (const boost::intrusive_ptr<IDataVideo> frame = bridge->GetFrame()) {
        // Here delivered still counts the frames before this one, so it gives the expected time
        // stamp: the fourth frame arrives with delivered at 3 and must carry 120. A lost or
        // repeated frame breaks the match.
        if (frame->GetPixFmt() != PixFmt::Bgra || frame->GetTimeStamp() != delivered * kDuration) {
            std::fprintf(stderr, "frame %d arrived unconverted or out of order\n", delivered);
            return 1;
        }
        ++delivered;
    }
    const Core::Property statistics = bridge->GetStatistic();
    // The bridge's node is looked for in the last child. Calling back() on an empty list is
    // undefined, hence the null. The pointer reaches into statistics, which must stay alive while
    // it is used.
    const Core::Property* node =
        statistics.Children().empty() ? nullptr : &statistics.Children().back();
    // The null test must stay ahead of ChildExists(), which goes through the pointer.
    if (delivered != kFrames || node == nullptr || !node->ChildExists("Thread time")) {
        std::fprintf(stderr, "%d of %d frames, statistics without the bridge's node\n", delivered,
                     kFrames);
        return 1;
    }
    std::printf("package consumer: %d frames converted to Bgra through the installed bridge\n",
                delivered);
    std::printf("%s", statistics.ToText().c_str());
    return 0;
}

}  // namespace

// Turns a standard exception into a message and exit code 1 instead of letting it end in
// std::terminate.
int main() {
    try {
        return Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "package consumer: %s\n", error.what());
        return 1;
    }
}
