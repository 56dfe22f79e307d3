// The completion messages that operations return for the window's log.
#pragma once

#include <string>

// "操作完成，文件以保存在:\n" (operation complete, file saved at:) and the
// output's path, after a line feed when `leadingNewline`.
inline std::string savedAt(const std::string &path, bool leadingNewline)
{
    return (leadingNewline ? "\n" : "") + std::string("操作完成，文件以保存在:\n") + path;
}

// The message of the rendering to images, which names no file.
inline const std::string renderDone = "\n操作完成!\n";
