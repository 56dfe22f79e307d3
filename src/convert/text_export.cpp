// Text export: the plain text of every page of a document, in page order, as
// UTF-8 in one file whose name ends in ".doc". Each worker thread opens the
// document for itself and extracts runs of consecutive pages; this thread
// writes each run's text in page order as it becomes ready.
#include "convert/conversions.h"

#include "shared/files.h"
#include "shared/messages.h"
#include "shared/mupdf.h"
#include "shared/workers.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace
{

// One thread's own copy of the document.
struct Reader {
    Document document;
    pdf_document *pdf = nullptr;
    int pagesSinceClear = 0;

    void start(fz_context *ctx, Document opened)
    {
        document = std::move(opened);
        // A PDF keeps every object it has read. With its page tree read
        // first, the objects that the pages read can be let go now and then,
        // so that memory does not grow with the page count; what was read
        // before stays.
        pdf = pdf_document_from_fz_document(ctx, document.get());
        if (pdf) {
            readPageTree(ctx, pdf);
            call(ctx, [&] { pdf_mark_xref(ctx, pdf); });
        }
    }

    // Appends the text of one page to `text`.
    void extract(fz_context *ctx, int index, std::string &text)
    {
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, document.get(), index); }));
        // The page with its annotations, so that filled-in form fields count.
        const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
        TextPage stext(ctx, call(ctx, [&] { return fz_new_stext_page(ctx, bounds); }));
        const fz_stext_options options{};
        Device device(ctx,
                      call(ctx, [&] { return fz_new_stext_device(ctx, stext.get(), &options); }));
        call(ctx, [&] { fz_run_page(ctx, page.get(), device.get(), fz_identity, nullptr); });
        call(ctx, [&] { fz_close_device(ctx, device.get()); });
        device.reset();
        Buffer bytes(ctx, call(ctx, [&] { return fz_new_buffer(ctx, 4096); }));
        Output out(ctx, call(ctx, [&] { return fz_new_output_with_buffer(ctx, bytes.get()); }));
        call(ctx, [&] { fz_print_stext_page_as_text(ctx, out.get(), stext.get()); });
        call(ctx, [&] { fz_close_output(ctx, out.get()); });
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, bytes.get(), &data);
        text.append(reinterpret_cast<const char *>(data), size);
        if (pdf && ++pagesSinceClear >= 32) { // seldom: it looks at every object
            call(ctx, [&] { pdf_clear_xref_to_mark(ctx, pdf); });
            pagesSinceClear = 0;
        }
    }
};

// The text of a run of pages: that of every page before the first that
// failed, and that failure.
struct RunText {
    std::string text;
    std::exception_ptr error;
};

} // namespace

std::string pdfToword(const std::string &doc, int threads)
{
    const std::string out = outputBase(doc) + ".doc";
    Context ctx;
    Document document = openDocument(ctx, doc);
    const int count = requirePages(ctx, document.get(), doc);
    Output file(ctx, call(ctx, [&] { return fz_new_output_with_path(ctx, out.c_str(), 0); }));

    // Runs short enough for every thread to get several, so that a slow part
    // of the document does not leave the others waiting; at most 32 pages,
    // since a run's text waits in memory until the runs before it are written.
    const int run = std::clamp(count / (std::max(threads, 1) * 4), 1, 32);
    const int runs = (count + run - 1) / run;
    threads = std::min(threads, runs);
    std::vector<WorkerContext> workers;
    std::vector<Reader> readers(std::max(threads, 1));
    if (threads > 1) {
        document.reset();
        for (int w = 0; w < threads; ++w)
            workers.emplace_back(ctx);
    } else {
        readers[0].start(ctx, std::move(document));
    }

    runOrdered(
        runs, threads, [](int step) { return step; },
        [&](int worker, int step) {
            fz_context *own = workers.empty() ? ctx.get() : workers[worker].get();
            Reader &reader = readers[worker];
            RunText result;
            try {
                if (!reader.document)
                    reader.start(own, openDocument(own, doc));
                for (int index = step * run; index < std::min(count, (step + 1) * run); ++index)
                    reader.extract(own, index, result.text);
            } catch (...) {
                result.error = std::current_exception();
            }
            return result;
        },
        [&](int, RunText result) {
            call(ctx,
                 [&] { fz_write_data(ctx, file.get(), result.text.data(), result.text.size()); });
            if (result.error) {
                // Dropped unclosed, the file would lose what waits in its buffer.
                call(ctx, [&] { fz_close_output(ctx, file.get()); });
                std::rethrow_exception(result.error);
            }
        });
    call(ctx, [&] { fz_close_output(ctx, file.get()); });
    return savedAt(out, false);
}
