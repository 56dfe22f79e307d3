// Page operations: new PDFs made by choosing, dropping or joining pages.
// Each takes UTF-8 paths, writes its output beside the (first) input and
// returns the completion message for the log. Pages are counted from 1.
// Every failure is thrown (MupdfError or std::exception) with nothing saved;
// a document whose page tree miscounts its pages is refused, so that no page
// is silently left out.
#pragma once

#include <string>

// Copies pages from_pa..to_pa of `doc` into output base + "(拆分).pdf".
// Throws if the range is empty or reaches outside the document.
std::string split(const std::string &doc, int from_pa, int to_pa);

// Writes `doc` without pages from_pa..to_pa to output base + "(new).pdf".
// The input is not changed. Throws if the range is empty, reaches outside the
// document or covers every page.
std::string delete_(const std::string &doc, int from_pa, int to_pa);

// Writes all pages of doc1, then all pages of doc2, to doc1's output base +
// "(合并).pdf". Both inputs are opened before anything is written.
std::string merge(const std::string &doc1, const std::string &doc2);
