// Small image files of the kinds that images to PDF takes beyond what MuPDF
// reads, made with the codecs' own encoders, and of the kinds MuPDF shows
// wrongly, each with what its page must show. Every picture is four
// quadrants of plain colour, so that a page shows whether it stands upright.
#pragma once

#include "testkit/testkit.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

struct Colour {
    int r, g, b, a = 255;
};

struct ImageKindCase {
    // The file's name in its folder, and its bytes.
    std::string name;
    std::string bytes;
    // A text that the failure of images to PDF holds; "" if it makes a page.
    std::string failure;
    // The one page: its size in points, the colours at the middle of its
    // quadrants (top left, top right, bottom left, bottom right) and how far
    // a sample may stray from them (lossy coding), and the filter its image
    // is stored with.
    Size size{};
    std::array<Colour, 4> quadrants{};
    int tolerance = 0;
    std::string filter;
};

// Every case, in a stable order.
std::vector<ImageKindCase> imageKindCases();

// Images of several kinds, each with rgbProfile() as its colour profile: a
// JPEG, a PNG, a TIFF, a HEIC and a WebP file, by name.
std::vector<std::pair<std::string, std::string>> profiledImages();

// A header-only ICC profile of an RGB display: enough for a PDF to carry.
std::string rgbProfile();
