// A small host. It wraps a source in the bridge twice: first with the
// framework's standard effects and the built-in transformers, then with a
// transformer of its own handed in through the settings. The consumer loop
// drops a frame that fails and goes on; the stream ends with a null frame.
// Exits 1 unless every frame arrived in order, in the display format, and
// exactly the damaged frame was dropped.
#include <cstdio>
#include <exception>

#include <boost/exception/diagnostic_information.hpp>

#include <Proc/Filters/Ferrolink/FerrolinkVideo.h>
#include <Zolvane/Proc/Effects.h>

#include "DisplayTransformer.h"
#include "ExampleSource.h"

namespace Example {

struct Played {
    int shown = 0;
    int dropped = 0;
    bool inOrder = true;
};

Played Play(IFerrolinkVideo& bridge) {
    Played played;
    std::int64_t end = 0;  // of the last frame shown
    for (;;) {
        boost::intrusive_ptr<IDataVideo> frame;
        try {
            frame = bridge.GetFrame();
        } catch (const std::exception& error) {
            // Only this frame is lost: the next call goes on with the next one
            // (or returns null when the failure ended the stream).
            ++played.dropped;
            std::fprintf(stderr, "frame dropped:\n%s",
                         boost::diagnostic_information(error).c_str());
            continue;
        }
        if (!frame)
            break;
        played.inOrder =
            played.inOrder && frame->GetPixFmt() == kDisplayFormat && frame->GetTimeStamp() >= end;
        end = frame->GetTimeStamp() + frame->GetDuration();
        ++played.shown;
    }
    return played;
}

int Run() {
    // Built-in transformers: system-memory frames converted into the display
    // format; up to 6 frames kept ready (memory: 6 × the frame size).
    const boost::intrusive_ptr<IFerrolinkVideo> bridge =
        CreateFerrolinkVideo(new ExampleSource(12), CreateStandardEffectFactory());
    SettingsFerrolinkVideo settings;
    settings.AllowFF(SettingsPixelFormatConverter(kDisplayFormat, true));
    settings.SetFrameCountRange({2, 6});
    bridge->Initialize(settings);
    const Played builtIn = Play(*bridge);

    // The host's own transformer; the source damages frame 5.
    const boost::intrusive_ptr<IFerrolinkVideo> ownBridge =
        CreateFerrolinkVideo(new ExampleSource(12, 5), CreateStandardEffectFactory());
    SettingsFerrolinkVideo ownSettings;
    ownSettings.SetTransformer(new DisplayTransformer);
    ownBridge->Initialize(ownSettings);
    const Played own = Play(*ownBridge);

    std::printf("built-in: %d shown, %d dropped; own transformer: %d shown, %d dropped\n%s",
                builtIn.shown, builtIn.dropped, own.shown, own.dropped,
                ownBridge->GetStatistic().ToText().c_str());
    const bool expected = builtIn.shown == 12 && builtIn.dropped == 0 && builtIn.inOrder &&
                          own.shown == 11 && own.dropped == 1 && own.inOrder;
    return expected ? 0 : 1;
}

}  // namespace Example

int main() {
    try {
        return Example::Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s", boost::diagnostic_information(error).c_str());
        return 1;
    }
}
