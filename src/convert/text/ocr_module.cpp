// The recognition module: Tesseract reads the text of a scanned page. Every
// exception stays in this file, turned into a result and a message.
//
// A page is read in the one language its script calls for: Tesseract's own
// mixing of two languages lets the English model win over the Chinese one
// for whole Chinese lines, which then come out as Latin letters. The page's
// orientation and script come from the orientation detector; the page is
// turned upright and read with automatic segmentation, which keeps columns
// apart. A line of a Latin page that the English model reads without
// confidence, Chinese perhaps, is read again with the Chinese model, which
// reads Latin letters as well. Regions that are not text, and lines that are
// not read with confidence (photographs, drawings, specks), give nothing.
#include "convert/text/ocr_module.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace
{
using tesseract::TessBaseAPI;

// The orientation detector's confidence above which a page is turned. Pages
// of two or three lines of Chinese are detected rightly with 3 to 5; pages
// of more text with 14 and more.
constexpr float turnAbove = 2.0f;
// A line is kept when at least half its characters lie in words read with
// a confidence (0 to 100) of `sureFrom` or more. The lines of text pages
// have 70 % to all of their characters in such words, even at 200 dpi with
// noise; stray readings of photographs 0 to 30 %. Tesseract's confidence of
// a whole line is no measure: one misread character of a Chinese line can
// take it from 90 to 20.
constexpr float sureFrom = 50;
constexpr double keepShare = 0.5;
// A line of a Latin page that is not kept is read again with the Chinese
// model, and the reading with more characters in sure words is kept. The
// Chinese model reads Latin letters with confidence, so a Chinese page needs
// no second reading. At most this many lines of a page are read again, each
// of which costs about a second when the page is no text at all.
constexpr int mostRetries = 16;
// A page of text takes Tesseract a few seconds of one core. Some pictures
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

struct Model {
    const char *language; // Tesseract's name for its data
    const char *package;  // the Debian package that holds it
    tesseract::OcrEngineMode mode;
    TessBaseAPI api;
    bool loaded = false;
};

struct PixDeleter {
    void operator()(Pix *pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Tesseract and Leptonica print their diagnostics on standard error, and
// Tesseract to a file if told to: neither is wanted. Both settings are the
// libraries' global ones.
void silence()
{
    static std::once_flag once;
    std::call_once(once, [] {
        setMsgSeverity(L_SEVERITY_NONE);
        TessBaseAPI api;
        api.SetVariable("debug_file", "/dev/null");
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

// The share of the characters in words read with confidence: of the line
// at which `start` stands, or of everything from there if not `oneLine`.
double sureShare(const tesseract::ResultIterator &start, bool oneLine)
{
    tesseract::ResultIterator word(start);
    int all = 0, sure = 0;
    do {
        const std::string text = takeText(word.GetUTF8Text(tesseract::RIL_WORD));
        int characters = 0;
        for (char c : text)
            characters += (c & 0xC0) != 0x80 && c != ' ';
        all += characters;
        if (word.Confidence(tesseract::RIL_WORD) >= sureFrom)
            sure += characters;
    } while (!(oneLine && word.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) &&
             word.Next(tesseract::RIL_WORD));
    return all ? double(sure) / all : 0;
}
} // namespace

struct KorvimoOcr {
    Model chinese{"chi_sim", "tesseract-ocr-chi-sim", tesseract::OEM_LSTM_ONLY, {}};
    Model english{"eng", "tesseract-ocr-eng", tesseract::OEM_LSTM_ONLY, {}};
    Model orientation{"osd", "tesseract-ocr-osd", tesseract::OEM_TESSERACT_ONLY, {}};

    std::string read(Pix *page, int dpi);

  private:
    std::string readPage(Model &primary, Model &other, Pix *page, int dpi);
};

std::string KorvimoOcr::read(Pix *page, int dpi)
{
    PixPtr turned;
    Model *primary = chinese.loaded ? &chinese : &english;
    Model *other = primary == &chinese ? &english : &chinese;
    if (orientation.loaded) {
        orientation.api.SetImage(page);
        orientation.api.SetSourceResolution(dpi);
        int degrees = 0;
        float confidence = 0, scriptConfidence = 0;
        const char *script = nullptr;
        // Fails on a page without text, whose orientation does not matter.
        if (orientation.api.DetectOrientationScript(&degrees, &confidence, &script,
                                                    &scriptConfidence)) {
            if (degrees % 360 != 0 && confidence > turnAbove) {
                // Detected as turned that much to the right: turned back left.
                turned.reset(pixRotateOrth(page, (4 - degrees / 90 % 4) % 4));
                if (!turned)
                    throw std::bad_alloc();
                page = turned.get();
            }
            if (script && std::strcmp(script, "Latin") == 0 && primary == &chinese &&
                english.loaded)
                std::swap(primary, other);
        }
        orientation.api.Clear();
    }
    return readPage(*primary, *other, page, dpi);
}

std::string KorvimoOcr::readPage(Model &primary, Model &other, Pix *page, int dpi)
{
    Budget budget;
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void *state, int) { return static_cast<Budget *>(state)->spent(); };
    monitor.cancel_this = &budget;
    TessBaseAPI &api = primary.api;
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(page);
    api.SetSourceResolution(dpi);
    // Cut short, recognition fakes the words it did not read, which are
    // then left out as words read without confidence.
    if (api.Recognize(&monitor) != 0 && !budget.spent())
        throw std::runtime_error("Tesseract could not read the page");
    bool otherReady = false;
    int retries = 0;
    std::string text;
    bool paragraphOpen = false;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            // Vertical text is a page that lies sideways once the page is
            // upright, or stray marks in a picture: the Chinese model reads
            // lines across.
            const tesseract::PolyBlockType type = it->BlockType();
            if (!PTIsTextType(type) || type == tesseract::PT_VERTICAL_TEXT)
                continue;
            if (it->IsAtBeginningOf(tesseract::RIL_PARA) && paragraphOpen) {
                text += '\n';
                paragraphOpen = false;
            }
            std::string line = takeText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            double share = sureShare(*it, true);
            int left, top, right, bottom;
            if (share < keepShare && &other == &chinese && other.loaded && retries < mostRetries &&
                !budget.spent() &&
                it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) {
                ++retries;
                if (!otherReady) {
                    other.api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
                    other.api.SetImage(page);
                    other.api.SetSourceResolution(dpi);
                    otherReady = true;
                }
                other.api.SetRectangle(left, top, right - left, bottom - top);
                std::unique_ptr<tesseract::ResultIterator> again;
                if (other.api.Recognize(&monitor) == 0)
                    again.reset(other.api.GetIterator());
                if (again && sureShare(*again, false) > share) {
                    share = sureShare(*again, false);
                    line = takeText(other.api.GetUTF8Text());
                }
            }
            // Tesseract ends a line with one line feed, a paragraph's last
            // with two; paragraphs are marked here.
            line.erase(line.find_last_not_of(" \n") + 1);
            if (share < keepShare || line.empty())
                continue;
            text += line + '\n';
            paragraphOpen = true;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    if (paragraphOpen)
        text += '\n';
    it.reset();
    api.Clear();
    if (otherReady)
        other.api.Clear();
    return text;
}

extern "C" {

__attribute__((visibility("default"))) KorvimoOcr *korvimo_ocr_open(char *message,
                                                                    size_t message_size)
{
    copyMessage("", message, message_size);
    try {
        silence();
        auto engine = std::make_unique<KorvimoOcr>();
        std::string missing, packages;
        for (Model *model : {&engine->chinese, &engine->english, &engine->orientation}) {
            model->loaded = model->api.Init(nullptr, model->language, model->mode) == 0;
            // Vertical text is not read (below): looking for it costs minutes
            // on some patterns (a wall of bricks, a halftone).
            if (model->loaded && model != &engine->orientation)
                model->api.SetVariable("textord_tabfind_vertical_text", "0");
            if (!model->loaded) {
                missing += std::string(missing.empty() ? "" : ", ") + model->language;
                packages += std::string(packages.empty() ? "" : ", ") + model->package;
            }
        }
        if (!missing.empty()) {
            const char *folder = engine->chinese.api.GetDatapath();
            copyMessage("Tesseract's language data " + missing + " is missing" +
                            (folder && *folder ? std::string(" from ") + folder : "") +
                            " (Debian: " + packages + ")",
                        message, message_size);
        }
        if (!engine->chinese.loaded && !engine->english.loaded)
            return nullptr;
        return engine.release();
    } catch (const std::exception &e) {
        copyMessage(std::string("cannot start Tesseract: ") + e.what(), message, message_size);
    } catch (...) {
        copyMessage("cannot start Tesseract", message, message_size);
    }
    return nullptr;
}

__attribute__((visibility("default"))) int korvimo_ocr_read(KorvimoOcr *engine,
                                                            const unsigned char *samples, int width,
                                                            int height, ptrdiff_t stride, int dpi,
                                                            KorvimoOcrSink sink, void *state,
                                                            char *message, size_t message_size)
{
    try {
        // Debian's Tesseract runs four OpenMP threads for each line it
        // reads; the program already reads one page on each core. This
        // setting is the calling thread's own.
        omp_set_max_active_levels(0);
        PixPtr page = greyPix(samples, width, height, stride);
        pixSetResolution(page.get(), dpi, dpi);
        const std::string text = engine->read(page.get(), dpi);
        sink(state, text.data(), text.size());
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
