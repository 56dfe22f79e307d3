// The recognition module: Tesseract's side of reading scanned pages, built as
// a library of its own that the program opens with dlopen only when a page
// needs it. Linking Tesseract would load it, Leptonica and the image and
// network libraries they need at every start, for every command. The module
// and the program share plain C types only; no exception crosses.
#pragma once

#include <stddef.h>

#define KORVIMO_OCR_MODULE "korvimo-ocr.so"
#define KORVIMO_OCR_OPEN "korvimo_ocr_open"
#define KORVIMO_OCR_READ "korvimo_ocr_read"
#define KORVIMO_OCR_CLOSE "korvimo_ocr_close"

extern "C" {

// One engine: Tesseract's models for simplified Chinese and English and its
// detector of orientation and script. Used by one thread at a time.
typedef struct KorvimoOcr KorvimoOcr;

// Receives the recognised text.
typedef void (*KorvimoOcrSink)(void *state, const char *text, size_t length);

// Loads the models from Tesseract's language data. Returns null if neither
// language loads, with why in `message` (of `message_size` bytes). An engine
// that lacks part of the data (one language, or the orientation detector)
// is returned with what it lacks in `message`; otherwise `message` is empty.
KorvimoOcr *korvimo_ocr_open(char *message, size_t message_size);

// Reads the text of a `width` × `height` image of 8-bit grey samples, rows
// `stride` bytes apart, at `dpi` pixels per inch: turned upright if it lies
// sideways or upside down, columns one after the other, each line ending in
// a line feed and each paragraph followed by an empty line. Regions that are
// not text, and lines that the engine cannot read with confidence, give
// nothing. Hands the text to `sink` once and returns 0; on failure returns
// -1 with why in `message`.
int korvimo_ocr_read(KorvimoOcr *engine, const unsigned char *samples, int width, int height,
                     ptrdiff_t stride, int dpi, KorvimoOcrSink sink, void *state, char *message,
                     size_t message_size);

void korvimo_ocr_close(KorvimoOcr *engine);
}
