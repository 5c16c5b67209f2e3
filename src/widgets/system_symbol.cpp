/*
 * Maps a symbol name to a picture through one table. A lookup tries the theme names in their
 * listed order and takes the first one the icon theme has; only when none matches is the bundled
 * SVG read from the resources. Both routes use the same device pixel ratio and round sizes up
 * alike, so the image has the same pixel size whichever route supplied it.
 */
#include "widgets/system_symbol.h"

#include "widgets/svg_image.h"

#include <QFile>
#include <QHash>
#include <QIcon>
#include <QPainter>

#include <cmath>

namespace nuvrel {

namespace {

struct Symbol {
    QStringList themeNames;
    QString bundled; // resource path of the fallback drawing
};

const QHash<QString, Symbol>& symbols() {
    static const QHash<QString, Symbol> table{
        {QStringLiteral("text.bubble"),
         {{QStringLiteral("chat-message-new-symbolic"), QStringLiteral("dialog-messages"),
           QStringLiteral("internet-chat")},
          QStringLiteral(":/icons/text-bubble.svg")}},
    };
    return table;
}

QImage fitted(const QIcon& icon, double width, double height, double ratio) {
    const QSize pixels(static_cast<int>(std::ceil(width * ratio)),
                       static_cast<int>(std::ceil(height * ratio)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // Set before the painter opens, so that it counts in points: at ratio 2 a 16 by 16 rectangle
    // fills 32 by 32 pixels.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // A theme may lack the exact size; paint() scales the nearest one into
    // the rectangle, so the result always has the size asked for.
    icon.paint(&painter, QRect(0, 0, static_cast<int>(std::lround(width)),
                               static_cast<int>(std::lround(height))));
    return image;
}

} // namespace

QStringList themeIconNames(const QString& symbolName) {
    return symbols().value(symbolName).themeNames;
}

std::optional<QImage> systemSymbolImage(const QString& symbolName, double width, double height) {
    const auto found = symbols().constFind(symbolName);
    // The negated comparisons turn away NaN along with zero and negative sizes.
    if (found == symbols().constEnd() || !(width > 0) || !(height > 0))
        return std::nullopt;
    const double ratio = imageDevicePixelRatio();
    for (const QString& name : found->themeNames) {
        if (QIcon::hasThemeIcon(name))
            return fitted(QIcon::fromTheme(name), width, height, ratio);
    }
    QFile file(found->bundled);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return renderSVGImage(QString::fromUtf8(file.readAll()), width, height, ratio);
}

} // namespace nuvrel
