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

// A new, empty file with a hidden name in the folder of `target`, the output
// it is written for: ".korvimo-", the target's file name, "-" and six
// letters or digits, so ".korvimo-report.doc-a1B2c3" for "report.doc". A
// target name longer than 230 bytes keeps its first whole characters up to
// that length, followed by "~" and eight hexadecimal digits of a hash of the
// whole name. While this lives it holds a lock on the file (flock), which
// tells it from one that a killed run left behind. The file is removed when
// this is destroyed unless it was kept. Throws a Failure (cannotWrite) if it
// cannot be made.
class TemporaryFile
{
  public:
    explicit TemporaryFile(const std::string &target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    const std::string &path() const noexcept { return path_; }
    // The file is no longer removed: it has been renamed or is wanted.
    void keep() noexcept { kept_ = true; }

  private:
    std::string path_;
    int fd_;
    bool kept_ = false;
};

// Removes the temporary files of `target` (named as TemporaryFile names
// them) that no process holds any more: those that a run killed before it
// could put them in place left behind. Those of a run still at work stay.
// Never throws; a file that cannot be removed stays.
void removeStaleTemporaries(const std::string &target);

// The names of the hidden temporary files that TemporaryFile makes in
// `folder` (as folderOf gives it), for any output and whoever made them;
// none if the folder cannot be read.
std::set<std::string> temporaryFiles(const std::string &folder);

// Removes the temporary files in `folder` (as folderOf gives it) that no
// process holds any more, whatever output they were for: those that a
// process which ended without cleaning up left there. Never throws.
void removeStaleTemporaryFiles(const std::string &folder);

// An output on its way to its place: written under a temporary file for it,
// then put in place in one step. Until then an earlier output stays as it
// was; if this goes first, the temporary file goes with it.
class PendingOutput
{
  public:
    // Removes the stale temporary files of `target`, then makes a new one.
    // Throws a Failure (cannotWrite) if it cannot be made.
    explicit PendingOutput(const std::string &target);

    // Where the output is written.
    const std::string &path() const noexcept { return temporary_.path(); }

    // Flushes the written file to the disk, renames it over the target and
    // flushes the folder, so that after a crash or a power cut either the
    // earlier target or the complete new one is found. If a flush or the
    // rename fails, the temporary file is removed, the target is left as it
    // was (put back if the folder's flush failed after the rename), and a
    // Failure (cannotWrite) is thrown. With a private folder (setStaging), the
    // file is handed over to be put in place instead.
    //
    // Without `flushingFolder`, the folder is left to a flushFolder after a
    // run of outputs in it: after a crash each of them is then the earlier
    // file or the new one, whole, as before, but some may be the earlier.
    void putInPlace(bool flushingFolder = true);

    // Flushes the written file to the disk now, so that putInPlace, maybe on
    // another thread, has only the name to change. Throws std::system_error
    // if the flush fails.
    void flushWritten();

  private:
    std::string target_;
    TemporaryFile temporary_;
    bool flushed_ = false;
};

// Puts `written`, a complete file in the folder of `target` or in a folder
// within it, in the place of `target`: flushes it to the disk, renames it
// over the target and flushes the target's folder. If a flush or the rename
// fails, the target is left as it was (put back if the folder's flush failed
// after the rename) and a Failure (cannotWrite) is thrown. Without
// `flushingFolder`, the folder is left to a flushFolder, as for putInPlace;
// without `flushingFile`, `written` has been flushed already.
void putFileInPlace(const std::string &written, const std::string &target,
                    bool flushingFolder = true, bool flushingFile = true);

// Where this process writes its outputs. By default each one beside itself,
// put in place by PendingOutput. A process that may write only in a private
// folder (the confined worker) makes every temporary file there instead and
// hands each finished output to `handOver`, which has it put in place; if
// that folder could not be made, `error` says why, and no temporary file can
// be made at all.
struct Staging {
    std::string folder; // as folderOf gives it; "" for the default
    int error = 0;
    std::function<void(const std::string &written, const std::string &target)> handOver;
};
void setStaging(Staging staging);

// Flushes `folder` (as folderOf gives it) to the disk: the names put in
// place in it are then kept after a crash. Throws std::system_error if the
// flush fails. Where outputs are handed over (setStaging), does nothing:
// who puts them in place flushes them.
void flushFolder(const std::string &folder);

// Writes `target` through a PendingOutput: calls `write` with the path to
// write, then puts the file in place. If `write` fails, nothing is put in
// place and the error is passed on; a std::system_error of writing (a full
// disk) as a Failure (cannotWrite) of `target`.
void replaceFile(const std::string &target,
                 const std::function<void(const std::string &temporary)> &write);

// Writes the `size` bytes of `data` to `fd`, a file written for `target`.
// Throws a Failure (cannotWrite) of `target` if they cannot all be written.
void writeAll(int fd, const void *data, std::size_t size, const std::string &target);

// Whether `a` and `b` name the same existing file, however they are spelled
// (other folders on the way, links).
bool sameFile(const std::string &a, const std::string &b);

// How files and folders are flushed: fsync, unless a test puts a function
// that fails in its place. Returns what fsync returns, with errno set.
using SyncFunction = int (*)(int fd);
void setSyncFunction(SyncFunction sync);
