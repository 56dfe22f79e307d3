// The images that MuPDF does not read (HEIF and AVIF, WebP, JPEG XL,
// Photoshop) or reads wrongly (some TIFF images), decoded by the image
// decoders module into images that a PDF can take. The module is opened the first time a file needs
// it.
#pragma once

#include "convert/images/image_files.h"
#include "pdf/bridge.h"

#include <string>

struct DecodedImage {
    // The first frame: its samples as they are, or, from a lossy format, as
    // JPEG data; its transparency as its mask. It records the resolution
    // the file gives (96 pixels per inch where it gives none) and the
    // orientation still to apply. Null if `jpeg` is set.
    FzImage image;
    // The colour profile the file gives its pixels, or "".
    std::string profile;
    // A JPEG XL file made from a JPEG file without loss: that JPEG file.
    Buffer jpeg;
};

// Decodes image `index` (from 0; only a TIFF file holds more than one) of
// the image file `file` of `kind`, which decoderReads or a TIFF. Every size
// the file declares is checked first (checkDeclared); the pixels, and what
// the decoder says it takes beside them, count under the memory ceiling of
// `ctx`. Throws a Failure that names no file saying what is wrong with it
// (entryDamaged, entryUnsupported, what it asks for: imageTooBig,
// imageBeyondMemory), or one saying why the module cannot be loaded
// (moduleMissing); std::bad_alloc if the decoder runs out of memory,
// MupdfError if MuPDF's memory fails otherwise.
DecodedImage decodeImage(fz_context *ctx, FileKind kind, fz_buffer *file, int index = 0);
