/*
 * Gives a writer a temporary place in the target's folder and moves the result to its final name
 * on Commit(). The constructor first clears leftovers of dead processes, then picks a hidden
 * folder, a special file written directly, an unnamed file or a hidden file, in that order; Url()
 * names the choice. Hidden names are kept in a process-wide set behind a mutex, which
 * RemoveUnfinished() works through. The writer has to close its file before Commit(), and
 * destruction without a completed Commit() removes the hidden name.
 */
#include "TemporaryOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "Base/Mutex.h"
#include "FileSource.h"

namespace Ferrolink::Samples {
namespace {

// MakeHidden() builds names from these two and CollectLeftovers() recognises them by the same two,
// so both have to see the same values.
constexpr const char* kHiddenPrefix = ".ferrolink-";
constexpr const char* kHiddenSuffix = ".part";

// The hidden names of this process's unfinished outputs.
struct Unfinished {
    Zolvane::Base::Mutex mutex;
    std::set<std::string> names ZOLVANE_GUARDED_BY(mutex);
};

// Never destroyed: a signal may end the process while other threads run.
Unfinished& TheUnfinished() {
    static Unfinished* unfinished = new Unfinished;
    return *unfinished;
}

void Remember(const std::string& name) {
    Unfinished& unfinished = TheUnfinished();
    const Zolvane::Base::MutexLock lock(unfinished.mutex);
    unfinished.names.insert(name);
}

void Forget(const std::string& name) {
    Unfinished& unfinished = TheUnfinished();
    const Zolvane::Base::MutexLock lock(unfinished.mutex);
    unfinished.names.erase(name);
}

std::string HostName() {
    // Zero-filled and one byte longer than gethostname() may use, so the name ends in a null even
    // when it is cut off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "host";
    std::string host(name);
    for (char& c : host) {
        // A slash would split the hidden name into two path parts. "node.lan" becomes "node_lan".
        if (c == '/' || c == '.')
            c = '_';
    }
    return host;
}

// A path to an open descriptor, which gives even a file without a name something to be opened or
// linked by. It holds only in this process and while the descriptor is open.
std::string ProcName(int descriptor) {
    return fmt::format("/proc/self/fd/{}", descriptor);
}

// Removes the hidden names that processes of this host which are gone left
// in the folder (killed outright, or by a signal that cannot be caught):
// ".ferrolink-HOST-PID-N.part".
void CollectLeftovers(const std::filesystem::path& folder) {
    const std::string mine = kHiddenPrefix + HostName() + "-";
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop, and the constructor
    // goes on.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = kHiddenSuffix;
        // The size test comes before the suffix test and leaves at least one character between
        // prefix and suffix, so the substr() below cannot underflow.
        if (name.rfind(mine, 0) != 0 || name.size() <= mine.size() + suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // PID-N between the host and the suffix.
        const std::string middle =
            name.substr(mine.size(), name.size() - mine.size() - suffix.size());
        // On host "box", ".ferrolink-box-4711-0.part" leaves "4711-0": the dash is at 4 and the
        // PID is 4711. At most nine digits are accepted, which keeps stol() and a 32-bit pid_t in
        // range.
        const std::size_t dash = middle.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 ||
            middle.find_first_not_of("0123456789-") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(middle.substr(0, dash)));
        // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it
        // does, under another user, so ESRCH alone counts as gone. This process's own names may
        // belong to an output still in work.
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        std::error_code removed;
        std::filesystem::remove_all(entry.path(), removed);
    }
}

// O_EXCL makes a taken name fail with EEXIST, which MakeHidden() answers with the next number.
// Only the name is needed, so the descriptor is closed at once.
int MakeFile(const char* name) {
    const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return -1;
    close(descriptor);
    return 0;
}

// Writes what from holds, from its start, over the file at to.
void CopyInto(int from, const std::filesystem::path& to) {
    // Without O_CREAT, since the file must exist already: truncating it keeps the same inode, and
    // its other hard links see the new content.
    const int target = open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (target < 0)
        throw MediaError(
            fmt::format("{}: cannot rewrite it: {}", to.string(), std::strerror(errno)));
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    int error = 0;
    for (;;) {
        // The explicit offset makes the copy start at byte 0 wherever the descriptor's own
        // position stands.
        const ssize_t got = pread(from, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        // write() may take less than it was given. Of 1048576 bytes, a first call that takes
        // 1000000 leaves 48576 for the next.
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put =
                write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0)
                error = errno;
            else
                done += put;
        }
        if (error != 0)
            break;
        offset += got;
    }
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already held.
    if (close(target) != 0 && error == 0)
        error = errno;
    if (error != 0)
        throw MediaError(
            fmt::format("{}: cannot rewrite it: {}", to.string(), std::strerror(error)));
}

MediaError AlreadyThere(const std::filesystem::path& file) {
    return MediaError(fmt::format(
        "{}: a file of this name is there (made during the run); it is kept, and the new "
        "output is not put in its place",
        file.string()));
}

}  // namespace

TemporaryOutput::TemporaryOutput(const std::string& path, bool sequence, bool replace)
    : m_final(path), m_sequence(sequence), m_replace(replace) {
    CollectLeftovers(Folder());
    struct stat existing {};
    const bool there = stat(m_final.c_str(), &existing) == 0;
    if (sequence) {
        m_hidden = MakeHidden([](const char* name) { return mkdir(name, 0777); });
        return;
    }
    if (replace && there &&
        (S_ISFIFO(existing.st_mode) || S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode))) {
        // From here on Url() gives the final name itself, and Commit() has nothing to move.
        m_direct = true;
        return;
    }
    // O_RDWR rather than write-only, because CommitFile() may have to read the content back
    // through this descriptor.
    m_unnamed = open(Folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // The container opens the file by its name in /proc.
    if (m_unnamed >= 0 && access(ProcName(m_unnamed).c_str(), W_OK) != 0) {
        // Without a usable name in /proc the writer could not open the file, so it is given up and
        // a hidden name is used below.
        close(m_unnamed);
        m_unnamed = -1;
    }
    if (m_unnamed < 0)
        m_hidden = MakeHidden(&MakeFile);
    if (replace && there && S_ISREG(existing.st_mode)) {
        // The new file takes the old one's owner and mode; the owner only
        // where the process may give it (chown first: it clears set-id bits).
        const int descriptor =
            m_unnamed >= 0 ? m_unnamed : open(m_hidden.c_str(), O_WRONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            if (geteuid() == 0 && fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
                // Kept as made: the owner cannot be given here.
            }
            // The mask drops the file type and keeps the permission, set-id and sticky bits:
            // 0100644 becomes 0644.
            fchmod(descriptor, existing.st_mode & 07777);
            if (descriptor != m_unnamed)
                close(descriptor);
        }
    }
}

TemporaryOutput::~TemporaryOutput() {
    // An unnamed file that was never linked disappears with its last descriptor; one that was
    // linked stays under its name.
    if (m_unnamed >= 0)
        close(m_unnamed);
    // After a Commit() that threw, m_committed is still false, so the hidden name is removed here.
    if (m_committed || m_hidden.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(m_hidden, error);
    Forget(m_hidden.string());
}

// "out.mkv" gives "." and "a/out.mkv" gives "a". Temporary files go here because rename() and
// linkat() do not work across file systems.
std::filesystem::path TemporaryOutput::Folder() const {
    return m_final.has_parent_path() ? m_final.parent_path() : std::filesystem::path(".");
}

std::filesystem::path TemporaryOutput::MakeHidden(
    const std::function<int(const char*)>& make) const {
    const std::string host = HostName();
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path name =
            Folder() /
            fmt::format("{}{}-{}-{}{}", kHiddenPrefix, host, getpid(), attempt, kHiddenSuffix);
        // Known before it is there, so that a signal never misses it.
        Remember(name.string());
        if (make(name.c_str()) == 0)
            return name;
        // Saved at once, as the calls that follow may change errno.
        const int error = errno;
        Forget(name.string());
        // Only a taken name is worth another try; the numbers 0 to 100 are tried before giving up.
        if (error != EEXIST || attempt == 100)
            throw MediaError(fmt::format("{}: {}", m_final.string(), std::strerror(error)));
    }
}

std::string TemporaryOutput::Url() const {
    if (m_direct)
        return m_final.string();
    if (m_unnamed >= 0)
        return ProcName(m_unnamed);
    // For a sequence "a/img%03d.png" this is the same pattern inside the hidden folder, so the
    // files already carry their final names.
    return m_sequence ? (m_hidden / m_final.filename()).string() : m_hidden.string();
}

void TemporaryOutput::Commit() {
    if (!m_direct) {
        if (m_sequence)
            CommitSequence();
        else
            CommitFile();
    }
    m_committed = true;
}

void TemporaryOutput::CommitFile() {
    struct stat old {};
    if (m_replace && stat(m_final.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink > 1) {
        // Renamed over, the old file would stay under its other names.
        const int from = m_unnamed >= 0 ? m_unnamed : open(m_hidden.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0)
            throw MediaError(fmt::format("{}: {}", m_final.string(), std::strerror(errno)));
        try {
            CopyInto(from, m_final);
        } catch (...) {
            if (from != m_unnamed)
                close(from);
            throw;
        }
        if (from != m_unnamed) {
            close(from);
            // Removed by hand, because Commit() marks the output as committed next and the
            // destructor then leaves the hidden name alone.
            std::error_code error;
            std::filesystem::remove(m_hidden, error);
            Forget(m_hidden.string());
        }
        return;
    }
    if (m_unnamed >= 0) {
        const std::string proc = ProcName(m_unnamed);
        auto link = [&proc](const char* name) {
            // The /proc entry is a symbolic link; AT_SYMLINK_FOLLOW makes linkat() link the open
            // file behind it and not the entry itself.
            return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
        };
        if (!m_replace) {
            // Refuses a file made there during the run, as RENAME_NOREPLACE does.
            if (link(m_final.c_str()) == 0)
                return;
            if (errno == EEXIST)
                throw AlreadyThere(m_final);
            throw MediaError(fmt::format("{}: cannot put the file in place: {}", m_final.string(),
                                         std::strerror(errno)));
        }
        // linkat() cannot replace an existing name, so the file first gets a hidden one, which
        // Move() then renames over the target in a single step.
        m_hidden = MakeHidden(link);
    }
    Move(m_hidden, m_final);
    Forget(m_hidden.string());
}

void TemporaryOutput::CommitSequence() {
    const std::filesystem::path folder = Folder();
    std::vector<std::filesystem::path> files;
    // Listed in full before the first move, since the moves change the folder that the iterator
    // walks through.
    for (const auto& entry : std::filesystem::directory_iterator(m_hidden))
        files.push_back(entry.path());
    // All or none: a file of the sequence already there keeps every new one out.
    for (const auto& file : files) {
        if (!m_replace && std::filesystem::exists(folder / file.filename()))
            throw AlreadyThere(folder / file.filename());
    }
    for (const auto& file : files)
        Move(file, folder / file.filename());
    std::filesystem::remove(m_hidden);
    Forget(m_hidden.string());
}

void TemporaryOutput::Move(const std::filesystem::path& from,
                           const std::filesystem::path& to) const {
    // RENAME_NOREPLACE makes the check and the rename one step, so a file that appears just before
    // is refused with EEXIST, not overwritten.
    if (m_replace
            ? rename(from.c_str(), to.c_str()) == 0
            : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno == EEXIST)
        throw AlreadyThere(to);
    throw MediaError(
        fmt::format("{}: cannot put the file in place: {}", to.string(), std::strerror(errno)));
}

void TemporaryOutput::RemoveUnfinished() noexcept {
    Unfinished& unfinished = TheUnfinished();
    const Zolvane::Base::MutexLock lock(unfinished.mutex);
    for (const std::string& name : unfinished.names) {
        // A writer still running may add a file to a folder between the
        // removal of its files and of the folder: try again.
        std::error_code error;
        // The bound keeps a writer that goes on adding files from holding up the end of the
        // process. Both calls report through the error code; when exists() fails it returns false,
        // which ends the loop.
        for (int attempt = 0; attempt < 1000 && std::filesystem::exists(name, error); ++attempt)
            std::filesystem::remove_all(name, error);
    }
    unfinished.names.clear();
}

}  // namespace Ferrolink::Samples
