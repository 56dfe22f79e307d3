// Images of every kind that images to PDF reads, written with the codecs'
// own libraries (libtiff, libpng, libjpeg, libwebp, libheif, libjxl) in many
// encodings, each with the pixels that the same library decodes of it.
#pragma once

#include "testkit/testkit.h"

#include <string>
#include <vector>

// Pixels as RGBA of 8 bits, not premultiplied, row after row.
struct ReferencePixels {
    int w = 0, h = 0;
    std::vector<unsigned char> rgba;
};

struct ReferenceCase {
    std::string name;
    std::string bytes;
    // What the codec's library decodes of the file, turned upright.
    ReferencePixels reference;
    // How far a sample of the page may stray from it: at most, and on
    // average. Lossless kinds: 0 (1 where premultiplying rounds); photos
    // re-encoded as JPEG data of quality 92: its bound.
    int most = 0;
    double mean = 0;
    // Of a TIFF: what libtiff decodes of the same picture written the
    // plainest way (uncompressed, no predictor, little-endian strips). A
    // reference that differs from it shows the writer or the reading wrong.
    ReferencePixels plain;
};

std::vector<ReferenceCase> referenceCases();
