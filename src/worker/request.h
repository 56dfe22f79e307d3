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

// What the engine adds to a request for the worker: the private folder (as
// folderOf gives it) in which the worker writes, or "" and why the engine
// could not make it (an errno value).
struct WorkFolder {
    std::string path;
    int error = 0;
};

// The folder (as folderOf gives it) that the command writes its outputs
// into: that of the first path's output base, or for images to PDF the folder
// that the pattern names.
std::string outputFolder(const Request &request);

// Whether `target` is one of the outputs that the command writes: the only
// files that a worker may have put in place.
bool writesOutput(const Request &request, const std::string &target);

// What the command works on, for messages, as the user knows it: the name of
// its file or the names of its files ("a.pdf 和 b.pdf"), or for images to PDF
// its folder, without the final "/".
std::string describeTarget(const Request &request);

// The request and its private folder as bytes, and back. decodeRequest
// throws std::invalid_argument if the bytes are not a request.
std::string encodeRequest(const Request &request, const WorkFolder &folder);
Request decodeRequest(std::string_view bytes, WorkFolder &folder);

// One answer of the worker. While it works: notices for the user, signs of
// progress (no text), and outputs to put in place (outputAnswer); then the
// command's completion message or the description of its failure.
struct Answer {
    enum Kind : char { notice = 'n', progress = 'p', output = 'o', done = 'd', failed = 'f' };
    Kind kind;
    std::string text;
};

// The text of an output answer: the name of the written file in the private
// folder, and the output's path. readOutput returns false if `text` is not
// one.
std::string outputAnswer(const std::string &name, const std::string &target);
bool readOutput(const std::string &text, std::string &name, std::string &target);

// An answer as bytes; and the first whole answer at the start of `bytes`,
// which it removes from them, or false if they do not yet hold one.
// takeAnswer throws std::invalid_argument if they cannot be an answer.
std::string encodeAnswer(const Answer &answer);
bool takeAnswer(std::string &bytes, Answer &answer);
