// Where a writer writes a file, or the files of an image sequence, until it
// is finished: never under the final name, so that an unfinished file never
// stands there and a file already there stays as it was.
//
// A file goes into an unnamed file in the target's folder (O_TMPFILE) where
// the file system has them, so a process killed outright leaves nothing;
// elsewhere, and for the folder of an image sequence, into a hidden name of
// its own, ".ferrolink-HOST-PID-N.part", short whatever the target's name. A
// later output into the same folder removes the hidden names that processes
// of this host which are gone left behind. An existing FIFO, character or
// block device at the name, when it may be replaced, is written into
// directly: it is a place to write to, not a file to replace.
//
// Commit() puts the file in place: without replace it refuses to take the
// place of a file there (made during the run); with replace it renames the
// new file over the old one, which keeps the old file's mode (and owner,
// where the process may set it), except that an old file with other hard
// links is rewritten in place, so that every name keeps the same file. A
// sequence goes in whole or not at all. Destruction without Commit() removes
// what was written; it never throws.
//
// RemoveUnfinished() removes the hidden names of every unfinished output of
// the process, from any thread: for a signal that ends the process at once.
// Otherwise one thread uses an object.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace Ferrolink::Samples {

class TemporaryOutput {
  public:
    // Raises MediaError (the file and why) when nothing can be made there.
    TemporaryOutput(const std::string& path, bool sequence, bool replace);
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    // What the container writes to: the temporary file (or the special file),
    // or the sequence's pattern inside the temporary folder.
    std::string Url() const;
    // Raises MediaError.
    void Commit();

    static void RemoveUnfinished() noexcept;

  private:
    void CommitFile();
    void CommitSequence();
    void Move(const std::filesystem::path& from, const std::filesystem::path& to) const;
    std::filesystem::path Folder() const;
    // A hidden name in the target's folder, made by make (which returns < 0
    // and sets errno when the name is taken or nothing can be made there).
    std::filesystem::path MakeHidden(const std::function<int(const char*)>& make) const;

    const std::filesystem::path m_final;
    const bool m_sequence;
    const bool m_replace;
    bool m_direct = false;           // a special file, written into
    int m_unnamed = -1;              // the unnamed file's descriptor, or -1
    std::filesystem::path m_hidden;  // the hidden name, when one is used
    bool m_committed = false;
};

}  // namespace Ferrolink::Samples
