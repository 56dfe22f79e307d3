// The text of every kind of failure, and failures as bytes.
#include "shared/failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{
using Kind = Failure::Kind;

// How the line names a folder: its path without the final "/".
std::string folderName(const std::string &path)
{
    // cannotWrite passes "" here when the output path has no slash, so a bare file name is
    // reported as lying in the current folder.
    if (path.empty() || path == "./")
        return "当前文件夹";
    // The root "/" must stay as it is: without the size test it would be cut to an empty name.
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

// How the line names a file: by its name; a folder by its path.
std::string fileName(const std::string &path)
{
    // A path that ends in "/" has nothing after its last slash, so taking the part behind it would
    // give an empty name.
    if (path.empty() || path.back() == '/')
        return folderName(path);
    // Without a slash, rfind gives npos, the largest size_t; adding 1 wraps to 0 and the whole
    // path is the name.
    return path.substr(path.rfind('/') + 1);
}

// "处理 F 时" (while working on F), or nothing if there is no target.
std::string whileWorkingOn(const std::string &target)
{
    return target.empty() ? std::string() : "处理 " + target + " 时";
}

// What went wrong, in words of its own, when the system refused to open an
// input, to write an output, or anything else (`kind`) with `error`; "" for
// an error without words of its own here.
std::string reason(Kind kind, int error)
{
    // `kind` matters only where the same error means different things to the user: ENOENT is a
    // missing file when opening, but a missing folder when writing, since writing would create the
    // file itself.
    switch (error) {
    case EACCES:
    case EPERM:
        return kind == Kind::cannotOpen ? "没有读取它的权限" : "没有权限";
    case ENOENT:
    case ENOTDIR:
        return kind == Kind::cannotOpen    ? "文件不存在，可能已被移动或删除"
               : kind == Kind::cannotWrite ? "文件夹不存在"
                                           : "找不到需要的文件";
    case ENOSPC:
    case EDQUOT:
        return "磁盘空间不足，请腾出一些空间后再试";
    case EROFS:
        return "这是只读的磁盘";
    case EISDIR:
        // EISDIR has words only for writing; for other kinds the empty result makes the callers
        // fall back on the system's own message.
        return kind == Kind::cannotWrite ? "已有同名的文件夹" : "";
    case EIO:
        return "读写磁盘时出错，磁盘可能有故障";
    case ENAMETOOLONG:
        return "文件名太长";
    case EMFILE:
    case ENFILE:
        return "同时打开的文件太多，请关闭一些程序后再试";
    case EFBIG:
        return "文件太大";
    }
    // Error 0, which `text` uses when no number was given, also ends here.
    return {};
}

// What a file of mode `mode` is that is not a regular file.
std::string entryKind(unsigned mode)
{
    // S_IFMT keeps the type bits and drops the permissions: mode 040755 becomes 040000, S_IFDIR.
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "文件夹";
    case S_IFIFO:
        return "命名管道";
    case S_IFSOCK:
        return "套接字";
    case S_IFCHR:
    case S_IFBLK:
        return "设备";
    }
    // Also reached with mode 0, which is what atoi makes of the "?" that replaces a missing
    // argument.
    return "特殊文件";
}

// What the kind of image (or of document) that images to PDF names in
// English ("PNG image", "PDF document", "Windows icon") is called.
std::string kindOfImage(const std::string &english)
{
    const auto ends = [&](const std::string &tail) { return english.ends_with(tail); };
    // The number cut off is the length of the ending, its blank included: "PNG image" has 9
    // characters, less 6 leaves "PNG", giving "PNG 图片". The 9 and 5 below are the lengths of "
    // document" and " icon", and must change with them.
    if (ends(" image"))
        return english.substr(0, english.size() - 6) + " 图片";
    if (ends(" document"))
        return english.substr(0, english.size() - 9) + " 文档";
    if (ends(" icon"))
        return english.substr(0, english.size() - 5) + " 图标";
    // A bare "file" has no format name to keep; anything unrecognised is shown in English rather
    // than dropped.
    return english == "file" ? "文件" : english;
}

// `words` after Chinese text: with a blank before them if they begin with a
// letter or digit of ASCII ("PNG 图片"), as the lines write "这不是 PDF 文件".
std::string spaced(const std::string &words)
{
    // The cast is needed where char is signed: the UTF-8 bytes of Chinese text would then be
    // negative, pass as below 0x80 and get a blank too.
    return !words.empty() && static_cast<unsigned char>(words[0]) < 0x80 ? " " + words : words;
}

// "第 3 页" or "第 3 至 5 页".
std::string pages(const std::string &first, const std::string &last)
{
    // The numbers are compared as text, so both must be written the same way: "3" and "03" would
    // count as a range.
    return first == last ? "第 " + first + " 页" : "第 " + first + " 至 " + last + " 页";
}

// What an argument means depends on its place and on the kind, so whoever makes a Failure must
// give them in the order its case reads them. pagesOutside, for one, takes the first page, the
// last page and the page count.
std::string text(Kind kind, const std::string &file, const std::vector<std::string> &arguments)
{
    // A missing argument shows as "?" instead of reading past the end; a decoded failure may carry
    // fewer arguments than its kind uses.
    const auto argument = [&](std::size_t i) {
        return i < arguments.size() ? arguments[i] : std::string("?");
    };
    // For the kinds that use `because`, the first argument is the errno value in decimal, as
    // ofErrno stores it. Without one, or with text that is no number, this is 0, and the line
    // takes the `otherwise` words.
    const auto error = [&] { return arguments.empty() ? 0 : std::atoi(arguments[0].c_str()); };
    const auto because = [&](const char *otherwise) {
        const std::string said = reason(kind, error());
        return said.empty() ? std::string(otherwise) : said;
    };
    // For an empty `file` this is the words for the current folder, which is why the kinds that
    // can do without a file test `file` itself.
    const std::string name = fileName(file);
    // "…，命令没有完成：可用的只有 480 MB，请关闭其他程序后再试", with what is free
    // as the last argument, if any.
    const auto noMemory = [&] {
        // The last argument is taken whatever it is. A kind with other arguments before it, such
        // as a page number, must therefore give an empty last one when the free memory is unknown,
        // or the page number would be shown as that figure.
        const std::string free = arguments.empty() ? "" : arguments.back();
        // "不到" (less than) needs another verb before it: "不到 1 MB" gives "可用的已不到 1 MB，", while
        // "480 MB" gives "可用的只有 480 MB，".
        const std::string left = free.starts_with("不到") ? "可用的已" + free + "，"
                                 : free.empty()           ? ""
                                                          : "可用的只有 " + free + "，";
        return "，命令没有完成：" + left + "请关闭其他程序后再试";
    };
    // What the user can do about an entry of images to PDF.
    const std::string moveAway = "请把它移出这个文件夹后再试";
    // "报告.pdf 的" before a page, or nothing.
    const std::string of = file.empty() ? "" : file + " 的";
    // There is no default label, so that a compiler warning about unhandled enumerators (-Wswitch)
    // can point out a kind that has no text yet.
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
    case Kind::requestGarbled:
        return "文档引擎无法读取窗口发来的命令，命令没有执行：Korvimo 可能没有装全，请重新安装";
    case Kind::unconfined:
        return "文档引擎无法限制自己的权限，为了安全，命令没有执行";
    case Kind::noFile:
        return "没有选择文件：请重新点击按钮，选择一个文件";
    case Kind::cannotOpen:
        return "无法打开 " + name + "：" + because("系统拒绝打开它");
    case Kind::notAFile:
        // The argument is the file's st_mode written in decimal, since atoi reads base 10: a
        // folder of mode 040755 comes as "16877". An octal string would name the wrong type.
        return "无法打开 " + name + "：这是一个" +
               entryKind(unsigned(std::atoi(argument(0).c_str()))) + "，不是文件";
    case Kind::emptyFile:
        return "无法打开 " + name + "：这是一个空文件";
    case Kind::notPdf:
        return "无法打开 " + name + "：这不是 PDF 文件";
    case Kind::damaged:
        return "无法打开 " + name + "：文件已损坏，也无法修复";
    case Kind::repairTooLarge:
        // This argument is a bare number and the unit is added here; the memory sizes of the other
        // kinds bring their own unit.
        return "无法打开 " + name + "：文件已损坏，修复它需要超过 " + argument(0) +
               " MB 内存，无法修复";
    case Kind::locked:
        return name + " 有密码保护，无法打开：请先去掉密码再试";
    case Kind::noPages:
        return name + " 中没有能读取的页面：文件可能已损坏";
    case Kind::moduleMissing:
        return "无法载入 Korvimo 的组件 " + name + "：Korvimo 没有装全，请重新安装";
    case Kind::pagesReversed:
        return "起始页 " + argument(0) + " 大于终止页 " + argument(1) + "：请重新输入页码";
    case Kind::pagesOutside:
        // With the arguments "3", "5" and "2" the line says that the file has only 2 pages, that
        // pages 3 to 5 are out of range, and asks for a number from 1 to 2. A single page gets its
        // own wording, as "1 to 1" would read oddly.
        return name + " 只有 " + argument(2) + " 页，" + pages(argument(0), argument(1)) +
               "超出范围：" +
               (argument(2) == "1" ? std::string("页码只能是 1")
                                   : "请输入 1 到 " + argument(2) + " 之间的页码");
    case Kind::deletesAll:
        return (argument(0) == "1" ? "不能删除 " + name + " 仅有的一页"
                                   : "不能删除 " + name + " 的全部 " + argument(0) + " 页") +
               "：新文件中至少要留下一页";
    case Kind::overwritesItself:
        return "无法导出 " + name + " 的文字：导出的文件与它同名，会覆盖它，请先给文件改名再试";
    case Kind::noImages:
        return name + " 中没有可以转换的文件：请把图片放进这个文件夹后再试";
    case Kind::entryNotImage:
        return name + " 是一个" + entryKind(unsigned(std::atoi(argument(0).c_str()))) +
               "，不是图片：" + moveAway;
    case Kind::entryEmpty:
        return name + " 是一个空文件，不是图片：" + moveAway;
    case Kind::entryUnsupported:
        // "PNG image" becomes " PNG 图片" with a blank after "是", while "file" becomes "文件" with
        // none.
        return name + " 是" + spaced(kindOfImage(argument(0))) + "，Korvimo 不能转换这种图片：" +
               moveAway;
    case Kind::entryUnknown:
        return name + " 不是 Korvimo 能读取的图片或文档：" + moveAway;
    case Kind::entryDamaged:
        return "无法转换 " + name + "：这是一个已损坏的" + spaced(kindOfImage(argument(0))) + "，" +
               moveAway;
    case Kind::imageTooBig:
        return "无法转换 " + name + "：图片有 " + argument(0) + " × " + argument(1) +
               " 像素，大得放不进一页，" + moveAway;
    case Kind::imageBeyondMemory:
        return "无法转换 " + name + "：解码这张 " + argument(0) + " × " + argument(1) +
               " 像素的图片需要 " + argument(2) + " 内存，超过了 Korvimo 现在最多能用的 " +
               argument(3) + "，" + moveAway;
    case Kind::cannotWrite: {
        // The path is split behind its last slash, and the slash stays with the folder, so that
        // folderName can tell the root from no folder at all: "/tmp/x.pdf" gives "/tmp/" and
        // "x.pdf", "/x.pdf" gives "/", and "x.pdf" gives "".
        const std::size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
        const std::string output = file.substr(slash == std::string::npos ? 0 : slash + 1);
        return "无法在 " + folderName(folder) + " 中写入" + (output.empty() ? "" : " " + output) +
               "：" + because("系统拒绝写入");
    }
    case Kind::unsoundOutput:
        return whileWorkingOn(file) + "出错，新文件没有通过检查，没有保存：原文件可能已损坏";
    case Kind::damagedContent:
        return whileWorkingOn(file) + "出错，命令没有完成：文件可能已损坏";
    case Kind::damagedPage:
        return of + "第 " + argument(0) + " 页已损坏，无法读取，命令没有完成";
    case Kind::scanTooLarge:
        return of + "第 " + argument(0) + " 页无法识别：页面上的图像有 " + argument(1) + " × " +
               argument(2) + " 像素，比任何扫描件都大，命令没有完成";
    case Kind::unrecognised:
        return of + "第 " + argument(0) + " 页的文字识别失败，命令没有完成";
    case Kind::outOfMemory:
        return whileWorkingOn(file) + "内存不足" + noMemory();
    case Kind::pageTooLarge:
        // The arguments are the page, the memory needed, the resolution and then the free memory
        // that noMemory reads; the sentence names the third before the second.
        return of + "第 " + argument(0) + " 页按每英寸 " + argument(2) + " 像素绘制需要 " +
               argument(1) + " 内存" + noMemory();
    case Kind::ranOutReadingPage:
        return "读取" + (file.empty() ? "" : " " + of) + "第 " + argument(0) + " 页时内存不足" +
               noMemory();
    case Kind::ranOutReadingText:
        return "读取" + (file.empty() ? "" : " " + file + " ") + "第 " + argument(0) +
               " 页的文字时内存不足" + noMemory();
    case Kind::ranOutStartingThread:
        // The first argument is which thread could not be started, the second how many were
        // wanted.
        return whileWorkingOn(file) + "内存不足，无法启动 " + argument(1) + " 个线程中的第 " +
               argument(0) + " 个" + noMemory();
    case Kind::imageTooLarge:
        return "解码 " + name + " 需要 " + argument(0) + " 内存" + noMemory();
    case Kind::ranOutReadingEntry:
        return "读取 " + name + " 时内存不足" + noMemory();
    case Kind::ranOutOpening:
        return "打开 " + name + " 时内存不足" + noMemory();
    case Kind::ranOutWriting:
        return "写入 " + name + " 时内存不足" + noMemory();
    case Kind::ranOutLoadingModule:
        return "载入 Korvimo 的组件 " + name + " 时内存不足" + noMemory();
    case Kind::systemError:
        return whileWorkingOn(file) + "出错，命令没有完成：" + because("系统报告了错误");
    case Kind::other:
        break;
    }
    // Kind::other comes here, and so would a value outside the enumeration, so the function
    // returns a text in either case.
    return whileWorkingOn(file) + "命令没有完成";
}

// The line: the text, then the detail in full-width parentheses; control
// characters (line breaks among them) become blanks, so that it stays one
// line and moves no terminal's cursor.
std::string line(Kind kind, const std::string &file, const std::string &detail,
                 const std::vector<std::string> &arguments)
{
    std::string line = text(kind, file, arguments);
    if (!detail.empty())
        line += "（" + detail + "）";
    // The blanks are put in last, so that they also cover control characters that came in with a
    // path, an argument or the detail. Bytes from 0x80 up are left alone, which keeps the UTF-8
    // characters whole; the cast stops a signed char from making them look smaller than 0x20.
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return line;
}

// Tells whether a byte received from outside stands for a kind. A new kind must be added here as
// well as in `text`, or decodeFailure refuses the failures that carry it.
bool knownKind(char kind)
{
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
    case Kind::requestGarbled:
    case Kind::unconfined:
    case Kind::noFile:
    case Kind::cannotOpen:
    case Kind::notAFile:
    case Kind::emptyFile:
    case Kind::notPdf:
    case Kind::damaged:
    case Kind::repairTooLarge:
    case Kind::locked:
    case Kind::noPages:
    case Kind::moduleMissing:
    case Kind::pagesReversed:
    case Kind::pagesOutside:
    case Kind::deletesAll:
    case Kind::overwritesItself:
    case Kind::noImages:
    case Kind::entryNotImage:
    case Kind::entryEmpty:
    case Kind::entryUnsupported:
    case Kind::entryUnknown:
    case Kind::entryDamaged:
    case Kind::imageTooBig:
    case Kind::imageBeyondMemory:
    case Kind::cannotWrite:
    case Kind::unsoundOutput:
    case Kind::damagedContent:
    case Kind::damagedPage:
    case Kind::scanTooLarge:
    case Kind::unrecognised:
    case Kind::outOfMemory:
    case Kind::pageTooLarge:
    case Kind::ranOutReadingPage:
    case Kind::ranOutReadingText:
    case Kind::ranOutStartingThread:
    case Kind::imageTooLarge:
    case Kind::ranOutReadingEntry:
    case Kind::ranOutOpening:
    case Kind::ranOutWriting:
    case Kind::ranOutLoadingModule:
    case Kind::systemError:
    case Kind::other:
        return true;
    }
    return false;
}

} // namespace

// The base class is initialised before the members, so `line` reads the strings while they are
// still whole; only then are they moved into their fields.
Failure::Failure(Kind kind, std::string file, std::string detail,
                 std::vector<std::string> arguments)
    : std::runtime_error(line(kind, file, detail, arguments)), kind_(kind), file_(std::move(file)),
      detail_(std::move(detail)), arguments_(std::move(arguments))
{
}

// Makes a failure from an errno value. The number goes along as the only argument, from which
// `text` finds the reason again, also after the failure has been encoded and decoded.
Failure Failure::ofErrno(Kind kind, std::string file, int error)
{
    std::string detail;
    // The system's message is added only when `reason` has no words for the error, so that the
    // line does not explain it twice. For EISDIR on opening, the detail would be "Is a
    // directory，EISDIR" in an English locale; an error without a symbolic name gets the message
    // alone.
    if (reason(kind, error).empty()) {
        const char *name = strerrorname_np(error);
        detail = std::string(std::strerror(error)) + (name ? std::string("，") + name : "");
    }
    return Failure(kind, std::move(file), std::move(detail), {std::to_string(error)});
}

// "F", the kind, then the file, the detail and each argument, each after a
// NUL byte, which no path holds.
std::string encodeFailure(const Failure &failure)
{
    // The braces make a string of exactly three bytes, the NUL included. The kind has a single
    // byte, so its values must fit in a char.
    std::string bytes{'F', static_cast<char>(failure.kind()), '\0'};
    bytes += failure.file() + '\0' + failure.detail();
    // An empty argument still leaves its NUL, so the ones after it keep their places.
    for (const std::string &argument : failure.arguments())
        bytes += '\0' + argument;
    return bytes;
}

// Reads back what encodeFailure wrote, or gives none if the bytes do not have that form. The line
// itself is not among the bytes: the constructor builds it anew from the fields.
std::optional<Failure> decodeFailure(std::string_view bytes)
{
    // The shortest form has four bytes: 'F', the kind, its NUL, and the NUL between an empty file
    // and an empty detail. The size is tested first, so that the three bytes looked at exist.
    if (bytes.size() < 4 || bytes[0] != 'F' || !knownKind(bytes[1]) || bytes[2] != '\0')
        return std::nullopt;
    std::vector<std::string> fields;
    for (std::size_t start = 3;;) {
        // For the last field `end` is npos, and substr cuts the overlong count to what is left. If
        // the bytes end in a NUL, `start` equals their size, which substr allows, and the last
        // field is empty.
        const std::size_t end = bytes.find('\0', start);
        fields.emplace_back(bytes.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // The file and the detail must both be there, even if empty; this also keeps `begin() + 2`
    // below within the vector.
    if (fields.size() < 2)
        return std::nullopt;
    // Fields from the third on are the arguments; with just two fields the range is empty and the
    // failure has none.
    return Failure(
        static_cast<Kind>(bytes[1]), std::move(fields[0]), std::move(fields[1]),
        {std::make_move_iterator(fields.begin() + 2), std::make_move_iterator(fields.end())});
}
