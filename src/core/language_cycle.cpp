/*
 * Picks the language that follows the selected one among those marked for cycling.
 */
#include "core/language_cycle.h"

namespace nuvrel {

QList<Language> languageCycle(const QList<LanguagePreference>& preferences) {
    QList<Language> cycle;
    for (const LanguagePreference& p : preferences)
        if (p.includedInCycling)
            cycle.append(p.language);
    return cycle;
}

Language nextCycleLanguage(const QList<LanguagePreference>& preferences,
                           const QString& selectedRaw) {
    const QList<Language> cycle = languageCycle(preferences);
    // Must come before first(), which needs a member.
    if (cycle.isEmpty())
        return Language::english;
    // The remainder wraps the end: with three members, index 2 leads to (2 + 1) % 3 = 0.
    for (qsizetype p = 0; p < cycle.size(); ++p)
        if (cycle[p].rawValue() == selectedRaw)
            return cycle[(p + 1) % cycle.size()];
    return cycle.first();
}

} // namespace nuvrel
