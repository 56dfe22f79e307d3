// What the window asks of a worker process and what the worker answers, and
// how both travel: the request on the worker's standard input, the answers on
// its file descriptor 3, both pipes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One command: the name of the operation that runs it ("split", "delete",
// "merge", "pdfToword", "PDF_Pic" or "pic2pdf2"), its paths (UTF-8) and, for
// the page-range commands, the first and last page.
struct Request {
    std::string command;
    std::vector<std::string> paths;
    int first = 0;
    int last = 0;
};

// The folder (as folderOf gives it) that the command writes its outputs
// into: that of the first path's output base, or for images to PDF the folder
// that the pattern names.
std::string outputFolder(const Request &request);

// What the command works on, for messages: its path or paths ("A 和 B"), or
// for images to PDF its folder.
std::string describeTarget(const Request &request);

// The request as bytes, and back. decodeRequest throws std::invalid_argument
// if the bytes are not a request.
std::string encodeRequest(const Request &request);
Request decodeRequest(std::string_view bytes);

// One answer of the worker: a notice for the user, then the command's
// completion message or the description of its failure.
struct Answer {
    enum Kind : char { notice = 'n', done = 'd', failed = 'f' };
    Kind kind;
    std::string text;
};

// An answer as bytes; and the first whole answer at the start of `bytes`,
// which it removes from them, or false if they do not yet hold one.
// takeAnswer throws std::invalid_argument if they cannot be an answer.
std::string encodeAnswer(const Answer &answer);
bool takeAnswer(std::string &bytes, Answer &answer);
