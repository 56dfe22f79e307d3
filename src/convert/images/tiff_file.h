// TIFF files beside MuPDF 1.21's reader, which images to PDF opens them
// with: a guard against the damaged files that crash it, the images it shows
// wrongly, which the image decoders read instead, and what it does not pass on
// (each image's colour profile, and the CCITT data of a bilevel scan, which
// a PDF can hold as it is). The images are the file's directories in the
// order MuPDF pages them, each read with the defaults afresh.
#pragma once

#include "pdf/bridge.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Throws std::runtime_error saying why if any image declares rows of more
// than 2^32 - 8 bits (width × samples per pixel × bits per sample), or if the
// values it declares them with lie outside the file. MuPDF's reader works a
// row's length out in 32 bits: on a damaged file whose product overflows, it
// unpacks a whole row far past the end of a short buffer. Rows that long
// (half a gigabyte each) are only ever found in damaged files. Also throws
// if an image that MuPDF reads is larger than a page may be or needs more
// memory than the program may use (checkDeclared), before MuPDF decodes it.
// Other files, and TIFFs the check cannot follow, pass: MuPDF reports what
// is wrong.
void checkTiff(const unsigned char *data, std::size_t size);

// For each image of the file, whether MuPDF 1.21 shows it wrongly (a
// predictor on tiles or on samples of 16 bits or floats, floats and signed
// samples, an orientation, a fill order it reverses wrongly, planes apart,
// a premultiplied alpha, a compression it does not know, and the like), so
// that the image decoders, through libtiff, decode it instead. Empty if
// MuPDF reads them all.
std::vector<bool> tiffDecoderImages(const unsigned char *data, std::size_t size);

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
