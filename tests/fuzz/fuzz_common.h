// What the document targets share: a private folder, the input written into
// it as a file, and a page range taken from the input's last bytes.
// Operations may fail on any input; crashes, leaks and undefined behaviour
// are what the fuzzer looks for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace fuzz
{
namespace fs = std::filesystem;

inline const std::string &folder()
{
    static const std::string path = [] {
        std::string pattern = (fs::temp_directory_path() / "korvimo-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    // The folder goes when the fuzzer ends.
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
    }) == 0;
    (void)removedAtExit;
    return path;
}

inline void writeFile(const std::string &path, const void *data, std::size_t size)
{
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// Writes the input into the folder under `name` and returns its path.
inline std::string writeInput(const uint8_t *data, std::size_t size, const std::string &name)
{
    const std::string path = folder() + "/" + name;
    writeFile(path, data, size);
    return path;
}

inline void emptyFolder()
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder()))
        fs::remove_all(entry.path(), error);
}

// Runs one operation; its failures are expected.
template <typename F> void attempt(F operation)
{
    try {
        operation();
    } catch (const std::exception &) {
    }
}

// First and last page from the input's last two bytes: the first from 0 to
// 8, the last from two before it to four after it, so that reversed ranges,
// pages below 1 and pages past the end come up as well as real ranges.
struct Range {
    int first, last;
};
inline Range rangeFrom(const uint8_t *data, std::size_t size)
{
    const int a = size > 0 ? data[size - 1] : 0;
    const int b = size > 1 ? data[size - 2] : 0;
    const int first = a % 9;
    return {first, first + b % 7 - 2};
}

// A small valid PDF of two pages, each with a line of text, to merge with.
inline std::string smallPdf()
{
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 5 0 R"
        " /Resources << /Font << /F 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 200] /Contents 5 0 R"
        " /Resources << /Font << /F 6 0 R >> >> >>",
        "<< /Length 35 >>\nstream\nBT /F 12 Tf 10 10 Td (Small) Tj ET\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::string xref = "xref\n0 7\n0000000000 65535 f \n";
    for (int i = 0; i < 6; ++i) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
        xref += entry;
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t start = pdf.size();
    return pdf + xref + "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) +
           "\n%%EOF\n";
}
} // namespace fuzz
