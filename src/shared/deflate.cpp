// Compression with libdeflate into zlib streams.
#include "shared/deflate.h"

#include <libdeflate.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

ZlibCompressor::ZlibCompressor(int level) : compressor_(libdeflate_alloc_compressor(level))
{
    if (!compressor_)
        throw std::bad_alloc();
}

ZlibCompressor::~ZlibCompressor()
{
    libdeflate_free_compressor(compressor_);
}

void ZlibCompressor::compress(const unsigned char *data, std::size_t size,
                              std::vector<unsigned char> &out)
{
    // The bound is what incompressible data takes. The buffer is left
    // uninitialised, so that only the pages written are taken from the system.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, size);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bound]);
    const std::size_t used = libdeflate_zlib_compress(compressor_, data, size, buffer.get(), bound);
    if (used == 0)
        throw std::runtime_error("compression failed");
    out.assign(buffer.get(), buffer.get() + used);
}

std::vector<unsigned char> zlibCompress(const unsigned char *data, std::size_t size)
{
    std::vector<unsigned char> out;
    ZlibCompressor().compress(data, size, out);
    return out;
}

unsigned crc32Of(unsigned crc, const void *data, std::size_t size)
{
    // libdeflate gives 0, not `crc`, for no data at all (an IEND chunk's).
    if (size == 0)
        return crc;
    return libdeflate_crc32(crc, data, size);
}

RowDeflater::RowDeflater(std::function<void(const unsigned char *, std::size_t)> sink)
    : sink_(std::move(sink)), out_(std::size_t(1) << 18)
{
    if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK)
        throw std::runtime_error("cannot start compressing");
}

RowDeflater::~RowDeflater()
{
    deflateEnd(&stream_);
}

void RowDeflater::run(const unsigned char *data, std::size_t size, int flush)
{
    stream_.next_in = const_cast<unsigned char *>(data);
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
        stream_.next_out = out_.data() + used_;
        stream_.avail_out = static_cast<uInt>(out_.size() - used_);
        const int status = deflate(&stream_, flush);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            throw std::runtime_error("compression failed");
        used_ = out_.size() - stream_.avail_out;
        // The output goes on in pieces of the whole buffer, the rest at the end.
        if (used_ == out_.size() || (status == Z_STREAM_END && used_ > 0)) {
            sink_(out_.data(), used_);
            used_ = 0;
        }
        if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_in == 0)
            return;
    }
}

void RowDeflater::add(unsigned char filter, const unsigned char *row, std::size_t size)
{
    run(&filter, 1, Z_NO_FLUSH);
    run(row, size, Z_NO_FLUSH);
}

void RowDeflater::write(const unsigned char *data, std::size_t size)
{
    // zlib takes at most 4 GiB at a time.
    constexpr std::size_t piece = std::size_t(1) << 30;
    for (; size > piece; data += piece, size -= piece)
        run(data, piece, Z_NO_FLUSH);
    run(data, size, Z_NO_FLUSH);
}

void RowDeflater::finish()
{
    run(nullptr, 0, Z_FINISH);
}
