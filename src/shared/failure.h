// Why a command could not be done, as the user reads it: one line on
// standard error, saying first in plain Chinese which file, what is wrong
// and, where there is something to do, what; then, in full-width
// parentheses, the technical detail that MuPDF, qpdf or the system gave, if
// there is one. "无法打开 /home/li/报告.pdf：文件已损坏，也无法修复（no objects
// found）".
//
// A failure is thrown as a Failure where it is found, in an operation, in
// the worker or in the window; the worker hands it to the window in its
// answer (encodeFailure, decodeFailure), and the window prints its line.
// Each kind has its text, here and nowhere else.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class Failure : public std::runtime_error
{
  public:
    enum class Kind : char {
        // The window's own refusals.
        noDisplay = 'd',  // the program was started with no graphical desktop
        firstPage = 'f',  // the first page field holds no whole number
        lastPage = 'l',   // the last page field holds no whole number
        noDocument = 'n', // OK before any page-range command asked for a file
        // The worker, as the window sees it; `file` is what it worked on.
        engineMissing = 'm',     // korvimo-worker is not installed
        engineStart = 's',       // it cannot be started; `file` is the program
        engineCrashed = 'c',     // it ended by a signal; the detail names it
        engineKilled = 'k',      // it was killed (SIGKILL), by the system or a user
        engineExited = 'e',      // it ended without an answer
        engineGarbled = 'g',     // its answer cannot be read
        engineAfterAnswer = 'a', // it failed after it had answered
        engineStalled = 't',     // it gave no sign of progress for too long and was
                                 // ended; the detail says how long
        engineForged = 'w',      // it asked to write a file that the command does not
                                 // write (the detail), and was ended
        // A failure not told in Chinese of its own: its own words are the
        // detail.
        other = 'o',
    };

    // `file`: the file or folder it concerns, "" if none; `detail`: the
    // technical detail, "" if none.
    explicit Failure(Kind kind, std::string file = {}, std::string detail = {});

    Kind kind() const noexcept { return kind_; }
    const std::string &file() const noexcept { return file_; }
    const std::string &detail() const noexcept { return detail_; }
    // what(): the line, without a line feed.

  private:
    Kind kind_;
    std::string file_;
    std::string detail_;
};

// A failure as bytes, for the worker's answer, and back. decodeFailure gives
// nothing for bytes that are not a failure (the plain description of a worker
// of an earlier build, say).
std::string encodeFailure(const Failure &failure);
std::optional<Failure> decodeFailure(std::string_view bytes);
