// What an image may ask for before anything of it is decoded: a page of at
// most a bounded size, and memory within what the program may use. Every
// image, frame, canvas and coded stream that a file declares is checked
// against both before a decoder is asked to decode it, so that a file of a
// few bytes that declares a vast picture is refused at once.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest picture a page is made of: 65,535 pixels a side (the most
// that JPEG, GIF and PNG's usual readers take), and 2^29 pixels in all, more
// than any camera's photo (400 million) or any scan (an A4 page at 1,200
// pixels per inch has 140 million).
constexpr std::uint64_t mostSidePixels = 65535;
constexpr std::uint64_t mostPixels = std::uint64_t(1) << 29;

// The memory that decoding one image may take, pixels and decoder together:
// MuPDF's ceiling, or what is left under the limits of the process's own
// address space or data, or of its cgroup, whichever is less.
std::size_t imageMemoryBudget();

// Whether such a limit holds what the process may still take below MuPDF's
// ceiling, which counts what MuPDF and the codecs' declared needs take, but
// not what the process holds beside.
bool processLimitBinds();

// Throws a Failure saying what the file asks for if `part` (an "image", a
// "frame", a "canvas", an "HEVC stream") of `width` × `height` pixels is
// larger than a page may be (imageTooBig), or if decoding it needs more than
// imageMemoryBudget() (imageBeyondMemory): `pixelBytes` for the pixels and
// `decoderBytes` beside them. The Failure names no file.
void checkDeclared(const char *part, std::uint64_t width, std::uint64_t height,
                   std::uint64_t pixelBytes, std::uint64_t decoderBytes);

// Throws a Failure (imageBeyondMemory) saying that `part` of `width` ×
// `height` pixels needs `bytes` to decode, more than the program may use
// (now, with what it holds already).
[[noreturn]] void refuseMemory(const char *part, std::uint64_t width, std::uint64_t height,
                               std::uint64_t bytes);
