// Build-time helper: draws what a start shows, with the program's own drawing
// code, so that a start draws no SVG and does not load QtSvg: the tray's idle
// glyph at the sizes a start may ask for (the tray still tints it at run
// time), and the application icon at the small sizes a window manager takes.
//
// Usage: nuvrel_prerender_icons OUTPUT_DIR APP_ICON.svg
// Writes OUTPUT_DIR/<name> for each glyph size (see prerenderedImageName),
// OUTPUT_DIR/AppIcon-<side>.argb32 for each icon size, and
// OUTPUT_DIR/prerendered.qrc listing them under ":/prerendered/" and
// ":/images/AppIcon/<side>.argb32".

#include "shell/app_delegate.h"
#include "widgets/svg_image.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>

namespace {

// The raw pixels, as readDrawnImage takes them.
bool write(const QImage& image, const QString& path) {
    QFile file(path);
    return image.format() == QImage::Format_ARGB32_Premultiplied &&
           file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()) ==
               image.sizeInBytes();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR APP_ICON.svg\n", argv[0]);
        return 2;
    }
    const QString outputDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outputDir)) {
        std::fprintf(stderr, "%s: cannot create %s\n", argv[0], argv[1]);
        return 1;
    }
    // The screen scales desktops commonly use; another one draws at start.
    const double ratios[] = {1, 1.25, 1.5, 1.75, 2, 2.5, 3};
    const double points = AppDelegate::statusIconSize;
    QByteArray qrc =
        "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/prerendered\">\n";
    for (const double ratio : ratios) {
        const std::optional<QImage> image =
            nuvrel::renderSVGImage(AppDelegate::nuvrelIconSVG, points, points, ratio);
        if (!image) {
            std::fprintf(stderr, "%s: cannot draw the idle glyph at %g\n", argv[0], ratio);
            return 1;
        }
        const QString name =
            nuvrel::prerenderedImageName(AppDelegate::nuvrelIconSVG.toUtf8(), image->size());
        if (!write(*image, outputDir + QLatin1Char('/') + name)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(name));
            return 1;
        }
        qrc += "    <file>" + name.toLatin1() + "</file>\n";
    }
    qrc += "  </qresource>\n  <qresource prefix=\"/images/AppIcon\">\n";

    QFile appIcon(QString::fromLocal8Bit(argv[2]));
    if (!appIcon.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 1;
    }
    const QString appIconSvg = QString::fromUtf8(appIcon.readAll());
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        const std::optional<QImage> image = nuvrel::renderSVGImage(appIconSvg, side, side, 1);
        const QString name = QStringLiteral("AppIcon-%1.argb32").arg(side);
        if (!image || !write(*image, outputDir + QLatin1Char('/') + name)) {
            std::fprintf(stderr, "%s: cannot draw the application icon at %d\n", argv[0], side);
            return 1;
        }
        qrc += "    <file alias=\"" + QByteArray::number(side) + ".argb32\">" + name.toLatin1() +
               "</file>\n";
    }
    qrc += "  </qresource>\n</RCC>\n";
    QFile list(outputDir + QStringLiteral("/prerendered.qrc"));
    if (!list.open(QIODevice::WriteOnly) || list.write(qrc) != qrc.size()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(list.fileName()));
        return 1;
    }
    return 0;
}
