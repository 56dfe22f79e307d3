// Scanned pages made from known text, for measuring text export's
// recognition: the text is laid out on A4 pages, drawn by MuPDF, made as
// rough as a scanner, a fax or a camera makes it, and put into a PDF as one
// image a page, with nothing else on the page.
#pragma once

#include <string>
#include <vector>

enum class Language { Chinese, English };
enum class Layout { OneColumn, TwoColumns };
enum class ScanKind {
    Clean,    // 300 dpi, 8-bit grey, lossless
    Noisy,    // 200 dpi, uneven paper, blur, noise, a slight skew, grey JPEG of low quality
    Fax,      // 200 dpi, one bit a pixel with specks, CCITT group 4
    Sideways, // as Clean, turned a quarter to the right on a landscape page
};

// Title line, then paragraphs, one a line, for each text of the language.
const std::vector<std::string> &scanTexts(Language language);

// Writes `pages` scanned pages of the language's texts, one after the other,
// to `path`; returns the text that the pages show, in reading order, a line
// feed after each line.
std::string writeScanDocument(const std::string &path, Language language, Layout layout,
                              ScanKind kind, int pages);
