// Conversions: pages to PNG images, pages to text, images to pages.
// Each takes UTF-8 paths, writes its output beside its input and returns the
// completion message for the log. Every failure is thrown (MupdfError or
// std::exception); running out of memory is OutOfMemory, whose message says
// what needed it. Those that take `cpus` spread their work over as many
// worker threads as that, or as the memory budget holds (shared/budget.h);
// 1 does everything on the calling thread. The output, and what a failure
// leaves, is the same whatever the number.
#pragma once

#include "shared/workers.h"

#include <cstddef>
#include <string>

// Renders pages from_page..to_page (counted from 1) of `doc` at 2.5 times
// their size (180 pixels per inch) with a transparent background, each to
// output base + "第N页.png" as soon as it is rendered. A first page after the
// last renders nothing. A page outside the document stops the command there;
// the images of earlier pages stay, and no later image, or temporary file of
// one, is left.
std::string PDF_Pic(const std::string &doc, int from_page, int to_page,
                    int cpus = defaultThreads());

// Writes the plain text of every page of `doc`, in order, as UTF-8 to output
// base + ".doc". A document that cannot be opened or has no pages leaves no
// file; a failure on a later page leaves the file holding the text of the
// pages before it, exactly.
std::string pdfToword(const std::string &doc, int cpus = defaultThreads());

// Gathers every entry of the folder that the pattern `doc1` (folder + "/*")
// names, except names beginning with ".", sorted by code point, into
// folder + "/Image.pdf". Any entry that cannot be read as a document stops
// the command with nothing saved; so do an entry without pages and a folder
// with no entries. Images that do not go in as they are are decoded and
// compressed by the worker threads. The data of the new PDF is written out to
// a hidden temporary file beside the output whenever about `batchBytes` of it
// have come in, so that memory does not grow with the number of entries.
std::string pic2pdf2(const std::string &doc1, int cpus = defaultThreads(),
                     std::size_t batchBytes = std::size_t(8) << 20);
