// Image data that images to PDF makes: images of data compressed already,
// and photos decoded from a lossy format encoded as JPEG data, at a quality
// that shows no loss to the eye, rather than as raw samples many times
// larger.
#pragma once

#include "pdf/bridge.h"

// The quality photos are stored at, which shows no loss to the eye; and the
// one for photos that a codec compressed far harder than a camera does, where
// that would make them more than three times the size of their file: at such
// rates the source's own loss hides the JPEG's many times over.
constexpr int photoQuality = 92;
constexpr int compressedPhotoQuality = 82;

// The grey or RGB samples of `pixmap` (8 bits, no alpha) as a JPEG file at
// `quality`, in a buffer of `ctx`. Throws MupdfError if the buffer cannot be
// had, std::runtime_error if the encoder fails.
Buffer encodeJpeg(fz_context *ctx, fz_pixmap *pixmap, int quality);

// An image of `w` × `h` samples of `bpc` bits in `space`, at `xres` × `yres`
// pixels per inch, whose data is `data` compressed as `params` say, with
// `mask` (or null) as its soft mask. Takes `data` over, also when it throws.
FzImage compressedImage(fz_context *ctx, const fz_compression_params &params, Buffer data, int w,
                        int h, int bpc, fz_colorspace *space, int xres, int yres, fz_image *mask);
