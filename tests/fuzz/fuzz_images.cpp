// libFuzzer target: images to PDF on a folder holding the input as its one
// entry, named as an image of the kind that the input's last byte picks, or
// as a PDF.
#include "convert/conversions.h"
#include "fuzz_common.h"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const kinds[] = {"pdf", "png", "jpg", "tif", "bmp",
                                        "gif", "jp2", "pnm", "jb2", "psd"};
    const char *kind = kinds[(size > 0 ? data[size - 1] : 0) % std::size(kinds)];
    const std::string images = fuzz::folder() + "/images";
    std::filesystem::create_directory(images);
    fuzz::writeFile(images + "/entry." + kind, data, size);
    fuzz::attempt([&] { pic2pdf2(images + "/*"); });
    fuzz::emptyFolder();
    return 0;
}
