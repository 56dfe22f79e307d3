#include "shared/deflate.h"

#include <stdexcept>
#include <utility>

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
