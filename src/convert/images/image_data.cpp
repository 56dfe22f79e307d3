// Images of compressed data, and JPEG encoding with libjpeg, which MuPDF
// links already.
#include "convert/images/image_data.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>

namespace
{
// libjpeg's error handler, which jumps back out of the encoder.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void leave(j_common_ptr cinfo)
{
    Errors *errors = reinterpret_cast<Errors *>(cinfo->err);
    cinfo->err->format_message(cinfo, errors->message);
    std::longjmp(errors->back, 1);
}

void quiet(j_common_ptr) {}

// Encodes `rows` rows of `width` × `components` samples, `stride` bytes
// apart, into a block of malloc's that `out` receives; false, with the
// message in `errors`, if libjpeg fails. Nothing in this frame has a
// destructor for the jump to skip.
bool compress(const unsigned char *samples, int width, int rows, int components,
              std::ptrdiff_t stride, int quality, unsigned char **out, unsigned long *size,
              Errors *errors)
{
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&errors->manager);
    errors->manager.error_exit = leave;
    errors->manager.output_message = quiet;
    if (setjmp(errors->back)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(rows);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}
} // namespace

Buffer encodeJpeg(fz_context *ctx, fz_pixmap *pixmap, int quality)
{
    const int components = fz_pixmap_components(ctx, pixmap);
    if (fz_pixmap_alpha(ctx, pixmap) || (components != 1 && components != 3))
        throw std::runtime_error("only grey and RGB samples without alpha go into a JPEG");
    Errors errors{};
    unsigned char *encoded = nullptr;
    unsigned long size = 0;
    const bool done = compress(fz_pixmap_samples(ctx, pixmap), fz_pixmap_width(ctx, pixmap),
                               fz_pixmap_height(ctx, pixmap), components,
                               fz_pixmap_stride(ctx, pixmap), quality, &encoded, &size, &errors);
    struct Free {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    const std::unique_ptr<unsigned char, Free> owned(encoded);
    if (!done)
        throw std::runtime_error(std::string("the JPEG encoder failed: ") + errors.message);
    return Buffer(ctx,
                  call(ctx, [&] { return fz_new_buffer_from_copied_data(ctx, encoded, size); }));
}

FzImage compressedImage(fz_context *ctx, const fz_compression_params &params, Buffer data, int w,
                        int h, int bpc, fz_colorspace *space, int xres, int yres, fz_image *mask)
{
    using Compressed = Handle<fz_compressed_buffer, fz_drop_compressed_buffer>;
    Compressed compressed(ctx,
                          call(ctx, [&] { return fz_malloc_struct(ctx, fz_compressed_buffer); }));
    compressed.get()->params = params;
    compressed.get()->buffer = data.release();
    // The image owns the compressed data from here, also when it fails.
    fz_compressed_buffer *handed = compressed.release();
    return FzImage(ctx, call(ctx, [&] {
                       return fz_new_image_from_compressed_buffer(
                           ctx, w, h, bpc, space, xres, yres, 0, 0, nullptr, nullptr, handed, mask);
                   }));
}
