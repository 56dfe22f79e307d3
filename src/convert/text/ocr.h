// Text of scanned pages: where a page shows text in its images that its own
// text does not cover (recognition_plan.h), the page is drawn in grey and
// read by the recognition module (ocr_module.h), loaded when the first such
// page comes.
#pragma once

#include "pdf/bridge.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct KorvimoOcr;

// What the workers of one text export share: the module's engines, each
// used by one thread at a time and made when a page finds none free, so
// that their number is that of the pages and lines read at once, not of
// the workers; whether they can be had at all; and the one report on
// standard error of why not, or of what part of Tesseract's data is
// missing. While fewer pages are read than the export has threads, a
// page's lines are read on more threads, each with an engine lent to it.
class Recognition
{
  public:
    explicit Recognition(int threads) : threads_(threads) {}
    ~Recognition();
    Recognition(const Recognition &) = delete;
    Recognition &operator=(const Recognition &) = delete;

  private:
    friend class PageRecogniser;
    // An engine for the calling worker, or null where Tesseract's data is
    // not installed. Throws a Failure (moduleMissing) if the module cannot
    // be loaded, std::runtime_error if Tesseract cannot start.
    KorvimoOcr *take();
    // Up to `most` more engines for the reading of a page that holds one,
    // one for each thread spare beside those taken, shared with the pages
    // taken and not yet lent to; fewer where engines cannot be made. They go
    // back with giveLent().
    std::vector<KorvimoOcr *> lend(int most);
    void giveLent(const std::vector<KorvimoOcr *> &engines);
    void give(KorvimoOcr *engine);
    // Whether fewer pages are read at once than the export has threads.
    bool spare();
    // A new engine, or null where Tesseract's data is not installed.
    KorvimoOcr *open();
    void report(const std::string &line);

    const int threads_;
    // Threads that read: one for each engine taken or lent; engines lent;
    // pages that have been lent to.
    int busy_ = 0, lent_ = 0, lenders_ = 0;
    std::mutex mutex_;
    std::vector<KorvimoOcr *> engines_, idle_;
    bool unavailable_ = false;
    std::once_flag reported_;
};

// One worker's side of recognition.
class PageRecogniser
{
  public:
    explicit PageRecogniser(Recognition &shared) : shared_(shared) {}

    // Appends the text of `page` to `text`: `extracted`, MuPDF's text of
    // it, as MuPDF prints it, and where the page's images show text that it
    // does not cover, the recognised text of that, each paragraph in its
    // place from the top of the page; in place of `extracted` if its
    // characters are mostly unmapped. Without Tesseract's data, `extracted`
    // alone. Throws a Failure if the page's images are larger than any scan
    // (scanTooLarge), if the module cannot be loaded (moduleMissing), or if
    // recognition fails (unrecognised); MupdfError if the page cannot be
    // drawn.
    void appendText(fz_context *ctx, fz_page *page, fz_stext_page *extracted, std::string &text);

  private:
    Recognition &shared_;
};

// Recognised text as the page shows it: no blank between Han characters, or
// between one and Chinese punctuation, and the ASCII punctuation that
// recognition gives beside Han characters in its full-width form.
std::string tidyRecognised(const std::string &text);
