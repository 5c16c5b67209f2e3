#pragma once

#include "core/types.h"

#include <QList>
#include <QString>

namespace nuvrel {

// The languages marked for cycling, in list order; favourites play no part.
QList<Language> languageCycle(const QList<LanguagePreference>& preferences);

// The language the "switchLanguage" shortcut moves to: the one after the
// first cycle member whose raw value equals `selectedRaw` exactly (wrapping
// around), the first member when none does, English when the cycle is empty.
Language nextCycleLanguage(const QList<LanguagePreference>& preferences,
                           const QString& selectedRaw);

} // namespace nuvrel
