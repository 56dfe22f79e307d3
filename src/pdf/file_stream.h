// A file read through a buffer of 64 KiB, in which a seek that lands costs
// nothing: copying pages seeks to object after object, mostly close to the
// one before, and MuPDF's own file stream drops its buffer on every seek.
#pragma once

#include "pdf/bridge.h"

#include <string>

// `path` opened as a buffered file stream; none if it cannot be opened (MuPDF
// then says why).
Stream openBuffered(fz_context *ctx, const std::string &path);
