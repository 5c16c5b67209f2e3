/*
 * Lowercases a window class and tests it twice, first for a telltale substring, then word by word
 * against a fixed list of names.
 */
#include "core/replace_rules.h"

#include <QStringList>

namespace nuvrel {

bool isTerminalWindowClass(const QString& windowClass) {
    // Entries must be lowercase and free of spaces, or no word could equal them.
    static const QStringList names = {
        QStringLiteral("xterm"),      QStringLiteral("urxvt"),      QStringLiteral("rxvt"),
        QStringLiteral("alacritty"),  QStringLiteral("kitty"),      QStringLiteral("konsole"),
        QStringLiteral("tilix"),      QStringLiteral("terminator"), QStringLiteral("wezterm"),
        QStringLiteral("foot"),       QStringLiteral("st"),         QStringLiteral("st-256color"),
        QStringLiteral("yakuake"),    QStringLiteral("guake"),      QStringLiteral("qterminal"),
        QStringLiteral("lxterminal"), QStringLiteral("sakura"),     QStringLiteral("terminology"),
    };
    const QString lower = windowClass.toLower();
    // gnome-terminal-server, xfce4-terminal, mate-terminal, Eterm, ...
    if (lower.contains(QStringLiteral("term")))
        return true;
    // Whole words are compared, because "st" as a substring would also match "systemsettings".
    const QStringList parts = lower.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (names.contains(part))
            return true;
    }
    // An empty class has no words and ends here.
    return false;
}

} // namespace nuvrel
