// Paths and files: the output base that names every output, and writing an
// output so that it never replaces an earlier file with a damaged one.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

// `path` less its last four characters (Unicode code points of UTF-8 text):
// "D:/docs/report.pdf" gives "D:/docs/report". Four characters or fewer give "".
std::string outputBase(std::string_view path);

// `path` less its last character, counted as outputBase counts them.
std::string dropLastCharacter(std::string_view path);

// The folder of `path` with its final "/": "D:/docs/report.pdf" gives
// "D:/docs/", a name without a folder "./".
std::string folderOf(const std::string &path);

// A file descriptor, closed on every path.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }
    // Closes the descriptor held and holds `other` instead.
    void reset(int other = -1) noexcept;
};

// A new, empty file with a hidden name in the folder of `beside`, removed
// when this is destroyed unless it was kept. Throws std::system_error if it
// cannot be made.
class TemporaryFile
{
  public:
    explicit TemporaryFile(const std::string &beside);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    const std::string &path() const noexcept { return path_; }
    // The file is no longer removed: it has been renamed or is wanted.
    void keep() noexcept { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

// The names of the hidden temporary files that TemporaryFile makes in
// `folder` (as folderOf gives it), whoever made them; none if the folder
// cannot be read.
std::set<std::string> temporaryFiles(const std::string &folder);

// Removes the hidden temporary files in `folder` whose names are not in
// `earlier`: those that a process which ended without cleaning up left there
// since `earlier` was taken with temporaryFiles. Best effort.
void removeTemporaryFiles(const std::string &folder, const std::set<std::string> &earlier);

// Calls `write` with the path of a new temporary file in the folder of
// `target`, flushes that file to the disk, renames it over `target` and
// flushes the folder, so that after a crash or a power cut either the earlier
// `target` or the complete new one is found. If `write`, a flush or the rename
// fails, the temporary file is removed, `target` is left as it was (put back
// if the folder's flush failed after the rename), and the error is passed on.
// Throws std::system_error if no temporary file can be made or a flush fails.
void replaceFile(const std::string &target,
                 const std::function<void(const std::string &temporary)> &write);

// Whether `a` and `b` name the same existing file, however they are spelled
// (other folders on the way, links).
bool sameFile(const std::string &a, const std::string &b);

// Flushes the file at `path` to the disk. Throws std::system_error if it
// cannot be opened or flushed.
void syncFile(const std::string &path);

// How files and folders are flushed: fsync, unless a test puts a function
// that fails in its place. Returns what fsync returns, with errno set.
using SyncFunction = int (*)(int fd);
void setSyncFunction(SyncFunction sync);
