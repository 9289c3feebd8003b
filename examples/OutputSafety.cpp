#include "OutputSafety.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avio.h>
}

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

// Whether a file name is one of an image sequence pattern's: each %d or
// %0Nd stands for a number, %% for a percent sign.
bool IsMemberOf(const std::string& name, const std::string& pattern) {
    std::size_t n = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == '%' && p + 1 < pattern.size() && pattern[p + 1] == '%') {
            ++p;
        } else if (pattern[p] == '%') {
            std::size_t q = p + 1;
            while (q < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[q])))
                ++q;
            if (q < pattern.size() && pattern[q] == 'd') {
                const std::size_t digits = n;
                while (n < name.size() && std::isdigit(static_cast<unsigned char>(name[n])))
                    ++n;
                if (n == digits)
                    return false;
                p = q;
                continue;
            }
        }
        if (n >= name.size() || name[n] != pattern[p])
            return false;
        ++n;
    }
    return n == name.size();
}

// The files there are of an image sequence pattern.
std::vector<std::string> MembersOf(const std::string& pattern) {
    const std::filesystem::path path(pattern);
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::vector<std::string> members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (IsMemberOf(entry.path().filename().string(), path.filename().string()))
            members.push_back(entry.path().string());
    }
    return members;
}

// The local files that reading this name (a path, an image sequence pattern
// or a URL of FFmpeg's protocols) may read: the name itself, every member
// of a pattern, and the files behind file:, concat:, concatf:, subfile,
// cache: and async:.
void AddFilesRead(const std::string& name, std::vector<std::string>& files, int depth = 0) {
    if (depth > 8)
        return;
    const char* protocol = avio_find_protocol_name(name.c_str());
    const std::string scheme = protocol != nullptr ? protocol : "";
    auto after = [&name](const std::string& prefix) { return name.substr(prefix.size()); };
    if (scheme == "concat" && name.rfind("concat:", 0) == 0) {
        const std::string list = after("concat:");
        std::size_t start = 0;
        for (std::size_t bar = list.find('|');; bar = list.find('|', start)) {
            AddFilesRead(list.substr(start, bar - start), files, depth + 1);
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
    } else if (scheme == "concatf" && name.rfind("concatf:", 0) == 0) {
        const std::string list = after("concatf:");
        AddFilesRead(list, files, depth + 1);
        std::ifstream lines(list);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty())
                AddFilesRead(line, files, depth + 1);
        }
    } else if (scheme == "subfile" || scheme == "cache" || scheme == "async") {
        // subfile,,start,N,end,M,,:inner; cache:inner; async:inner.
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos)
            AddFilesRead(name.substr(colon + 1), files, depth + 1);
    } else if (scheme == "file") {
        const std::string path = name.rfind("file:", 0) == 0 ? after("file:") : name;
        files.push_back(path);
        if (VideoFileWriter::IsImageSequence(path) && !FileAt(path)) {
            const std::vector<std::string> members = MembersOf(path);
            files.insert(files.end(), members.begin(), members.end());
        }
    }
}

// The files an output may write over: the name, or the members of its
// pattern that are there.
std::vector<std::string> FilesWritten(const std::string& path) {
    if (!VideoFileWriter::IsImageSequence(path))
        return {path};
    std::vector<std::string> files = MembersOf(path);
    files.push_back(VideoFileWriter::FirstFileOf(path));
    return files;
}

// Refuses an output that may write over a file the input reads, by any
// name (a link, a hard link, another path, a member of a pattern, the file
// behind a URL).
void RefuseTheInput(const DemoOptions& options, const char* option, const std::string& path) {
    if (options.input.empty())
        return;
    std::vector<std::string> read;
    AddFilesRead(options.input, read);
    for (const std::string& written : FilesWritten(path)) {
        const std::optional<struct stat> target = FileAt(written);
        if (!target)
            continue;
        for (const std::string& file : read) {
            const std::optional<struct stat> input = FileAt(file);
            if (input && SameFile(*input, *target)) {
                throw BadOption(
                    fmt::format("--{} {}: {}is the input file {}; refused, nothing written", option,
                                path, written != path ? written + " " : "", file));
            }
        }
    }
}

// Refuses, before anything is opened for writing, an output that would harm
// a file: the input itself (by any name: a link, a hard link, another path),
// the other output, a folder, or an existing file without -y.
void RefuseHarm(const DemoOptions& options, const char* option, const std::string& path,
                const std::string& other) {
    if (!other.empty() && SameName(path, other))
        throw BadOption(fmt::format("--{} {}: is also the other output", option, path));
    RefuseTheInput(options, option, path);
    const std::string target = VideoFileWriter::FirstFileOf(path);
    const std::optional<struct stat> existing = FileAt(target);
    if (!existing)
        return;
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
