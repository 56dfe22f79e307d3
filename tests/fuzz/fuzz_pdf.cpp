// libFuzzer target: split, text export and rendering on a PDF given as bytes.
// Failures are expected; crashes, leaks and undefined behaviour are not.
#include "convert/conversions.h"
#include "pages/page_ops.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

static const std::string &folder()
{
    static const std::string path = [] {
        std::string pattern = (fs::temp_directory_path() / "korvimo-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = folder() + "/in.pdf";
    if (FILE *f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (int command = 0; command < 3; ++command) {
        try {
            if (command == 0)
                split(in, 1, 1);
            else if (command == 1)
                pdfToword(in);
            else
                PDF_Pic(in, 1, 1);
        } catch (const std::exception &) {
        }
    }
    for (const auto &entry : fs::directory_iterator(folder()))
        fs::remove(entry.path());
    return 0;
}
