// Page content encoded with an image codec is refused before MuPDF runs it.
#include "pdf/content_check.h"

#include "shared/failure.h"

#include <cstring>
#include <string>

// The most objects that the check of one page looks at, besides those that
// earlier pages' checks looked at: the walk only guards, it must never cost
// more than the page itself. Each page has as many, so that a document with
// many objects still has its last pages checked.
static constexpr std::size_t visitLimit = 200000;

static bool isImageCodec(const char *name)
{
    for (const char *codec :
         {"JBIG2Decode", "DCTDecode", "DCT", "JPXDecode", "CCITTFaxDecode", "CCF"})
        if (std::strcmp(name, codec) == 0)
            return true;
    return false;
}

// Calls `f` with each value of a dictionary or each element of an array.
template <typename F> static void eachValue(const Obj &container, F f)
{
    const bool dict = container.isDict();
    for (int i = 0, n = container.size(); i < n; ++i)
        f(dict ? container.value(i) : container.at(i));
}

void ContentCheck::push(const Obj &obj, Kind kind, int depth)
{
    if (obj && guard_.visits() - visitsBefore_ < visitLimit && guard_.firstVisit(obj))
        todo_.push_back({obj, kind, depth});
}

void ContentCheck::content(const Obj &stream, int depth)
{
    if (!stream.isStream())
        return;
    guard_.requireDepth(depth);
    const Obj filter = stream[PDF_NAME(Filter)];
    auto refuse = [&](const Obj &name) {
        if (isImageCodec(name.name()))
            throw Failure(Failure::Kind::damagedPage, {},
                          std::string("its content is encoded as an image (") + name.name() +
                              "), which only images are",
                          {std::to_string(page_)});
    };
    refuse(filter);
    eachValue(filter, refuse);
    push(stream[PDF_NAME(Resources)], Kind::Resources, depth);
}

void ContentCheck::resources(const Obj &dict, int depth)
{
    // What these resources run is one level further down.
    ++depth;
    eachValue(dict[PDF_NAME(XObject)], [&](const Obj &xobject) {
        if (xobject[PDF_NAME(Subtype)].is(PDF_NAME(Form)))
            push(xobject, Kind::Content, depth);
    });
    eachValue(dict[PDF_NAME(Pattern)], [&](const Obj &pattern) {
        if (pattern[PDF_NAME(PatternType)].toInt() == 1)
            push(pattern, Kind::Content, depth);
    });
    eachValue(dict[PDF_NAME(ExtGState)], [&](const Obj &state) {
        const Obj mask = state[PDF_NAME(SMask)];
        if (mask.isDict())
            push(mask[PDF_NAME(G)], Kind::Content, depth);
    });
    eachValue(dict[PDF_NAME(Font)], [&](const Obj &font) {
        if (font[PDF_NAME(Subtype)].is(PDF_NAME(Type3)) && guard_.firstVisit(font)) {
            eachValue(font[PDF_NAME(CharProcs)],
                      [&](const Obj &glyph) { push(glyph, Kind::Content, depth); });
            push(font[PDF_NAME(Resources)], Kind::Resources, depth);
        }
    });
}

void ContentCheck::check(fz_page *page)
{
    pdf_page *pdf = pdf_page_from_fz_page(ctx_, page);
    if (!pdf)
        return;
    page_ = page->number + 1;
    visitsBefore_ = guard_.visits();
    const Obj object(ctx_, pdf->obj);
    const Obj contents = object[PDF_NAME(Contents)];
    push(contents, Kind::Content, 0);
    if (contents.isArray())
        eachValue(contents, [&](const Obj &part) { push(part, Kind::Content, 0); });
    push(Obj(ctx_, call(ctx_, [&] { return pdf_page_resources(ctx_, pdf); })), Kind::Resources, 0);
    eachValue(object[PDF_NAME(Annots)], [&](const Obj &annotation) {
        eachValue(annotation[PDF_NAME(AP)], [&](const Obj &appearance) {
            // Each appearance is a stream, or a dictionary of streams by state.
            push(appearance, Kind::Content, 0);
            if (!appearance.isStream())
                eachValue(appearance, [&](const Obj &state) { push(state, Kind::Content, 0); });
        });
    });
    // Depth first, with the nesting of each step kept, so that a chain of
    // forms is refused past the guard's depth instead of followed.
    while (!todo_.empty()) {
        const Step step = todo_.back();
        todo_.pop_back();
        if (step.kind == Kind::Content)
            content(step.obj, step.depth);
        else
            resources(step.obj, step.depth);
    }
}
