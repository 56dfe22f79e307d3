// Requests and answers between the window and a worker process, and what a
// request names: its output folder and its inputs.
#include "worker/request.h"

#include "shared/files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <utility>

std::string outputFolder(const Request &request)
{
    const std::string first = request.paths.empty() ? std::string() : request.paths.front();
    // No output suffix holds a "/": the output's folder is its base's.
    return folderOf(request.command == "pic2pdf2" ? dropLastCharacter(first) : outputBase(first));
}

bool writesOutput(const Request &request, const std::string &target)
{
    const std::string first = request.paths.empty() ? std::string() : request.paths.front();
    if (request.command == "pic2pdf2")
        return target == dropLastCharacter(first) + "Image.pdf";
    // The suffixes of the operations' outputs, as they name them.
    const std::string base = outputBase(first);
    for (const auto &[command, suffix] : {std::pair{"split", "(拆分).pdf"},
                                          {"delete", "(new).pdf"},
                                          {"merge", "(合并).pdf"},
                                          {"pdfToword", ".doc"}})
        if (request.command == command)
            return target == base + suffix;
    // PDF_Pic: base, "第", a page of the range, "页.png".
    const std::string before = base + "第", after = "页.png";
    if (request.command != "PDF_Pic" || target.size() <= before.size() + after.size() ||
        target.compare(0, before.size(), before) != 0 ||
        target.compare(target.size() - after.size(), after.size(), after) != 0)
        return false;
    const std::string number =
        target.substr(before.size(), target.size() - before.size() - after.size());
    int page = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), page);
    return error == std::errc() && end == number.data() + number.size() && number[0] != '0' &&
           page >= 1 && page >= request.first && page <= request.last;
}

std::string describeTarget(const Request &request)
{
    if (request.command == "pic2pdf2") {
        const std::string folder = outputFolder(request);
        return folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
    }
    std::string target;
    for (const std::string &path : request.paths)
        target += (target.empty() ? "" : " 和 ") + path.substr(path.rfind('/') + 1);
    return target;
}

// Fields end with a NUL byte, which no path holds: the command, the first
// and last page, the private folder and the reason it is missing, then the
// paths.
std::string encodeRequest(const Request &request, const WorkFolder &folder)
{
    std::string bytes;
    for (const std::string &field :
         {request.command, std::to_string(request.first), std::to_string(request.last), folder.path,
          std::to_string(folder.error)})
        bytes += field + '\0';
    for (const std::string &path : request.paths)
        bytes += path + '\0';
    return bytes;
}

static int parseInt(const std::string &field)
{
    int value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size())
        throw std::invalid_argument("a request holds no page number where one belongs");
    return value;
}

Request decodeRequest(std::string_view bytes, WorkFolder &folder)
{
    std::vector<std::string> fields;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        if (end == std::string_view::npos)
            throw std::invalid_argument("a request ends in the middle of a field");
        fields.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    if (fields.size() < 5)
        throw std::invalid_argument("a request lacks its command, page numbers or folder");
    Request request;
    request.command = fields[0];
    request.first = parseInt(fields[1]);
    request.last = parseInt(fields[2]);
    folder.path = fields[3];
    folder.error = parseInt(fields[4]);
    request.paths.assign(fields.begin() + 5, fields.end());
    return request;
}

// An answer: its kind, its length in four bytes, lowest first, and its text.
// Completion messages and failure descriptions are short; anything longer
// than this is no answer.
static constexpr std::uint32_t longestAnswer = 1 << 20;

std::string encodeAnswer(const Answer &answer)
{
    const auto size =
        static_cast<std::uint32_t>(std::min<std::size_t>(answer.text.size(), longestAnswer));
    std::string bytes(1, answer.kind);
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((size >> shift) & 0xFF);
    return bytes + answer.text.substr(0, size);
}

bool takeAnswer(std::string &bytes, Answer &answer)
{
    if (bytes.size() < 5)
        return false;
    const char kind = bytes[0];
    if (kind != Answer::notice && kind != Answer::progress && kind != Answer::output &&
        kind != Answer::done && kind != Answer::failed)
        throw std::invalid_argument("the worker's answer is of no known kind");
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= std::uint32_t(static_cast<unsigned char>(bytes[1 + i])) << (8 * i);
    if (size > longestAnswer)
        throw std::invalid_argument("the worker's answer is too long");
    if (bytes.size() < 5 + std::size_t(size))
        return false;
    answer.kind = static_cast<Answer::Kind>(kind);
    answer.text = bytes.substr(5, size);
    bytes.erase(0, 5 + std::size_t(size));
    return true;
}

std::string outputAnswer(const std::string &name, const std::string &target)
{
    return name + '\0' + target;
}

bool readOutput(const std::string &text, std::string &name, std::string &target)
{
    const std::size_t end = text.find('\0');
    if (end == std::string::npos)
        return false;
    name = text.substr(0, end);
    target = text.substr(end + 1);
    // A plain name: no folder, nothing that leads out of the private folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           target.find('\0') == std::string::npos;
}
