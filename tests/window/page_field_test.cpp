#include "window/page_field.h"

#include <gtest/gtest.h>

TEST(PageField, ReadsWholeNumbersTheWayTheyAreTyped)
{
    const struct {
        const char *text;
        int value;
    } accepted[] = {
        {"7", 7},
        {"  7  ", 7},
        {"\t7\n", 7},
        {"+7", 7},
        {"007", 7},
        {"\u3000７\u3000", 7},  // a full-width digit between ideographic spaces
        {"\u00a07\u00a0", 7},  // no-break spaces
        {"0_7", 7},
        {"1_000", 1000},
        {"١٢", 12},            // Arabic-Indic digits
        {"\U0001D7D5", 7},     // a mathematical digit beyond U+FFFF
        {"0", 0},
        {"-3", -3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const auto &c : accepted)
        EXPECT_EQ(parsePageField(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(PageField, RefusesAnythingElse)
{
    const char *refused[] = {
        "",  "   ", "7.0", "seven", "7 8", "+ 7", "\uff0b7", // full-width plus
        "\uff0d7",                                        // full-width minus
        "_7", "7_", "7__0", "+-7", "--7", "0x10", "1e3", "7\u200b", // zero-width space is no white space
        "2147483648", "99999999999999999999999", "+", "-", "Ⅻ", // a Roman numeral is no decimal digit
    };
    for (const char *text : refused)
        EXPECT_FALSE(parsePageField(QString::fromUtf8(text))) << text;
}
