// Why a command could not be done, as the user reads it: one line on
// standard error, saying first in plain Chinese which file, what is wrong
// and, where there is something to do, what; then, in full-width
// parentheses, the technical detail that MuPDF, qpdf or the system gave, if
// there is one. "无法打开 报告.pdf：文件已损坏，也无法修复（no objects found;
// qpdf: unable to find trailer dictionary while recovering damaged file）".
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
#include <vector>

class Failure : public std::runtime_error
{
  public:
    // What each kind's `file` is and which arguments it carries. A file is
    // named by its name, a folder (a path that ends in "/") by its path. A
    // command's target is what describeTarget gives: the names of its
    // files, or its folder; it stands in the line as it is.
    enum class Kind : char {
        // The window's own refusals.
        noDisplay = 'd',  // the program was started with no graphical desktop
        firstPage = 'f',  // the first page field holds no whole number
        lastPage = 'l',   // the last page field holds no whole number
        noDocument = 'n', // OK before any page-range command asked for a file
        // The worker, as the window sees it; `file` is the command's target.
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
        // The worker's own start.
        requestGarbled = 'q', // the worker cannot read the window's request
        unconfined = 'u',     // the worker cannot confine itself
        // The command's inputs; `file` is the input.
        noFile = 'N',         // the path is empty: a chooser was cancelled
        cannotOpen = 'r',     // it cannot be opened; argument: the errno value
        notAFile = 'F',       // it is no regular file; argument: its st_mode
        emptyFile = 'E',      // it holds no byte
        notPdf = 'p',         // it is not a PDF
        damaged = 'D',        // neither MuPDF nor qpdf can read it
        repairTooLarge = 'R', // qpdf would need more memory to read it; argument: the MB
        locked = 'P',         // its open password is set
        noPages = 'z',        // it has no page that can be read
        moduleMissing = 'M',  // a private module cannot be loaded; `file` is the module
        // Page ranges; `file` is the document.
        pagesReversed = 'B',    // arguments: the first page, the last page
        pagesOutside = 'O',     // arguments: the first page, the last page, the page count
        deletesAll = 'A',       // delete would leave no page; argument: the page count
        overwritesItself = 'X', // text export of a document whose name ends in ".doc"
        // Images to PDF: `file` is the entry of the folder, or the folder.
        noImages = '3',          // the folder holds no entry to take
        entryNotImage = 'K',     // an entry is no regular file; argument: its st_mode
        entryEmpty = 'Q',        // an entry holds no byte
        entryUnsupported = 'Z',  // a kind of image that is not read; argument: the kind's name
        entryUnknown = 'v',      // neither an image nor a document MuPDF reads
        entryDamaged = 'h',      // an entry cannot be read; argument: the kind's name
        imageTooBig = '1',       // an image larger than a page; arguments: width, height
        imageBeyondMemory = '2', // an image that needs more memory than the program may
                                 // ever use; arguments: width, height, what it needs, the most
        // Outputs; `file` is the output, or a folder.
        cannotWrite = 'W', // argument: the errno value
        // Failures in the middle of the work; `file` is the command's target.
        unsoundOutput = 'I',  // the new PDF failed its check before it was saved
        damagedContent = 'C', // MuPDF or the program met damage
        damagedPage = 'G',    // a page cannot be read; argument: its number
        scanTooLarge = 'V',   // a page shows an image larger than any scan; arguments:
                              // the page, the image's width and height in pixels
        unrecognised = 'U',   // recognition failed on a page; argument: its number
        // Memory that ran out (shared/out_of_memory.h); the last argument is
        // what is free, "" where nothing limits the process.
        outOfMemory = 'Y',          // argument: free
        pageTooLarge = 'H',         // arguments: the page, what it needs, pixels per inch, free
        ranOutReadingPage = 'b',    // arguments: the page, free
        ranOutReadingText = 'x',    // arguments: the page, free
        ranOutStartingThread = 'T', // arguments: the thread, how many, free
        imageTooLarge = 'J',        // `file`: the image; arguments: what it needs, free
        ranOutReadingEntry = 'y',   // `file`: the entry of images to PDF; argument: free
        ranOutOpening = 'i',        // `file`: the document; argument: free
        ranOutWriting = 'j',        // `file`: the output; argument: free
        ranOutLoadingModule = 'L',  // `file`: the module; argument: free
        systemError = 'S',          // the system refused something; argument: the errno value
        // A failure not told in Chinese of its own: its own words are the
        // detail.
        other = 'o',
    };

    // `file`: the file or folder it concerns, "" if none; `detail`: the
    // technical detail, "" if none; `arguments`: the numbers and names that
    // its kind carries, as text.
    explicit Failure(Kind kind, std::string file = {}, std::string detail = {},
                     std::vector<std::string> arguments = {});

    // A failure whose argument is the errno value `error`; the system's
    // words for it are the detail where the line has none of its own.
    static Failure ofErrno(Kind kind, std::string file, int error);

    Kind kind() const noexcept { return kind_; }
    const std::string &file() const noexcept { return file_; }
    const std::string &detail() const noexcept { return detail_; }
    const std::vector<std::string> &arguments() const noexcept { return arguments_; }
    // what(): the line, without a line feed.

  private:
    Kind kind_;
    std::string file_;
    std::string detail_;
    std::vector<std::string> arguments_;
};

// A failure as bytes, for the worker's answer, and back. decodeFailure gives
// nothing for bytes that are not a failure (the plain description of a worker
// of an earlier build, say).
std::string encodeFailure(const Failure &failure);
std::optional<Failure> decodeFailure(std::string_view bytes);
