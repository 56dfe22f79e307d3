// libFuzzer target: split, text export and rendering on a PDF given as bytes,
// split and rendering over a page range taken from the input.
#include "convert/conversions.h"
#include "fuzz_common.h"
#include "pages/page_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = fuzz::writeInput(data, size, "in.pdf");
    const fuzz::Range range = fuzz::rangeFrom(data, size);
    fuzz::attempt([&] { split(in, range.first, range.last); });
    fuzz::attempt([&] { pdfToword(in); });
    fuzz::attempt([&] { PDF_Pic(in, range.first, range.last); });
    fuzz::emptyFolder();
    return 0;
}
