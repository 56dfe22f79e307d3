// A PDF writer: walks what the trailer reaches, depth first, and writes each
// object once all it refers to is written, so that its references, and the
// text by which it is compared with the objects before it, give the numbers
// of the new file. An object referred to on a loop back to itself gets its
// number before it is written, and keeps it. Streams go to the file as they
// come; other objects go into object streams of up to objectsPerStream
// objects; the cross-reference stream ends the file.
#include "pdf/writer.h"

#include "pdf/object.h"
#include "shared/deflate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

// Objects in one object stream. A reader decodes a whole object stream to
// read one of its objects; a hundred small objects compress almost as well
// as more.
constexpr std::size_t objectsPerStream = 100;
// libdeflate's level for object streams, the cross-reference stream and
// streams stored without compression.
constexpr int deflateLevel = 6;
// Streams whose decoded data is compared are told apart by its first bytes
// first; only those that begin alike are decoded whole.
constexpr std::size_t prefixBytes = 4096;
// The most decoded data that comparing streams may read in one file, so that
// many streams that begin alike (scans with a white margin) cost a bounded
// time; past it, streams are compared as they are stored.
constexpr std::size_t decodeBudget = std::size_t(64) << 20;
// The longest object, other than a stream, that the writer compares with
// others.
constexpr std::size_t maxSharedText = std::size_t(64) << 10;

[[noreturn]] void writeFailed()
{
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "cannot write the new PDF");
}

// The file being written, with the offset of the next byte.
class OutputFile
{
  public:
    explicit OutputFile(const std::string &path) : file_(std::fopen(path.c_str(), "wb"))
    {
        if (!file_)
            writeFailed();
        std::setvbuf(file_, nullptr, _IOFBF, std::size_t(1) << 16);
    }
    ~OutputFile()
    {
        if (file_)
            std::fclose(file_);
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const void *data, std::size_t size)
    {
        if (size && std::fwrite(data, 1, size, file_) != size)
            writeFailed();
        offset_ += size;
    }
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Writes `text` over what was written at `at`.
    void overwrite(std::uint64_t at, std::string_view text)
    {
        if (std::fseek(file_, long(at), SEEK_SET) != 0 ||
            std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
            std::fseek(file_, 0, SEEK_END) != 0)
            writeFailed();
    }
    std::uint64_t offset() const noexcept { return offset_; }
    void close()
    {
        if (std::fclose(std::exchange(file_, nullptr)) != 0)
            writeFailed();
    }

  private:
    std::FILE *file_;
    std::uint64_t offset_ = 0;
};

// What each byte is in PDF syntax: white space, a delimiter, or regular.
enum CharKind : unsigned char { regular, white, delimiter };

constexpr std::array<CharKind, 256> charKinds = [] {
    std::array<CharKind, 256> kinds{};
    for (unsigned char c : std::string_view("\0\t\n\f\r ", 6))
        kinds[c] = white;
    for (unsigned char c : std::string_view("()<>[]{}/%"))
        kinds[c] = delimiter;
    return kinds;
}();

bool isRegular(unsigned char c)
{
    return charKinds[c] == regular;
}

// PDF syntax as text: tokens are set apart by a blank only where they would
// otherwise run together, and always after a name without characters ("/"),
// which a number after it would join.
class Syntax
{
  public:
    std::string text;

    void token(std::string_view s)
    {
        if (apart_ || (isRegular(s.front()) && !text.empty() && isRegular(text.back())))
            text += ' ';
        text += s;
        apart_ = s == "/";
    }
    void number(long long n)
    {
        char digits[24];
        token({digits, std::size_t(std::to_chars(digits, digits + sizeof digits, n).ptr - digits)});
    }
    void name(const char *s)
    {
        token("/");
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
            if (*p < 33 || *p > 126 || *p == '#' || charKinds[*p] == delimiter) {
                text += '#';
                text += "0123456789ABCDEF"[*p >> 4];
                text += "0123456789ABCDEF"[*p & 15];
            } else {
                text += char(*p);
            }
        }
        apart_ = !*s;
    }
    // A string as a literal, or in hexadecimal where that is shorter.
    void string(const unsigned char *s, std::size_t n)
    {
        std::string literal = "(";
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = s[i];
            if (const char *escape = std::strchr("\n\r\t\b\f()\\", c); escape && c) {
                literal += '\\';
                literal += "nrtbf()\\"[escape - "\n\r\t\b\f()\\"];
            } else if (c < 32 || c == 127) {
                char octal[5];
                std::snprintf(octal, sizeof octal, "\\%03o", c);
                literal += octal;
            } else {
                literal += char(c);
            }
        }
        literal += ')';
        if (literal.size() <= 2 * n + 2)
            return token(literal);
        std::string hex = "<";
        for (std::size_t i = 0; i < n; ++i) {
            hex += "0123456789ABCDEF"[s[i] >> 4];
            hex += "0123456789ABCDEF"[s[i] & 15];
        }
        token(hex + '>');
    }

  private:
    bool apart_ = false;
};

// Whether `dict` stands for itself, not for its content: another object of
// the same content is another thing (a second page, field or layer).
bool hasIdentity(fz_context *ctx, pdf_obj *dict)
{
    if (!pdf_is_dict(ctx, dict))
        return false;
    for (pdf_obj *key : {PDF_NAME(Parent), PDF_NAME(Kids), PDF_NAME(P), PDF_NAME(FT), PDF_NAME(T)})
        if (pdf_dict_get(ctx, dict, key))
            return true;
    const char *type = pdf_to_name(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Type)));
    for (const char *name : {"Page", "Pages", "Catalog", "Annot", "OCG", "Sig", "StructElem",
                             "StructTreeRoot", "Outlines", "Thread", "Bead"})
        if (!std::strcmp(type, name))
            return true;
    // An annotation without its /Type.
    return pdf_dict_get(ctx, dict, PDF_NAME(Subtype)) && pdf_dict_get(ctx, dict, PDF_NAME(Rect));
}

bool isAnnotation(fz_context *ctx, pdf_obj *dict)
{
    return pdf_name_eq(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Type)), PDF_NAME(Annot)) ||
           (pdf_dict_get(ctx, dict, PDF_NAME(Subtype)) && pdf_dict_get(ctx, dict, PDF_NAME(Rect)));
}

// The CRC-32 and length of some data.
struct Digest {
    unsigned crc = 0;
    std::uint64_t size = 0;
    bool operator==(const Digest &) const = default;
};

std::string keyOf(const std::string &text, const Digest &digest)
{
    char tail[40];
    std::snprintf(tail, sizeof tail, "\n%08x %llu", digest.crc,
                  static_cast<unsigned long long>(digest.size));
    return text + tail;
}

// Whether `error` is one that makes a stream unfit to compare, not one that
// must stop the work (memory running out).
bool unreadable(const MupdfError &error)
{
    return error.code() != FZ_ERROR_MEMORY;
}

class Writer
{
  public:
    Writer(fz_context *ctx, pdf_document *doc, const std::string &path)
        : ctx_(ctx), doc_(doc), file_(path), compressor_(deflateLevel)
    {
    }

    void write();

  private:
    enum class Seen : unsigned char { no, open, done };
    struct Source {
        Seen seen = Seen::no;
        // Something refers to it while it is being written: its number is
        // its own from then on.
        bool reserved = false;
        // It is an annotation's appearance: never shared with another object.
        bool claimed = false;
        int out = 0; // its number in the new file; 0 while it has none, or for null
    };
    struct Frame {
        int num;
        PdfObject obj;
        bool stream;
        std::vector<pdf_obj *> children; // references met in it, in order
        std::size_t next = 0;
    };
    struct Entry {
        unsigned char type = 0;
        std::uint64_t field2 = 0;
        unsigned field3 = 0;
    };
    // A stream written, that later ones may be the same as.
    struct Written {
        int num;
        int out;
        bool decodedKnown = false;
        Digest decoded{};
    };

    // The source object `num`, or null if the document has none of that number.
    Source *source(int num)
    {
        if (num <= 0)
            return nullptr;
        if (std::size_t(num) >= sources_.size()) {
            if (num >= pdf_xref_len(ctx_, doc_))
                return nullptr;
            sources_.resize(num + 1);
        }
        return &sources_[num];
    }
    int newNumber()
    {
        entries_.emplace_back();
        return int(entries_.size() - 1);
    }

    void open(pdf_obj *ref);
    void children(pdf_obj *obj, std::vector<pdf_obj *> &found, int depth);
    void claimAppearances(pdf_obj *annot);
    void finishObject(Frame &frame);
    void finishStream(Frame &frame);
    std::string decodedKey(int num, const std::string &plain, const unsigned char *stored,
                           std::size_t size, bool unfiltered);
    int sameStored(const std::string &key, const unsigned char *data, std::size_t size);
    int sameDecoded(const std::string &key, int num);
    bool decodedDigest(int num, Digest &digest);
    bool spend(std::uint64_t bytes);
    Stream decodedStream(int num);
    void print(Syntax &out, pdf_obj *obj, int depth = 0);
    void printEntries(Syntax &out, pdf_obj *dict, std::initializer_list<pdf_obj *> skip,
                      int depth = 0);
    void printEntry(Syntax &out, pdf_obj *key, pdf_obj *value, int depth);
    void pack(int out, const std::string &text);
    void flushObjects();
    void emit(std::string_view bytes);
    std::uint64_t here() const;
    void writeStream(int out, const std::string &dict, const unsigned char *data, std::size_t size);
    void finishFile(pdf_obj *trailer, int version);
    void writeCrossReference(pdf_obj *trailer);
    void writeTable(pdf_obj *trailer);
    void identify(Syntax &out, pdf_obj *trailer, const void *data, std::size_t size);

    fz_context *ctx_;
    pdf_document *doc_;
    OutputFile file_;
    ZlibCompressor compressor_;
    std::vector<Source> sources_;
    std::vector<Entry> entries_ = std::vector<Entry>(1); // by new number; 0 is free
    std::vector<Frame> path_;
    // Objects other than streams waiting for their object stream.
    std::vector<std::pair<int, std::size_t>> packed_; // new number, offset in packedText_
    std::string packedText_;
    // What later objects may be the same as: objects by their text, streams
    // by their dictionary and stored data, and by their dictionary and the
    // first of their decoded data.
    std::unordered_map<std::string, int> sharedObjects_;
    std::unordered_map<std::string, std::vector<Written>> storedStreams_;
    std::unordered_map<std::string, std::vector<Written>> decodedStreams_;
    std::uint64_t decodedSoFar_ = 0;
    std::vector<unsigned char> compressed_;
    bool flushed_ = false; // an object stream has been written
    // Where the end of the file is written while the ways of ending it are
    // weighed against each other.
    std::string *capture_ = nullptr;
};

// Trailer entries that the new file's cross-reference stream writes itself,
// or that have no place in it.
pdf_obj *const trailerOwnKeys[] = {PDF_NAME(Size),        PDF_NAME(Prev),   PDF_NAME(XRefStm),
                                   PDF_NAME(Encrypt),     PDF_NAME(ID),     PDF_NAME(Type),
                                   PDF_NAME(W),           PDF_NAME(Index),  PDF_NAME(Filter),
                                   PDF_NAME(DecodeParms), PDF_NAME(Length), PDF_NAME(DL)};

bool isTrailerOwn(pdf_obj *key)
{
    return std::find(std::begin(trailerOwnKeys), std::end(trailerOwnKeys), key) !=
           std::end(trailerOwnKeys);
}

void Writer::write()
{
    pdf_obj *trailer = call(ctx_, [&] { return pdf_trailer(ctx_, doc_); });
    sources_.resize(call(ctx_, [&] { return pdf_xref_len(ctx_, doc_); }));
    // Object streams are of version 1.5; a file that ends up without them
    // gets its own version back.
    const int version = std::clamp(doc_->version, 10, 20);
    char header[40];
    std::snprintf(header, sizeof header, "%%PDF-%d.%d\n%%\xE2\xE3\xCF\xD3\n",
                  std::max(version, 15) / 10, std::max(version, 15) % 10);
    file_.write(header);

    Frame top{0, PdfObject(ctx_, pdf_keep_obj(ctx_, trailer)), false, {}};
    for (int i = 0, n = pdf_dict_len(ctx_, trailer); i < n; ++i)
        if (!isTrailerOwn(pdf_dict_get_key(ctx_, trailer, i)))
            children(pdf_dict_get_val(ctx_, trailer, i), top.children, 1);
    path_.push_back(std::move(top));
    while (!path_.empty()) {
        Frame &frame = path_.back();
        if (frame.next == frame.children.size()) {
            if (frame.num && frame.stream)
                finishStream(frame);
            else if (frame.num)
                finishObject(frame);
            path_.pop_back();
            continue;
        }
        pdf_obj *ref = frame.children[frame.next++];
        Source *s = source(pdf_to_num(ctx_, ref));
        if (!s)
            continue;
        if (s->seen == Seen::no) {
            open(ref); // `frame` and `s` may move
        } else if (s->seen == Seen::open && !s->out) {
            s->out = newNumber();
            s->reserved = true;
        }
    }
    finishFile(trailer, version);
    file_.close();
}

// Writes the objects still waiting and the cross-reference data. A file
// whose objects other than streams all still wait is small: they are packed
// into an object stream behind a cross-reference stream, or written on
// their own with a cross-reference table, whichever is shorter.
void Writer::finishFile(pdf_obj *trailer, int version)
{
    if (flushed_) {
        flushObjects();
        writeCrossReference(trailer);
        return;
    }
    const std::vector<Entry> entries = entries_;
    const auto packed = packed_;
    const std::string packedText = packedText_;
    std::string streams, table;
    capture_ = &streams;
    flushObjects();
    writeCrossReference(trailer);
    entries_ = entries;
    packed_ = packed;
    packedText_ = packedText;
    capture_ = &table;
    writeTable(trailer);
    capture_ = nullptr;
    if (streams.size() <= table.size())
        return file_.write(streams);
    file_.write(table);
    if (version < 15)
        file_.overwrite(5, std::to_string(version / 10) + '.' + std::to_string(version % 10));
}

// Starts on the object that `ref` refers to: what it refers to comes first.
// Sources are looked up by number each time, as looking up others may move
// them.
void Writer::open(pdf_obj *ref)
{
    const int num = pdf_to_num(ctx_, ref);
    sources_[num].seen = Seen::done;
    pdf_obj *obj = call(ctx_, [&] { return pdf_resolve_indirect(ctx_, ref); });
    if (!obj || obj == PDF_NULL)
        return;
    const bool stream = call(ctx_, [&] { return pdf_obj_num_is_stream(ctx_, doc_, num); });
    if (stream) {
        pdf_obj *type = pdf_dict_get(ctx_, obj, PDF_NAME(Type));
        if (pdf_name_eq(ctx_, type, PDF_NAME(ObjStm)) || pdf_name_eq(ctx_, type, PDF_NAME(XRef)))
            return;
    }
    sources_[num].seen = Seen::open;
    Frame frame{num, PdfObject(ctx_, pdf_keep_obj(ctx_, obj)), stream, {}};
    if (pdf_is_dict(ctx_, obj)) {
        if (isAnnotation(ctx_, obj))
            claimAppearances(obj);
        // A stream's length is written as a number, never referred to.
        for (int i = 0, n = pdf_dict_len(ctx_, obj); i < n; ++i)
            if (!stream || pdf_dict_get_key(ctx_, obj, i) != PDF_NAME(Length))
                children(pdf_dict_get_val(ctx_, obj, i), frame.children, 1);
    } else {
        children(obj, frame.children, 0);
    }
    path_.push_back(std::move(frame));
}

// Adds the references within `obj` to `found`.
void Writer::children(pdf_obj *obj, std::vector<pdf_obj *> &found, int depth)
{
    if (depth > Guard::maxDepth)
        throw DamagedError("the document is damaged: its objects nest more than " +
                           std::to_string(Guard::maxDepth) + " levels deep");
    if (pdf_is_indirect(ctx_, obj)) {
        found.push_back(obj);
    } else if (pdf_is_array(ctx_, obj)) {
        for (int i = 0, n = pdf_array_len(ctx_, obj); i < n; ++i)
            children(pdf_array_get(ctx_, obj, i), found, depth + 1);
    } else if (pdf_is_dict(ctx_, obj)) {
        for (int i = 0, n = pdf_dict_len(ctx_, obj); i < n; ++i)
            children(pdf_dict_get_val(ctx_, obj, i), found, depth + 1);
    }
}

// An annotation's appearances are its own: a viewer that changes the
// annotation (a field filled in) writes over them, and must not change
// another annotation's look with them.
void Writer::claimAppearances(pdf_obj *annot)
{
    auto claim = [&](pdf_obj *o) {
        if (Source *s = pdf_is_indirect(ctx_, o) ? source(pdf_to_num(ctx_, o)) : nullptr)
            s->claimed = true;
        return call(ctx_, [&] { return pdf_resolve_indirect(ctx_, o); });
    };
    // /AP holds a stream or a dictionary of streams for each kind of look.
    pdf_obj *appearances = claim(pdf_dict_get(ctx_, annot, PDF_NAME(AP)));
    for (int i = 0, n = pdf_dict_len(ctx_, appearances); i < n; ++i) {
        pdf_obj *look = pdf_dict_get_val(ctx_, appearances, i);
        const bool stream = call(ctx_, [&] { return pdf_is_stream(ctx_, look); });
        look = claim(look);
        for (int k = 0, m = stream ? 0 : pdf_dict_len(ctx_, look); k < m; ++k)
            claim(pdf_dict_get_val(ctx_, look, k));
    }
}

void Writer::finishObject(Frame &frame)
{
    Syntax text;
    print(text, frame.obj.get());
    Source &s = sources_[frame.num];
    // The text of each object that may be shared stays in memory while the
    // file is written; one that is larger is taken to be one of a kind.
    const bool shareable = !s.claimed && text.text.size() <= maxSharedText &&
                           !hasIdentity(ctx_, frame.obj.get());
    if (shareable && !s.reserved) {
        if (auto found = sharedObjects_.find(text.text); found != sharedObjects_.end()) {
            s.out = found->second;
            return;
        }
    }
    if (!s.out)
        s.out = newNumber();
    pack(s.out, text.text);
    if (shareable)
        sharedObjects_.emplace(std::move(text.text), s.out);
}

void Writer::finishStream(Frame &frame)
{
    pdf_obj *dict = frame.obj.get();
    Buffer raw(ctx_, call(ctx_, [&] { return pdf_load_raw_stream_number(ctx_, doc_, frame.num); }));
    unsigned char *data = nullptr;
    std::size_t size = fz_buffer_storage(ctx_, raw.get(), &data);

    // The dictionary but its length and filters (unclosed), and the filters.
    Syntax plain;
    plain.token("<<");
    printEntries(plain, dict, {PDF_NAME(Length), PDF_NAME(Filter), PDF_NAME(DecodeParms)});
    Syntax filters;
    for (pdf_obj *key : {PDF_NAME(Filter), PDF_NAME(DecodeParms)})
        if (pdf_obj *value = pdf_dict_get(ctx_, dict, key)) {
            filters.name(pdf_to_name(ctx_, key));
            print(filters, value);
        }
    pdf_obj *filter = call(ctx_, [&] {
        return pdf_resolve_indirect(ctx_, pdf_dict_get(ctx_, dict, PDF_NAME(Filter)));
    });
    const bool unfiltered = !filter || filter == PDF_NULL ||
                            (pdf_is_array(ctx_, filter) && !pdf_array_len(ctx_, filter));
    const bool external = pdf_dict_get(ctx_, dict, PDF_NAME(F));

    Source &s = sources_[frame.num];
    const bool shareable = !s.claimed && !hasIdentity(ctx_, dict);
    const std::string storedKey = keyOf(plain.text + filters.text, {crc32Of(0, data, size), size});
    // Streams that say what they are (fonts, images, profiles, forms) are
    // also compared by their decoded data; page contents only as stored.
    std::string decodedKey;
    if (shareable && !external && plain.text != "<<" && generalFilters(ctx_, filter))
        decodedKey = this->decodedKey(frame.num, plain.text, data, size, unfiltered);
    if (shareable && !s.reserved) {
        int same = sameStored(storedKey, data, size);
        if (!same && !decodedKey.empty())
            same = sameDecoded(decodedKey, frame.num);
        if (same) {
            s.out = same;
            return;
        }
    }
    if (!s.out)
        s.out = newNumber();
    if (shareable) {
        storedStreams_[storedKey].push_back({frame.num, s.out});
        if (!decodedKey.empty())
            decodedStreams_[decodedKey].push_back({frame.num, s.out});
    }

    // A stream stored without a filter is deflated, unless that makes it no
    // smaller; XML metadata stays legible to readers outside PDF, and data
    // kept in another file stays as it is.
    Syntax text;
    text.text = std::move(plain.text);
    const bool legible =
        pdf_name_eq(ctx_, pdf_dict_get(ctx_, dict, PDF_NAME(Type)), PDF_NAME(Metadata)) || external;
    bool deflated = false;
    if (unfiltered && !legible && size > 0) {
        compressor_.compress(data, size, compressed_);
        if (compressed_.size() < size) {
            data = compressed_.data();
            size = compressed_.size();
            deflated = true;
        }
    }
    if (deflated) {
        text.name("Filter");
        text.name("FlateDecode");
    } else {
        text.text += filters.text;
    }
    text.name("Length");
    text.number(static_cast<long long>(size));
    text.token(">>");
    writeStream(s.out, text.text, data, size);
}

// The key of a stream by its dictionary and the first of its decoded data,
// or "" if it cannot be decoded.
std::string Writer::decodedKey(int num, const std::string &plain, const unsigned char *stored,
                               std::size_t size, bool unfiltered)
{
    unsigned char prefix[prefixBytes];
    std::size_t got = std::min(size, prefixBytes);
    if (unfiltered) {
        std::memcpy(prefix, stored, got);
    } else {
        try {
            Stream decoded = decodedStream(num);
            got = call(ctx_, [&] { return fz_read(ctx_, decoded.get(), prefix, prefixBytes); });
        } catch (const MupdfError &e) {
            if (!unreadable(e))
                throw;
            return "";
        }
    }
    return keyOf(plain, {crc32Of(0, prefix, got), got});
}

Stream Writer::decodedStream(int num)
{
    return Stream(ctx_, call(ctx_, [&] { return pdf_open_stream_number(ctx_, doc_, num); }));
}

// Whether `bytes` more may be decoded for comparisons; counts them.
bool Writer::spend(std::uint64_t bytes)
{
    decodedSoFar_ += bytes;
    return decodedSoFar_ <= decodeBudget;
}

// The new number of a stream written before whose dictionary, filters and
// stored data are those of `key` and `data`; 0 if there is none.
int Writer::sameStored(const std::string &key, const unsigned char *data, std::size_t size)
{
    const auto found = storedStreams_.find(key);
    if (found == storedStreams_.end())
        return 0;
    for (const Written &earlier : found->second) {
        Buffer stored(
            ctx_, call(ctx_, [&] { return pdf_load_raw_stream_number(ctx_, doc_, earlier.num); }));
        unsigned char *bytes = nullptr;
        if (fz_buffer_storage(ctx_, stored.get(), &bytes) == size &&
            (size == 0 || !std::memcmp(bytes, data, size)))
            return earlier.out;
    }
    return 0;
}

// Decodes source stream `num` whole: its CRC-32 and length. False if it
// cannot be decoded, or the budget for decoding is spent.
bool Writer::decodedDigest(int num, Digest &digest)
{
    std::vector<unsigned char> chunk(std::size_t(1) << 16);
    try {
        Stream decoded = decodedStream(num);
        digest = {};
        for (;;) {
            const std::size_t n = call(
                ctx_, [&] { return fz_read(ctx_, decoded.get(), chunk.data(), chunk.size()); });
            if (n == 0)
                return true;
            if (!spend(n))
                return false;
            digest.crc = crc32Of(digest.crc, chunk.data(), n);
            digest.size += n;
        }
    } catch (const MupdfError &e) {
        if (!unreadable(e))
            throw;
        return false;
    }
}

// The new number of a stream written before whose dictionary and decoded
// data are those of source stream `num`, whose dictionary and first decoded
// bytes give `key`; 0 if there is none.
int Writer::sameDecoded(const std::string &key, int num)
{
    const auto found = decodedStreams_.find(key);
    Digest digest;
    if (found == decodedStreams_.end() || !decodedDigest(num, digest))
        return 0;
    std::vector<unsigned char> a(std::size_t(1) << 16), b(a.size());
    for (Written &earlier : found->second) {
        if (!earlier.decodedKnown) {
            if (!decodedDigest(earlier.num, earlier.decoded))
                return 0;
            earlier.decodedKnown = true;
        }
        if (!(earlier.decoded == digest) || !spend(digest.size))
            continue;
        // The same digest: the data itself decides.
        try {
            Stream one = decodedStream(num), other = decodedStream(earlier.num);
            for (;;) {
                const std::size_t n =
                    call(ctx_, [&] { return fz_read(ctx_, one.get(), a.data(), a.size()); });
                const std::size_t m =
                    call(ctx_, [&] { return fz_read(ctx_, other.get(), b.data(), b.size()); });
                if (n != m || std::memcmp(a.data(), b.data(), n))
                    break;
                if (n == 0)
                    return earlier.out;
            }
        } catch (const MupdfError &e) {
            if (!unreadable(e))
                throw;
        }
    }
    return 0;
}

void Writer::print(Syntax &out, pdf_obj *obj, int depth)
{
    if (depth > Guard::maxDepth)
        throw DamagedError("the document is damaged: its objects nest more than " +
                           std::to_string(Guard::maxDepth) + " levels deep");
    if (!obj || obj == PDF_NULL) {
        out.token("null");
    } else if (obj == PDF_TRUE) {
        out.token("true");
    } else if (obj == PDF_FALSE) {
        out.token("false");
    } else if (pdf_is_indirect(ctx_, obj)) {
        const Source *s = source(pdf_to_num(ctx_, obj));
        if (!s || !s->out)
            return out.token("null");
        out.number(s->out);
        out.token("0");
        out.token("R");
    } else if (pdf_is_int(ctx_, obj)) {
        out.number(pdf_to_int64(ctx_, obj));
    } else if (pdf_is_real(ctx_, obj)) {
        char number[64];
        fz_snprintf(number, sizeof number, "%g", double(pdf_to_real(ctx_, obj)));
        out.token(number);
    } else if (pdf_is_string(ctx_, obj)) {
        out.string(reinterpret_cast<const unsigned char *>(pdf_to_str_buf(ctx_, obj)),
                   pdf_to_str_len(ctx_, obj));
    } else if (pdf_is_name(ctx_, obj)) {
        out.name(pdf_to_name(ctx_, obj));
    } else if (pdf_is_array(ctx_, obj)) {
        out.token("[");
        for (int i = 0, n = pdf_array_len(ctx_, obj); i < n; ++i)
            print(out, pdf_array_get(ctx_, obj, i), depth + 1);
        out.token("]");
    } else if (pdf_is_dict(ctx_, obj)) {
        out.token("<<");
        printEntries(out, obj, {}, depth);
        out.token(">>");
    } else {
        out.token("null");
    }
}

// The entries of `dict` but those of `skip`. An entry whose value is null,
// or refers to nothing, is the same as none and is left out.
void Writer::printEntries(Syntax &out, pdf_obj *dict, std::initializer_list<pdf_obj *> skip,
                          int depth)
{
    for (int i = 0, n = pdf_dict_len(ctx_, dict); i < n; ++i) {
        pdf_obj *key = pdf_dict_get_key(ctx_, dict, i);
        if (std::find(skip.begin(), skip.end(), key) == skip.end())
            printEntry(out, key, pdf_dict_get_val(ctx_, dict, i), depth + 1);
    }
}

void Writer::printEntry(Syntax &out, pdf_obj *key, pdf_obj *value, int depth)
{
    if (!value || value == PDF_NULL)
        return;
    if (pdf_is_indirect(ctx_, value)) {
        const Source *s = source(pdf_to_num(ctx_, value));
        if (!s || !s->out)
            return;
    }
    out.name(pdf_to_name(ctx_, key));
    print(out, value, depth);
}

void Writer::pack(int out, const std::string &text)
{
    packed_.emplace_back(out, packedText_.size());
    packedText_ += text;
    packedText_ += '\n';
    if (packed_.size() == objectsPerStream)
        flushObjects();
}

// Writes the objects waiting as one object stream.
void Writer::flushObjects()
{
    if (packed_.empty())
        return;
    Syntax index;
    for (const auto &[num, offset] : packed_) {
        index.number(num);
        index.number(static_cast<long long>(offset));
    }
    const std::string data = index.text + '\n' + packedText_;
    compressor_.compress(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                         compressed_);
    const int out = newNumber();
    Syntax dict;
    dict.token("<<");
    dict.name("Type");
    dict.name("ObjStm");
    dict.name("N");
    dict.number(static_cast<long long>(packed_.size()));
    dict.name("First");
    dict.number(static_cast<long long>(index.text.size() + 1));
    dict.name("Filter");
    dict.name("FlateDecode");
    dict.name("Length");
    dict.number(static_cast<long long>(compressed_.size()));
    dict.token(">>");
    writeStream(out, dict.text, compressed_.data(), compressed_.size());
    for (std::size_t i = 0; i < packed_.size(); ++i)
        entries_[packed_[i].first] = {2, std::uint64_t(out), unsigned(i)};
    packed_.clear();
    packedText_.clear();
    flushed_ = true;
}

void Writer::emit(std::string_view bytes)
{
    if (capture_)
        *capture_ += bytes;
    else
        file_.write(bytes);
}

std::uint64_t Writer::here() const
{
    return file_.offset() + (capture_ ? capture_->size() : 0);
}

void Writer::writeStream(int out, const std::string &dict, const unsigned char *data,
                         std::size_t size)
{
    entries_[out] = {1, here(), 0};
    Syntax head;
    head.number(out);
    head.token("0");
    head.token("obj");
    emit(head.text + '\n' + dict + "\nstream\n");
    emit({reinterpret_cast<const char *>(data), size});
    emit("\nendstream\nendobj\n");
}

// The cross-reference stream, which also holds the trailer's entries, and
// the end of the file.
void Writer::writeCrossReference(pdf_obj *trailer)
{
    const int out = newNumber();
    const std::uint64_t at = here();
    entries_[0] = {};
    entries_[out] = {1, at, 0};
    std::uint64_t largest = 0;
    unsigned largestIndex = 0;
    for (const Entry &entry : entries_) {
        largest = std::max(largest, entry.field2);
        largestIndex = std::max(largestIndex, entry.field3);
    }
    int width = 1;
    while (width < 8 && largest >> (8 * width))
        ++width;
    const int indexWidth = largestIndex > 0xff ? 2 : 1;
    // Rows of type, offset or object stream, and index in it, as they are
    // and behind the PNG filter "Up", which leaves little but zeros: the one
    // that compresses better is written.
    const int columns = 1 + width + indexWidth;
    std::vector<unsigned char> rows, predicted, row(columns), previous(columns, 0);
    rows.reserve(entries_.size() * columns);
    predicted.reserve(entries_.size() * (columns + 1));
    for (const Entry &entry : entries_) {
        row[0] = entry.type;
        for (int i = 0; i < width; ++i)
            row[1 + i] = static_cast<unsigned char>(entry.field2 >> (8 * (width - 1 - i)));
        for (int i = 0; i < indexWidth; ++i)
            row[1 + width + i] =
                static_cast<unsigned char>(entry.field3 >> (8 * (indexWidth - 1 - i)));
        rows.insert(rows.end(), row.begin(), row.end());
        predicted.push_back(2);
        for (int i = 0; i < columns; ++i)
            predicted.push_back(static_cast<unsigned char>(row[i] - previous[i]));
        previous = row;
    }
    std::vector<unsigned char> plain;
    compressor_.compress(rows.data(), rows.size(), plain);
    compressor_.compress(predicted.data(), predicted.size(), compressed_);
    // The predictor's parameters take about 40 bytes more to say.
    const bool predict = compressed_.size() + 40 < plain.size();
    if (!predict)
        compressed_ = std::move(plain);

    Syntax dict;
    dict.token("<<");
    dict.name("Type");
    dict.name("XRef");
    dict.name("Size");
    dict.number(static_cast<long long>(entries_.size()));
    dict.name("W");
    dict.token("[");
    for (int w : {1, width, indexWidth})
        dict.number(w);
    dict.token("]");
    identify(dict, trailer, rows.data(), rows.size());
    dict.name("Filter");
    dict.name("FlateDecode");
    if (predict) {
        dict.name("DecodeParms");
        dict.token("<<");
        dict.name("Columns");
        dict.number(columns);
        dict.name("Predictor");
        dict.number(12);
        dict.token(">>");
    }
    dict.name("Length");
    dict.number(static_cast<long long>(compressed_.size()));
    dict.token(">>");
    writeStream(out, dict.text, compressed_.data(), compressed_.size());
    emit("startxref\n" + std::to_string(at) + "\n%%EOF\n");
}

// The objects waiting, each on its own, a cross-reference table and the
// trailer.
void Writer::writeTable(pdf_obj *trailer)
{
    for (std::size_t i = 0; i < packed_.size(); ++i) {
        const auto [num, offset] = packed_[i];
        // Each object's text is followed by a line feed.
        const std::size_t end =
            i + 1 < packed_.size() ? packed_[i + 1].second - 1 : packedText_.size() - 1;
        entries_[num] = {1, here(), 0};
        Syntax head;
        head.number(num);
        head.token("0");
        head.token("obj");
        emit(head.text + '\n');
        emit(std::string_view(packedText_).substr(offset, end - offset));
        emit("\nendobj\n");
    }
    const std::uint64_t at = here();
    std::string table = "xref\n0 " + std::to_string(entries_.size()) + "\n";
    for (std::size_t num = 0; num < entries_.size(); ++num) {
        char line[24];
        std::snprintf(line, sizeof line, "%010llu %05d %c \n",
                      static_cast<unsigned long long>(entries_[num].field2), num ? 0 : 65535,
                      num ? 'n' : 'f');
        table += line;
    }
    Syntax dict;
    dict.token("<<");
    dict.name("Size");
    dict.number(static_cast<long long>(entries_.size()));
    identify(dict, trailer, table.data(), table.size());
    dict.token(">>");
    emit(table + "trailer\n" + dict.text + "\nstartxref\n" + std::to_string(at) + "\n%%EOF\n");
}

// The trailer's own entries, and the file's identifier: the one that the
// document had, or one made from `data` (where the objects are), and one
// made so for this file.
void Writer::identify(Syntax &out, pdf_obj *trailer, const void *data, std::size_t size)
{
    for (int i = 0, n = pdf_dict_len(ctx_, trailer); i < n; ++i)
        if (!isTrailerOwn(pdf_dict_get_key(ctx_, trailer, i)))
            printEntry(out, pdf_dict_get_key(ctx_, trailer, i), pdf_dict_get_val(ctx_, trailer, i),
                       1);
    unsigned char digest[16];
    fz_md5 md5;
    fz_md5_init(&md5);
    fz_md5_update(&md5, static_cast<const unsigned char *>(data), size);
    fz_md5_final(&md5, digest);
    pdf_obj *id = call(ctx_, [&] {
        return pdf_resolve_indirect(ctx_, pdf_dict_get(ctx_, trailer, PDF_NAME(ID)));
    });
    pdf_obj *first = pdf_array_get(ctx_, id, 0);
    out.name("ID");
    out.token("[");
    if (pdf_is_string(ctx_, first))
        out.string(reinterpret_cast<const unsigned char *>(pdf_to_str_buf(ctx_, first)),
                   pdf_to_str_len(ctx_, first));
    else
        out.string(digest, sizeof digest);
    out.string(digest, sizeof digest);
    out.token("]");
}

} // namespace

void writePdf(fz_context *ctx, pdf_document *doc, const std::string &path)
{
    Writer(ctx, doc, path).write();
}
