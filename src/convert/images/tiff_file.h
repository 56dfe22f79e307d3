// TIFF files beside MuPDF 1.21's reader, which images to PDF opens them
// with: a guard against the damaged files that crash it, its 16-bit images
// behind a predictor, which it decodes wrongly, and what it does not pass on
// (each image's colour profile, and the CCITT data of a bilevel scan, which
// a PDF can hold as it is). The images are the file's directories in the
// order MuPDF pages them, each read with the defaults afresh.
#pragma once

#include "pdf/bridge.h"

#include <cstddef>
#include <optional>
#include <string>

// Throws std::runtime_error saying why if any image declares rows of more
// than 2^32 - 8 bits (width × samples per pixel × bits per sample), or if the
// values it declares them with lie outside the file. MuPDF's reader works a
// row's length out in 32 bits: on a damaged file whose product overflows, it
// unpacks a whole row far past the end of a short buffer. Rows that long
// (half a gigabyte each) are only ever found in damaged files. Other files,
// and TIFFs the check cannot follow, pass: MuPDF reports what is wrong.
void checkTiff(const unsigned char *data, std::size_t size);

// MuPDF 1.21 undoes the horizontal predictor of 16-bit samples 8 bits at a
// time, and in the wrong byte order for a little-endian file: the picture
// comes out in stripes. This gives the file again with every such image
// (LZW or Deflate behind predictor 2, in strips) stored uncompressed and
// decoded right, which MuPDF then reads as it reads any uncompressed image;
// none if the file has no such image. Throws MupdfError if MuPDF's
// decompression fails or the memory does not suffice.
Buffer unpredictedTiff(fz_context *ctx, const unsigned char *data, std::size_t size);

// The ICC profile of image `index` (from 0), or "".
std::string tiffProfile(const unsigned char *data, std::size_t size, int index);

// The CCITT data of image `index`, if it is a bilevel image of one strip
// that CCITT Group 3 or 4 (or its run-length form) compresses: the strip as
// it is, and the parameters with which a PDF decodes it to what MuPDF shows
// of the file. The bits of a strip written lowest first are put in order.
struct TiffFax {
    std::string data;
    fz_compression_params params;
};
std::optional<TiffFax> tiffFax(const unsigned char *data, std::size_t size, int index);
