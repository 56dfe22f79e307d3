// Output naming, and replace-by-rename writing flushed to the disk.
#include "shared/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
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

// Opens `path` (a file, or a folder if `folder`) and flushes it to the disk.
static void flush(const std::string &path, bool folder)
{
    const FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (file.fd < 0 || syncFunction(file.fd) != 0) {
        // A file system that cannot flush a folder at all keeps nothing in it
        // to flush.
        if (folder && file.fd >= 0 && (errno == EINVAL || errno == ENOTSUP))
            return;
        throw std::system_error(errno, std::generic_category(),
                                "cannot write " + path + " to the disk");
    }
}

void syncFile(const std::string &path)
{
    flush(path, false);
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
    } catch (const std::system_error &) {
    }
}

// A hidden name in the output's own folder, so a rename stays on one file
// system: the prefix, then the six characters that mkstemp picks.
static const std::string temporaryPrefix = ".korvimo-";
static const std::string temporaryTemplate = temporaryPrefix + "XXXXXX";

static bool isTemporaryName(const std::string &name)
{
    if (name.size() != temporaryTemplate.size() ||
        name.compare(0, temporaryPrefix.size(), temporaryPrefix) != 0)
        return false;
    for (std::size_t i = temporaryPrefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::set<std::string> temporaryFiles(const std::string &folder)
{
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir.get()))
        if (isTemporaryName(entry->d_name))
            names.insert(entry->d_name);
    return names;
}

void removeTemporaryFiles(const std::string &folder, const std::set<std::string> &earlier)
{
    for (const std::string &name : temporaryFiles(folder))
        if (!earlier.count(name))
            std::remove((folder + name).c_str());
}

TemporaryFile::TemporaryFile(const std::string &beside)
    : path_(folderOf(beside) + temporaryTemplate)
{
    const int fd = mkstemp(path_.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot write in the folder of " + beside);
    // mkstemp creates the file for its owner only; give it the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
}

TemporaryFile::~TemporaryFile()
{
    if (!kept_)
        std::remove(path_.c_str());
}

void replaceFile(const std::string &target,
                 const std::function<void(const std::string &temporary)> &write)
{
    TemporaryFile temporary(target);
    write(temporary.path());
    // The data reaches the disk before the name does: a crash after the
    // rename never finds an empty or short file under the target's name.
    syncFile(temporary.path());
    // The earlier output, kept open so that it can be put back if the folder
    // cannot be flushed once the new file has taken its name.
    FileDescriptor earlier(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (earlier.fd >= 0 && (fstat(earlier.fd, &status) != 0 || !S_ISREG(status.st_mode)))
        earlier.reset();
    if (std::rename(temporary.path().c_str(), target.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + target);
    temporary.keep();
    try {
        flush(folderOf(target), true);
    } catch (...) {
        if (earlier.fd >= 0)
            putBack(target, earlier.fd);
        else
            std::remove(target.c_str());
        throw;
    }
}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
