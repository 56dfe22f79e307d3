// libFuzzer target: the page-field parser on any text.
#include "window/page_field.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<int> value = parsePageField(text);
    // Whatever parses reads back the same from its plain decimal form.
    if (value && parsePageField(QString::number(*value)) != value)
        std::abort();
    return 0;
}
