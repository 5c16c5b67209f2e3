#include "core/log.h"
#include "feedback/toast_overlay.h"
#include "shell/app_delegate.h"
#include "widgets/svg_image.h"
#include "widgets/system_symbol.h"

#include <QPainter>

namespace {

// Colours every painted pixel of a template image, keeping its coverage.
QImage tinted(QImage image, const QColor& colour) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), image.size()), colour);
    return image;
}

QImage toastIcon(const QWidget* host) {
    const double size = ToastOverlay::iconSize;
    if (const auto glyph = nuvrel::renderSVGImage(AppDelegate::nuvrelIconSVG, size, size,
                                                  host->devicePixelRatioF()))
        // The accent colour: Qt has no accent role, the selection colour is the nearest.
        return tinted(*glyph, host->palette().color(QPalette::Highlight));
    if (const auto bubble = nuvrel::systemSymbolImage(QStringLiteral("text.bubble"), size, size))
        return tinted(*bubble, QColor(52, 199, 89)); // the system green
    return {};
}

} // namespace

void AppDelegate::showToast(const QString& message, double duration) {
    nuvrel::logLine(QStringLiteral("TOAST: ") + message);
    QWidget* host = ToastOverlay::hostWindow();
    if (!host)
        return;
    auto* toast = new ToastOverlay(host, message, toastIcon(host));
    toast->start(timing.toastFade, duration, desktop.mainQueue);
}
