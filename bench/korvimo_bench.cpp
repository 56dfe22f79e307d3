// korvimo-bench: runs one operation of the core library once, for timing it
// against other tools from the shell. Not installed.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/content_check.h"
#include "pdf/failures.h"
#include "pdf/name_trees.h"
#include "pdf/opening.h"
#include "pdf/page_list.h"
#include "shared/budget.h"
#include "shared/workers.h"
#include "worker/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

static int usage()
{
    std::fputs("usage: korvimo-bench [--threads N] COMMAND ...  (N threads; 1: no other thread)\n"
               "       korvimo-bench --worker COMMAND ...  (split, delete, png, merge, text or\n"
               "                                         images in a confined worker, as the\n"
               "                                         window runs them)\n"
               "       korvimo-bench split|delete|png IN FROM TO\n"
               "       korvimo-bench merge A B\n"
               "       korvimo-bench text IN\n"
               "       korvimo-bench images FOLDER\n"
               "       korvimo-bench machine   (the CPUs and memory this process may use, and\n"
               "                                 the memory budget of worker threads, in MiB)\n"
               "       korvimo-bench pages IN   (page count, first page's size in points,\n"
               "                                 \"repaired\" if MuPDF alone cannot read IN)\n"
               "       korvimo-bench compare SOURCE FROM COPY\n"
               "           (COPY's pages against SOURCE's from page FROM: pages that render\n"
               "            differently, source pages that cannot be drawn, and annotations,\n"
               "            widgets (not signed signatures), links (to named destinations\n"
               "            in either place too) and external links in SOURCE's pages and\n"
               "            in COPY)\n"
               "       korvimo-bench worker-cost IN ROUNDS\n"
               "           (split 1-1 of IN in this process and in a worker as the window\n"
               "            runs it, in turns, 0.3 s apart: medians in ms and what the\n"
               "            worker adds)\n",
               stderr);
    return 2;
}

// Whether MuPDF by itself opens `path` with the empty password and, once the
// page tree is mended, loads its first page; where it does not, the
// operations read qpdf's repair of it.
static bool mupdfAloneReads(const std::string &path)
{
    Context ctx;
    try {
        Document doc(ctx, call(ctx, [&] { return fz_open_document(ctx, path.c_str()); }));
        if (call(ctx, [&] { return fz_needs_password(ctx, doc.get()); }) &&
            !call(ctx, [&] { return fz_authenticate_password(ctx, doc.get(), ""); }))
            return false;
        if (pdf_document *pdf = pdf_document_from_fz_document(ctx, doc.get()))
            mendPageTree(ctx, pdf);
        if (countPages(ctx, doc.get()) == 0)
            return false;
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), 0); }));
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// "N W H": the number of pages as the operations count them, and the size of
// the first page; then " repaired" if MuPDF alone could not read the file.
static std::string describe(const std::string &path)
{
    Context ctx;
    Document doc = openDocument(ctx, path);
    const int count = requirePages(ctx, doc.get(), path);
    Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), 0); }));
    const fz_rect r = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
    return std::to_string(count) + " " + std::to_string(r.x1 - r.x0) + " " +
           std::to_string(r.y1 - r.y0) + (mupdfAloneReads(path) ? "" : " repaired");
}

// What `compare` counts on one page.
struct PageCounts {
    int annotations = 0, widgets = 0, links = 0, external = 0;
};

// The links of a page that MuPDF does not load: those to a named destination
// that only the name tree holds where the catalog has a /Dests dictionary
// too, where MuPDF 1.21 looks no further.
static int namedLinksMupdfMisses(fz_context *ctx, pdf_page *page, NamedDestinations &names)
{
    int missed = 0;
    const Obj annots(ctx, pdf_dict_get(ctx, page->obj, PDF_NAME(Annots)));
    for (int i = 0, n = annots.isArray() ? annots.size() : 0; i < n; ++i) {
        const Obj annot = annots.at(i);
        Obj dest = annot[PDF_NAME(Dest)];
        if (!dest && annot[PDF_NAME(A)][PDF_NAME(S)].is(PDF_NAME(GoTo)))
            dest = annot[PDF_NAME(A)][PDF_NAME(D)];
        if (!annot[PDF_NAME(Subtype)].is(PDF_NAME(Link)) || !(dest.isName() || dest.isString()) ||
            call(ctx, [&] { return pdf_lookup_dest(ctx, page->doc, dest.get()); }))
            continue;
        Obj found = names.find(dest);
        if (found.isDict())
            found = found[PDF_NAME(D)];
        missed +=
            found.isArray() && call(ctx, [&] {
                                   return pdf_lookup_page_number(ctx, page->doc, found.at(0).get());
                               }) >= 0;
    }
    return missed;
}

static PageCounts countOnPage(fz_context *ctx, fz_page *page, NamedDestinations &names)
{
    PageCounts counts;
    if (pdf_page *pdf = pdf_page_from_fz_page(ctx, page)) {
        for (pdf_annot *a = pdf_first_annot(ctx, pdf); a; a = pdf_next_annot(ctx, a))
            ++counts.annotations;
        // A signed signature is drawn into its copied page, not copied as a widget.
        for (pdf_annot *w = pdf_first_widget(ctx, pdf); w; w = pdf_next_widget(ctx, w))
            counts.widgets += !pdf_signature_is_signed(ctx, pdf->doc, pdf_annot_obj(ctx, w));
        counts.links += namedLinksMupdfMisses(ctx, pdf, names);
    }
    fz_link *links = call(ctx, [&] { return fz_load_links(ctx, page); });
    for (fz_link *link = links; link; link = link->next) {
        ++counts.links;
        counts.external += fz_is_external_link(ctx, link->uri) ? 1 : 0;
    }
    fz_drop_link(ctx, links);
    return counts;
}

// Page `index` of `doc` at 72 pixels per inch, annotations drawn.
static Pixmap renderWithAnnotations(fz_context *ctx, fz_page *page)
{
    return Pixmap(ctx, call(ctx, [&] {
                      return fz_new_pixmap_from_page(ctx, page, fz_identity, fz_device_rgb(ctx), 0);
                  }));
}

static bool samePixels(fz_context *ctx, fz_pixmap *a, fz_pixmap *b)
{
    const int w = fz_pixmap_width(ctx, a), h = fz_pixmap_height(ctx, a);
    if (w != fz_pixmap_width(ctx, b) || h != fz_pixmap_height(ctx, b))
        return false;
    const int n = fz_pixmap_components(ctx, a);
    for (int y = 0; y < h; ++y)
        if (std::memcmp(fz_pixmap_samples(ctx, a) + y * fz_pixmap_stride(ctx, a),
                        fz_pixmap_samples(ctx, b) + y * fz_pixmap_stride(ctx, b), w * n))
            return false;
    return true;
}

// "pages N differ D unrendered U annots A A' widgets W W' links L L'
// external E E'" and a line "differ P" for each page of COPY (from 1) that
// renders differently. U source pages could not be drawn and are not compared.
static std::string comparePages(const std::string &source, int from, const std::string &copy)
{
    Context ctx;
    Document src = openDocument(ctx, source);
    Document out = openDocument(ctx, copy);
    NamedDestinations srcNames(ctx, pdf_document_from_fz_document(ctx, src.get()));
    NamedDestinations outNames(ctx, pdf_document_from_fz_document(ctx, out.get()));
    const int count = countPages(ctx, out.get());
    PageCounts before, after;
    std::string differ;
    int differing = 0, unrendered = 0;
    for (int i = 0; i < count; ++i) {
        Page a(ctx, call(ctx, [&] { return fz_load_page(ctx, src.get(), from - 1 + i); }));
        Page b(ctx, call(ctx, [&] { return fz_load_page(ctx, out.get(), i); }));
        const PageCounts ca = countOnPage(ctx, a.get(), srcNames),
                         cb = countOnPage(ctx, b.get(), outNames);
        before.annotations += ca.annotations, after.annotations += cb.annotations;
        before.widgets += ca.widgets, after.widgets += cb.widgets;
        before.links += ca.links, after.links += cb.links;
        before.external += ca.external, after.external += cb.external;
        // A source page that MuPDF cannot draw, or that the program refuses
        // to draw, is no fault of the copy.
        Pixmap pa;
        try {
            ContentCheck(ctx).check(a.get());
            pa = renderWithAnnotations(ctx, a.get());
        } catch (const std::runtime_error &) {
            ++unrendered;
            continue;
        }
        Pixmap pb = renderWithAnnotations(ctx, b.get());
        if (!samePixels(ctx, pa.get(), pb.get())) {
            ++differing;
            differ += "\ndiffer " + std::to_string(i + 1);
        }
    }
    auto pair = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
    return "pages " + std::to_string(count) + " differ " + std::to_string(differing) +
           " unrendered " + std::to_string(unrendered) + " annots " +
           pair(before.annotations, after.annotations) + " widgets " +
           pair(before.widgets, after.widgets) + " links " + pair(before.links, after.links) +
           " external " + pair(before.external, after.external) + differ;
}

// The median of `values`, which it sorts.
static double median(std::vector<double> &values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "in-process A ms, in a worker B ms, added C ms": split 1-1 of `in` run
// here and through the worker as the window runs it, in turns, `rounds`
// times each after one round unmeasured; C is the median of the rounds'
// differences. Each round starts after a pause, as the user's choice of a
// file comes between two commands: the worker of the next command loads
// meanwhile, as it does in the window.
static std::string workerCost(const std::string &in, int rounds)
{
    Engine engine;
    auto milliseconds = [](auto &&run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    std::vector<double> here, worker, added;
    engine.prepare();
    for (int round = 0; round <= rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double a = milliseconds([&] { split(in, 1, 1); });
        const double b = milliseconds([&] { engine.run({"split", {in}, 1, 1}); });
        if (round == 0)
            continue;
        here.push_back(a);
        worker.push_back(b);
        added.push_back(b - a);
    }
    char line[160];
    std::snprintf(line, sizeof line, "in-process %.1f ms, in a worker %.1f ms, added %.1f ms",
                  median(here), median(worker), median(added));
    return line;
}

// Runs `command` with `args` as korvimo-bench takes them in a worker, as the
// window does; returns "" for a command or arguments it does not know.
static std::string inWorkerCommand(const std::string &command, const std::vector<std::string> &args)
{
    Request request;
    if (args.size() == 3 && (command == "split" || command == "delete" || command == "png"))
        request = {command == "png" ? "PDF_Pic" : command,
                   {args[0]},
                   std::atoi(args[1].c_str()),
                   std::atoi(args[2].c_str())};
    else if (args.size() == 2 && command == "merge")
        request = {"merge", {args[0], args[1]}};
    else if (args.size() == 1 && command == "text")
        request = {"pdfToword", {args[0]}};
    else if (args.size() == 1 && command == "images")
        request = {"pic2pdf2", {args[0] + "/*"}};
    else
        return "";
    Engine engine;
    return engine.run(request);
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
    bool inWorker = false;
    if (argc > 1 && std::string(argv[1]) == "--worker") {
        inWorker = true;
        --argc;
        ++argv;
    }
    if (argc == 2 && std::string(argv[1]) == "machine") {
        std::printf("cpus %d free-mib %zu budget-mib %zu\n", usableCpus(), freeMemory() >> 20,
                    memoryBudget() >> 20);
        return 0;
    }
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    try {
        std::string message;
        if (inWorker) {
            message = inWorkerCommand(command, {argv + 2, argv + argc});
            if (message.empty())
                return usage();
        } else if (argc == 5 && (command == "split" || command == "delete" || command == "png")) {
            const int from = std::atoi(argv[3]);
            const int to = std::atoi(argv[4]);
            message = command == "split"    ? split(argv[2], from, to)
                      : command == "delete" ? delete_(argv[2], from, to)
                                            : PDF_Pic(argv[2], from, to, threads);
        } else if (argc == 4 && command == "worker-cost" && std::atoi(argv[3]) > 0) {
            message = workerCost(argv[2], std::atoi(argv[3]));
        } else if (argc == 5 && command == "compare") {
            message = comparePages(argv[2], std::atoi(argv[3]), argv[4]);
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
    } catch (...) {
        // The line the window would print, its files named as it names them.
        const auto name = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
        const std::string target =
            name(argv[2]) + (command == "merge" && argc > 3 ? " 和 " + name(argv[3]) : "");
        std::fprintf(stderr, "korvimo-bench: %s\n",
                     failureOf(std::current_exception(), target).what());
        return 1;
    }
}
