// The qpdf module: qpdf's side of the second reader, built as a library of
// its own that the program opens with dlopen only when MuPDF has given up on
// a file. Linking qpdf would load it and the libraries it needs (GnuTLS
// among them) at every start, for every command, at a cost of about 5 MiB.
// The module and the program share plain C types only.
#pragma once

#include <stddef.h>

#define KORVIMO_QPDF_MODULE "korvimo-qpdf.so"
#define KORVIMO_QPDF_ENTRY "korvimo_qpdf_rewrite"

extern "C" {

// What korvimo_qpdf_rewrite returns.
enum KorvimoQpdfResult {
    KORVIMO_QPDF_WRITTEN = 0,
    // The file opens only with a password other than the empty one: its open
    // (user) password is set.
    KORVIMO_QPDF_NEEDS_PASSWORD = 1,
    // qpdf cannot read or write the file, or finds no page in it: the message
    // says which.
    KORVIMO_QPDF_FAILED = 2,
    // The sink asked to stop, or qpdf was refused memory.
    KORVIMO_QPDF_STOPPED = 3,
};

// Receives the bytes that qpdf writes, in order; returns false to stop.
typedef bool (*KorvimoQpdfSink)(void *state, const unsigned char *data, size_t length);

// Says whether the caller, which holds qpdf's memory under a bound, has
// refused it an allocation; the rewrite then stops. qpdf takes a refused
// allocation for a damaged object and goes on, so it is asked between steps.
typedef bool (*KorvimoQpdfRefused)(void *state);

// Reads the PDF at `path` with qpdf, its recovery on and the empty password
// tried as the user and the owner password, and writes it back to `sink` as a
// plain PDF: decrypted, object streams kept as they were, stream data copied
// as it is. Goes on only if the file is not encrypted or its user password
// is empty, and until `refused` says yes. Both callbacks get `state`. Unless
// the result is KORVIMO_QPDF_WRITTEN, `message` (of `message_size` bytes)
// holds why, on one line.
int korvimo_qpdf_rewrite(const char *path, KorvimoQpdfSink sink, KorvimoQpdfRefused refused,
                         void *state, char *message, size_t message_size);
}
