// libFuzzer target: merging a PDF given as bytes with itself, and with a
// small valid PDF on either side.
#include "fuzz_common.h"
#include "pages/page_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string small = fuzz::smallPdf();
    const std::string in = fuzz::writeInput(data, size, "in.pdf");
    const std::string other = fuzz::writeInput(reinterpret_cast<const uint8_t *>(small.data()),
                                               small.size(), "small.pdf");
    fuzz::attempt([&] { merge(in, in); });
    fuzz::attempt([&] { merge(in, other); });
    fuzz::attempt([&] { merge(other, in); });
    fuzz::emptyFolder();
    return 0;
}
