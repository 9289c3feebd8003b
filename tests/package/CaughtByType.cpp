// The library's own exceptions, caught by their types in a host built against
// the installed package: SettingsException from the settings, FilterException
// from the bridge, both as ProcException, each carrying its description.
// Exits 1 unless every one was caught as its own type and not as its sibling.
#include <cstdio>
#include <string>

#include <boost/exception/get_error_info.hpp>

#include <Proc/Filters/Ferrolink/FerrolinkVideo.h>
#include <Proc/diagnostics/Exceptions.h>

#include "ExampleSource.h"

namespace {

using namespace Zolvane;
using namespace Zolvane::Proc;

int failures = 0;

void Expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "not as expected: %s\n", what);
        ++failures;
    }
}

std::string DescriptionOf(const boost::exception& error) {
    const std::string* description = boost::get_error_info<TagDescription>(error);
    return description ? *description : std::string();
}

}  // namespace

int main() {
    try {
        SettingsFerrolinkVideo settings;
        settings.SetFrameCountRange({3, 3});
        Expect(false, "SetFrameCountRange({3, 3}) returned");
    } catch (const FilterException&) {
        Expect(false, "a SettingsException caught as FilterException");
    } catch (const SettingsException& error) {
        Expect(DescriptionOf(error) == "Minimum frame count should be less than maximum",
               "the description of the SettingsException");
    }

    const boost::intrusive_ptr<IFerrolinkVideo> bridge =
        CreateFerrolinkVideo(new Example::ExampleSource(1), nullptr);
    try {
        bridge->Initialize(Core::Property("parameters"));
        Expect(false, "the old Initialize() returned");
    } catch (const SettingsException&) {
        Expect(false, "a FilterException caught as SettingsException");
    } catch (const FilterException& error) {
        Expect(DescriptionOf(error) == "Deprecated method",
               "the description of the FilterException");
    }
    try {
        bridge->GetSettings();
        Expect(false, "GetSettings() returned");
    } catch (const ProcException& error) {
        Expect(dynamic_cast<const FilterException*>(&error) != nullptr,
               "the ProcException is the FilterException thrown");
    }

    if (failures == 0)
        std::printf("SettingsException, FilterException and ProcException caught by type\n");
    return failures == 0 ? 0 : 1;
}
