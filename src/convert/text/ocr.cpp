// Text of scanned pages: the module that reads them, the page drawn for it,
// and the text it gives made to read as the page does, in its place among
// the page's own text.
#include "convert/text/ocr.h"

#include "convert/text/ocr_module.h"
#include "convert/text/recognition_plan.h"
#include "shared/failure.h"
#include "shared/heap_limit.h"
#include "shared/modules.h"
#include "shared/reports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
// Pages are drawn for recognition at the resolution that Tesseract reads
// best, 300 dpi, and a scan of less than half that at twice its own: a fax
// or a form at 100 dpi, a photographed receipt. Tesseract reads the text of
// such a scan far better at twice its size, and more than twice gains
// nothing but time. A page that would give more pixels than an A3 page at
// 300 dpi is drawn at less, so that neither MuPDF nor Tesseract holds more.
constexpr float recognitionDpi = 300;
constexpr float lowDpi = 150;
constexpr float leastDpi = 100;
constexpr double mostPixels = 18e6;
// A scan at 1200 dpi of an A4 page has 140 million pixels. An image that
// claims more than this is not read: decoding it would take minutes.
constexpr double mostImagePixels = double(1 << 28);
// A recognised line that the page's own text covers this much of is that
// text's: a text layer's line, or a stamp's.
constexpr double coveredShare = 0.5;
// A page's lines are read on at most this many threads at once, each with
// an engine of its own (the module reads a Chinese page on fewer): the
// lines of a form at 182 dpi take 0.14 s instead of 1.0, those of a page of
// text at 300 dpi 0.21 s instead of 1.33. Each holds its model, 14 MiB for
// English.
constexpr int mostLineReaders = 8;

struct Entries {
    decltype(&korvimo_ocr_open) open = nullptr;
    decltype(&korvimo_ocr_prepare) prepare = nullptr;
    decltype(&korvimo_ocr_read) read = nullptr;
    decltype(&korvimo_ocr_close) close = nullptr;
};

// The module's entries, looked up once; throws a Failure (moduleMissing) if
// the module cannot be loaded.
const Entries &entries()
{
    static std::once_flag once;
    static Entries found;
    static std::optional<Failure> failure;
    std::call_once(once, [] {
        try {
            Entries e;
            e.open = reinterpret_cast<decltype(e.open)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_OPEN, "recognition"));
            e.prepare = reinterpret_cast<decltype(e.prepare)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_PREPARE, "recognition"));
            e.read = reinterpret_cast<decltype(e.read)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_READ, "recognition"));
            e.close = reinterpret_cast<decltype(e.close)>(
                moduleSymbol(KORVIMO_OCR_MODULE, KORVIMO_OCR_CLOSE, "recognition"));
            found = e;
        } catch (const Failure &e) {
            failure = e;
        }
    });
    if (!found.open)
        throw *failure;
    return found;
}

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

Recognition::~Recognition()
{
    // Each engine takes 5 to 20 ms to let go of its models: they go on as
    // many threads as the export had.
    const std::size_t crew = std::min(engines_.size(), std::size_t(std::max(threads_, 1)));
    auto close = [&](std::size_t share) {
        for (std::size_t e = share; e < engines_.size(); e += crew)
            entries().close(engines_[e]);
    };
    std::vector<std::thread> closing;
    try {
        closing.reserve(crew);
        while (closing.size() + 1 < crew)
            closing.emplace_back(close, closing.size() + 1);
    } catch (const std::exception &) {
    }
    // This thread's share, and those of threads that could not start.
    for (std::size_t share = closing.size() + 1; share < crew; ++share)
        close(share);
    if (crew > 0)
        close(0);
    for (std::thread &thread : closing)
        thread.join();
}

KorvimoOcr *Recognition::open()
{
    // A module that cannot be loaded, when Tesseract's data is there or not,
    // is a failure: the page cannot be read.
    const Entries &found = entries();
    char message[512] = "";
    int opened = KORVIMO_OCR_FAILED;
    KorvimoOcr *engine;
    {
        const RescuedAllocations rescued;
        engine = found.open(&opened, message, sizeof message);
    }
    if (opened == KORVIMO_OCR_NO_DATA) {
        {
            std::lock_guard lock(mutex_);
            unavailable_ = true;
        }
        report(std::string("扫描的页面没有读出文字：缺少文字识别所需的语言数据，请重新安装 "
                           "Korvimo（") +
               message + "）");
        return nullptr;
    }
    if (!engine)
        throw std::runtime_error(message);
    if (opened == KORVIMO_OCR_PARTIAL)
        report(std::string("缺少部分文字识别所需的语言数据，扫描的页面可能读得不全：请重新安装 "
                           "Korvimo（") +
               message + "）");
    std::lock_guard lock(mutex_);
    try {
        engines_.push_back(engine);
        // So that giving an engine back never allocates.
        idle_.reserve(engines_.size());
    } catch (...) {
        if (!engines_.empty() && engines_.back() == engine)
            engines_.pop_back();
        found.close(engine);
        throw;
    }
    return engine;
}

KorvimoOcr *Recognition::take()
{
#ifdef KORVIMO_WITHOUT_RECOGNITION
    return nullptr;
#endif
    {
        std::lock_guard lock(mutex_);
        if (unavailable_)
            return nullptr;
        ++busy_;
        if (!idle_.empty()) {
            KorvimoOcr *engine = idle_.back();
            idle_.pop_back();
            return engine;
        }
    }
    KorvimoOcr *engine = nullptr;
    try {
        engine = open();
    } catch (...) {
        std::lock_guard lock(mutex_);
        --busy_;
        throw;
    }
    if (!engine) {
        std::lock_guard lock(mutex_);
        --busy_;
    }
    return engine;
}

std::vector<KorvimoOcr *> Recognition::lend(int most)
{
    std::vector<KorvimoOcr *> lent;
    lent.reserve(std::max(most, 0));
    std::size_t wanted = 0;
    {
        std::lock_guard lock(mutex_);
        if (unavailable_)
            return lent;
        // This page's share of the spare threads, rounded up: the pages read
        // at once that have not been lent to yet, this one among them, get
        // as many each.
        const int waiting = std::max(busy_ - lent_ - lenders_, 1);
        const int spare = std::max(threads_ - busy_, 0);
        wanted = std::size_t(std::clamp((spare + waiting - 1) / waiting, 0, most));
        busy_ += int(wanted);
        lent_ += int(wanted);
        ++lenders_;
        while (lent.size() < wanted && !idle_.empty()) {
            lent.push_back(idle_.back());
            idle_.pop_back();
        }
    }
    // An engine that cannot be made leaves the lines to the others.
    while (lent.size() < wanted) {
        KorvimoOcr *engine = nullptr;
        try {
            engine = open();
        } catch (const std::exception &) {
        }
        if (!engine)
            break;
        lent.push_back(engine);
    }
    std::lock_guard lock(mutex_);
    busy_ -= int(wanted - lent.size());
    lent_ -= int(wanted - lent.size());
    return lent;
}

void Recognition::giveLent(const std::vector<KorvimoOcr *> &engines)
{
    std::lock_guard lock(mutex_);
    for (KorvimoOcr *engine : engines)
        idle_.push_back(engine);
    busy_ -= int(engines.size());
    lent_ -= int(engines.size());
    --lenders_;
}

void Recognition::give(KorvimoOcr *engine)
{
    std::lock_guard lock(mutex_);
    idle_.push_back(engine);
    --busy_;
}

bool Recognition::spare()
{
    std::lock_guard lock(mutex_);
    return busy_ - lent_ < threads_;
}

namespace
{
// The page drawn in grey for recognition, without its text if `withoutText`,
// at a resolution chosen from its largest image's, given in `dpi`; `origin`
// is the page's point at the pixmap's corner.
Pixmap drawForRecognition(fz_context *ctx, fz_page *page, const RecognitionPlan &plan,
                          bool withoutText, int &dpi, fz_point &origin)
{
    const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, page); });
    const double area = double(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0);
    float wanted = recognitionDpi;
    if (plan.imageDpi > 0 && plan.imageDpi < lowDpi)
        wanted = std::max(leastDpi, 2 * plan.imageDpi);
    float zoom = wanted / 72;
    if (area * zoom * zoom > mostPixels)
        zoom = float(std::sqrt(mostPixels / area));
    dpi = std::max(1, int(std::lround(zoom * 72)));
    const fz_matrix ctm = fz_scale(zoom, zoom);
    const fz_irect box = fz_round_rect(fz_transform_rect(bounds, ctm));
    origin = {box.x0 / zoom, box.y0 / zoom};
    Pixmap pixmap(ctx, call(ctx, [&] {
                      return fz_new_pixmap_with_bbox(ctx, fz_device_gray(ctx), box, nullptr, 0);
                  }));
    call(ctx, [&] { fz_clear_pixmap_with_value(ctx, pixmap.get(), 0xFF); });
    Device device(ctx, call(ctx, [&] { return fz_new_draw_device(ctx, ctm, pixmap.get()); }));
    if (withoutText) {
        // MuPDF skips what a device does not do; clipping by text stays.
        device.get()->fill_text = nullptr;
        device.get()->stroke_text = nullptr;
        device.get()->ignore_text = nullptr;
    }
    call(ctx, [&] { fz_run_page(ctx, page, device.get(), fz_identity, nullptr); });
    call(ctx, [&] { fz_close_device(ctx, device.get()); });
    // The page's images, decoded, would stay in MuPDF's store for pages
    // that draw them again; a scan's pages do not, and the store would fill
    // up to its size with them.
    fz_empty_store(ctx);
    return pixmap;
}

// A paragraph of text, or a block of the page's own, and where it begins.
struct Piece {
    float top;
    std::string text;
};

// The page's own text in blocks, as MuPDF prints them.
std::vector<Piece> blocksOf(fz_stext_page *extracted)
{
    std::vector<Piece> blocks;
    for (fz_stext_block *block = extracted->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        Piece piece{block->bbox.y0, {}};
        for (fz_stext_line *line = block->u.t.first_line; line; line = line->next) {
            for (fz_stext_char *ch = line->first_char; ch; ch = ch->next) {
                char bytes[FZ_UTFMAX];
                piece.text.append(bytes, fz_runetochar(bytes, ch->c));
            }
            piece.text += '\n';
        }
        piece.text += '\n';
        blocks.push_back(std::move(piece));
    }
    return blocks;
}

double overlap(fz_rect line, const std::vector<fz_rect> &covered)
{
    double shared = 0;
    for (const fz_rect &box : covered) {
        const fz_rect both = fz_intersect_rect(line, box);
        if (!fz_is_empty_rect(both))
            shared += double(both.x1 - both.x0) * (both.y1 - both.y0);
    }
    return shared;
}
} // namespace

void PageRecogniser::appendText(fz_context *ctx, fz_page *page, fz_stext_page *extracted,
                                std::string &text)
{
    const RecognitionPlan plan = planRecognition(ctx, page, extracted);
    auto extractedText = [&] {
        Buffer bytes(ctx, call(ctx, [&] { return fz_new_buffer(ctx, 4096); }));
        Output out(ctx, call(ctx, [&] { return fz_new_output_with_buffer(ctx, bytes.get()); }));
        call(ctx, [&] { fz_print_stext_page_as_text(ctx, out.get(), extracted); });
        call(ctx, [&] { fz_close_output(ctx, out.get()); });
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, bytes.get(), &data);
        text.append(reinterpret_cast<const char *>(data), size);
    };
    if (plan.kind == RecognitionPlan::None)
        return extractedText();
    const int number = page->number + 1;
    if (double(plan.imageWidth) * plan.imageHeight > mostImagePixels)
        throw Failure(Failure::Kind::scanTooLarge, {}, {},
                      {std::to_string(number), std::to_string(plan.imageWidth),
                       std::to_string(plan.imageHeight)});
    KorvimoOcr *engine = nullptr;
    try {
        engine = shared_.take();
    } catch (const Failure &) {
        throw;
    } catch (const std::runtime_error &e) {
        throw Failure(Failure::Kind::unrecognised, {}, e.what(), {std::to_string(number)});
    }
    if (!engine)
        return extractedText();
    struct Given {
        Recognition &shared;
        KorvimoOcr *engine;
        ~Given() { shared.give(engine); }
    } given{shared_, engine};

    // The model that reads first loads while the page is drawn, where a
    // thread is spare.
    struct Preparing {
        std::thread thread;
        ~Preparing()
        {
            if (thread.joinable())
                thread.join();
        }
    } preparing;
    if (shared_.spare()) {
        try {
            preparing.thread = std::thread([engine, prepare = entries().prepare] {
                const RescuedAllocations rescued;
                prepare(engine);
            });
        } catch (const std::system_error &) {
            // Loaded when the page is read.
        }
    }
    int dpi = 0;
    fz_point origin{};
    const Pixmap pixmap =
        drawForRecognition(ctx, page, plan, plan.kind == RecognitionPlan::Images, dpi, origin);
    if (preparing.thread.joinable())
        preparing.thread.join();
    fz_pixmap *pix = pixmap.get();
    struct Received {
        std::vector<Piece> paragraphs;
        const std::vector<fz_rect> *covered;
        float scale;
        fz_point origin;
        bool failed = false;
    } received{{}, &plan.covered, 72.0f / dpi, origin};
    const KorvimoOcrSink sink = [](void *state, const KorvimoOcrLine *line) {
        auto *r = static_cast<Received *>(state);
        const fz_rect box{r->origin.x + line->left * r->scale, r->origin.y + line->top * r->scale,
                          r->origin.x + line->right * r->scale,
                          r->origin.y + line->bottom * r->scale};
        const double area = double(box.x1 - box.x0) * (box.y1 - box.y0);
        if (area > 0 && overlap(box, *r->covered) >= coveredShare * area)
            return;
        try {
            if (line->paragraph || r->paragraphs.empty())
                r->paragraphs.push_back({box.y0, {}});
            r->paragraphs.back().text.append(line->text, line->length);
            r->paragraphs.back().text += '\n';
        } catch (...) {
            r->failed = true;
        }
    };
    // Engines for more threads to read the page's lines on, while the
    // export has threads to spare.
    struct Lent {
        Recognition &shared;
        std::vector<KorvimoOcr *> engines;
        ~Lent() { shared.giveLent(engines); }
    } lent{shared_, shared_.lend(mostLineReaders - 1)};
    char message[512] = "";
    const RescuedAllocations rescued;
    if (entries().read(engine, lent.engines.data(), int(lent.engines.size()),
                       fz_pixmap_samples(ctx, pix), fz_pixmap_width(ctx, pix),
                       fz_pixmap_height(ctx, pix), fz_pixmap_stride(ctx, pix), dpi, shared_.spare(),
                       sink, &received, message, sizeof message) != 0)
        throw Failure(Failure::Kind::unrecognised, {}, message, {std::to_string(number)});
    if (received.failed)
        throw std::bad_alloc();
    for (Piece &paragraph : received.paragraphs)
        paragraph.text = tidyRecognised(paragraph.text) + '\n';
    if (plan.kind == RecognitionPlan::Whole) {
        for (const Piece &paragraph : received.paragraphs)
            text += paragraph.text;
        return;
    }
    if (received.paragraphs.empty())
        return extractedText();
    // Both in their own order, the one that begins higher first.
    const std::vector<Piece> blocks = blocksOf(extracted);
    std::size_t b = 0, p = 0;
    while (b < blocks.size() || p < received.paragraphs.size()) {
        const bool block = p == received.paragraphs.size() ||
                           (b < blocks.size() && blocks[b].top <= received.paragraphs[p].top);
        text += block ? blocks[b++].text : received.paragraphs[p++].text;
    }
}
