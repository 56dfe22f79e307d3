// Rows of image samples behind PNG filter bytes, deflated at zlib's fastest
// level: the stream of a PNG file's IDAT chunks, and of a PDF image with
// FlateDecode and a PNG predictor. Fast enough to keep pace with reading and
// rendering, where zlib's default level took several times as long.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <zlib.h>

class RowDeflater
{
  public:
    // `sink` receives the compressed bytes, in pieces of any size.
    explicit RowDeflater(std::function<void(const unsigned char *, std::size_t)> sink);
    ~RowDeflater();
    RowDeflater(const RowDeflater &) = delete;
    RowDeflater &operator=(const RowDeflater &) = delete;

    // Adds one row: its filter type byte then `size` filtered bytes. Call
    // finish() after the last row.
    void add(unsigned char filter, const unsigned char *row, std::size_t size);
    // Adds bytes as they are, for data that is not in rows.
    void write(const unsigned char *data, std::size_t size);
    void finish();

  private:
    void run(const unsigned char *data, std::size_t size, int flush);

    std::function<void(const unsigned char *, std::size_t)> sink_;
    z_stream stream_{};
    std::vector<unsigned char> out_;
    std::size_t used_ = 0;
};
