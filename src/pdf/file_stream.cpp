// A file read through a buffer of its own, for the PDFs that MuPDF reads.
#include "pdf/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{
// A file read through a buffer of 64 KiB, in which a seek that lands costs
// nothing. MuPDF's own file stream reads through stdio and drops its buffer
// on every seek, and copying pages seeks to object after object, mostly close
// to the one before.
struct BufferedFile {
    int fd;
    int64_t start; // the offset in the file of buffer[0]; stm->pos is that of wp
    unsigned char buffer[64 << 10];
};

int nextBuffered(fz_context *ctx, fz_stream *stm, std::size_t)
{
    auto *file = static_cast<BufferedFile *>(stm->state);
    ssize_t n;
    do
        n = pread(file->fd, file->buffer, sizeof file->buffer, stm->pos);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read the file: %s", std::strerror(errno));
    file->start = stm->pos;
    stm->rp = file->buffer;
    stm->wp = file->buffer + n;
    stm->pos += n;
    return n > 0 ? *stm->rp++ : EOF;
}

void seekBuffered(fz_context *ctx, fz_stream *stm, int64_t offset, int whence)
{
    auto *file = static_cast<BufferedFile *>(stm->state);
    if (whence == SEEK_END) {
        struct stat status;
        if (fstat(file->fd, &status) != 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek in the file: %s", std::strerror(errno));
        offset += status.st_size;
    } else if (whence == SEEK_CUR) {
        offset += stm->pos - (stm->wp - stm->rp);
    }
    if (offset < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the start of the file");
    if (stm->wp && offset >= file->start && offset <= stm->pos) {
        stm->rp = file->buffer + (offset - file->start);
        return;
    }
    stm->rp = stm->wp = file->buffer;
    stm->pos = file->start = offset;
}

void dropBuffered(fz_context *ctx, void *state)
{
    close(static_cast<BufferedFile *>(state)->fd);
    fz_free(ctx, state);
}
} // namespace

Stream openBuffered(fz_context *ctx, const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    BufferedFile *file = nullptr;
    try {
        file = call(ctx, [&] { return fz_malloc_struct(ctx, BufferedFile); });
    } catch (...) {
        close(fd);
        throw;
    }
    file->fd = fd;
    // The stream owns the file from here, also when it cannot be made.
    Stream stream(ctx,
                  call(ctx, [&] { return fz_new_stream(ctx, file, nextBuffered, dropBuffered); }));
    stream.get()->seek = seekBuffered;
    return stream;
}
