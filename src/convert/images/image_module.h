// The image decoders module: the decoders of the image kinds that MuPDF does
// not read (HEIF and AVIF through libheif, WebP through libwebp, JPEG XL
// through libjxl, and the merged image of a Photoshop file) and of the TIFF
// images that MuPDF reads wrongly (through libtiff), built as a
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
    KORVIMO_IMAGE_TIFF = 5,
};

// What korvimo_images_decode returns.
enum KorvimoImageResult {
    KORVIMO_IMAGE_DECODED = 0,
    // The file is damaged or cut short: the message says how.
    KORVIMO_IMAGE_DAMAGED = 1,
    // The file uses what the decoder does not read (a codec, a colour mode).
    KORVIMO_IMAGE_UNSUPPORTED = 2,
    // The program refused the image (too large for a page or for the memory
    // the program may use: its check says why), or the decoder passed the
    // memory it was given.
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

// What a file declares before anything of it is decoded: a picture of
// `width` × `height` pixels (an image, a frame, an animation's canvas, or the
// picture a coded stream says it holds), for which the decoder will take
// `decoder_bytes` beside the pixels it hands over.
enum KorvimoImagePart {
    KORVIMO_PART_IMAGE = 0,
    KORVIMO_PART_FRAME = 1,
    KORVIMO_PART_CANVAS = 2,
    KORVIMO_PART_HEVC_STREAM = 3,
    KORVIMO_PART_AV1_STREAM = 4,
};
struct KorvimoDeclared {
    int part;
    unsigned long long width;
    unsigned long long height;
    unsigned long long decoder_bytes;
};

// What the program hands the decoder.
struct KorvimoImageHost {
    void *state;
    // Called with every size the file declares, before a decoder is asked
    // to decode it. Returns 0 to refuse it: the decoding stops.
    int (*check)(void *state, const struct KorvimoDeclared *declared);
    // Called once the image is known, before its pixels are decoded. Returns
    // where they go: `height` rows of width × (components + alpha) bytes, one
    // after the other. For a JPEG file (`image->jpeg` set), any pointer but
    // null takes it. Null refuses the image. What `image` points to lives
    // only during the call.
    unsigned char *(*sink)(void *state, const struct KorvimoImage *image);
    // The most that a decoder which counts its own memory (libjxl, libtiff)
    // may hold at once beside the pixels.
    size_t memory_limit;
};

// Decodes image `index` (from 0) of the file of `kind` held in `data` (`size`
// bytes; only a TIFF file holds more than one) and hands it to `host`: of an
// animation, the first frame as a player shows it. Unless the result is
// KORVIMO_IMAGE_DECODED, `message` (of `message_size` bytes) says why, on one
// line; a refusal by `host->check` leaves it empty.
int korvimo_images_decode(int kind, const unsigned char *data, size_t size, int index,
                          const struct KorvimoImageHost *host, char *message, size_t message_size);
}
