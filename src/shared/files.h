// Paths and files: the output base that names every output, and writing an
// output so that it never replaces an earlier file with a damaged one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// `path` less its last four characters (Unicode code points of UTF-8 text):
// "D:/docs/report.pdf" gives "D:/docs/report". Four characters or fewer give "".
std::string outputBase(std::string_view path);

// `path` less its last character, counted as outputBase counts them.
std::string dropLastCharacter(std::string_view path);

// Calls `write` with the path of a new temporary file in the folder of
// `target`, then renames it over `target`. If `write` or the rename fails, the
// temporary file is removed, `target` is left as it was, and the error is
// passed on. Throws std::system_error if no temporary file can be made.
void replaceFile(const std::string &target,
                 const std::function<void(const std::string &temporary)> &write);
