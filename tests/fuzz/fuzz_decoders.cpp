// libFuzzer target: the image decoders module on the input as it is, the
// decoder picked by the input's last byte (HEIF, WebP, JPEG XL, Photoshop or
// TIFF), each image of a TIFF in turn, through the program's own side of the
// module with its checks of what a file declares.
#include "convert/images/decoded_image.h"
#include "fuzz_common.h"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const FileKind kinds[] = {FileKind::Heic, FileKind::Webp, FileKind::JpegXl,
                                     FileKind::Psd, FileKind::Tiff};
    const FileKind kind = kinds[(size > 0 ? data[size - 1] : 0) % std::size(kinds)];
    Context ctx;
    fuzz::attempt([&] {
        Buffer file(ctx,
                    call(ctx, [&] { return fz_new_buffer_from_copied_data(ctx, data, size); }));
        for (int index = 0; index < (kind == FileKind::Tiff ? 4 : 1); ++index)
            decodeImage(ctx, kind, file.get(), index);
    });
    return 0;
}
