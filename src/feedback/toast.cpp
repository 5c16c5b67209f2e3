#include "core/log.h"
#include "feedback/toast_overlay.h"
#include "shell/app_delegate.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QThread>

namespace {

// The program's glyph at `size` logical pixels, sharp at `ratio`; null when
// the text is not a readable SVG.
QImage renderGlyph(const QString& svg, int size, qreal ratio) {
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid())
        return {};
    const int pixels = qCeil(size * ratio);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    image.setDevicePixelRatio(ratio);
    return image;
}

QImage tinted(QImage image, const QColor& colour) {
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), image.size()), colour);
    return image;
}

// Stands in for the glyph: a speech bubble with two lines of text.
QImage textBubble(int size, qreal ratio) {
    const int pixels = qCeil(size * ratio);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(ratio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor green(52, 199, 89);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(2, 3, 20, 14), 4, 4);
    bubble.moveTo(6, 16);
    bubble.lineTo(6, 21);
    bubble.lineTo(11, 16);
    painter.setPen(QPen(green, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(bubble.simplified());
    painter.drawLine(QPointF(6.5, 8), QPointF(17.5, 8));
    painter.drawLine(QPointF(6.5, 12), QPointF(14, 12));
    return image;
}

QImage toastIcon(const QWidget* host) {
    const qreal ratio = host->devicePixelRatioF();
    const QImage glyph = renderGlyph(AppDelegate::nuvrelIconSVG, ToastOverlay::iconSize, ratio);
    if (glyph.isNull())
        return textBubble(ToastOverlay::iconSize, ratio);
    // The accent colour: Qt has no accent role, the selection colour is the nearest.
    return tinted(glyph, host->palette().color(QPalette::Highlight));
}

} // namespace

void AppDelegate::showToast(const QString& message, double duration) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        // The hop keeps the delegate rather than watching it: the delegate is
        // made before launch and lives until the process ends, so `this` is
        // still there when the main queue runs the block.
        desktop.mainQueue.async([this, message, duration] { showToast(message, duration); });
        return;
    }
    nuvrel::logLine(QStringLiteral("TOAST: ") + message);
    QWidget* host = ToastOverlay::hostWindow();
    if (!host)
        return;
    auto* toast = new ToastOverlay(host, message, toastIcon(host));
    toast->start(timing.toastFade, duration, desktop.mainQueue);
}
