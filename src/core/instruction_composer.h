#pragma once

#include "core/types.h"

#include <QList>
#include <QString>

namespace nuvrel {

// The instruction that heads every request: the selected prompt's text inside
// a fixed template, with a translation order for any language but English.
// Pure: reads only its arguments.
QString buildSystemInstruction(const QList<Prompt>& prompts, const QString& selectedPromptId,
                               const QString& lastUsedPrompt, const QString& selectedLanguageRaw);

// The fixed pieces of the two templates, exposed so that tests can hold each
// one against its documented length.
namespace instruction_fragments {
QString d1();
QString d2();
QString t1();
QString t2();
QString t3();
QString punctuationRule();
QString t4();
QString t5();
QString t6();
} // namespace instruction_fragments

} // namespace nuvrel
