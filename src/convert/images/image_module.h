// The image decoders module: the decoders of the image kinds that MuPDF does
// not read (HEIF and AVIF through libheif, WebP through libwebp, JPEG XL
// through libjxl, and the merged image of a Photoshop file), built as a
// library of its own that the program opens with dlopen only when a folder
// holds such an image. Linking them would load the codecs and what they need
// (libde265, dav1d, libaom, x265 among them) at every start, for every
// command. The module and the program share plain C types only, and no
// exception crosses between them.
#pragma once

#include <stddef.h>

#define KORVIMO_IMAGES_MODULE "korvimo-images.so"
#define KORVIMO_IMAGES_ENTRY "korvimo_images_decode"

extern "C" {

// The kinds of file the module decodes. The program tells the kind from the
// file's first bytes; the module is never handed a file of another kind.
enum KorvimoImageKind {
    KORVIMO_IMAGE_HEIF = 1, // HEIF (HEIC) and AVIF: ISO base media files
    KORVIMO_IMAGE_WEBP = 2,
    KORVIMO_IMAGE_JXL = 3,
    KORVIMO_IMAGE_PSD = 4,
};

// What korvimo_images_decode returns.
enum KorvimoImageResult {
    KORVIMO_IMAGE_DECODED = 0,
    // The file is damaged or cut short: the message says how.
    KORVIMO_IMAGE_DAMAGED = 1,
    // The file uses what the decoder does not read (a codec, a colour mode).
    KORVIMO_IMAGE_UNSUPPORTED = 2,
    // The sink refused the image: too large for the memory the program may
    // use, or the program could not take it.
    KORVIMO_IMAGE_REFUSED = 3,
};

// One decoded image, as the sink is handed it.
struct KorvimoImage {
    // Pixels: width × height, each `components` colour samples (1 grey, 3
    // RGB, 4 CMYK) of 8 bits and then, if `alpha`, one alpha sample (not
    // premultiplied).
    int width;
    int height;
    int components;
    int alpha;
    // The pixels come from lossy coding (a photo): they may be stored lossily.
    int lossy;
    // Where the pixels still need turning to stand upright: 1 to 8 as in
    // EXIF. Decoders that turn the pixels themselves give 1.
    int orientation;
    // Pixels per inch across and down that the file records; 0 if none.
    double xres;
    double yres;
    // The ICC profile of the pixels, or null.
    const unsigned char *icc;
    size_t icc_size;
    // A JPEG XL file made from a JPEG file without loss holds that JPEG file
    // whole: if `jpeg` is set, it is that file, and no pixels follow.
    const unsigned char *jpeg;
    size_t jpeg_size;
};

// Called once the image is known, before its pixels are decoded. Returns
// where they go: `height` rows of width × (components + alpha) bytes, one
// after the other. For a JPEG file (`image->jpeg` set), any pointer but null
// takes it. Null refuses the image. What `image` points to lives only during
// the call.
typedef unsigned char *(*KorvimoImageSink)(void *state, const struct KorvimoImage *image);

// Decodes the file of `kind` held in `data` (`size` bytes) and hands its
// image to `sink`: of an animation, the first frame as a player shows it.
// Unless the result is KORVIMO_IMAGE_DECODED, `message` (of `message_size`
// bytes) says why, on one line.
int korvimo_images_decode(int kind, const unsigned char *data, size_t size, KorvimoImageSink sink,
                          void *state, char *message, size_t message_size);
}
