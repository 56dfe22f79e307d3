// The recognition module: Tesseract reads the text of a scanned page. Every
// exception stays in this file, turned into a result and a message.
//
// A page is read in the one language its script calls for: English for a
// Latin page, simplified Chinese (whose model reads Latin letters too) for a
// Han page. Tesseract's own mixing of two languages lets the English model
// win over the Chinese one for whole Chinese lines, and the Chinese model
// gives Latin pages stray Han characters. The script and the orientation
// come from Tesseract's detector; where it is unsure, readings are compared.
// The page is read with automatic segmentation, which keeps columns apart,
// line by line: Tesseract's layout of the page on one thread, then its lines
// on as many as the caller lends engines for. Regions that are not text give
// nothing, and so does a page whose readings are mostly unsure: a
// photograph, a drawing, specks.
#include "convert/text/ocr_module.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tesseract
{
// Tesseract's own printing of its diagnostics (tprintf.h is not installed).
void tprintf(const char *format, ...);
} // namespace tesseract

namespace
{
using tesseract::TessBaseAPI;

// The orientation detector's confidence from which a page is turned without
// a second look. Whole pages turned on purpose are detected with 14 to 38,
// pages of two or three lines with 2.6 to 9.7; upright forms now and then as
// turned upside down with 0.7 to 2.
constexpr float surelyTurned = 10.0f;
// Below this the detector's answer is not looked at: the page is read as it
// stands.
constexpr float maybeTurned = 1.5f;
// A first reading in English is taken as it is when this share of its
// characters lie in sure words, and it has this many.
constexpr double sureEnglish = 0.7;
constexpr int leastCharacters = 20;
// With a thread lent, the detector looks at a page while it is read in
// English from this many pixels (an A4 page at 200 dpi): below, a page is
// read in a second or less, and the detector's model would only take memory.
constexpr double detectAlongsidePixels = 3.9e6;
// A word is sure when Tesseract reads it with this confidence (0 to 100) or
// more. Tesseract's confidence of a whole line is no measure: one misread
// character of a Chinese line can take it from 90 to 20.
constexpr float sureFrom = 50;
// A page is text when this share of its characters lies in sure words:
// scanned forms, tables and receipts have 48 to 99 % of them, whatever their
// resolution; the stray readings of photographs and patterns 0 to 30 %
// (below, textLines).
constexpr double textPageShare = 0.45;
// On a page of text, a line with a letter or digit is kept when half its
// characters are sure or it has this many; on any other page, when 80 % of
// its characters are sure, it has this many, and 70 % of them are letters
// or digits.
constexpr double sureLineShare = 0.5;
constexpr int shortLine = 4;
constexpr double sureCaption = 0.8;
constexpr int longLine = 8;
constexpr double wordyLine = 0.7;
// A page of text takes Tesseract a second or two of one core. Some pictures
// (a wall of bricks, a halftone) take it minutes, reading long rows of
// marks as lines: a page's recognition stops after this much of the
// processor time of the threads that read it, and gives what it read with
// confidence so far.
constexpr double readingSeconds = 30;
// Tesseract's line recognizer reads the words of a row that are about as
// tall as the row, with gaps of less than twice its height, at once, cut
// from the page with this many pixels around them (its kImagePadding, and
// the ratios of ROW_RES in ccstruct/pageres.cpp).
constexpr double stretchHeight = 1.25;
constexpr double stretchGap = 2.0;
constexpr int stretchPadding = 4;
// A stretch reaches no further than this share of its row's height beyond
// the row's ascenders and descenders: specks of a copier's noise that the
// layout took into a word (as in a letterhead among specks) would
// otherwise make the cut twice as tall as the line, and the recognizer read
// it shrunk to half. On the real scans, the median bag error stays within
// 0.001 and a form with such a letterhead goes from 0.138 to 0.116; cut to
// a quarter, the median goes to 0.086.
constexpr float stretchSlack = 0.5f;
// A Chinese page is read on at most this many threads: each holds a model
// of 56 MiB (English: 14 MiB), and a Chinese page takes a fifth of the time
// that Tesseract alone takes for it on four.
constexpr std::size_t mostChineseReaders = 4;

// The processor time that the threads reading one page have spent.
class Budget
{
  public:
    static double threadSeconds()
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + t.tv_nsec * 1e-9;
    }
    // Counts what the calling thread has spent since `mark`, and moves the
    // mark to now.
    void charge(double &mark)
    {
        const double now = threadSeconds();
        spent_ += now - mark;
        mark = now;
    }
    // Whether the page's time is spent, counting the calling thread's since
    // `mark`.
    bool spent(double mark) const { return spent_ + (threadSeconds() - mark) > readingSeconds; }
    bool spent() const { return spent_ > readingSeconds; }

  private:
    std::atomic<double> spent_{0};
};

struct PixDeleter {
    void operator()(Pix *pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

struct Model {
    const char *language; // Tesseract's name for its data
    const char *package;  // the Debian package that holds it
    tesseract::OcrEngineMode mode;
    TessBaseAPI api;
    bool present = false; // its data is installed
    bool loaded = false;
};

// The model, loaded if its data is there; throws if that does not load.
Model &load(Model &model);

// Tesseract and Leptonica print their diagnostics on standard error, and
// Tesseract to a file if told to: neither is wanted. Both settings are the
// libraries' global ones. Tesseract opens its file when it first prints;
// that first print is made here, once, so that no two threads open it.
void silence()
{
    static std::once_flag once;
    std::call_once(once, [] {
        setMsgSeverity(L_SEVERITY_NONE);
        TessBaseAPI api;
        api.SetVariable("debug_file", "/dev/null");
        tesseract::tprintf("%s", "");
    });
}

void copyMessage(const std::string &text, char *message, size_t size)
{
    if (size == 0)
        return;
    std::snprintf(message, size, "%s", text.c_str());
}

// An 8-bit Leptonica image of the samples.
PixPtr greyPix(const unsigned char *samples, int width, int height, ptrdiff_t stride)
{
    PixPtr pix(pixCreate(width, height, 8));
    if (!pix)
        throw std::bad_alloc();
    l_uint32 *data = pixGetData(pix.get());
    const int words = pixGetWpl(pix.get());
    for (int y = 0; y < height; ++y) {
        l_uint32 *line = data + std::ptrdiff_t(y) * words;
        const unsigned char *row = samples + y * stride;
        for (int x = 0; x < width; ++x)
            SET_DATA_BYTE(line, x, row[x]);
    }
    return pix;
}

std::string takeText(char *text)
{
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

// The characters of UTF-8 text that are not blanks.
int charactersOf(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += (c & 0xC0) != 0x80 && c != ' ' && c != '\n';
    return n;
}

// A line as read, with the share of its characters in sure words.
struct Line {
    std::string text;
    int left, top, right, bottom;
    bool paragraph;
    int characters = 0, sure = 0;
};

// One reading of a page.
struct Reading {
    std::vector<Line> lines;
    int characters = 0, sure = 0;
    int han = 0; // characters of the Han script

    double sureShare() const { return characters ? double(sure) / characters : 0; }
};

int hanIn(const std::string &text)
{
    int n = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const unsigned char c = text[i];
        // Three-byte UTF-8 sequences from U+3400 to U+9FFF, but the
        // hexagrams between the two blocks of Han characters.
        if (c >= 0xE3 && c <= 0xE9) {
            const int rune =
                ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            n += rune >= 0x3400 && rune <= 0x9FFF && !(rune >= 0x4DC0 && rune < 0x4E00);
        }
    }
    return n;
}

// A stretch of a line that Tesseract's line recognizer reads at once, its
// box in the page's pixels, and what it read there.
struct Stretch {
    std::size_t line;
    int left, top, right, bottom;
    std::string text;
    int characters = 0, sure = 0;
};

// Where a line lies, for the stretches and paragraphs made of it.
struct Row {
    int block;
    float height, descenders; // from the baseline; descenders below 0
    int x1, y1, x2, y2;       // the baseline
};

// The text lines of Tesseract's layout of the page that `api` holds, in
// reading order, without their text, and the stretches to read, cut as
// Tesseract's reading of the page cuts them for its line recognizer: the
// words of a row that it reads at once, from the descenders to the
// ascenders of the row (or, with marks beyond them, at most half the row's
// height further), and a few pixels around. Image, line and
// vertical-text regions are left out: vertical text is a page that lies
// sideways once the page is upright, or stray marks in a picture.
void layOut(TessBaseAPI &api, int width, int height, std::vector<Line> &lines,
            std::vector<Row> &rows, std::vector<Stretch> &stretches)
{
    std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
    if (!it)
        return; // nothing on the page
    // The words' boxes with the marks above and below them (dots, accents),
    // as the line recognizer has them.
    it->SetBoundingBoxComponents(true, true);
    int block = 0;
    bool joinable = false; // the last stretch may take the next word
    do {
        if (it->IsAtBeginningOf(tesseract::RIL_BLOCK))
            ++block;
        const tesseract::PolyBlockType type = it->BlockType();
        if (!PTIsTextType(type) || type == tesseract::PT_VERTICAL_TEXT)
            continue;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || lines.empty()) {
            Line line{};
            Row row{};
            float ascenders = 0;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &line.left, &line.top, &line.right,
                                 &line.bottom) ||
                !it->Baseline(tesseract::RIL_TEXTLINE, &row.x1, &row.y1, &row.x2, &row.y2))
                continue;
            it->RowAttributes(&row.height, &row.descenders, &ascenders);
            row.block = block;
            line.paragraph = it->IsAtBeginningOf(tesseract::RIL_PARA);
            lines.push_back(std::move(line));
            rows.push_back(row);
            joinable = false;
        }
        int left, top, right, bottom;
        if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom))
            continue;
        const float rowHeight = rows.back().height;
        const bool fits = bottom - top <= rowHeight * stretchHeight;
        if (joinable && stretches.back().line == lines.size() - 1) {
            Stretch &last = stretches.back();
            if (fits &&
                std::max(last.bottom, bottom) - std::min(last.top, top) <=
                    rowHeight * stretchHeight &&
                left <= last.right + rowHeight * stretchGap) {
                last.left = std::min(last.left, left);
                last.top = std::min(last.top, top);
                last.right = std::max(last.right, right);
                last.bottom = std::max(last.bottom, bottom);
                continue;
            }
        }
        stretches.push_back({lines.size() - 1, left, top, right, bottom, {}});
        joinable = fits;
    } while (it->Next(tesseract::RIL_WORD));

    for (Stretch &stretch : stretches) {
        const Row &row = rows[stretch.line];
        // The baseline under the stretch's middle; the row reaches the
        // height of its ascenders above it and its descenders below.
        const float x = (stretch.left + stretch.right) / 2.0f;
        const float base = row.x2 != row.x1
                               ? row.y1 + (row.y2 - row.y1) * (x - row.x1) / (row.x2 - row.x1)
                               : float(row.y1);
        const float top = base - row.height - row.descenders, bottom = base - row.descenders;
        const float slack = std::max(0.0f, stretchSlack * row.height);
        stretch.top = std::clamp(stretch.top, int(std::floor(top - slack)), int(std::ceil(top)));
        stretch.bottom =
            std::clamp(stretch.bottom, int(std::ceil(bottom)), int(std::ceil(bottom + slack)));
        stretch.left = std::max(0, stretch.left - stretchPadding);
        stretch.top = std::max(0, stretch.top - stretchPadding);
        stretch.right = std::min(width, stretch.right + stretchPadding);
        stretch.bottom = std::min(height, stretch.bottom + stretchPadding);
    }
    std::erase_if(stretches,
                  [](const Stretch &s) { return s.right <= s.left || s.bottom <= s.top; });
}

// Reads one stretch of `page` with `api`, as a line alone.
void readStretch(TessBaseAPI &api, Pix *page, int dpi, Stretch &stretch,
                 const std::function<bool()> &cancelled)
{
    BOX *box = boxCreate(stretch.left, stretch.top, stretch.right - stretch.left,
                         stretch.bottom - stretch.top);
    if (!box)
        throw std::bad_alloc();
    PixPtr cut(pixClipRectangle(page, box, nullptr));
    boxDestroy(&box);
    if (!cut)
        throw std::bad_alloc();
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void *state, int) {
        return (*static_cast<const std::function<bool()> *>(state))();
    };
    monitor.cancel_this = const_cast<std::function<bool()> *>(&cancelled);
    api.SetPageSegMode(tesseract::PSM_RAW_LINE);
    api.SetImage(cut.get());
    api.SetSourceResolution(dpi);
    struct Clear {
        TessBaseAPI &api;
        ~Clear() { api.Clear(); }
    } clear{api};
    // Cut short, recognition fakes the words it did not read, which are
    // then left out as words read without confidence.
    if (api.Recognize(&monitor) != 0 && !cancelled())
        throw std::runtime_error("Tesseract could not read the page");
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_WORD))
        return;
    do {
        const std::string word = takeText(it->GetUTF8Text(tesseract::RIL_WORD));
        const int n = charactersOf(word);
        if (n == 0)
            continue;
        if (!stretch.text.empty())
            stretch.text += ' ';
        stretch.text += word;
        stretch.characters += n;
        if (it->Confidence(tesseract::RIL_WORD) >= sureFrom)
            stretch.sure += n;
    } while (it->Next(tesseract::RIL_WORD));
}

// Tesseract's layout finds paragraphs by the shape of the lines alone, and
// its reading of a page then by their text too; read line by line, a page
// has only the first, which misses paragraphs whose first line is indented,
// as in Chinese and in books. A line that begins a line's height or more to
// the right of the lines before and after it in its block begins one.
void markIndents(std::vector<Line> &lines, const std::vector<Row> &rows)
{
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (rows[i - 1].block != rows[i].block)
            continue;
        const float indent = rows[i].height;
        const bool next = i + 1 < lines.size() && rows[i + 1].block == rows[i].block;
        if (lines[i].left - lines[i - 1].left >= indent &&
            (!next || lines[i].left - lines[i + 1].left >= indent))
            lines[i].paragraph = true;
    }
}

// Reads `page` with `model`, and with `helpers` (models of the same
// language of other engines) on threads of their own, spending at most
// what is left of `budget`, and stopping if `stop` is set; the first
// helper's thread does `first` before it reads. The text is the same
// whichever models read which lines.
Reading readWith(Model &model, const std::vector<Model *> &helpers, Pix *page, int dpi,
                 Budget &budget, const std::atomic<bool> *stop = nullptr,
                 const std::function<void()> &first = {})
{
    std::vector<Line> lines;
    std::vector<Row> rows;
    std::vector<Stretch> stretches;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> abandoned{false};
    // Reads stretches until none is left or the reading is stopped.
    auto readStretches = [&](TessBaseAPI &api) {
        double mark = Budget::threadSeconds();
        const std::function<bool()> cancelled = [&] {
            return abandoned || budget.spent(mark) || (stop && *stop);
        };
        for (std::size_t i; !cancelled() && (i = next++) < stretches.size();) {
            readStretch(api, page, dpi, stretches[i], cancelled);
            budget.charge(mark);
        }
    };

    std::vector<std::exception_ptr> failed(helpers.size());
    {
        // Each helper loads its model while the layout is found, then reads.
        std::latch laidOut(1);
        struct Crew {
            std::latch &laidOut;
            std::atomic<bool> &abandoned;
            std::vector<std::thread> threads;
            bool released = false, finished = false;
            void release()
            {
                if (!released)
                    laidOut.count_down();
                released = true;
            }
            ~Crew()
            {
                // On a failure, what is left is not read.
                abandoned = !finished;
                release();
                for (std::thread &thread : threads)
                    thread.join();
            }
        } crew{laidOut, abandoned, {}};
        crew.threads.reserve(helpers.size());
        auto help = [&](std::size_t h) {
            omp_set_max_active_levels(0);
            if (h == 0 && first) {
                try {
                    first();
                } catch (...) {
                    failed[h] = std::current_exception();
                    abandoned = true;
                    return;
                }
            }
            bool ready = false;
            try {
                ready = !(stop && *stop) && load(*helpers[h]).loaded;
            } catch (...) {
                // Its lines are read by the others.
            }
            laidOut.wait();
            try {
                if (ready)
                    readStretches(helpers[h]->api);
            } catch (...) {
                failed[h] = std::current_exception();
            }
        };
        // A thread that cannot be started leaves its lines to the others.
        try {
            for (std::size_t h = 0; h < helpers.size(); ++h)
                crew.threads.emplace_back(help, h);
        } catch (const std::system_error &) {
        }

        double mark = Budget::threadSeconds();
        TessBaseAPI &api = model.api;
        {
            api.SetPageSegMode(tesseract::PSM_AUTO);
            api.SetImage(page);
            api.SetSourceResolution(dpi);
            struct Clear {
                TessBaseAPI &api;
                ~Clear() { api.Clear(); }
            } clear{api};
            layOut(api, pixGetWidth(page), pixGetHeight(page), lines, rows, stretches);
        }
        budget.charge(mark);
        crew.release();
        readStretches(api);
        crew.finished = true;
    }
    for (const std::exception_ptr &failure : failed)
        if (failure)
            std::rethrow_exception(failure);

    markIndents(lines, rows);
    Reading reading;
    bool paragraphStarts = true;
    std::size_t s = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Line &line = lines[i];
        paragraphStarts = paragraphStarts || line.paragraph;
        for (; s < stretches.size() && stretches[s].line == i; ++s) {
            const Stretch &stretch = stretches[s];
            if (stretch.text.empty())
                continue;
            if (!line.text.empty())
                line.text += ' ';
            line.text += stretch.text;
            line.characters += stretch.characters;
            line.sure += stretch.sure;
        }
        if (line.text.empty())
            continue;
        line.paragraph = paragraphStarts;
        paragraphStarts = false;
        reading.characters += line.characters;
        reading.sure += line.sure;
        reading.han += hanIn(line.text);
        reading.lines.push_back(std::move(line));
    }
    return reading;
}

// The share of a line's characters that are letters or digits, of any
// script.
double wordShare(const std::string &text)
{
    int all = 0, words = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text[i];
        if (c == ' ' || (c & 0xC0) == 0x80)
            continue;
        ++all;
        words += std::isalnum(c) || c >= 0xC0;
    }
    return all ? double(words) / all : 0;
}

// The lines of `reading` that are text. On a page of text, every line but
// those that are short and unsure, or hold no letter or digit (the specks
// and rules of a form); on any other page, only lines that are sure, long
// and made of words, such as a photograph's caption.
std::vector<Line> textLines(Reading reading)
{
    const bool textPage = reading.sureShare() >= textPageShare;
    std::vector<Line> kept;
    for (Line &line : reading.lines) {
        const double share = line.characters ? double(line.sure) / line.characters : 0;
        const double words = wordShare(line.text);
        const bool keep =
            textPage ? words > 0 && (share >= sureLineShare || line.characters >= shortLine)
                     : share >= sureCaption && line.characters >= longLine && words >= wordyLine;
        if (keep)
            kept.push_back(std::move(line));
    }
    return kept;
}
} // namespace

// What the detector of orientation and script says of a page.
struct Detection {
    int quarters = 0;     // turned this many quarters to the right
    float confidence = 0; // of the orientation
    bool han = false;     // of the Han script
};

struct KorvimoOcr {
    Model orientation{"osd", "tesseract-ocr-osd", tesseract::OEM_TESSERACT_ONLY, {}};
    Model english{"eng", "tesseract-ocr-eng", tesseract::OEM_LSTM_ONLY, {}};
    Model chinese{"chi_sim", "tesseract-ocr-chi-sim", tesseract::OEM_LSTM_ONLY, {}};

    // Finds the data; loads the orientation detector.
    int open(std::string &message);
    // The page's lines in the image's own coordinates. `helpers` read lines
    // beside this engine; the detector looks at a large page meanwhile on
    // the first one's thread, before it reads, or on a thread of its own
    // without helpers, if `spare`.
    std::vector<Line> read(Pix *page, int dpi, const std::vector<KorvimoOcr *> &helpers,
                           bool spare);

  private:
    // The model for Chinese if `han`, else for English, whichever is there.
    Model &modelFor(bool han)
    {
        return (han && chinese.present) || !english.present ? chinese : english;
    }
    Detection detect(Pix *page, int dpi);
    Reading readIn(Pix *page, int dpi, bool han, const std::vector<KorvimoOcr *> &helpers,
                   Budget &budget, const std::atomic<bool> *stop = nullptr,
                   const std::function<void()> &first = {});
};

int KorvimoOcr::open(std::string &message)
{
    // Where Tesseract looks for its data, from its own search for a language
    // that has none (with an empty name, it would load English).
    TessBaseAPI finder;
    finder.Init(nullptr, "korvimo-none");
    const char *path = finder.GetDatapath();
    const std::string folder = path ? path : "";
    std::string missing, packages;
    for (Model *model : {&orientation, &english, &chinese})
        model->present = access((folder + model->language + ".traineddata").c_str(), R_OK) == 0;
    for (Model *model : {&chinese, &english, &orientation})
        if (!model->present) {
            missing += std::string(missing.empty() ? "" : ", ") + model->language;
            packages += std::string(packages.empty() ? "" : ", ") + model->package;
        }
    if (missing.empty())
        return KORVIMO_OCR_READY;
    message = "Tesseract's language data " + missing + " is missing" +
              (folder.empty() ? "" : " from " + folder) + " (Debian: " + packages + ")";
    return english.present || chinese.present ? KORVIMO_OCR_PARTIAL : KORVIMO_OCR_NO_DATA;
}

namespace
{
// The model, loaded if its data is there; throws if that does not load.
Model &load(Model &model)
{
    if (model.present && !model.loaded) {
        if (model.api.Init(nullptr, model.language, model.mode) != 0)
            throw std::runtime_error(std::string("cannot load Tesseract's language data ") +
                                     model.language);
        // Vertical text is not read (above): looking for it costs minutes
        // on some patterns (a wall of bricks, a halftone).
        if (model.mode == tesseract::OEM_LSTM_ONLY)
            model.api.SetVariable("textord_tabfind_vertical_text", "0");
        model.loaded = true;
    }
    return model;
}
} // namespace

// A reading in Chinese if `han`, else in English, whichever is there, with
// the helpers' models of the same language.
Reading KorvimoOcr::readIn(Pix *page, int dpi, bool han, const std::vector<KorvimoOcr *> &helpers,
                           Budget &budget, const std::atomic<bool> *stop,
                           const std::function<void()> &first)
{
    Model &model = modelFor(han);
    std::vector<Model *> others;
    for (KorvimoOcr *helper : helpers)
        if (&model != &chinese || others.size() + 1 < mostChineseReaders)
            others.push_back(&helper->modelFor(han));
    return readWith(load(model), others, page, dpi, budget, stop, first);
}

// Asks the orientation detector, if its data is there.
Detection KorvimoOcr::detect(Pix *page, int dpi)
{
    Detection found;
    if (!load(orientation).loaded)
        return found;
    int degrees = 0;
    float scriptConfidence = 0;
    const char *script = nullptr;
    orientation.api.SetImage(page);
    orientation.api.SetSourceResolution(dpi);
    // Fails on a page without text, whose orientation does not matter.
    if (orientation.api.DetectOrientationScript(&degrees, &found.confidence, &script,
                                                &scriptConfidence)) {
        // Detected as turned that much to the right.
        found.quarters = degrees / 90 % 4;
        found.han = script && std::strcmp(script, "Han") == 0;
    } else {
        found.confidence = 0;
    }
    orientation.api.Clear();
    return found;
}

std::vector<Line> KorvimoOcr::read(Pix *page, int dpi, const std::vector<KorvimoOcr *> &helpers,
                                   bool spare)
{
    Budget budget;
    // Most pages are upright and Latin: a first reading in English that is
    // sure of most of a page's words needs nothing else. On a lent thread,
    // the detector looks at a large page meanwhile, and a page that it finds
    // Han or turned for sure stops that reading.
    Reading reading;
    bool englishUpright = false;
    std::optional<Detection> detected;
    if (english.present) {
        load(english);
        std::atomic<bool> stop{false};
        PixPtr copy;
        Detection found;
        bool looked = false;
        std::function<void()> look;
        if ((spare || !helpers.empty()) && orientation.present &&
            double(pixGetWidth(page)) * pixGetHeight(page) >= detectAlongsidePixels &&
            (copy.reset(pixCopy(nullptr, page)), copy))
            look = [&] {
                found = detect(copy.get(), dpi);
                looked = true;
                if ((found.han && chinese.present) ||
                    (found.quarters != 0 && found.confidence >= surelyTurned))
                    stop = true;
            };
        std::thread detector;
        std::exception_ptr failed;
        if (look && helpers.empty())
            detector = std::thread([&] {
                omp_set_max_active_levels(0);
                try {
                    look();
                } catch (...) {
                    failed = std::current_exception();
                }
            });
        struct Join {
            std::thread &thread;
            ~Join()
            {
                if (thread.joinable())
                    thread.join();
            }
        } join{detector};
        reading = readIn(page, dpi, false, helpers, budget, &stop,
                         helpers.empty() ? std::function<void()>() : look);
        if (detector.joinable()) {
            detector.join();
            if (failed)
                std::rethrow_exception(failed);
        }
        if (looked)
            detected = found;
        englishUpright = !stop;
        if (englishUpright && reading.sureShare() >= sureEnglish &&
            reading.characters >= leastCharacters)
            return textLines(std::move(reading));
    }
    if (!detected)
        detected = detect(page, dpi);
    const bool han = detected->han && chinese.present;
    const float confidence = detected->confidence;
    // Turned back left.
    const int quarters = (4 - detected->quarters) % 4;
    PixPtr turned;
    const bool surely = quarters != 0 && confidence >= surelyTurned;
    const bool maybe = quarters != 0 && !surely && confidence >= maybeTurned;
    if (surely || maybe) {
        turned.reset(pixRotateOrth(page, quarters));
        if (!turned)
            throw std::bad_alloc();
    }
    if (surely) {
        reading = readIn(turned.get(), dpi, han, helpers, budget);
    } else {
        if (han || !englishUpright)
            reading = readIn(page, dpi, han, helpers, budget);
        // Unsure: the surer of the two readings.
        if (maybe) {
            Reading other = readIn(turned.get(), dpi, han, helpers, budget);
            if (other.sure > reading.sure)
                reading = std::move(other);
            else
                turned.reset();
        }
    }
    // A page the detector took for another script, or for none, may be
    // Chinese: an English reading that is mostly unsure is compared with a
    // Chinese one, which is kept if it is mostly Han and surer.
    if (!han && chinese.present && english.present && reading.sureShare() < textPageShare &&
        reading.characters > 0 && !budget.spent()) {
        Reading other = readIn(turned ? turned.get() : page, dpi, true, helpers, budget);
        if (other.han * 2 > other.characters && other.sure > reading.sure)
            reading = std::move(other);
    }
    std::vector<Line> lines = textLines(std::move(reading));
    if (turned) {
        // Boxes back in the coordinates of the page as it came.
        const int w = pixGetWidth(page), h = pixGetHeight(page);
        for (Line &line : lines) {
            const int l = line.left, t = line.top, r = line.right, b = line.bottom;
            switch (quarters) {
            case 1: // a quarter to the right: (x, y) went to (h - 1 - y, x)
                line.left = t, line.right = b, line.top = h - r, line.bottom = h - l;
                break;
            case 2:
                line.left = w - r, line.right = w - l, line.top = h - b, line.bottom = h - t;
                break;
            case 3:
                line.left = w - b, line.right = w - t, line.top = l, line.bottom = r;
                break;
            }
        }
    }
    return lines;
}

extern "C" {

__attribute__((visibility("default"))) KorvimoOcr *korvimo_ocr_open(int *opened, char *message,
                                                                    size_t message_size)
{
    copyMessage("", message, message_size);
    try {
        silence();
        auto engine = std::make_unique<KorvimoOcr>();
        std::string said;
        *opened = engine->open(said);
        copyMessage(said, message, message_size);
        if (*opened == KORVIMO_OCR_NO_DATA)
            return nullptr;
        return engine.release();
    } catch (const std::exception &e) {
        copyMessage(std::string("cannot start Tesseract: ") + e.what(), message, message_size);
    } catch (...) {
        copyMessage("cannot start Tesseract", message, message_size);
    }
    *opened = KORVIMO_OCR_FAILED;
    return nullptr;
}

__attribute__((visibility("default"))) void korvimo_ocr_prepare(KorvimoOcr *engine)
{
    try {
        load(engine->english.present ? engine->english : engine->chinese);
    } catch (...) {
        // Said when the page is read.
    }
}

__attribute__((visibility("default"))) int
korvimo_ocr_read(KorvimoOcr *engine, KorvimoOcr *const *helpers, int helper_count,
                 const unsigned char *samples, int width, int height, ptrdiff_t stride, int dpi,
                 int spare, KorvimoOcrSink sink, void *state, char *message, size_t message_size)
{
    try {
        const std::vector<KorvimoOcr *> others(helpers, helpers + std::max(helper_count, 0));
        // Debian's Tesseract runs four OpenMP threads for each line it
        // reads; the program already reads one page on each core. This
        // setting is the calling thread's own.
        omp_set_max_active_levels(0);
        PixPtr page = greyPix(samples, width, height, stride);
        pixSetResolution(page.get(), dpi, dpi);
        for (const Line &line : engine->read(page.get(), dpi, others, spare != 0)) {
            const KorvimoOcrLine out{line.text.c_str(), line.text.size(), line.left,     line.top,
                                     line.right,        line.bottom,      line.paragraph};
            sink(state, &out);
        }
        return 0;
    } catch (const std::exception &e) {
        copyMessage(std::string("Tesseract failed: ") + e.what(), message, message_size);
    } catch (...) {
        copyMessage("Tesseract failed", message, message_size);
    }
    return -1;
}

__attribute__((visibility("default"))) void korvimo_ocr_close(KorvimoOcr *engine)
{
    delete engine;
}
}
