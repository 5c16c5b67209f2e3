// Masking the API key in whatever text is logged or shown: the output never
// contains the key, however the key and the text look.

#include "core/provider_protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    // "key\0text": the key is everything before the first NUL byte.
    const QByteArray bytes = fuzz::bytes(data, size);
    const qsizetype split = bytes.indexOf('\0');
    if (split <= 0)
        return 0;
    const QString key = QString::fromUtf8(bytes.left(split));
    const QString text = QString::fromUtf8(bytes.mid(split + 1));
    if (key.isEmpty())
        return 0;

    const QString masked = nuvrel::maskApiKey(text, key);
    fuzz::check(!masked.contains(key), "the masked text never contains the key",
                QStringLiteral("key [%1] text [%2] masked [%3]").arg(key, text, masked));
    return 0;
}
