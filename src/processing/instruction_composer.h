/*
 * Declares the function that turns the prompts, prompt choices and language into one instruction
 * text.
 */
#pragma once

#include "core/types.h"

#include <QList>
#include <QString>

namespace nuvrel {

QString buildSystemInstruction(const QList<Prompt>& prompts, const QString& selectedPromptId,
                               const QString& lastUsedPrompt, const QString& selectedLanguageRaw);

} // namespace nuvrel
