#include "OutputSafety.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "VideoFileWriter.h"

namespace Ferrolink::Samples {
namespace {

// The file a name stands for, after links; none when nothing is there.
std::optional<struct stat> FileAt(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether two names, of files that may not be there yet, are one.
bool SameName(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::weakly_canonical(std::filesystem::absolute(a), error) ==
           std::filesystem::weakly_canonical(std::filesystem::absolute(b), error);
}

// Refuses, before anything is opened for writing, an output that would harm
// a file: the input itself (by any name: a link, a hard link, another path),
// the other output, a folder, or an existing file without -y.
void RefuseHarm(const DemoOptions& options, const char* option, const std::string& path,
                const std::string& other) {
    if (!other.empty() && SameName(path, other))
        throw BadOption(fmt::format("--{} {}: is also the other output", option, path));
    const std::string target = VideoFileWriter::FirstFileOf(path);
    const std::optional<struct stat> existing = FileAt(target);
    if (!existing)
        return;
    if (!options.input.empty()) {
        if (const auto input = FileAt(options.input); input && SameFile(*input, *existing)) {
            throw BadOption(fmt::format("--{} {}: is the input file {}; refused, nothing written",
                                        option, path, options.input));
        }
    }
    if (!other.empty()) {
        if (const auto second = FileAt(other); second && SameFile(*second, *existing))
            throw BadOption(fmt::format("--{} {}: is also the other output", option, path));
    }
    if (S_ISDIR(existing->st_mode))
        throw BadOption(fmt::format("--{} {}: is a folder", option, path));
    switch (options.overwrite) {
        case Overwrite::Yes:
            return;
        case Overwrite::No:
            throw BadOption(
                fmt::format("--{} {}: the file exists and -n keeps it", option, target));
        case Overwrite::Refuse:
            break;
    }
    throw BadOption(fmt::format("--{} {}: the file exists; give -y to replace it (-n never does)",
                                option, target));
}

}  // namespace

void RefuseHarmfulOutputs(const DemoOptions& options) {
    if (!options.output.empty())
        RefuseHarm(options, "output", options.output, options.snapshot);
    if (!options.snapshot.empty()) {
        if (!VideoFileWriter::IsSingleImage(options.snapshot))
            throw BadOption(fmt::format("--snapshot {}: not an image name (.png, .jpg, ...)",
                                        options.snapshot));
        RefuseHarm(options, "snapshot", options.snapshot, options.output);
    }
}

}  // namespace Ferrolink::Samples
