// The text of every kind of failure, and failures as bytes.
#include "shared/failure.h"

#include <utility>

namespace
{

// "处理 F 时" (while working on F), or nothing if there is no file.
std::string whileWorkingOn(const std::string &file)
{
    return file.empty() ? std::string() : "处理 " + file + " 时";
}

std::string text(Failure::Kind kind, const std::string &file)
{
    using Kind = Failure::Kind;
    switch (kind) {
    case Kind::noDisplay:
        return "找不到图形桌面，无法打开窗口：请在桌面上启动 Korvimo";
    case Kind::firstPage:
        return "起始页不是整数";
    case Kind::lastPage:
        return "终止页不是整数";
    case Kind::noDocument:
        return "还没有选择文件：请先点击“文档拆分”、“删除页面”或“PDF转图片”，选择一个 PDF 文件";
    case Kind::engineMissing:
        return "找不到文档引擎 korvimo-worker：Korvimo 没有装全，请重新安装";
    case Kind::engineStart:
        return "无法启动文档引擎" + (file.empty() ? "" : " " + file) +
               "：请稍后再试，如果一直如此，请重新安装 Korvimo";
    case Kind::engineCrashed:
        return whileWorkingOn(file) + "文档引擎崩溃，命令没有完成：文件可能已损坏";
    case Kind::engineKilled:
        return whileWorkingOn(file) +
               "文档引擎被强行停止，命令没有完成：可能是内存不足，请关闭其他程序后再试";
    case Kind::engineExited:
        return whileWorkingOn(file) + "文档引擎意外退出，命令没有完成";
    case Kind::engineGarbled:
        return whileWorkingOn(file) + "文档引擎的回答无法读取，命令没有完成";
    case Kind::engineAfterAnswer:
        return whileWorkingOn(file) + "文档引擎在结束时出错，结果不可靠，请再试一次";
    case Kind::engineStalled:
        return whileWorkingOn(file) + "文档引擎长时间没有进展，已被停止，命令没有完成";
    case Kind::engineForged:
        return whileWorkingOn(file) +
               "文档引擎要写入不属于这个命令的文件，已被停止，命令没有完成：文件可能是恶意构造的";
    case Kind::other:
        break;
    }
    return whileWorkingOn(file) + "命令没有完成";
}

// The line: the text, then the detail in full-width parentheses, with its
// own line breaks made blanks, so that it stays one line.
std::string line(Failure::Kind kind, const std::string &file, const std::string &detail)
{
    std::string line = text(kind, file);
    if (!detail.empty()) {
        line += "（";
        for (char c : detail)
            line += c == '\n' || c == '\r' ? ' ' : c;
        line += "）";
    }
    return line;
}

bool knownKind(char kind)
{
    using Kind = Failure::Kind;
    switch (static_cast<Kind>(kind)) {
    case Kind::noDisplay:
    case Kind::firstPage:
    case Kind::lastPage:
    case Kind::noDocument:
    case Kind::engineMissing:
    case Kind::engineStart:
    case Kind::engineCrashed:
    case Kind::engineKilled:
    case Kind::engineExited:
    case Kind::engineGarbled:
    case Kind::engineAfterAnswer:
    case Kind::engineStalled:
    case Kind::engineForged:
    case Kind::other:
        return true;
    }
    return false;
}

} // namespace

Failure::Failure(Kind kind, std::string file, std::string detail)
    : std::runtime_error(line(kind, file, detail)), kind_(kind), file_(std::move(file)),
      detail_(std::move(detail))
{
}

// "F", the kind, then the file and the detail, each after a NUL byte, which
// no path holds.
std::string encodeFailure(const Failure &failure)
{
    return std::string{'F', static_cast<char>(failure.kind()), '\0'} + failure.file() + '\0' +
           failure.detail();
}

std::optional<Failure> decodeFailure(std::string_view bytes)
{
    if (bytes.size() < 4 || bytes[0] != 'F' || !knownKind(bytes[1]) || bytes[2] != '\0')
        return std::nullopt;
    const std::size_t end = bytes.find('\0', 3);
    if (end == std::string_view::npos)
        return std::nullopt;
    return Failure(static_cast<Failure::Kind>(bytes[1]), std::string(bytes.substr(3, end - 3)),
                   std::string(bytes.substr(end + 1)));
}
