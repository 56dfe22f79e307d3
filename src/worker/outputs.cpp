// Private folders for the worker's outputs, and putting those in place.
#include "worker/outputs.h"

#include "shared/failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

// Stages a command's outputs in a locked folder beside their targets. The constructor makes the
// folder and keeps a flock on its descriptor; putInPlace opens a finished file through that
// descriptor, checks it and sets its mode before moving it; the destructor empties and removes the
// folder. removeStalePrivateFolders recognises leftovers by this prefix and by a lock it can take,
// so its name test must match what the constructor makes.
static const std::string prefix = ".korvimo-";

// Removes every entry of the open folder `fd` (the worker can make no
// folders in it), then the folder at `path`.
static void removeWithContents(int fd, const std::string &path)
{
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // caller's `fd`, still needed for unlinkat, stays open.
    const int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr) {
        while (const dirent *entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlinkat(fd, entry->d_name, 0);
        closedir(dir);
    } else if (listing >= 0) {
        close(listing);
    }
    rmdir(path.c_str());
}

PrivateFolder::PrivateFolder(const std::string &folder)
{
    std::string path = folder + prefix + "XXXXXX";
    if (!mkdtemp(path.data())) {
        error_ = errno;
        return;
    }
    lock_.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock_.fd < 0 || flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since the cleanup below may change errno.
        error_ = errno;
        lock_.reset();
        rmdir(path.c_str());
        return;
    }
    path_ = path + "/";
}

PrivateFolder::~PrivateFolder()
{
    if (lock_.fd >= 0)
        removeWithContents(lock_.fd, path_);
}

// The mode that a new file of this process gets: 0666 less its umask, read
// without setting the umask, which other threads may be using.
static mode_t usualMode()
{
    static const mode_t mode = [] {
        std::ifstream status("/proc/self/status");
        // Read once per process: a umask of 0022 gives 0644, the same as the fallback.
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 6, "Umask:") == 0)
                return mode_t(0666 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
        return mode_t(0644);
    }();
    return mode;
}

void PrivateFolder::putInPlace(const std::string &name, const std::string &target) const
{
    // Without a folder, -1 fails with EBADF.
    const FileDescriptor file(
        openat(lock_.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking
    // before this check turns it down.
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        throw std::invalid_argument("the worker wrote no file " + name);
    if (fchmod(file.fd, usualMode()) != 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, target, errno);
    removeStaleTemporaries(target);
    putFileInPlace(path_ + name, target);
}

void removeStalePrivateFolders(const std::string &folder)
{
    const std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(folder.c_str()), closedir);
    while (const dirent *entry = listing ? readdir(listing.get()) : nullptr) {
        const std::string name = entry->d_name;
        // mkdtemp replaces six X's, so ".korvimo-a1B2c3" passes and a longer or shorter name is
        // left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.end() - 6, name.end(), [](unsigned char c) {
                return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            }))
            continue;
        const std::string path = folder + name;
        const FileDescriptor held(
            open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A folder still in use refuses the lock at once and is skipped; otherwise the lock is
        // kept until the removal is over.
        if (held.fd >= 0 && flock(held.fd, LOCK_EX | LOCK_NB) == 0)
            removeWithContents(held.fd, path + "/");
    }
}
