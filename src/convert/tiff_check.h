// A guard for MuPDF 1.21's TIFF reader, which works out a row's length in
// bytes from width × samples × bits in 32 bits. A damaged file whose product
// overflows gets a short sample buffer that the reader then unpacks a whole
// row of width pixels from, far past its end: the program crashes.
#pragma once

#include <string>

// Throws std::runtime_error naming `path` if the file is a TIFF and any of its
// images declares rows of more than 2^32 - 8 bits (width × samples per pixel
// × bits per sample), or if the values it declares them with lie outside the
// file. Rows that long (half a gigabyte each) are only ever found in damaged
// files. Other files, TIFFs the check cannot follow and files it cannot read
// pass: MuPDF reports what is wrong with them.
void checkTiff(const std::string &path);
