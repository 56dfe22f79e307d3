/*
 * Gives tests their surroundings and their files: temporary folders, a tiny disk that can fill up,
 * PDFs and PNGs made to order, and functions that read results back for comparison. Most writers
 * build a document in memory with MuPDF, append pages through addPage and end in save, while
 * writeObjectsPdf puts the bytes together by hand. Functions that alter an existing PDF save it
 * under a temporary name, close it and rename the result over it. The readers open a path afresh
 * each time, so a file must be fully written before it is read back.
 */
#include "testkit/testkit.h"

#include "pdf/bridge.h"
#include "pdf/opening.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp replaces the six X in place with characters that make the name unique and creates
    // the folder, so the pattern must be a writable string and holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "korvimo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

SmallDisk::SmallDisk()
{
    // The mount point has to exist before something can be mounted on it.
    fs::create_directory(path());
    // Mounting needs privileges that a test run may lack. `mounted_` then stays false, the path
    // remains an ordinary folder without the limit of 256 KiB, and the other methods leave it
    // alone. The path stands in single quotes for the shell, so it must not contain one.
    mounted_ = std::system(
                   ("mount -t tmpfs -o size=256k tmpfs '" + path() + "' 2>/dev/null").c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    // umount refuses while a file on the disk is in use, so a descriptor that was leaked shows up
    // here as a test failure.
    if (mounted_ && std::system(("umount '" + path() + "'").c_str()) != 0)
        ADD_FAILURE() << "a file on the disk is still open";
}

bool SmallDisk::makeReadOnly()
{
    // A folder removed a moment ago keeps the disk busy until the kernel has
    // let go of it: the Landlock rules of a worker that wrote in it go some
    // time after the worker.
    for (int tries = 0; mounted_ && tries < 100; ++tries) {
        // The kernel refuses to make the disk read-only while a file on it is open for writing.
        // With 100 tries and 50 ms after each, the wait comes to about five seconds before giving
        // up; without a mount the loop does not run and the answer is false.
        if (std::system(("mount -o remount,ro '" + path() + "' 2>/dev/null").c_str()) == 0)
            return true;
        usleep(50000);
    }
    return false;
}

// Appends a page of the given content and resources.
static void addPage(fz_context *ctx, pdf_document *doc, pdf_obj *resources,
                    const std::string &content)
{
    Buffer contents(ctx, call(ctx, [&] {
                        return fz_new_buffer_from_copied_data(
                            ctx, reinterpret_cast<const unsigned char *>(content.data()),
                            content.size());
                    }));
    // The page is A4 in points. pdf_add_page makes the object, and only the insertion at -1, the
    // end, brings it into the page tree; the reference held here can go after that.
    pdf_obj *page = call(ctx, [&] {
        return pdf_add_page(ctx, doc, fz_make_rect(0, 0, 595, 842), 0, resources, contents.get());
    });
    call(ctx, [&] { pdf_insert_page(ctx, doc, -1, page); });
    pdf_drop_obj(ctx, page);
}

// Adds a page whose content shows `text` in the font resource /F1.
static void addTextPage(fz_context *ctx, pdf_document *doc, pdf_obj *font, const std::string &show)
{
    // `show` is a complete string operand, either "(…)" or "<…>", in the encoding of `font`. The
    // page's resources keep their own reference to the font, so the caller still has to drop the
    // one it holds.
    pdf_obj *resources = call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); });
    call(ctx, [&] { pdf_dict_putp(ctx, resources, "Font/F1", font); });
    addPage(ctx, doc, resources, "BT /F1 24 Tf 72 720 Td " + show + " Tj ET");
    pdf_drop_obj(ctx, resources);
}

static void save(fz_context *ctx, pdf_document *doc, const std::string &path,
                 const pdf_write_options &options = pdf_default_write_options)
{
    call(ctx, [&] { pdf_save_document(ctx, doc, path.c_str(), &options); });
}

// Helvetica is one of the standard fonts that every reader has.
static pdf_obj *addHelvetica(fz_context *ctx, pdf_document *doc)
{
    // The caller owns the returned font and must drop it. Naming the font is enough; no font file
    // goes into the PDF.
    pdf_obj *font = call(ctx, [&] { return pdf_new_dict(ctx, doc, 3); });
    call(ctx, [&] { pdf_dict_put(ctx, font, PDF_NAME(Type), PDF_NAME(Font)); });
    call(ctx, [&] { pdf_dict_put(ctx, font, PDF_NAME(Subtype), PDF_NAME(Type1)); });
    call(ctx, [&] { pdf_dict_put_name(ctx, font, PDF_NAME(BaseFont), "Helvetica"); });
    return font;
}

static void writeNumbered(const std::string &path, int pages, const std::string &label,
                          const pdf_write_options &options)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    // One font object serves all the pages. They are numbered from 1, so a label of "Page" and
    // three pages give "Page 1" to "Page 3". The label goes into a literal string unescaped and
    // must not upset its parentheses.
    pdf_obj *font = addHelvetica(ctx, doc.get());
    for (int i = 1; i <= pages; ++i)
        addTextPage(ctx, doc.get(), font, "(" + label + " " + std::to_string(i) + ")");
    pdf_drop_obj(ctx, font);
    save(ctx, doc.get(), path, options);
}

void writeNumberedPdf(const std::string &path, int pages, const std::string &label)
{
    writeNumbered(path, pages, label, pdf_default_write_options);
}

void writeProtectedPdf(const std::string &path, int pages, const std::string &userPassword,
                       const std::string &ownerPassword, Cipher cipher)
{
    pdf_write_options options = pdf_default_write_options;
    // Any cipher other than Aes256 ends up as 128-bit RC4.
    options.do_encrypt = cipher == Cipher::Aes256 ? PDF_ENCRYPT_AES_256 : PDF_ENCRYPT_RC4_128;
    options.permissions = 0; // nothing allowed without the owner password
    // The options hold passwords in arrays of fixed size, and snprintf cuts a longer one to fit
    // and still ends it with a NUL.
    std::snprintf(options.upwd_utf8, sizeof options.upwd_utf8, "%s", userPassword.c_str());
    std::snprintf(options.opwd_utf8, sizeof options.opwd_utf8, "%s", ownerPassword.c_str());
    writeNumbered(path, pages, "Page", options);
}

void setPageCount(const std::string &path, int count)
{
    Context ctx;
    PdfDocument doc = openPdf(ctx, path);
    // Only the number in the root of the page tree changes; the pages below it stay as they are,
    // so the file can claim more or fewer than it has.
    call(ctx, [&] {
        pdf_dict_put_int(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, doc.get()), "Root/Pages"),
                         PDF_NAME(Count), count);
    });
    // MuPDF loads objects from the open file as it needs them, so the new version goes to another
    // name. The document is closed before the rename puts the new file in place.
    save(ctx, doc.get(), path + ".tmp");
    doc.reset();
    std::filesystem::rename(path + ".tmp", path);
}

// Calls `change` with the document at `path` and the object of its page
// `page` (from 1), then saves the document in its place.
template <typename Change> static void changePage(const std::string &path, int page, Change change)
{
    Context ctx;
    PdfDocument doc = openPdf(ctx, path);
    // The page object is borrowed from the document: it is not dropped here, and `change` must not
    // keep it. MuPDF counts pages from 0, hence the minus one.
    pdf_obj *object = call(ctx, [&] { return pdf_lookup_page_obj(ctx, doc.get(), page - 1); });
    // If `change` or the saving throws, the rename is not reached and the file at `path` keeps its
    // old content.
    change(ctx, doc.get(), object);
    save(ctx, doc.get(), path + ".tmp");
    doc.reset();
    std::filesystem::rename(path + ".tmp", path);
}

void breakPage(const std::string &path, int page)
{
    // The page stays in the tree with its size, so the file still opens and counts as before; only
    // its content is replaced by a stream that cannot be decoded.
    changePage(path, page, [&](fz_context *ctx, pdf_document *doc, pdf_obj *object) {
        Buffer data(ctx, call(ctx, [&] {
                        return fz_new_buffer_from_copied_data(ctx, (const unsigned char *)"x", 1);
                    }));
        PdfObject dict(ctx, call(ctx, [&] { return pdf_new_dict(ctx, doc, 1); }));
        call(ctx, [&] { pdf_dict_put(ctx, dict.get(), PDF_NAME(Filter), PDF_NAME(JBIG2Decode)); });
        // The last argument says that the data is already encoded, so the single byte is stored as
        // it is under the JBIG2 filter. A stream has to be an indirect object, so the page gets a
        // reference to it.
        PdfObject stream(
            ctx, call(ctx, [&] { return pdf_add_stream(ctx, doc, data.get(), dict.get(), 1); }));
        call(ctx, [&] { pdf_dict_put(ctx, object, PDF_NAME(Contents), stream.get()); });
    });
}

void resizePage(const std::string &path, int page, float points)
{
    changePage(path, page, [&](fz_context *ctx, pdf_document *, pdf_obj *object) {
        call(ctx, [&] {
            // The page becomes a square, and its own MediaBox takes precedence over one inherited
            // from the tree. The content is not scaled: text at height 720 lies outside a page of
            // 500 points.
            pdf_dict_put_rect(ctx, object, PDF_NAME(MediaBox), fz_make_rect(0, 0, points, points));
        });
    });
}

void writeDrawingPdf(const std::string &path, const std::string &content)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    // The resources stay empty, so `content` can use only operators that name no font, image or
    // other resource.
    pdf_obj *resources = call(ctx, [&] { return pdf_new_dict(ctx, doc.get(), 1); });
    addPage(ctx, doc.get(), resources, content);
    pdf_drop_obj(ctx, resources);
    save(ctx, doc.get(), path);
}

void writeTextPdf(const std::string &path, const std::vector<std::string> &texts)
{
    Context ctx;
    PdfDocument doc = newPdf(ctx);
    pdf_obj *latin = addHelvetica(ctx, doc.get());
    // A CID font in the Adobe-GB1 collection, addressed by UTF-16 code units.
    fz_font *cjk = call(ctx, [&] { return fz_new_cjk_font(ctx, FZ_ADOBE_GB); });
    pdf_obj *chinese =
        call(ctx, [&] { return pdf_add_cjk_font(ctx, doc.get(), cjk, FZ_ADOBE_GB, 0, 0); });
    fz_drop_font(ctx, cjk);
    for (const std::string &text : texts) {
        // Each text gets a page, and one non-ASCII byte is enough to send the whole text to the
        // CJK font. An empty text counts as ASCII and gives a page that shows nothing.
        const bool ascii =
            std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
        if (ascii) {
            addTextPage(ctx, doc.get(), latin, "(" + text + ")");
            continue;
        }
        std::string hex = "<";
        for (const char *p = text.c_str(); *p;) {
            int rune;
            p += fz_chartorune(&rune, p);
            char unit[9];
            // At least four hex digits for each character, so U+4E2D gives 4E2D. Characters above
            // U+FFFF would need two UTF-16 units and do not fit this form.
            std::snprintf(unit, sizeof unit, "%04X", rune);
            hex += unit;
        }
        addTextPage(ctx, doc.get(), chinese, hex + ">");
    }
    pdf_drop_obj(ctx, latin);
    pdf_drop_obj(ctx, chinese);
    save(ctx, doc.get(), path);
}

void writeObjectsPdf(const std::string &path, const std::vector<std::string> &objects)
{
    // The objects are numbered from 1 in the order given, and the trailer names the first as the
    // root, so that one must be the catalog. The bytes do not pass through MuPDF, so even an odd
    // object reaches the file just as it was written.
    std::string pdf = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is added, this is the byte where it begins. The header is nine
        // bytes long, so the first offset is 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 heads the list of free objects, which is why the table and /Size count one more than
    // the objects.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        // A cross-reference entry is exactly 20 bytes, the blank before the line feed included,
        // because readers find entries by multiplying. The array adds one byte for the NUL; offset
        // 9 gives "0000000009 00000 n".
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    writeFile(path, pdf);
}

std::vector<std::string> pageTexts(const std::string &path)
{
    Context ctx;
    Document doc = openDocument(ctx, path);
    std::vector<std::string> texts;
    const int count = countPages(ctx, doc.get());
    // Each page adds one string, so positions in the result match page indexes from 0 even where a
    // page is blank.
    for (int i = 0; i < count; ++i) {
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), i); }));
        const fz_stext_options options{};
        TextPage text(
            ctx, call(ctx, [&] { return fz_new_stext_page_from_page(ctx, page.get(), &options); }));
        Buffer buffer(ctx,
                      call(ctx, [&] { return fz_new_buffer_from_stext_page(ctx, text.get()); }));
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, buffer.get(), &data);
        std::string s(reinterpret_cast<char *>(data), size);
        // White space is cut off at both ends only; breaks between lines remain. A page with
        // nothing else gives an empty string.
        const auto first = s.find_first_not_of(" \n\t");
        const auto last = s.find_last_not_of(" \n\t");
        texts.push_back(first == std::string::npos ? "" : s.substr(first, last - first + 1));
    }
    return texts;
}

int pageCount(const std::string &path)
{
    Context ctx;
    Document doc = openDocument(ctx, path);
    return countPages(ctx, doc.get());
}

bool exists(const std::string &path)
{
    return fs::exists(fs::u8path(path));
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file raises an error here, so it cannot be mistaken for an empty one, which gives
    // an empty string.
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    // Whatever the file held before is replaced. The stream is closed on return, so the bytes can
    // be read back from then on.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> listFolder(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // The iterator gives names in no fixed order; sorting lets a test compare the list directly.
    // Subfolders are listed but not entered.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ChildProcess> childProcesses(const std::string &name)
{
    std::vector<ChildProcess> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        // Entries that are not processes have no such file to parse, and a process may end while
        // the folder is being read; in both cases the extraction below fails and the entry is
        // passed over.
        std::ifstream stat(entry.path() / "stat");
        std::string pid, command;
        char state = 0;
        int parent = 0;
        // The line begins with the pid, the command in parentheses, the state and the parent's
        // pid. Linux cuts the command to 15 characters, and reading stops at blanks, so `name`
        // must be short and have none. Only direct children match, among them ones that have ended
        // but were not waited for, in state Z.
        if (stat >> pid >> command >> state >> parent && parent == getpid() &&
            command == "(" + name + ")")
            found.push_back({std::stoi(pid), state});
    }
    return found;
}

void writePng(const std::string &path, int w, int h, unsigned colour)
{
    Context ctx;
    Pixmap pix(ctx,
               call(ctx, [&] { return fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, nullptr, 0); }));
    unsigned char *p = fz_pixmap_samples(ctx, pix.get());
    // The colour is 0xRRGGBB: 0xFF8000 is stored as 255, 128, 0. Without alpha a pixel takes three
    // bytes and the rows follow each other without gaps.
    for (int i = 0; i < w * h; ++i) {
        *p++ = colour >> 16;
        *p++ = (colour >> 8) & 0xFF;
        *p++ = colour & 0xFF;
    }
    call(ctx, [&] { fz_save_pixmap_as_png(ctx, pix.get(), path.c_str()); });
}

void writePatternPng(const std::string &path, int w, int h, int n, bool alpha)
{
    Context ctx;
    // `n` must be 1 or 3, since any value but 1 chooses RGB while the loop below writes `n`
    // samples for each pixel.
    fz_colorspace *space = n == 1 ? fz_device_gray(ctx) : fz_device_rgb(ctx);
    Pixmap pix(ctx, call(ctx, [&] { return fz_new_pixmap(ctx, space, w, h, nullptr, alpha); }));
    unsigned char *p = fz_pixmap_samples(ctx, pix.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Opacity rises from 0 at the left edge to 255 at the right. The max avoids a division
            // by zero when the picture is one pixel wide.
            const int a = alpha ? (x * 255 / std::max(1, w - 1)) : 255;
            // For x = 1, y = 2, k = 1 the pattern gives 7 + 26 + 50 + 2 = 85. In a picture three
            // pixels wide the alpha there is 127, so 85 × 127 / 255 = 42 is stored.
            for (int k = 0; k < n; ++k)
                *p++ = static_cast<unsigned char>((x * 7 + y * 13 + k * 50 + (x * y) % 17) % 256 *
                                                  a / 255); // premultiplied
            if (alpha)
                *p++ = static_cast<unsigned char>(a);
        }
    call(ctx, [&] { fz_save_pixmap_as_png(ctx, pix.get(), path.c_str()); });
}

std::vector<Size> pageSizes(const std::string &path)
{
    Context ctx;
    Document doc = openDocument(ctx, path);
    std::vector<Size> sizes;
    const int count = countPages(ctx, doc.get());
    for (int i = 0; i < count; ++i) {
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), i); }));
        // The bounds may begin away from the origin, so the size is taken as a difference. It is
        // in points.
        const fz_rect r = call(ctx, [&] { return fz_bound_page(ctx, page.get()); });
        sizes.push_back({r.x1 - r.x0, r.y1 - r.y0});
    }
    return sizes;
}

Image readImage(const std::string &path)
{
    Context ctx;
    using FzImage = Handle<fz_image, fz_drop_image>;
    FzImage image(ctx, call(ctx, [&] { return fz_new_image_from_file(ctx, path.c_str()); }));
    // Without a part to cut out or a matrix the image is decoded whole, at its own resolution.
    Pixmap pix(ctx, call(ctx, [&] {
                   return fz_get_pixmap_from_image(ctx, image.get(), nullptr, nullptr, nullptr,
                                                   nullptr);
               }));
    Image result;
    result.w = fz_pixmap_width(ctx, pix.get());
    result.h = fz_pixmap_height(ctx, pix.get());
    result.alpha = fz_pixmap_alpha(ctx, pix.get());
    // This count includes the alpha channel, so it is also the number of bytes for each pixel.
    result.components = fz_pixmap_components(ctx, pix.get());
    const unsigned char *samples = fz_pixmap_samples(ctx, pix.get());
    const int stride = fz_pixmap_stride(ctx, pix.get());
    // Rows are copied one by one because the stride may be longer than the pixels need; the result
    // has none of that padding.
    for (int y = 0; y < result.h; ++y)
        result.samples.insert(result.samples.end(), samples + y * stride,
                              samples + y * stride + result.w * result.components);
    return result;
}

static unsigned big32(const std::string &s, std::size_t at)
{
    unsigned v = 0;
    // PNG stores numbers with the highest byte first: 00 00 01 02 is 258. The cast keeps bytes
    // from 0x80 up from turning negative, and at() throws when the file ends too early.
    for (int i = 0; i < 4; ++i)
        v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// Unpacks a PNG with zlib alone, so a test sees the samples as stored, with no colour conversion
// or premultiplying in between. It counts on 8 bits for each sample and no interlacing.
std::vector<unsigned char> storedPngSamples(const std::string &path)
{
    const std::string file = readFile(path);
    unsigned w = 0, h = 0, bytesPerPixel = 0;
    std::string compressed;
    // Chunks begin after the signature of 8 bytes. Each has a length, a type of 4 bytes, the data
    // and a checksum, so a step is 12 bytes plus the length.
    for (std::size_t at = 8; at + 8 <= file.size();) {
        const unsigned size = big32(file, at);
        const std::string type = file.substr(at + 4, 4);
        // Every chunk, the empty IEND too, carries the checksum of its type and data.
        if (at + 12 + std::size_t(size) > file.size() ||
            crc32(0, reinterpret_cast<const Bytef *>(file.data() + at + 4), size + 4) !=
                big32(file, at + 8 + size))
            throw std::runtime_error("a damaged " + type + " chunk in " + path);
        if (type == "IHDR") {
            w = big32(file, at + 8);
            h = big32(file, at + 12);
            const int colourType = file.at(at + 17);
            // Colour type 6 is RGBA, 2 RGB and 4 grey with alpha; the rest, grey and palette, have
            // one byte for each pixel.
            bytesPerPixel = colourType == 6 ? 4 : colourType == 2 ? 3 : colourType == 4 ? 2 : 1;
        } else if (type == "IDAT") {
            // All IDAT chunks together form one zlib stream, which may be split at any byte, so
            // they are joined before unpacking.
            compressed += file.substr(at + 8, size);
        }
        at += 12 + size;
    }
    const std::size_t stride = std::size_t(w) * bytesPerPixel;
    // Each row carries one byte in front that names its filter, so the unpacked data must come to
    // exactly (stride + 1) × h bytes; more or less is an error.
    std::vector<unsigned char> filtered((stride + 1) * h);
    uLongf length = filtered.size();
    if (uncompress(filtered.data(), &length, reinterpret_cast<const Bytef *>(compressed.data()),
                   compressed.size()) != Z_OK ||
        length != filtered.size())
        throw std::runtime_error("damaged PNG data in " + path);
    std::vector<unsigned char> samples(stride * h);
    for (std::size_t y = 0; y < h; ++y) {
        const unsigned char filter = filtered[y * (stride + 1)];
        const unsigned char *in = &filtered[y * (stride + 1) + 1];
        unsigned char *row = &samples[y * stride];
        const unsigned char *up = y ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // The bytes to the left, above and above left, each one whole pixel away, count as 0
            // outside the picture. They come from rows already restored, so the work must go from
            // left to right and from top to bottom.
            const int a = x >= bytesPerPixel ? row[x - bytesPerPixel] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x >= bytesPerPixel ? up[x - bytesPerPixel] : 0;
            int predicted = 0;
            if (filter == 1)
                predicted = a;
            else if (filter == 2)
                predicted = b;
            else if (filter == 3)
                predicted = (a + b) / 2;
            else if (filter == 4) {
                // The Paeth filter takes the neighbour closest to a + b − c, on a tie the left one
                // first and then the upper. With a = 10, b = 20 and c = 12 the distances are 8, 2
                // and 6, so b is chosen.
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The sum wraps at 256 as the filters require: 250 stored with 20 predicted gives 14.
            // Filter 0 predicts nothing and copies the byte.
            row[x] = static_cast<unsigned char>(in[x] + predicted);
        }
    }
    return samples;
}

Image renderPage(const std::string &path, int index)
{
    Context ctx;
    Document doc = openDocument(ctx, path);
    Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), index); }));
    // The identity matrix gives one pixel for each point. With alpha the page starts out
    // transparent, so places that nothing paints have alpha 0, and colours are premultiplied.
    Pixmap pix(ctx, call(ctx, [&] {
                   return fz_new_pixmap_from_page(ctx, page.get(), fz_identity, fz_device_rgb(ctx),
                                                  1);
               }));
    Image result;
    result.w = fz_pixmap_width(ctx, pix.get());
    result.h = fz_pixmap_height(ctx, pix.get());
    result.alpha = true;
    result.components = 4;
    const unsigned char *samples = fz_pixmap_samples(ctx, pix.get());
    const int stride = fz_pixmap_stride(ctx, pix.get());
    for (int y = 0; y < result.h; ++y)
        result.samples.insert(result.samples.end(), samples + y * stride,
                              samples + y * stride + result.w * 4);
    return result;
}

void writeAnnotatedPdf(const std::string &path)
{
    // /Length is worked out from the content; the line break before endstream is not part of it.
    auto form = [](const std::string &bbox, const std::string &content,
                   const std::string &extra = "") {
        return "<</Type/XObject/Subtype/Form/BBox[" + bbox + "]" + extra + "/Length " +
               std::to_string(content.size()) + ">>stream\n" + content + "\nendstream";
    };
    // An object's number is its place in this list, counted from 1, and the references between
    // objects rely on it. A new entry anywhere but at the end shifts all the numbers after it, and
    // one at the end would take number 23, which is used below.
    const std::string objects[] = {
        // 1 catalog, 2 page tree, 3 and 4 pages
        "<</Type/Catalog/Pages 2 0 R/AcroForm 20 0 R/Names<</Dests 30 0 R>>>>",
        "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2/MediaBox[0 0 300 300]"
        "/Resources<</Font<</F1 5 0 R>>>>>>",
        "<</Type/Page/Parent 2 0 R/Contents 6 0 R/Tabs/S"
        "/Annots[10 0 R 11 0 R 12 0 R 13 0 R 14 0 R]>>",
        "<</Type/Page/Parent 2 0 R/Contents 7 0 R/Tabs/S/Annots[15 0 R 16 0 R 18 0 R]>>",
        "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
        "<</Length 37>>stream\nBT /F1 24 Tf 30 250 Td (Page 1) Tj ET\nendstream",
        "<</Length 37>>stream\nBT /F1 24 Tf 30 250 Td (Page 2) Tj ET\nendstream",
        // 8 and 9: appearances of the highlight and the reply
        form("20 240 120 280", "1 1 0 rg 20 240 100 40 re f"),
        form("0 0 20 20", "0 0 1 rg 0 0 20 20 re f"),
        // 10 highlight, 11 its pop-up, 12 the reply, 13 and 14 links
        "<</Type/Annot/Subtype/Highlight/P 3 0 R/Rect[20 240 120 280]"
        "/QuadPoints[20 280 120 280 20 240 120 240]/C[1 1 0]/T(Reviewer)/Contents(Check this)"
        "/Popup 11 0 R/AP<</N 8 0 R>>>>",
        "<</Type/Annot/Subtype/Popup/P 3 0 R/Rect[150 200 290 280]/Parent 10 0 R>>",
        "<</Type/Annot/Subtype/Text/P 3 0 R/Rect[130 250 150 270]/IRT 10 0 R/RT/R"
        "/T(Author)/Contents(Agreed)/AP<</N 9 0 R>>>>",
        "<</Type/Annot/Subtype/Link/P 3 0 R/Rect[20 150 120 170]/Border[0 0 0]"
        "/Dest[4 0 R/XYZ 0 300 0]>>",
        "<</Type/Annot/Subtype/Link/P 3 0 R/Rect[20 120 120 140]/Border[0 0 0]"
        "/A<</S/URI/URI(https://example.org/)>>>>",
        // 15 named link (its action is 23), 16 text widget under the field 17, 18 check box
        "<</Type/Annot/Subtype/Link/P 4 0 R/Rect[20 100 120 120]/Border[0 0 0]/A 23 0 R>>",
        "<</Type/Annot/Subtype/Widget/P 4 0 R/Rect[20 200 200 230]/Parent 17 0 R/T(name)"
        "/FT/Tx/V(Ada)/DA(/Helv 12 Tf 0 g)/AP<</N 19 0 R>>>>",
        "<</T(person)/Kids[16 0 R]>>",
        "<</Type/Annot/Subtype/Widget/P 4 0 R/Rect[20 150 40 170]/FT/Btn/T(agree)/V/Yes/AS/Yes"
        "/AP<</N<</Yes 21 0 R/Off 22 0 R>>>>>>",
        form("0 0 180 30", "BT /Helv 12 Tf 2 8 Td (Ada) Tj ET",
             "/Resources<</Font<</Helv 5 0 R>>>>"),
        // 20 the form, 21 and 22 the check box's appearances
        "<</Fields[17 0 R 18 0 R]/DA(/Helv 0 Tf 0 g)/Q 1/DR<</Font<</Helv 5 0 R>>>>>>",
        form("0 0 20 20", "0 0 0 rg 2 2 16 16 re f"),
        form("0 0 20 20", "0 g"),
    };
    std::string pdf = "%PDF-1.7\n";
    int num = 1;
    for (const std::string &object : objects)
        pdf += std::to_string(num++) + " 0 obj\n" + object + "\nendobj\n";
    // These two carry their numbers themselves. Link 15 runs action 23, which goes to the name
    // "back"; the catalog's Names lead to object 30, and that resolves the name to the first page.
    pdf += "23 0 obj\n<</S/GoTo/D(back)>>\nendobj\n";
    pdf += "30 0 obj\n<</Names[(back)[3 0 R/Fit]]>>\nendobj\n";
    pdf += "trailer\n<</Root 1 0 R/Size 31>>\n%%EOF\n";
    // MuPDF finds the objects without a cross-reference table and writes the
    // file out properly.
    const std::string raw = path + ".raw";
    writeFile(raw, pdf);
    Context ctx;
    PdfDocument doc = openPdf(ctx, raw);
    save(ctx, doc.get(), path);
    // The document still has this file open, but Linux lets an open file be removed. By now the
    // result is complete under `path`.
    std::filesystem::remove(raw);
}

std::string testData(const std::string &name)
{
    // KORVIMO_TEST_DATA has to be defined as a string when this is compiled; it is the folder that
    // `name` is looked up in.
    return std::string(KORVIMO_TEST_DATA) + "/" + name;
}
