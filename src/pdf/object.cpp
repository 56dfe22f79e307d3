// The handle through which the program reads and changes PDF objects, and
// the guard of every walk over them.
#include "pdf/object.h"

#include <algorithm>
#include <cstring>
#include <iterator>

bool Obj::isDict() const
{
    // MuPDF's type tests look through an indirect reference, which may load the object from the
    // file and fail; hence the wrapper, here and in the tests below.
    return call(ctx_, [&] { return pdf_is_dict(ctx_, obj_); });
}

bool Obj::isArray() const
{
    return call(ctx_, [&] { return pdf_is_array(ctx_, obj_); });
}

bool Obj::isName() const
{
    return call(ctx_, [&] { return pdf_is_name(ctx_, obj_); });
}

bool Obj::isString() const
{
    return call(ctx_, [&] { return pdf_is_string(ctx_, obj_); });
}

bool Obj::isInt() const
{
    return call(ctx_, [&] { return pdf_is_int(ctx_, obj_); });
}

bool Obj::isStream() const
{
    return call(ctx_, [&] { return pdf_is_stream(ctx_, obj_); });
}

bool Obj::isIndirect() const
{
    // Looks only at the handle itself and loads nothing, so it needs no wrapper.
    return pdf_is_indirect(ctx_, obj_);
}

bool Obj::is(pdf_obj *name) const
{
    return call(ctx_, [&] { return pdf_name_eq(ctx_, obj_, name); });
}

bool Obj::is(const char *name) const
{
    // name() gives "" for anything that is not a name, so isName() keeps a non-name from matching
    // an empty `name`.
    return std::strcmp(this->name(), name) == 0 && isName();
}

int Obj::num() const
{
    // 0 is free to mean "direct", since PDF reserves object number 0 for the head of the free
    // list.
    return pdf_is_indirect(ctx_, obj_) ? pdf_to_num(ctx_, obj_) : 0;
}

int Obj::toInt() const
{
    return call(ctx_, [&] { return pdf_to_int(ctx_, obj_); });
}

const char *Obj::name() const
{
    return call(ctx_, [&] { return pdf_to_name(ctx_, obj_); });
}

std::string Obj::text() const
{
    const char *s = call(ctx_, [&] { return pdf_to_text_string(ctx_, obj_); });
    // A std::string must not be built from a null pointer.
    return s ? s : "";
}

Obj Obj::resolved() const
{
    return {ctx_, call(ctx_, [&] { return pdf_resolve_indirect(ctx_, obj_); })};
}

Obj Obj::operator[](pdf_obj *key) const
{
    // The value comes back as stored, so it may itself be an indirect reference: num() works on
    // it, and resolved() follows it.
    return {ctx_, call(ctx_, [&] { return pdf_dict_get(ctx_, obj_, key); })};
}

Obj Obj::operator[](const char *key) const
{
    return {ctx_, call(ctx_, [&] { return pdf_dict_gets(ctx_, obj_, key); })};
}

int Obj::size() const
{
    return call(ctx_, [&] {
        return pdf_is_dict(ctx_, obj_) ? pdf_dict_len(ctx_, obj_) : pdf_array_len(ctx_, obj_);
    });
}

Obj Obj::key(int i) const
{
    return {ctx_, call(ctx_, [&] { return pdf_dict_get_key(ctx_, obj_, i); })};
}

Obj Obj::value(int i) const
{
    return {ctx_, call(ctx_, [&] { return pdf_dict_get_val(ctx_, obj_, i); })};
}

Obj Obj::at(int i) const
{
    return {ctx_, call(ctx_, [&] { return pdf_array_get(ctx_, obj_, i); })};
}

void Obj::put(pdf_obj *key, pdf_obj *value) const
{
    call(ctx_, [&] { pdf_dict_put(ctx_, obj_, key, value); });
}

void Obj::put(const char *key, pdf_obj *value) const
{
    call(ctx_, [&] { pdf_dict_puts(ctx_, obj_, key, value); });
}

void Obj::remove(pdf_obj *key) const
{
    call(ctx_, [&] { pdf_dict_del(ctx_, obj_, key); });
}

void Obj::remove(const char *key) const
{
    call(ctx_, [&] { pdf_dict_dels(ctx_, obj_, key); });
}

void Obj::push(pdf_obj *value) const
{
    call(ctx_, [&] { pdf_array_push(ctx_, obj_, value); });
}

void Obj::set(int i, pdf_obj *value) const
{
    call(ctx_, [&] { pdf_array_put(ctx_, obj_, i, value); });
}

void Obj::erase(int i) const
{
    // Later elements move down by one, so a loop that erases by index must run from the end or
    // stay at `i`.
    call(ctx_, [&] { pdf_array_delete(ctx_, obj_, i); });
}

bool generalFilters(fz_context *ctx, pdf_obj *filter)
{
    static const char *const general[] = {"FlateDecode",     "Fl",  "LZWDecode",      "LZW",
                                          "ASCII85Decode",   "A85", "ASCIIHexDecode", "AHx",
                                          "RunLengthDecode", "RL"};
    filter = call(ctx, [&] { return pdf_resolve_indirect(ctx, filter); });
    const bool array = pdf_is_array(ctx, filter);
    // A lone name counts as a list of one; null gives 0, so the loop is passed over and the answer
    // is true.
    const int n = array ? pdf_array_len(ctx, filter) : filter && filter != PDF_NULL ? 1 : 0;
    for (int i = 0; i < n; ++i) {
        pdf_obj *name = array ? pdf_array_get(ctx, filter, i) : filter;
        name = call(ctx, [&] { return pdf_resolve_indirect(ctx, name); });
        // An element that is no name reads as "" and matches nothing. For [/ASCII85Decode
        // /DCTDecode] the first passes and the second ends the loop with false.
        if (std::none_of(std::begin(general), std::end(general),
                         [&](const char *g) { return !std::strcmp(g, pdf_to_name(ctx, name)); }))
            return false;
    }
    return true;
}

bool Guard::firstVisit(const Obj &obj)
{
    const int num = obj.num();
    // Direct objects stop at the first test and never enter the set, so visits() counts indirect
    // ones only.
    return num == 0 || visited_.insert(num).second;
}

void Guard::requireDepth(int depth) const
{
    // Depth 500 still passes; 501 throws.
    if (depth > maxDepth)
        throw DamagedError(std::string("the document is damaged: its ") + what_ +
                           " nest more than " + std::to_string(maxDepth) + " levels deep");
}

Guard::Level::Level(Guard &guard) : guard_(guard)
{
    // Checked before the count goes up: a constructor that throws gets no destructor call, so a
    // raised depth_ would never come down again.
    guard_.requireDepth(guard_.depth_ + 1);
    ++guard_.depth_;
}
