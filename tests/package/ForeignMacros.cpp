// A host with macros of its own, as real hosts have, built with -Werror
// against the installed package: the system's <scsi/scsi.h> defines RELEASE,
// and the host defines GUARDED_BY and REQUIRES (the latter as a constraint).
// Every installed header must leave them alone: a header that defined one of
// them would be reported redefined (fatal under -Werror) or would change
// what the host's code means, which the static_asserts below catch.
#include <scsi/scsi.h>

#include <concepts>
#include <cstdio>
#include <stdexcept>

#define GUARDED_BY(guard)
#define REQUIRES(...) requires(__VA_ARGS__)

#include <Proc/Filters/Ferrolink/FerrolinkVideo.h>
#include <Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h>
#include <Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h>
#include <Proc/diagnostics/Exceptions.h>
#include <Zolvane/Core/Property.h>
#include <Zolvane/Core/Statistics.h>
#include <Zolvane/Core/Task.h>
#include <Zolvane/Core/TaskFuture.h>
#include <Zolvane/Core/ThreadPool.h>
#include <Zolvane/Exception.h>
#include <Zolvane/Ogl/Ogl.h>
#include <Zolvane/Proc/Data.h>
#include <Zolvane/Proc/Effects.h>
#include <Zolvane/Proc/PixelFormat.h>
#include <Zolvane/Proc/Settings.h>
#include <Zolvane/Proc/Streams.h>
#include <Zolvane/Proc/Visitors.h>
#include <Zolvane/RefCount.h>

namespace {

static_assert(RELEASE == 0x17, "RELEASE is still the SCSI command code");

template <class T>
REQUIRES(std::integral<T>)
constexpr bool Counts(T) {
    return true;
}
template <class T>
concept Countable = requires(T value) {
    Counts(value);
};
// Were REQUIRES emptied by a header, Counts would take a double as well.
static_assert(Countable<int> && !Countable<double>, "the host's REQUIRES still constrains");

struct Counter {
    int value GUARDED_BY(nothing) = 0;
};

}  // namespace

int main() {
    try {
        Zolvane::Proc::CreateFerrolinkVideo(nullptr, nullptr);
    } catch (const std::invalid_argument&) {
        return Counter{}.value;
    }
    std::fprintf(stderr, "a bridge without a source was accepted\n");
    return 1;
}
