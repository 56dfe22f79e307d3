// Text of scanned pages: a page that carries no text but draws an image is
// rendered in grey and read by the recognition module (ocr_module.h), which
// each worker of a text export loads when its first such page comes.
#pragma once

#include "pdf/bridge.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// What the workers of one text export share: whether the engine can be had
// at all, and the one report on standard error of why it cannot, or of what
// part of its data is missing.
class Recognition
{
  public:
    Recognition() = default;
    Recognition(const Recognition &) = delete;
    Recognition &operator=(const Recognition &) = delete;

  private:
    friend class PageRecogniser;
    void report(const std::string &line);

    std::once_flag reported_;
    std::atomic<bool> unavailable_{false};
};

// One worker's engine.
class PageRecogniser
{
  public:
    explicit PageRecogniser(Recognition &shared);
    ~PageRecogniser();
    PageRecogniser(const PageRecogniser &) = delete;
    PageRecogniser &operator=(const PageRecogniser &) = delete;

    // If `extracted`, MuPDF's text of `page`, holds no character and the
    // page draws an image, appends the page's recognised text to `text`;
    // does nothing for every other page. Without the engine, a page gives no
    // text. Throws std::runtime_error if the page's images are larger than
    // any scan, or if recognition fails; MupdfError if the page cannot be
    // drawn.
    void readScanned(fz_context *ctx, fz_page *page, fz_stext_page *extracted, std::string &text);

  private:
    bool ready();

    Recognition &shared_;
    struct Engine;
    std::unique_ptr<Engine> engine_;
    bool tried_ = false;
};

// Recognised text as the page shows it: no blank between Han characters, or
// between one and Chinese punctuation, and the ASCII punctuation that
// recognition gives beside Han characters in its full-width form.
std::string tidyRecognised(const std::string &text);
