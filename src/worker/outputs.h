// The window's side of a worker's outputs: the private folder in which the
// worker writes them, and putting each one in place once the worker says it
// is complete.
#pragma once

#include "shared/files.h"

#include <string>

// A new hidden folder in a command's output folder, ".korvimo-" and six
// letters or digits, which only this user may enter: the one place the
// worker may write. It is held locked while it lives, which tells it from
// one that a killed window left behind, and it goes with whatever is in it
// when this is destroyed.
class PrivateFolder
{
  public:
    // Makes one in `folder` (as folderOf gives it); error() says why not.
    explicit PrivateFolder(const std::string &folder);
    // No folder at all: error() is `error`.
    struct None {
        int error;
    };
    explicit PrivateFolder(None none) : error_(none.error) {}
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;

    // With its final "/"; "" if there is none.
    const std::string &path() const noexcept { return path_; }
    int error() const noexcept { return error_; }

    // Puts the file `name` of this folder, which the worker wrote, in the
    // place of `target` (putFileInPlace), with the mode a new file of this
    // user gets. Throws std::invalid_argument if it is no regular file here,
    // a Failure (cannotWrite) if it cannot be put in place; the target is then
    // left as it was.
    void putInPlace(const std::string &name, const std::string &target) const;

  private:
    std::string path_;
    int error_ = 0;
    FileDescriptor lock_;
};

// Removes the private folders in `folder` (as folderOf gives it) that no
// window holds any more, with what is in them: those of a window that was
// killed while a command worked. Never throws.
void removeStalePrivateFolders(const std::string &folder);
