// The stored JSON forms of the prompt library and the language list, as a
// person may type them into the settings file. Reading never crashes, and
// what was read writes back to a form that reads the same again.

#include "core/json_forms.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    const QByteArray bytes = fuzz::bytes(data, size);

    const auto prompts = nuvrel::decodePrompts(bytes);
    fuzz::check(prompts.value.has_value() || !prompts.error.isEmpty(),
                "a refused prompt library says why");
    if (prompts.value) {
        const QByteArray written = nuvrel::encodePrompts(*prompts.value);
        const auto again = nuvrel::decodePrompts(written);
        fuzz::check(again.value.has_value(), "a written prompt library reads back",
                    QString::fromUtf8(written));
        fuzz::check(nuvrel::encodePrompts(*again.value) == written, "a prompt library round-trips",
                    QString::fromUtf8(written));
    }

    const auto languages = nuvrel::decodeLanguagePreferences(bytes);
    fuzz::check(languages.value.has_value() || !languages.error.isEmpty(),
                "a refused language list says why");
    if (languages.value) {
        const QByteArray written = nuvrel::encodeLanguagePreferences(*languages.value);
        const auto again = nuvrel::decodeLanguagePreferences(written);
        fuzz::check(again.value.has_value(), "a written language list reads back",
                    QString::fromUtf8(written));
        fuzz::check(nuvrel::encodeLanguagePreferences(*again.value) == written,
                    "a language list round-trips", QString::fromUtf8(written));
    }
    return 0;
}
