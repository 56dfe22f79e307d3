// The recognition module: Tesseract reads the text of a scanned page. Every
// exception stays in this file, turned into a result and a message.
//
// A page is read in the one language its script calls for: English for a
// Latin page, simplified Chinese (whose model reads Latin letters too) for a
// Han page. Tesseract's own mixing of two languages lets the English model
// win over the Chinese one for whole Chinese lines, and the Chinese model
// gives Latin pages stray Han characters. The script and the orientation
// come from Tesseract's detector; where it is unsure, readings are compared.
// The page is read with automatic segmentation, which keeps columns apart.
// Regions that are not text give nothing, and so does a page whose readings
// are mostly unsure: a photograph, a drawing, specks.
#include "convert/text/ocr_module.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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
// With a thread to spare, the detector looks at a page while it is read in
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
// marks as lines: a page's recognition stops after this much of the reading
// thread's processor time, and gives what it read with confidence so far.
constexpr double readingSeconds = 30;

class Budget
{
  public:
    Budget() : until_(threadSeconds() + readingSeconds) {}
    bool spent() const { return threadSeconds() > until_; }

  private:
    static double threadSeconds()
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + t.tv_nsec * 1e-9;
    }
    double until_;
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

// Reads `page` with `model`, spending at most what is left of `budget`, and
// stopping if `stop` is set.
Reading readWith(Model &model, Pix *page, int dpi, Budget &budget,
                 const std::atomic<bool> *stop = nullptr)
{
    struct Cancel {
        Budget &budget;
        const std::atomic<bool> *stop;
        bool operator()() const { return budget.spent() || (stop && *stop); }
    } cancel{budget, stop};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void *state, int) { return (*static_cast<Cancel *>(state))(); };
    monitor.cancel_this = &cancel;
    TessBaseAPI &api = model.api;
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(page);
    api.SetSourceResolution(dpi);
    struct Clear {
        TessBaseAPI &api;
        ~Clear() { api.Clear(); }
    } clear{api};
    // Cut short, recognition fakes the words it did not read, which are
    // then left out as words read without confidence.
    if (api.Recognize(&monitor) != 0 && !cancel())
        throw std::runtime_error("Tesseract could not read the page");
    Reading reading;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it)
        return reading;
    bool paragraphStarts = true;
    do {
        // Vertical text is a page that lies sideways once the page is
        // upright, or stray marks in a picture.
        const tesseract::PolyBlockType type = it->BlockType();
        if (!PTIsTextType(type) || type == tesseract::PT_VERTICAL_TEXT)
            continue;
        if (it->IsAtBeginningOf(tesseract::RIL_PARA))
            paragraphStarts = true;
        Line line;
        line.text = takeText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        line.text.erase(line.text.find_last_not_of(" \n") + 1);
        if (line.text.empty() || !it->BoundingBox(tesseract::RIL_TEXTLINE, &line.left, &line.top,
                                                  &line.right, &line.bottom))
            continue;
        tesseract::ResultIterator word(*it);
        do {
            const int n = charactersOf(takeText(word.GetUTF8Text(tesseract::RIL_WORD)));
            line.characters += n;
            if (word.Confidence(tesseract::RIL_WORD) >= sureFrom)
                line.sure += n;
        } while (!word.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                 word.Next(tesseract::RIL_WORD));
        line.paragraph = paragraphStarts;
        paragraphStarts = false;
        reading.characters += line.characters;
        reading.sure += line.sure;
        reading.han += hanIn(line.text);
        reading.lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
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
    // The page's lines in the image's own coordinates; with `spare`, the
    // detector looks at the page on a thread of its own while it is read.
    std::vector<Line> read(Pix *page, int dpi, bool spare);

  private:
    Detection detect(Pix *page, int dpi);
    Model &load(Model &model);
    Reading readIn(Pix *page, int dpi, bool han, Budget &budget);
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

// The model, loaded if its data is there; throws if that does not load.
Model &KorvimoOcr::load(Model &model)
{
    if (model.present && !model.loaded) {
        if (model.api.Init(nullptr, model.language, model.mode) != 0)
            throw std::runtime_error(std::string("cannot load Tesseract's language data ") +
                                     model.language);
        // Vertical text is not read (above): looking for it costs minutes
        // on some patterns (a wall of bricks, a halftone).
        if (&model != &orientation)
            model.api.SetVariable("textord_tabfind_vertical_text", "0");
        model.loaded = true;
    }
    return model;
}

// A reading in Chinese if `han`, else in English, whichever is there.
Reading KorvimoOcr::readIn(Pix *page, int dpi, bool han, Budget &budget)
{
    Model &model = (han && chinese.present) || !english.present ? chinese : english;
    return readWith(load(model), page, dpi, budget);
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

std::vector<Line> KorvimoOcr::read(Pix *page, int dpi, bool spare)
{
    Budget budget;
    // Most pages are upright and Latin: a first reading in English that is
    // sure of most of a page's words needs nothing else. With a thread to
    // spare, the detector looks at the page meanwhile, and a page that it
    // finds Han or turned for sure stops that reading.
    Reading reading;
    bool englishUpright = false;
    std::optional<Detection> detected;
    if (english.present) {
        Model &model = load(english);
        std::atomic<bool> stop{false};
        std::thread detector;
        PixPtr copy;
        Detection found;
        std::exception_ptr failed;
        if (spare && orientation.present &&
            double(pixGetWidth(page)) * pixGetHeight(page) >= detectAlongsidePixels &&
            (copy.reset(pixCopy(nullptr, page)), copy)) {
            detector = std::thread([&] {
                try {
                    omp_set_max_active_levels(0);
                    found = detect(copy.get(), dpi);
                    if ((found.han && chinese.present) ||
                        (found.quarters != 0 && found.confidence >= surelyTurned))
                        stop = true;
                } catch (...) {
                    failed = std::current_exception();
                }
            });
        }
        struct Join {
            std::thread &thread;
            ~Join()
            {
                if (thread.joinable())
                    thread.join();
            }
        } join{detector};
        reading = readWith(model, page, dpi, budget, &stop);
        if (detector.joinable()) {
            detector.join();
            if (failed)
                std::rethrow_exception(failed);
            detected = found;
        }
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
        reading = readIn(turned.get(), dpi, han, budget);
    } else {
        if (han || !englishUpright)
            reading = readIn(page, dpi, han, budget);
        // Unsure: the surer of the two readings.
        if (maybe) {
            Reading other = readIn(turned.get(), dpi, han, budget);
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
        Reading other = readIn(turned ? turned.get() : page, dpi, true, budget);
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

__attribute__((visibility("default"))) int
korvimo_ocr_read(KorvimoOcr *engine, const unsigned char *samples, int width, int height,
                 ptrdiff_t stride, int dpi, int spare, KorvimoOcrSink sink, void *state,
                 char *message, size_t message_size)
{
    try {
        // Debian's Tesseract runs four OpenMP threads for each line it
        // reads; the program already reads one page on each core. This
        // setting is the calling thread's own.
        omp_set_max_active_levels(0);
        PixPtr page = greyPix(samples, width, height, stride);
        pixSetResolution(page.get(), dpi, dpi);
        for (const Line &line : engine->read(page.get(), dpi, spare != 0)) {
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
