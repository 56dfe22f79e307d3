// korvimo-bench: runs one operation of the core library once, for timing it
// against other tools from the shell. Not installed.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "shared/mupdf.h"
#include "shared/workers.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

static int usage()
{
    std::fputs("usage: korvimo-bench [--threads N] COMMAND ...  (N threads; 1: no other thread)\n"
               "       korvimo-bench split|delete|png IN FROM TO\n"
               "       korvimo-bench merge A B\n"
               "       korvimo-bench text IN\n"
               "       korvimo-bench images FOLDER\n"
               "       korvimo-bench pages IN   (page count, first page's size in points)\n",
               stderr);
    return 2;
}

// "N W H": the number of pages as the operations count them, and the size of
// the first page.
static std::string describe(const std::string &path)
{
    Context ctx;
    Document doc = openDocument(ctx, path);
    const int count = requirePages(ctx, doc.get(), path);
    Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), 0); }));
    const fz_rect r = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
    return std::to_string(count) + " " + std::to_string(r.x1 - r.x0) + " " +
           std::to_string(r.y1 - r.y0);
}

int main(int argc, char *argv[])
{
    int threads = defaultThreads();
    if (argc > 2 && std::string(argv[1]) == "--threads") {
        threads = std::atoi(argv[2]);
        if (threads < 1)
            return usage();
        argc -= 2;
        argv += 2;
    }
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    try {
        std::string message;
        if (argc == 5 && (command == "split" || command == "delete" || command == "png")) {
            const int from = std::atoi(argv[3]);
            const int to = std::atoi(argv[4]);
            message = command == "split"    ? split(argv[2], from, to)
                      : command == "delete" ? delete_(argv[2], from, to)
                                            : PDF_Pic(argv[2], from, to, threads);
        } else if (argc == 4 && command == "merge") {
            message = merge(argv[2], argv[3]);
        } else if (argc == 3 && command == "text") {
            message = pdfToword(argv[2], threads);
        } else if (argc == 3 && command == "pages") {
            message = describe(argv[2]);
        } else if (argc == 3 && command == "images") {
            message = pic2pdf2(std::string(argv[2]) + "/*", threads);
        } else {
            return usage();
        }
        std::printf("%s\n", message.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvimo-bench: %s\n", e.what());
        return 1;
    }
}
