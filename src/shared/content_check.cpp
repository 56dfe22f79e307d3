// Page content encoded with an image codec is refused before MuPDF runs it.
#include "shared/content_check.h"

#include <cstring>
#include <stdexcept>
#include <string>

// The most objects that one document's check looks at: the walk only guards,
// it must never cost more than the pages themselves.
static constexpr std::size_t visitLimit = 200000;

// Compares the whole name, case included, so the short forms DCT and CCF have to be listed beside
// the long ones. FlateDecode and the empty name match nothing.
static bool isImageCodec(const char *name)
{
    for (const char *codec :
         {"JBIG2Decode", "DCTDecode", "DCT", "JPXDecode", "CCITTFaxDecode", "CCF"})
        if (std::strcmp(name, codec) == 0)
            return true;
    return false;
}

// Calls `f` with each value of a dictionary or each element of an array.
template <typename F> static void eachValue(fz_context *ctx, pdf_obj *container, F f)
{
    // Anything that is neither an array nor a dictionary, null included, yields no calls, so
    // callers pass optional entries without testing them.
    if (call(ctx, [&] { return pdf_is_array(ctx, container); })) {
        const int n = call(ctx, [&] { return pdf_array_len(ctx, container); });
        for (int i = 0; i < n; ++i)
            f(call(ctx, [&] { return pdf_array_get(ctx, container, i); }));
    } else if (call(ctx, [&] { return pdf_is_dict(ctx, container); })) {
        const int n = call(ctx, [&] { return pdf_dict_len(ctx, container); });
        for (int i = 0; i < n; ++i)
            f(call(ctx, [&] { return pdf_dict_get_val(ctx, container, i); }));
    }
}

// The result is borrowed from the dictionary, so nobody drops it. A missing entry gives null,
// which the next lookup accepts in turn.
static pdf_obj *get(fz_context *ctx, pdf_obj *dict, pdf_obj *key)
{
    return call(ctx, [&] { return pdf_dict_get(ctx, dict, key); });
}

static bool nameIs(fz_context *ctx, pdf_obj *obj, pdf_obj *name)
{
    return call(ctx, [&] { return pdf_name_eq(ctx, obj, name); });
}

// Asking also marks: a second call for the same reference answers false, so each step asks once,
// just before it goes into the object. Once the set holds visitLimit numbers, everything counts as
// visited and the walk runs out.
bool ContentCheck::firstVisit(pdf_obj *obj)
{
    if (!obj || seen_.size() >= visitLimit)
        return false;
    // Only indirect objects can be shared or form loops.
    return !pdf_is_indirect(ctx_, obj) || seen_.insert(pdf_to_num(ctx_, obj)).second;
}

// Calls resources(), which calls back here for nested content. The recursion ends because a stream
// is always an indirect object, and firstVisit() admits each number once.
void ContentCheck::content(pdf_obj *stream)
{
    if (!firstVisit(stream) || !call(ctx_, [&] { return pdf_is_stream(ctx_, stream); }))
        return;
    pdf_obj *filter = get(ctx_, stream, PDF_NAME(Filter));
    auto refuse = [&](pdf_obj *name) {
        const char *codec = call(ctx_, [&] { return pdf_to_name(ctx_, name); });
        if (isImageCodec(codec))
            throw std::runtime_error("page " + std::to_string(page_) +
                                     " cannot be read: its content is encoded as an image (" +
                                     codec + "), which only images are");
    };
    // Filter is one name or an array of names. For [/FlateDecode /DCTDecode] this call sees an
    // empty name and passes, then the loop below reaches DCTDecode and throws.
    refuse(filter);
    eachValue(ctx_, filter, refuse);
    resources(get(ctx_, stream, PDF_NAME(Resources)));
}

void ContentCheck::resources(pdf_obj *dict)
{
    if (!firstVisit(dict))
        return;
    eachValue(ctx_, get(ctx_, dict, PDF_NAME(XObject)), [&](pdf_obj *xobject) {
        // Image XObjects are left out, since they may rightly use these codecs.
        if (nameIs(ctx_, get(ctx_, xobject, PDF_NAME(Subtype)), PDF_NAME(Form)))
            content(xobject);
    });
    eachValue(ctx_, get(ctx_, dict, PDF_NAME(Pattern)), [&](pdf_obj *pattern) {
        // Type 1 is a tiling pattern, drawn by a content stream; a shading pattern has none.
        if (call(ctx_, [&] { return pdf_dict_get_int(ctx_, pattern, PDF_NAME(PatternType)); }) == 1)
            content(pattern);
    });
    eachValue(ctx_, get(ctx_, dict, PDF_NAME(ExtGState)), [&](pdf_obj *state) {
        pdf_obj *mask = get(ctx_, state, PDF_NAME(SMask));
        if (call(ctx_, [&] { return pdf_is_dict(ctx_, mask); }))
            content(get(ctx_, mask, PDF_NAME(G)));
    });
    eachValue(ctx_, get(ctx_, dict, PDF_NAME(Font)), [&](pdf_obj *font) {
        // The type is tested first, so that other fonts are not marked. Type 3 glyphs are content
        // streams, and their resources may lead back to the font.
        if (nameIs(ctx_, get(ctx_, font, PDF_NAME(Subtype)), PDF_NAME(Type3)) && firstVisit(font)) {
            eachValue(ctx_, get(ctx_, font, PDF_NAME(CharProcs)),
                      [&](pdf_obj *glyph) { content(glyph); });
            resources(get(ctx_, font, PDF_NAME(Resources)));
        }
    });
}

void ContentCheck::check(fz_page *page)
{
    pdf_page *pdf = pdf_page_from_fz_page(ctx_, page);
    if (!pdf)
        return;
    // MuPDF counts pages from 0, the message from 1. Set before the walk, because content() reads
    // it when it refuses.
    page_ = page->number + 1;
    pdf_obj *contents = get(ctx_, pdf->obj, PDF_NAME(Contents));
    content(contents);
    if (call(ctx_, [&] { return pdf_is_array(ctx_, contents); }))
        eachValue(ctx_, contents, [&](pdf_obj *part) { content(part); });
    // Takes in resources inherited from the page tree, which the page's own dictionary would not
    // show.
    resources(call(ctx_, [&] { return pdf_page_resources(ctx_, pdf); }));
    eachValue(ctx_, get(ctx_, pdf->obj, PDF_NAME(Annots)), [&](pdf_obj *annotation) {
        pdf_obj *appearances = get(ctx_, annotation, PDF_NAME(AP));
        eachValue(ctx_, appearances, [&](pdf_obj *appearance) {
            // Each appearance is a stream, or a dictionary of streams by state.
            content(appearance);
            // MuPDF also counts a stream as a dictionary, so without this test its own entries
            // would be taken for states.
            if (!call(ctx_, [&] { return pdf_is_stream(ctx_, appearance); }))
                eachValue(ctx_, appearance, [&](pdf_obj *state) { content(state); });
        });
    });
}
