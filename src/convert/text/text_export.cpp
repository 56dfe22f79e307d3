// Text export: the plain text of every page of a document, in page order, as
// UTF-8 in one file whose name ends in ".doc". Each worker thread opens the
// document for itself and extracts runs of consecutive pages; this thread
// writes each run's text in page order as it becomes ready.
#include "convert/conversions.h"

#include "convert/text/ocr.h"
#include "pdf/bridge.h"
#include "pdf/content_check.h"
#include "pdf/opening.h"
#include "pdf/qpdf_repair.h"
#include "shared/budget.h"
#include "shared/failure.h"
#include "shared/files.h"
#include "shared/messages.h"
#include "shared/reports.h"
#include "shared/workers.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <vector>

namespace
{
// MuPDF finds a page by its number by walking the page tree from its root
// past every page before it, so reading every page one by one costs the
// square of the page count: seconds for 10000 pages in one flat list of kids,
// and minutes where a damaged object on the way is read again at each walk.
// While a PageMap lives, MuPDF finds each page at once through its page map.
// That map cannot find pages that are direct objects rather than references;
// a tree that has such pages is walked as before.
//
// MuPDF 1.21's lookup through the map hands out the page object with one
// reference more than its callers take (a new reference where a borrowed one
// is meant), so every page loaded through it would never be freed. The map
// checks, on the first page, whether the lookup does so, and `loaded` gives
// that reference back for each page loaded while the map lives.
class PageMap
{
  public:
    PageMap(fz_context *ctx, pdf_document *doc) : ctx_(ctx), doc_(doc)
    {
        // The map is built for as many pages as the tree claims; opening
        // mended any tree that claims other pages than it holds.
        if (!doc)
            return;
        try {
            call(ctx, [&] { pdf_load_page_tree(ctx, doc); });
            loaded_ = true;
        } catch (const MupdfError &) {
            return;
        }
        // The map holds each page's object number; a direct object has none.
        for (int i = 0; i < doc->map_page_count; ++i)
            if (doc->fwd_page_map[i] <= 0) {
                drop();
                return;
            }
        if (doc->map_page_count == 0)
            return;
        try {
            pdf_obj *first = call(ctx, [&] { return pdf_lookup_page_obj(ctx, doc, 0); });
            const int before = pdf_obj_refs(ctx, first);
            call(ctx, [&] { pdf_lookup_page_obj(ctx, doc, 0); });
            extraReference_ = pdf_obj_refs(ctx, first) > before;
            if (extraReference_) {
                pdf_drop_obj(ctx, first);
                pdf_drop_obj(ctx, first);
            }
        } catch (const MupdfError &) {
            drop();
        }
    }
    ~PageMap() { drop(); }
    PageMap(const PageMap &) = delete;
    PageMap &operator=(const PageMap &) = delete;

    // Whether pages are found through the map.
    bool active() const { return loaded_; }

    // To be called with each page loaded while the map lives. A page that
    // was open already was not looked up again.
    void loaded(fz_page *page) const
    {
        if (loaded_ && extraReference_ && page->refs == 1)
            if (pdf_page *pdf = pdf_page_from_fz_page(ctx_, page))
                pdf_drop_obj(ctx_, pdf->obj);
    }

  private:
    void drop()
    {
        if (loaded_)
            pdf_drop_page_tree(ctx_, doc_);
        loaded_ = false;
    }

    fz_context *ctx_;
    pdf_document *doc_;
    bool loaded_ = false;
    bool extraReference_ = false;
};

// What one thread of text export holds: its document, a page's structured
// text and the fonts its context loads.
std::size_t textThreadBytes()
{
    return perThreadBytes(std::size_t(16) << 20);
}

// What one recogniser holds while it reads a page: its models (about 160 MB
// for Chinese, English and the orientation of pages) and the page at its
// reading resolution, at most 18 million grey pixels, in a few copies.
constexpr std::size_t recogniserBytes = std::size_t(160e6) + 3 * std::size_t(18e6);

// A turn at one of the recognisers that the memory holds, for as long as
// this lives.
class Turn
{
  public:
    explicit Turn(std::counting_semaphore<> &turns) : turns_(turns) { turns_.acquire(); }
    ~Turn() { turns_.release(); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

  private:
    std::counting_semaphore<> &turns_;
};

// One thread's own copy of the document.
struct Reader {
    Document document;
    pdf_document *pdf = nullptr;
    // Both go before the document does.
    std::unique_ptr<const PageMap> map;
    std::unique_ptr<ContentCheck> contentCheck;
    std::unique_ptr<PageRecogniser> recogniser;
    std::counting_semaphore<> *recognising = nullptr;
    int pagesSinceClear = 0;

    // Takes `opened` for this thread, all or nothing: if it fails, the
    // reader is left without a document, as before.
    void start(fz_context *ctx, Document opened, Recognition &recognition,
               std::counting_semaphore<> &turns)
    {
        struct Undo {
            Reader &reader;
            bool done = false;
            ~Undo()
            {
                if (done)
                    return;
                reader.recogniser.reset();
                reader.contentCheck.reset();
                reader.map.reset();
                reader.document.reset();
                reader.pdf = nullptr;
            }
        } undo{*this};
        document = std::move(opened);
        pdf = pdf_document_from_fz_document(ctx, document.get());
        // Opening read the page tree: the map is made from it as it is.
        map = std::make_unique<const PageMap>(ctx, pdf);
        // A PDF keeps every object it has read. What is read after the mark
        // is let go now and then, so that memory does not grow with the page
        // count. Pages found through the map are read again when they are
        // wanted, the page dictionaries among them, so what the tree took can
        // go now, unless opening had to mend it. Without the map, each page
        // is found by a walk of the tree, which had better stay read.
        if (pdf) {
            if (map->active() && !call(ctx, [&] { return pdf_has_unsaved_changes(ctx, pdf); }))
                call(ctx, [&] { pdf_clear_xref(ctx, pdf); });
            call(ctx, [&] { pdf_mark_xref(ctx, pdf); });
        }
        contentCheck = std::make_unique<ContentCheck>(ctx);
        recogniser = std::make_unique<PageRecogniser>(recognition);
        recognising = &turns;
        undo.done = true;
    }

    // Appends the text of one page to `text`.
    void extract(fz_context *ctx, int index, std::string &text)
    {
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, document.get(), index); }));
        map->loaded(page.get());
        contentCheck->check(page.get());
        // The page with its annotations, so that filled-in form fields count.
        const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
        TextPage stext(ctx, call(ctx, [&] { return fz_new_stext_page(ctx, bounds); }));
        const fz_stext_options options{};
        Device device(ctx,
                      call(ctx, [&] { return fz_new_stext_device(ctx, stext.get(), &options); }));
        call(ctx, [&] { fz_run_page(ctx, page.get(), device.get(), fz_identity, nullptr); });
        call(ctx, [&] { fz_close_device(ctx, device.get()); });
        device.reset();
        requireWholeWork(ctx);
        // MuPDF's text, and what recognition reads in the images where that
        // does not cover them: no more pages at once than the recognisers
        // that the memory holds.
        {
            const Turn turn(*recognising);
            recogniser->appendText(ctx, page.get(), stext.get(), text);
        }
        if (pdf && ++pagesSinceClear >= 32) { // seldom: it looks at every object
            call(ctx, [&] { pdf_clear_xref_to_mark(ctx, pdf); });
            pagesSinceClear = 0;
        }
        reportProgress();
    }
};

// The text of a run of pages: that of every page before the first that
// failed, and that failure.
struct RunText {
    std::string text;
    std::exception_ptr error;
};

} // namespace

std::string pdfToword(const std::string &doc, int cpus)
{
    const std::string out = outputBase(doc) + ".doc";
    Context ctx;
    const std::size_t budget = memoryBudget();
    int threads = threadsWithin(cpus, textThreadBytes(), budget);
    // Workers each open the document: a file that only qpdf reads is
    // repaired once for all of them.
    std::optional<RepairedCopies> repairedOnce;
    if (threads > 1)
        repairedOnce.emplace();
    const auto opening = [&] { return ranOutOpening(doc, freeMemory()); };
    Document document;
    int count = 0;
    whileMemoryLasts(ctx, opening, [&] {
        document = openDocument(ctx, doc);
        count = requirePages(ctx, document.get(), doc);
    });
    // A document whose name ends in ".doc" has its own name for the output.
    if (sameFile(out, doc))
        throw Failure(Failure::Kind::overwritesItself, doc);
    // The text is written under a temporary name, which the output takes once
    // the last page is written, or one has failed: then it holds the text of
    // the pages before that one. Until then an earlier output stays whole.
    PendingOutput pending(out);
    // Written by the program itself, so that a write that fails says why.
    const FileDescriptor file(open(pending.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.fd < 0)
        throw Failure::ofErrno(Failure::Kind::cannotWrite, out, errno);

    // Runs short enough for every thread to get several, so that a slow part
    // of the document does not leave the others waiting; at most 32 pages,
    // since a run's text waits in memory until the runs before it are written.
    const int run = std::clamp(count / (std::max(threads, 1) * 4), 1, 32);
    const int runs = count / run + (count % run != 0);
    // Recognition may use every thread asked for (a page's lines are read on
    // several), as many as the memory holds recognisers.
    const int recognisers = threadsWithin(threads, recogniserBytes, budget);
    Recognition recognition(recognisers);
    std::counting_semaphore<> turns(recognisers);
    threads = std::min(threads, runs);
    // Each worker reads a document of its own: it needs nothing of this
    // context's, and a context of its own spares it MuPDF's shared locks.
    std::vector<std::unique_ptr<Context>> workers;
    std::vector<Reader> readers(std::max(threads, 1));
    if (threads > 1) {
        document.reset();
        // The workers allocate from memory pools of their own, and this
        // thread only writes text from here on: what the document held (its
        // page tree and pages read when it was opened, over 1 MiB for 2000
        // pages) is given back to the system rather than kept unused.
        malloc_trim(0);
        for (int w = 0; w < threads; ++w)
            workers.push_back(Context::withCeilingOf(ctx));
    } else {
        whileMemoryLasts(ctx, opening,
                         [&] { readers[0].start(ctx, std::move(document), recognition, turns); });
    }

    runOrdered(
        runs, threads, [](int step) { return step; },
        [&](int worker, int step) {
            fz_context *own = workers.empty() ? ctx.get() : workers[worker]->get();
            Reader &reader = readers[worker];
            RunText result;
            try {
                if (!reader.document)
                    whileMemoryLasts(own, opening, [&] {
                        reader.start(own, openDocument(own, doc), recognition, turns);
                    });
                const int end = int(std::min<long long>(count, (step + 1LL) * run));
                for (int index = step * run; index < end; ++index) {
                    // A page that fails adds nothing.
                    std::string page;
                    whileMemoryLasts(
                        own, [&] { return ranOutReadingText(index + 1, freeMemory()); },
                        [&] { reader.extract(own, index, page); });
                    result.text += page;
                }
            } catch (...) {
                result.error = std::current_exception();
            }
            return result;
        },
        [&](int, RunText result) {
            writeAll(file.fd, result.text.data(), result.text.size(), out);
            if (result.error) {
                pending.putInPlace();
                std::rethrow_exception(result.error);
            }
        });
    pending.putInPlace();
    return savedAt(out, false);
}
