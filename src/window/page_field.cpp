/*
 * Turns a field's text into an int by narrowing a range of code points from both ends, taking a
 * sign and then summing the digits by value. Whatever does not fit ends the parse with nullopt.
 */
#include "window/page_field.h"

#include <QChar>
#include <QList>

#include <climits>

std::optional<int> parsePageField(const QString &text)
{
    const QList<uint> chars = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = chars.size();
    while (begin < end && QChar::isSpace(chars[begin]))
        ++begin;
    while (end > begin && QChar::isSpace(chars[end - 1]))
        --end;

    bool negative = false;
    if (begin < end && (chars[begin] == U'+' || chars[begin] == U'-')) {
        negative = chars[begin] == U'-';
        ++begin;
    }
    if (begin == end)
        return std::nullopt;

    long long value = 0;
    bool afterDigit = false;
    for (qsizetype i = begin; i < end; ++i) {
        const char32_t c = chars[i];
        // Clearing the flag makes a second underscore fail as a non-digit: "1_0" gives 10, "1__0"
        // nothing.
        if (c == U'_' && afterDigit) {
            afterDigit = false;
            continue;
        }
        if (QChar::category(c) != QChar::Number_DecimalDigit)
            return std::nullopt;
        value = value * 10 + QChar::digitValue(c);
        // Lets 2147483648 through for INT_MIN, whose sign is applied later, and stops long input
        // before `value` can overflow.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return std::nullopt;
        afterDigit = true;
    }
    if (!afterDigit) // a trailing underscore
        return std::nullopt;
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return std::nullopt;
    return static_cast<int>(value);
}
