// Text export: the plain text of every page of a document, in page order, as
// UTF-8 in one file whose name ends in ".doc".
#include "convert/conversions.h"

#include "shared/content_check.h"
#include "shared/files.h"
#include "shared/messages.h"
#include "shared/mupdf.h"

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
} // namespace

std::string pdfToword(const std::string &doc)
{
    const std::string out = outputBase(doc) + ".doc";
    Context ctx;
    Document document = openDocument(ctx, doc);
    const int count = requirePages(ctx, document.get(), doc);
    Output file(ctx, call(ctx, [&] { return fz_new_output_with_path(ctx, out.c_str(), 0); }));
    const fz_stext_options options{};
    ContentCheck contentCheck(ctx);
    // A PDF keeps every object it has read. With its page tree read first,
    // the objects that the pages read can be let go now and then, so that
    // memory does not grow with the page count; what was read before stays.
    pdf_document *pdf = pdf_document_from_fz_document(ctx, document.get());
    if (pdf) {
        readPageTree(ctx, pdf);
        call(ctx, [&] { pdf_mark_xref(ctx, pdf); });
    }
    const PageMap map(ctx, pdf);
    for (int index = 0; index < count; ++index) {
        // One page at a time: memory does not grow with the page count.
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, document.get(), index); }));
        map.loaded(page.get());
        contentCheck.check(page.get());
        // The page with its annotations, so that filled-in form fields count.
        const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
        TextPage text(ctx, call(ctx, [&] { return fz_new_stext_page(ctx, bounds); }));
        Device device(ctx,
                      call(ctx, [&] { return fz_new_stext_device(ctx, text.get(), &options); }));
        call(ctx, [&] { fz_run_page(ctx, page.get(), device.get(), fz_identity, nullptr); });
        call(ctx, [&] { fz_close_device(ctx, device.get()); });
        device.reset();
        call(ctx, [&] { fz_print_stext_page_as_text(ctx, file.get(), text.get()); });
        text.reset();
        page.reset();
        if (pdf && index % 32 == 31) // seldom: it looks at every object
            call(ctx, [&] { pdf_clear_xref_to_mark(ctx, pdf); });
    }
    call(ctx, [&] { fz_close_output(ctx, file.get()); });
    syncFile(out); // on the disk before the command reports it saved
    return savedAt(out, false);
}
