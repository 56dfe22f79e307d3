// The names a page draws its resources by: its streams decoded and read as
// bytes, in which every "/" begins a name.
#include "pdf/used_resources.h"

#include "pdf/object.h"

#include <cstdint>
#include <vector>

namespace
{

// The most data that the streams of one page decode to here, and the most
// streams looked at, past which the page counts as using all it has.
constexpr std::uint64_t maxDecoded = std::uint64_t(64) << 20;
constexpr std::size_t maxStreams = 10000;

bool isWhite(unsigned char c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isDelimiter(unsigned char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

int hexValue(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

class NameScan
{
  public:
    NameScan(fz_context *ctx, pdf_obj *resources) : ctx_(ctx), resources_(ctx, resources) {}

    // Adds a content stream of the page.
    void addContent(const Obj &stream)
    {
        if (stream.isStream() && seen_.insert(stream.num()).second)
            todo_.push_back(stream);
    }
    // Adds a stream that is drawn with the page's resources unless it has
    // its own.
    void add(const Obj &stream)
    {
        if (stream.isStream() && !stream[PDF_NAME(Resources)])
            addContent(stream);
    }
    // Reads every stream added, and those their names lead to.
    bool run();

    std::unordered_set<std::string> names;

  private:
    bool read(const Obj &stream);
    void scan(const unsigned char *data, std::size_t size);
    void endName();
    void follow(const std::string &name);

    fz_context *ctx_;
    Obj resources_;
    std::vector<Obj> todo_;
    std::unordered_set<int> seen_;
    std::uint64_t decoded_ = 0;
    bool inName_ = false;
    std::string name_;
};

bool NameScan::run()
{
    while (!todo_.empty()) {
        const Obj stream = todo_.back();
        todo_.pop_back();
        if (seen_.size() > maxStreams || !read(stream))
            return false;
    }
    return true;
}

bool NameScan::read(const Obj &stream)
{
    if (!generalFilters(ctx_, stream[PDF_NAME(Filter)].get()))
        return false;
    std::vector<unsigned char> chunk(std::size_t(1) << 16);
    try {
        Stream data(ctx_, call(ctx_, [&] { return pdf_open_stream(ctx_, stream.get()); }));
        for (;;) {
            const std::size_t n =
                call(ctx_, [&] { return fz_read(ctx_, data.get(), chunk.data(), chunk.size()); });
            if (n == 0)
                break;
            if ((decoded_ += n) > maxDecoded)
                return false;
            scan(chunk.data(), n);
        }
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY)
            throw;
        return false;
    }
    endName();
    return true;
}

void NameScan::scan(const unsigned char *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        if (inName_ && !isWhite(c) && !isDelimiter(c)) {
            name_ += char(c);
            continue;
        }
        endName();
        inName_ = c == '/';
    }
}

// Takes the name read, its #xx escapes decoded.
void NameScan::endName()
{
    if (!inName_)
        return;
    inName_ = false;
    std::string name;
    for (std::size_t i = 0; i < name_.size(); ++i) {
        if (name_[i] == '#' && i + 2 < name_.size() && hexValue(name_[i + 1]) >= 0 &&
            hexValue(name_[i + 2]) >= 0) {
            name += char(hexValue(name_[i + 1]) * 16 + hexValue(name_[i + 2]));
            i += 2;
        } else {
            name += name_[i];
        }
    }
    name_.clear();
    if (names.insert(name).second)
        follow(name);
}

// Adds what a name leads to that is drawn with the page's resources: a form,
// the glyphs of a Type 3 font, a tiling pattern or a soft mask, where they
// have no resources of their own.
void NameScan::follow(const std::string &name)
{
    const char *key = name.c_str();
    add(resources_[PDF_NAME(XObject)][key]);
    add(resources_[PDF_NAME(Pattern)][key]);
    add(resources_[PDF_NAME(ExtGState)][key][PDF_NAME(SMask)][PDF_NAME(G)]);
    const Obj font = resources_[PDF_NAME(Font)][key];
    if (font[PDF_NAME(Subtype)].is(PDF_NAME(Type3)) && !font[PDF_NAME(Resources)]) {
        const Obj glyphs = font[PDF_NAME(CharProcs)];
        for (int i = 0, n = glyphs.isDict() ? glyphs.size() : 0; i < n; ++i)
            add(glyphs.value(i));
    }
}

} // namespace

std::optional<std::unordered_set<std::string>> usedResourceNames(fz_context *ctx, pdf_obj *page,
                                                                 pdf_obj *resources)
{
    NameScan scan(ctx, resources);
    const Obj p(ctx, page);
    const Obj contents = p[PDF_NAME(Contents)];
    if (contents.isArray()) {
        for (int i = 0, n = contents.size(); i < n; ++i)
            scan.addContent(contents.at(i));
    } else {
        scan.addContent(contents);
    }
    const Obj annots = p[PDF_NAME(Annots)];
    for (int i = 0, n = annots.isArray() ? annots.size() : 0; i < n; ++i) {
        const Obj looks = annots.at(i)[PDF_NAME(AP)];
        for (int k = 0, m = looks.isDict() ? looks.size() : 0; k < m; ++k) {
            const Obj look = looks.value(k);
            scan.add(look);
            for (int s = 0, states = look.isStream() ? 0 : look.size(); s < states; ++s)
                scan.add(look.value(s));
        }
    }
    if (!scan.run())
        return std::nullopt;
    return std::move(scan.names);
}
