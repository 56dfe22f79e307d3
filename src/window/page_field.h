// Reading a page number from a page field.
#pragma once

#include <QString>

#include <optional>

// The whole number that `text` holds, or nothing if it holds anything else.
// Unicode white space is ignored before and after the number; one ASCII "+"
// or "-" may stand directly before the digits; the digits may be any Unicode
// decimal digits, read by their values; single underscores may stand between
// two digits. A number outside the range of int does not parse.
std::optional<int> parsePageField(const QString &text);
