#include "widgets/svg_image.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QStringEncoder>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvrel {

QString prerenderedImageName(const QByteArray& svgBytes, const QSize& pixels) {
    return QString::fromLatin1(
               QCryptographicHash::hash(svgBytes, QCryptographicHash::Sha256).toHex()) +
           QStringLiteral("-%1x%2.argb32").arg(pixels.width()).arg(pixels.height());
}

std::optional<QImage> readDrawnImage(const QString& path, const QSize& pixels) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull() || file.size() != image.sizeInBytes() ||
        file.read(reinterpret_cast<char*>(image.bits()), image.sizeInBytes()) !=
            image.sizeInBytes())
        return std::nullopt;
    return image;
}

double imageDevicePixelRatio() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return std::max(1.0, qGuiApp->devicePixelRatio());
    return 1.0;
}

std::optional<QImage> renderSVGImage(const QString& svg, double width, double height) {
    return renderSVGImage(svg, width, height, imageDevicePixelRatio());
}

namespace {

// The image drawn at build time for these bytes at this pixel size, if it
// was (see prerenderedImageName).
std::optional<QImage> prerendered(const QByteArray& bytes, const QSize& pixels) {
    return readDrawnImage(QStringLiteral(":/prerendered/") + prerenderedImageName(bytes, pixels),
                          pixels);
}

std::optional<QImage> render(const QString& svg, double width, double height,
                             double devicePixelRatio) {

    // A lone surrogate would silently become U+FFFD with toUtf8(); such a text
    // is not the document it claims to be.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    QByteArray bytes = encoder.encode(svg);
    if (encoder.hasError())
        return std::nullopt;

    const QSize pixels(static_cast<int>(std::ceil(width * devicePixelRatio)),
                       static_cast<int>(std::ceil(height * devicePixelRatio)));
    std::optional<QImage> image = prerendered(bytes, pixels);
    if (!image) {
        // Through Qt's SVG image plugin rather than QtSvg itself, so that
        // the library is loaded with the first drawing that needs it: the
        // tray's first icon was drawn at build time.
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer, "svg");
        reader.setScaledSize(pixels);
        QImage read;
        if (!reader.read(&read))
            return std::nullopt;
        image = read.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image->isNull() || image->size() != pixels)
            return std::nullopt;
    }
    image->setDevicePixelRatio(devicePixelRatio);
    return image;
}

} // namespace

std::optional<QImage> renderSVGImage(const QString& svg, double width, double height,
                                     double devicePixelRatio) {
    if (!(width > 0) || !(height > 0) || !(devicePixelRatio > 0))
        return std::nullopt;

    // The same few glyphs are drawn at every run (the busy, success and idle
    // icons, the toast's glyph): parsing and painting them again each time
    // cost more than the rest of the run's own work for a short text.
    // QImage is shared on copy, so a hit costs nothing.
    struct Entry {
        QString svg;
        double width, height, ratio;
        std::optional<QImage> image;
    };
    static std::vector<Entry> recent;
    constexpr size_t kept = 8;
    for (auto it = recent.begin(); it != recent.end(); ++it) {
        if (it->width == width && it->height == height && it->ratio == devicePixelRatio &&
            it->svg == svg) {
            std::rotate(recent.begin(), it, it + 1);
            return recent.front().image;
        }
    }
    std::optional<QImage> image = render(svg, width, height, devicePixelRatio);
    if (recent.size() == kept)
        recent.pop_back();
    recent.insert(recent.begin(), Entry{svg, width, height, devicePixelRatio, image});
    return image;
}

} // namespace nuvrel
