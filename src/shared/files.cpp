// Output naming and replace-by-rename writing.
#include "shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

static std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return path.substr(0, slash + 1);
}

TemporaryFile::TemporaryFile(const std::string &beside)
    // A hidden name in the same folder, so a rename stays on one file system.
    : path_(folderOf(beside) + ".korvimo-XXXXXX")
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
    if (std::rename(temporary.path().c_str(), target.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + target);
    temporary.keep();
}
