// Requests and answers between the window and a worker process, and what a
// request names: its output folder and its inputs.
#include "worker/request.h"

#include "shared/files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

std::string outputFolder(const Request &request)
{
    const std::string first = request.paths.empty() ? std::string() : request.paths.front();
    // No output suffix holds a "/": the output's folder is its base's.
    return folderOf(request.command == "pic2pdf2" ? dropLastCharacter(first) : outputBase(first));
}

std::string describeTarget(const Request &request)
{
    if (request.command == "pic2pdf2")
        return outputFolder(request);
    std::string target;
    for (const std::string &path : request.paths)
        target += (target.empty() ? "" : " 和 ") + path;
    return target;
}

// Fields end with a NUL byte, which no path holds: the command, the first
// and last page, then the paths.
std::string encodeRequest(const Request &request)
{
    std::string bytes;
    for (const std::string &field :
         {request.command, std::to_string(request.first), std::to_string(request.last)})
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

Request decodeRequest(std::string_view bytes)
{
    std::vector<std::string> fields;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        if (end == std::string_view::npos)
            throw std::invalid_argument("a request ends in the middle of a field");
        fields.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    if (fields.size() < 3)
        throw std::invalid_argument("a request lacks its command or page numbers");
    Request request;
    request.command = fields[0];
    request.first = parseInt(fields[1]);
    request.last = parseInt(fields[2]);
    request.paths.assign(fields.begin() + 3, fields.end());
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
    if (kind != Answer::notice && kind != Answer::done && kind != Answer::failed)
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
