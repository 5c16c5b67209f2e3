#include "widgets/svg_image.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStringEncoder>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvrel {

double imageDevicePixelRatio() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return std::max(1.0, qGuiApp->devicePixelRatio());
    return 1.0;
}

std::optional<QImage> renderSVGImage(const QString& svg, double width, double height) {
    return renderSVGImage(svg, width, height, imageDevicePixelRatio());
}

namespace {

std::optional<QImage> render(const QString& svg, double width, double height,
                             double devicePixelRatio) {

    // A lone surrogate would silently become U+FFFD with toUtf8(); such a text
    // is not the document it claims to be.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    const QByteArray bytes = encoder.encode(svg);
    if (encoder.hasError())
        return std::nullopt;

    QSvgRenderer renderer(bytes);
    if (!renderer.isValid())
        return std::nullopt;

    const QSize pixels(static_cast<int>(std::ceil(width * devicePixelRatio)),
                       static_cast<int>(std::ceil(height * devicePixelRatio)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return std::nullopt;
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Logical coordinates: the painter scales by the image's ratio, so the
    // vector shapes are drawn at device resolution rather than upscaled.
    renderer.render(&painter, QRectF(0, 0, width, height));
    painter.end();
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
