// Deflating data for PNG files and PDF streams.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <zlib.h>

// The compression level of zlibCompress. On a page of text rendered at 180
// pixels per inch behind the PNG "Sub" filter, libdeflate's level 5 makes a
// file 1.08 times the size of MuPDF's own PNG writer's (level 4: 1.15; 6:
// 1.08 but slower; zlib's fastest level: 1.64) in about the time zlib's
// fastest level takes.
inline constexpr int zlibLevel = 5;

// Compresses a whole buffer at once, with libdeflate, into one stream in
// zlib's format (what a PNG file's IDAT chunks and a PDF's FlateDecode hold).
// One compressor serves one thread at a time; it can be used again.
class ZlibCompressor
{
  public:
    explicit ZlibCompressor(int level = zlibLevel);
    ~ZlibCompressor();
    ZlibCompressor(const ZlibCompressor &) = delete;
    ZlibCompressor &operator=(const ZlibCompressor &) = delete;

    // Replaces the content of `out` with the compressed `data`.
    void compress(const unsigned char *data, std::size_t size, std::vector<unsigned char> &out);

  private:
    struct libdeflate_compressor *compressor_;
};

// `data` compressed by a ZlibCompressor at zlibLevel.
std::vector<unsigned char> zlibCompress(const unsigned char *data, std::size_t size);

// The CRC-32 of PNG chunks and zlib's gzip format, continued from `crc`
// (0 to start).
unsigned crc32Of(unsigned crc, const void *data, std::size_t size);

// Rows of image samples behind PNG filter bytes, deflated at zlib's fastest
// level, as a stream: for data too large to hold twice in memory.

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
