// Text of scanned pages: which pages are read by recognition, their rendering
// for it, the module that reads them, and the text it gives made to read as
// the page does.
#include "convert/text/ocr.h"

#include "convert/text/ocr_module.h"
#include "shared/modules.h"
#include "shared/reports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

namespace
{
// Pages are rendered for recognition at the resolution that Tesseract reads
// best, and a page that would give more pixels than an A3 page at that
// resolution at less, so that neither MuPDF nor Tesseract holds more.
constexpr float recognitionDpi = 300;
constexpr double mostPixels = 18e6;
// A scan at 1200 dpi of an A4 page has 140 million pixels. An image that
// claims more than this is not read: decoding it would take minutes.
constexpr double mostImagePixels = double(1 << 28);

struct Entries {
    decltype(&korvimo_ocr_open) open = nullptr;
    decltype(&korvimo_ocr_read) read = nullptr;
    decltype(&korvimo_ocr_close) close = nullptr;
};

// The module's entries, looked up once; throws std::runtime_error if the
// module cannot be loaded.
const Entries &entries()
{
    static std::once_flag once;
    static Entries found;
    static std::string failure;
    std::call_once(once, [] {
        try {
            Entries e;
            e.open = reinterpret_cast<decltype(e.open)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_OPEN, "recognition"));
            e.read = reinterpret_cast<decltype(e.read)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_READ, "recognition"));
            e.close = reinterpret_cast<decltype(e.close)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_CLOSE, "recognition"));
            found = e;
        } catch (const std::runtime_error &e) {
            failure = e.what();
        }
    });
    if (!found.open)
        throw std::runtime_error(failure);
    return found;
}

bool hasCharacter(fz_stext_page *page)
{
    for (fz_stext_block *block = page->first_block; block; block = block->next)
        if (block->type == FZ_STEXT_BLOCK_TEXT)
            for (fz_stext_line *line = block->u.t.first_line; line; line = line->next)
                if (line->first_char)
                    return true;
    return false;
}

// A device that only notes the images a page draws, without decoding them.
struct ImageFinder {
    fz_device super;
    int count;
    int largestWidth, largestHeight;

    void note(const fz_image *image)
    {
        ++count;
        if (double(image->w) * image->h > double(largestWidth) * largestHeight) {
            largestWidth = image->w;
            largestHeight = image->h;
        }
    }
    static void fill(fz_context *, fz_device *dev, fz_image *image, fz_matrix, float,
                     fz_color_params)
    {
        reinterpret_cast<ImageFinder *>(dev)->note(image);
    }
    static void fillMask(fz_context *, fz_device *dev, fz_image *image, fz_matrix, fz_colorspace *,
                         const float *, float, fz_color_params)
    {
        reinterpret_cast<ImageFinder *>(dev)->note(image);
    }
};

bool isHan(int c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F);
}

// Chinese punctuation: the CJK symbols, the full-width forms, and the quotes,
// dashes and ellipsis that Chinese text shares with others.
bool isCjkPunctuation(int c)
{
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF65) ||
           (c >= 0x2018 && c <= 0x201D) || c == 0x2014 || c == 0x2026;
}

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == 0x3000;
}

// The full-width form of ASCII punctuation that recognition gives for
// Chinese punctuation, or 0.
int fullWidth(int c)
{
    switch (c) {
    case ',':
    case ':':
    case ';':
    case '?':
    case '!':
    case '(':
    case ')':
        return c - 0x20 + 0xFF00;
    default:
        return 0;
    }
}

std::vector<int> runesOf(const std::string &text)
{
    std::vector<int> runes;
    runes.reserve(text.size());
    for (const char *p = text.c_str(); *p;) {
        int rune;
        p += fz_chartorune(&rune, p);
        runes.push_back(rune);
    }
    return runes;
}

// The nearest character before `i` (after, if `step` is 1) on the same line
// that is not blank, or 0.
int neighbour(const std::vector<int> &runes, std::size_t i, int step)
{
    for (std::ptrdiff_t j = std::ptrdiff_t(i) + step; j >= 0 && j < std::ptrdiff_t(runes.size());
         j += step) {
        if (runes[j] == '\n')
            return 0;
        if (!isBlank(runes[j]))
            return runes[j];
    }
    return 0;
}
} // namespace

std::string tidyRecognised(const std::string &text)
{
    std::vector<int> runes = runesOf(text);
    for (std::size_t i = 0; i < runes.size(); ++i)
        if (const int wide = fullWidth(runes[i]))
            if (isHan(neighbour(runes, i, -1)) || isHan(neighbour(runes, i, 1)))
                runes[i] = wide;
    auto close = [](int a, int b) {
        return (isHan(a) && (isHan(b) || isCjkPunctuation(b))) ||
               (isCjkPunctuation(a) && isHan(b)) ||
               (a >= 0x3000 && b >= 0x3000 && isCjkPunctuation(a) && isCjkPunctuation(b));
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < runes.size(); ++i) {
        if (isBlank(runes[i]) && close(neighbour(runes, i, -1), neighbour(runes, i, 1)))
            continue;
        char bytes[FZ_UTFMAX];
        out.append(bytes, fz_runetochar(bytes, runes[i]));
    }
    return out;
}

void Recognition::report(const std::string &line)
{
    std::call_once(reported_, [&] { reportNotice(line); });
}

struct PageRecogniser::Engine {
    const Entries &entries;
    KorvimoOcr *ocr;
    ~Engine() { entries.close(ocr); }
};

PageRecogniser::PageRecogniser(Recognition &shared) : shared_(shared) {}
PageRecogniser::~PageRecogniser() = default;

bool PageRecogniser::ready()
{
    if (tried_)
        return engine_ != nullptr;
    tried_ = true;
#ifdef KORVIMO_WITHOUT_RECOGNITION
    return false;
#endif
    if (shared_.unavailable_)
        return false;
    char message[512] = "";
    KorvimoOcr *ocr = nullptr;
    const Entries *found = nullptr;
    try {
        found = &entries();
        ocr = found->open(message, sizeof message);
    } catch (const std::runtime_error &e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    }
    if (!ocr) {
        shared_.unavailable_ = true;
        shared_.report(std::string("scanned pages give no text: ") + message);
        return false;
    }
    if (*message)
        shared_.report(std::string("scanned pages are read without part of the language data: ") +
                       message);
    engine_.reset(new Engine{*found, ocr});
    return true;
}

// The images that a page draws: how many, and the size of the largest.
struct Drawn {
    int images = 0, width = 0, height = 0;
};

static Drawn imagesOf(fz_context *ctx, fz_page *page)
{
    Device device(ctx, reinterpret_cast<fz_device *>(
                           call(ctx, [&] { return fz_new_derived_device(ctx, ImageFinder); })));
    auto *finder = reinterpret_cast<ImageFinder *>(device.get());
    finder->super.fill_image = ImageFinder::fill;
    finder->super.fill_image_mask = ImageFinder::fillMask;
    call(ctx, [&] { fz_run_page(ctx, page, device.get(), fz_identity, nullptr); });
    call(ctx, [&] { fz_close_device(ctx, device.get()); });
    return {finder->count, finder->largestWidth, finder->largestHeight};
}

// The page drawn in grey for recognition, and its resolution in `dpi`.
static Pixmap drawForRecognition(fz_context *ctx, fz_page *page, int &dpi)
{
    const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page); });
    const double area = double(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0);
    float zoom = recognitionDpi / 72;
    if (area * zoom * zoom > mostPixels)
        zoom = float(std::sqrt(mostPixels / area));
    dpi = std::max(1, int(std::lround(zoom * 72)));
    Pixmap pixmap(ctx, call(ctx, [&] {
                      return fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom),
                                                     fz_device_gray(ctx), 0);
                  }));
    // The page's images, decoded, would stay in MuPDF's store for pages
    // that draw them again; a scan's pages do not, and the store would fill
    // up to its size with them.
    fz_empty_store(ctx);
    return pixmap;
}

void PageRecogniser::readScanned(fz_context *ctx, fz_page *page, fz_stext_page *extracted,
                                 std::string &text)
{
    if (hasCharacter(extracted))
        return;
    const Drawn drawn = imagesOf(ctx, page);
    if (drawn.images == 0)
        return;
    const int number = page->number + 1;
    if (double(drawn.width) * drawn.height > mostImagePixels)
        throw std::runtime_error("page " + std::to_string(number) +
                                 " cannot be read: it draws an image of " +
                                 std::to_string(drawn.width) + " × " +
                                 std::to_string(drawn.height) + " pixels, more than any scan has");
    if (!ready())
        return;

    int dpi = 0;
    const Pixmap pixmap = drawForRecognition(ctx, page, dpi);
    fz_pixmap *pix = pixmap.get();
    struct Received {
        std::string text;
        bool failed = false;
    } received;
    const KorvimoOcrSink sink = [](void *state, const char *data, std::size_t length) {
        auto *r = static_cast<Received *>(state);
        try {
            r->text.assign(data, length);
        } catch (...) {
            r->failed = true;
        }
    };
    char message[512] = "";
    if (engine_->entries.read(engine_->ocr, fz_pixmap_samples(ctx, pix), fz_pixmap_width(ctx, pix),
                              fz_pixmap_height(ctx, pix), fz_pixmap_stride(ctx, pix), dpi, sink,
                              &received, message, sizeof message) != 0)
        throw std::runtime_error("page " + std::to_string(number) +
                                 " could not be recognised: " + message);
    if (received.failed)
        throw std::bad_alloc();
    text += tidyRecognised(received.text);
}
