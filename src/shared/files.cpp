// Output naming, and replace-by-rename writing flushed to the disk.
#include "shared/files.h"

#include "shared/failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

static std::string dropCharacters(std::string_view path, int count)
{
    std::size_t end = path.size();
    for (int dropped = 0; dropped < count; ++dropped) {
        if (end == 0)
            return {};
        --end;
        // Step back over UTF-8 continuation bytes to the start of the character.
        while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80)
            --end;
    }
    return std::string(path.substr(0, end));
}

std::string outputBase(std::string_view path)
{
    return dropCharacters(path, 4);
}

std::string dropLastCharacter(std::string_view path)
{
    return dropCharacters(path, 1);
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return path.substr(0, slash + 1);
}

static SyncFunction syncFunction = ::fsync;

static Staging staging;

void setStaging(Staging to)
{
    staging = std::move(to);
}

void setSyncFunction(SyncFunction sync)
{
    syncFunction = sync ? sync : ::fsync;
}

void FileDescriptor::reset(int other) noexcept
{
    if (fd >= 0)
        close(fd);
    fd = other;
}

// Opens `path` (a file, or a folder if `folder`) and flushes it to the disk;
// a failure is one to write `target`.
static void flush(const std::string &path, bool folder, const std::string &target)
{
    const FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (file.fd < 0 || syncFunction(file.fd) != 0) {
        // A file system that cannot flush a folder at all keeps nothing in it
        // to flush.
        if (folder && file.fd >= 0 && (errno == EINVAL || errno == ENOTSUP))
            return;
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, errno);
    }
}

// Copies every byte of `from` to `to`; false if a read or a write fails.
static bool copyAll(int from, int to)
{
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t n = pread(from, buffer, sizeof buffer, offset);
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to, buffer + done, n - done);
            if (written <= 0)
                return false;
            done += written;
        }
        offset += n;
    }
}

// Puts the bytes of `earlier`, the file that was at `target`, back there
// through a flushed temporary file. Best effort: it runs only when a save has
// already failed.
static void putBack(const std::string &target, int earlier)
{
    try {
        TemporaryFile copy(target);
        struct stat status;
        bool copied = false;
        {
            const FileDescriptor out(open(copy.path().c_str(), O_WRONLY | O_CLOEXEC));
            copied = out.fd >= 0 && fstat(earlier, &status) == 0 &&
                     fchmod(out.fd, status.st_mode & 07777) == 0 && copyAll(earlier, out.fd) &&
                     syncFunction(out.fd) == 0;
        }
        if (copied && std::rename(copy.path().c_str(), target.c_str()) == 0)
            copy.keep();
    } catch (const Failure &) {
    }
}

// Every temporary file starts with this hidden prefix.
static const std::string temporaryPrefix = ".korvimo-";

// The names of `target`'s temporary files without their last six characters:
// ".korvimo-", its file name and "-". A name that would not leave room for the
// rest within a file name's 255 bytes keeps its first whole characters and
// takes a hash of itself after them, so that two long names still differ.
static std::string temporaryStem(const std::string &target)
{
    constexpr std::size_t longest = 230;
    std::string name = target.substr(target.rfind('/') + 1);
    if (name.size() > longest) {
        std::uint32_t hash = 2166136261u; // FNV-1a
        for (const unsigned char c : name)
            hash = (hash ^ c) * 16777619u;
        std::size_t end = longest;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
        char tail[16];
        std::snprintf(tail, sizeof tail, "~%08x", unsigned(hash));
        name = name.substr(0, end) + tail;
    }
    return temporaryPrefix + name + "-";
}

TemporaryFile::TemporaryFile(const std::string &target)
    // A hidden name in the same folder (or the private folder within it), so
    // a rename stays on one file system.
    : path_((staging.folder.empty() ? folderOf(target) : staging.folder) + temporaryStem(target) +
            "XXXXXX"),
      fd_(staging.error ? (errno = staging.error, -1) : mkostemp(path_.data(), O_CLOEXEC))
{
    if (fd_ < 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, errno);
    // Held until this is destroyed, and by nothing once its process is gone.
    flock(fd_, LOCK_EX | LOCK_NB);
    // mkstemp creates the file for its owner only; give it the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

TemporaryFile::~TemporaryFile()
{
    if (!kept_)
        std::remove(path_.c_str());
    close(fd_);
}

// The names in `folder` that start with `stem` and end in the six letters or
// digits that mkostemp picks.
static std::set<std::string> namesLike(const std::string &folder, const std::string &stem)
{
    std::set<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(folder.c_str()), closedir);
    if (!listing)
        return names;
    while (const dirent *entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.size() >= stem.size() + 6 && name.compare(0, stem.size(), stem) == 0 &&
            std::all_of(name.end() - 6, name.end(), [](unsigned char c) {
                return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            }))
            names.insert(name);
    }
    return names;
}

// Removes those of `names` in `folder` that no process holds: a file whose
// lock is free has no writer left.
static void removeUnheld(const std::string &folder, const std::set<std::string> &names)
{
    for (const std::string &name : names) {
        const std::string path = folder + name;
        const FileDescriptor file(
            open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat status;
        if (file.fd >= 0 && fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) &&
            flock(file.fd, LOCK_EX | LOCK_NB) == 0)
            unlink(path.c_str());
    }
}

void removeStaleTemporaries(const std::string &target)
{
    const std::string folder = folderOf(target);
    const std::string stem = temporaryStem(target);
    std::set<std::string> names = namesLike(folder, stem);
    // Only this target's: a longer name with the same start is another's.
    std::erase_if(names, [&](const std::string &name) { return name.size() != stem.size() + 6; });
    removeUnheld(folder, names);
}

std::set<std::string> temporaryFiles(const std::string &folder)
{
    return namesLike(folder, temporaryPrefix);
}

void removeStaleTemporaryFiles(const std::string &folder)
{
    removeUnheld(folder, temporaryFiles(folder));
}

// `target`, once the temporary files that killed runs left for it are gone
// (by whoever puts it in place, where that is not this process).
static const std::string &withoutStaleTemporaries(const std::string &target)
{
    if (!staging.handOver)
        removeStaleTemporaries(target);
    return target;
}

PendingOutput::PendingOutput(const std::string &target)
    : target_(withoutStaleTemporaries(target)), temporary_(target)
{
}

void PendingOutput::flushWritten()
{
    flush(temporary_.path(), false, target_);
    flushed_ = true;
}

void flushFolder(const std::string &folder)
{
    // Where outputs are handed over, who puts them in place flushes them.
    if (!staging.handOver)
        flush(folder, true, folder);
}

void PendingOutput::putInPlace(bool flushingFolder)
{
    if (staging.handOver) {
        staging.handOver(temporary_.path(), target_);
        temporary_.keep();
        return;
    }
    putFileInPlace(temporary_.path(), target_, flushingFolder, !flushed_);
    temporary_.keep();
}

void putFileInPlace(const std::string &written, const std::string &target, bool flushingFolder,
                    bool flushingFile)
{
    // The data reaches the disk before the name does: a crash after the
    // rename never finds an empty or short file under the target's name.
    if (flushingFile)
        flush(written, false, target);
    // The earlier output, kept open so that it can be put back if the folder
    // cannot be flushed once the new file has taken its name.
    FileDescriptor earlier(flushingFolder ? open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                                          : -1);
    struct stat status;
    if (earlier.fd >= 0 && (fstat(earlier.fd, &status) != 0 || !S_ISREG(status.st_mode)))
        earlier.reset();
    if (std::rename(written.c_str(), target.c_str()) != 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, errno);
    if (!flushingFolder)
        return;
    try {
        flush(folderOf(target), true, target);
    } catch (...) {
        if (earlier.fd >= 0)
            putBack(target, earlier.fd);
        else
            std::remove(target.c_str());
        throw;
    }
}

void replaceFile(const std::string &target,
                 const std::function<void(const std::string &temporary)> &write)
{
    PendingOutput pending(target);
    try {
        write(pending.path());
    } catch (const std::system_error &e) {
        // The temporary file could not be written: the target could not.
        if (e.code().category() != std::generic_category() || e.code().value() == ENOMEM)
            throw;
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, e.code().value());
    }
    pending.putInPlace();
}

void writeAll(int fd, const void *data, std::size_t size, const std::string &target)
{
    for (const char *p = static_cast<const char *>(data); size > 0;) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure::ofErrno(Failure::Kind::cannotWrite, target, n < 0 ? errno : EIO);
        p += n;
        size -= std::size_t(n);
    }
}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
