#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvrel {

// The freedesktop icon-theme names that stand for a named system symbol
// ("text.bubble"), best first. Empty for a symbol we have no mapping for.
QStringList themeIconNames(const QString& symbolName);

// The image of a system symbol at `width` by `height` points: from the
// desktop's icon theme, else from the copy bundled in the program's resources.
// None for an unknown symbol. Meant to be shown as a template image.
std::optional<QImage> systemSymbolImage(const QString& symbolName, double width, double height);

} // namespace nuvrel
