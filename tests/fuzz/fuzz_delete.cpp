// libFuzzer target: deleting a page range, taken from the input, from a PDF
// given as bytes.
#include "fuzz_common.h"
#include "pages/page_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = fuzz::writeInput(data, size, "in.pdf");
    const fuzz::Range range = fuzz::rangeFrom(data, size);
    fuzz::attempt([&] { delete_(in, range.first, range.last); });
    fuzz::emptyFolder();
    return 0;
}
