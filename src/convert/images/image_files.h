// Image files as images to PDF reads them beside MuPDF: what kind a file is
// by its first bytes, and what MuPDF leaves out of the kinds it reads (the
// colour profile of a JPEG or PNG file, the Adobe marker of a CMYK JPEG, the
// first frame of an animated GIF).
#pragma once

#include <cstddef>
#include <string>

enum class FileKind {
    Unknown,
    Pdf,
    // Images that MuPDF reads.
    Jpeg,
    Png,
    Gif,
    Tiff,
    Bmp,
    Jpeg2000,
    Pnm,
    Jbig2,
    JpegXr, // where MuPDF is built with its codec
    // Images that the image decoders module reads.
    Heic,
    Avif,
    Heif, // HEIF with another codec, or one that names none
    Webp,
    JpegXl,
    Psd,
    // Images that nothing here reads.
    BigTiff,
    Icon,
};

// The kind of file whose first bytes are `head` (as many as there are, up to
// headBytes). A PDF is one whose header begins within its first KiB, as
// MuPDF and qpdf look for it.
constexpr std::size_t headBytes = 1024;
FileKind fileKind(const unsigned char *head, std::size_t size);

// "HEIC image", "PNG image", "PDF document": what a message calls the kind.
const char *kindName(FileKind kind);

// Whether MuPDF reads images of `kind`, and the name of a file of that kind
// that makes MuPDF open it as an image.
bool mupdfReads(FileKind kind);
const char *mupdfName(FileKind kind);

// Whether the image decoders module reads images of `kind`.
bool decoderReads(FileKind kind);

// The ICC profile that a JPEG file (APP2 markers) or a PNG file (iCCP chunk)
// holds, or "" if it has none or it cannot be read whole. A PNG profile
// inflates to at most `limit` bytes.
std::string embeddedProfile(FileKind kind, const unsigned char *data, std::size_t size,
                            std::size_t limit);

// Whether a JPEG file has the Adobe marker (APP14) with which Photoshop
// writes its CMYK and YCCK images: their ink values are stored inverted.
bool hasAdobeMarker(const unsigned char *data, std::size_t size);

// The length of a GIF file up to the end of its first image, if it holds
// more than one (an animation); 0 otherwise, and if its blocks cannot be
// followed that far.
std::size_t gifFirstImageEnd(const unsigned char *data, std::size_t size);

// The size that a GIF file's first frame declares; none (0 × 0) if its
// blocks cannot be followed to it.
struct GifFrame {
    unsigned width = 0, height = 0;
};
GifFrame gifFirstFrame(const unsigned char *data, std::size_t size);

// Whether `profile` is an ICC profile that a PDF can take for samples of `n`
// colour components (1, 3 or 4): whole, of a device class that describes
// images, of the version 4 format or an earlier one, and in a colour space
// of n components.
bool usableProfile(const std::string &profile, int n);
