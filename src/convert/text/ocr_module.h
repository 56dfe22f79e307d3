// The recognition module: Tesseract's side of reading scanned pages, built as
// a library of its own that the program opens with dlopen only when a page
// needs it. Linking Tesseract would load it, Leptonica and the image and
// network libraries they need at every start, for every command. The module
// and the program share plain C types only; no exception crosses.
#pragma once

#include <stddef.h>

#define KORVIMO_OCR_MODULE "korvimo-ocr.so"
#define KORVIMO_OCR_OPEN "korvimo_ocr_open"
#define KORVIMO_OCR_PREPARE "korvimo_ocr_prepare"
#define KORVIMO_OCR_READ "korvimo_ocr_read"
#define KORVIMO_OCR_CLOSE "korvimo_ocr_close"

extern "C" {

// One engine: Tesseract's detector of orientation and script, and its models
// for English and simplified Chinese, each loaded when a page first needs
// it. Used by one thread at a time.
typedef struct KorvimoOcr KorvimoOcr;

// What korvimo_ocr_open found.
enum KorvimoOcrOpened {
    KORVIMO_OCR_READY = 0,   // every language's data is there
    KORVIMO_OCR_PARTIAL = 1, // some of it is missing: `message` says which
    KORVIMO_OCR_NO_DATA = 2, // neither language's data is there: no engine
    KORVIMO_OCR_FAILED = 3,  // Tesseract could not start: no engine
};

// One line of recognised text: UTF-8 without a line feed, its box in the
// pixels of the image read (right and bottom exclusive), and whether it
// begins a paragraph.
typedef struct KorvimoOcrLine {
    const char *text;
    size_t length;
    int left, top, right, bottom;
    int paragraph;
} KorvimoOcrLine;

// Receives the lines of a page one by one, in reading order.
typedef void (*KorvimoOcrSink)(void *state, const KorvimoOcrLine *line);

// Opens an engine, and says in `opened` what it found, with why in `message`
// (of `message_size` bytes) unless everything is there. Returns null unless
// `opened` is READY or PARTIAL.
KorvimoOcr *korvimo_ocr_open(int *opened, char *message, size_t message_size);

// Loads the model that a page is first read with, so that a reading need
// not wait for it, while no other thread uses the engine; a model that
// cannot be loaded is left for the reading to say why.
void korvimo_ocr_prepare(KorvimoOcr *engine);

// Reads the text of a `width` × `height` image of 8-bit grey samples, rows
// `stride` bytes apart, at `dpi` pixels per inch: in English, or in Chinese
// where the page's script is Han; turned upright if it clearly lies sideways
// or upside down; columns one after the other. Regions that are not text
// give nothing, nor does a page whose readings are mostly unsure (a
// photograph, a drawing, specks). The `helper_count` engines of `helpers`,
// which no other thread uses meanwhile, read lines of the page beside
// `engine`, each on a thread of its own; the text is the same whichever
// engines read it. The detector looks at a large page meanwhile on the
// first helper's thread, before it reads, or without helpers, if `spare`,
// on one more thread. Hands each line to `sink` and returns 0; on failure
// returns -1 with why in `message`.
int korvimo_ocr_read(KorvimoOcr *engine, KorvimoOcr *const *helpers, int helper_count,
                     const unsigned char *samples, int width, int height, ptrdiff_t stride, int dpi,
                     int spare, KorvimoOcrSink sink, void *state, char *message,
                     size_t message_size);

void korvimo_ocr_close(KorvimoOcr *engine);
}
