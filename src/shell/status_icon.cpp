#include "shell/app_delegate.h"

#include "widgets/svg_image.h"

#include <QPointer>

namespace {

// Paint attributes of one variant of the glyph; an empty text leaves the
// attribute out.
struct GlyphPaint {
    QString groupFill;
    QString bodyFill;
    QString bodyStroke;
    QString kernelFill;
    QString leafFill;
    QString leafStroke;
    QString strokeWidth; // of the body and the leaves
};

QString attribute(const char* name, const QString& value) {
    if (value.isEmpty())
        return {};
    return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), value);
}

// All variants are the same drawing: an upright oval body, twelve kernels in
// four rows of three, and two leaves; only the paint differs.
QString glyphSVG(const GlyphPaint& p) {
    static const int kernels[12][2] = {{26, 18}, {32, 15}, {38, 18}, {26, 26}, {32, 23}, {38, 26},
                                       {26, 34}, {32, 31}, {38, 34}, {26, 42}, {32, 39}, {38, 42}};
    const QString strokeWidth = attribute("stroke-width", p.strokeWidth);
    QString svg =
        QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">");
    svg += QStringLiteral("<g") + attribute("fill", p.groupFill) + QStringLiteral(">");
    svg += QStringLiteral("<path d=\"M32 8c-6 0-11 8-11 24s5 24 11 24 11-8 11-24S38 8 32 8z\"") +
           attribute("fill", p.bodyFill) + attribute("stroke", p.bodyStroke) + strokeWidth +
           QStringLiteral("/>");
    for (const auto& k : kernels)
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"2.5\"").arg(k[0]).arg(k[1]) +
               attribute("fill", p.kernelFill) + QStringLiteral("/>");
    const QString leaf = attribute("fill", p.leafFill) + attribute("stroke", p.leafStroke) +
                         strokeWidth + QStringLiteral("/>");
    svg += QStringLiteral("<path d=\"M22 18c-6-2-12 2-16 6 6 2 12 2 16-6z\"") + leaf;
    svg += QStringLiteral("<path d=\"M42 18c6-2 12 2 16 6-6 2-12 2-16-6z\"") + leaf;
    svg += QStringLiteral("</g></svg>");
    return svg;
}

} // namespace

// The monochrome variant inherits one colour everywhere, so it is a pure
// silhouette; the tray draws it in the panel's text colour.
const QString AppDelegate::nuvrelIconSVG =
    glyphSVG({QStringLiteral("currentColor"), {}, {}, {}, {}, {}, {}});
const QString AppDelegate::nuvrelColoredIconSVG = glyphSVG({{},
                                                            QStringLiteral("gold"),
                                                            QStringLiteral("darkorange"),
                                                            QStringLiteral("yellow"),
                                                            QStringLiteral("green"),
                                                            QStringLiteral("darkgreen"),
                                                            QStringLiteral("2")});
const QString AppDelegate::nuvrelGreenIconSVG = glyphSVG({{},
                                                          QStringLiteral("#32CD32"),
                                                          QStringLiteral("#006400"),
                                                          QStringLiteral("#7CFC00"),
                                                          QStringLiteral("#008000"),
                                                          QStringLiteral("#006400"),
                                                          QStringLiteral("2")});
const QString AppDelegate::nuvrelYellowIconSVG = glyphSVG({{},
                                                           QStringLiteral("#FFD700"),
                                                           QStringLiteral("#FFA500"),
                                                           QStringLiteral("#FFFF00"),
                                                           QStringLiteral("#8FBC8F"),
                                                           QStringLiteral("#006400"),
                                                           QStringLiteral("2")});

const QString AppDelegate::nuvrelSymbolicIconName = QStringLiteral("nuvrel-symbolic");

// A fixed blue, not the theme's selection colour (orange or purple under some
// themes): it keeps 3.4:1 or more against light (#e0e0e0) and dark (#202020)
// panels.
const QColor AppDelegate::autoModeTint = QColor(0x1C, 0x71, 0xD8);

void AppDelegate::updateStatusIcon() {
    if (!statusItem || !statusItem->hasButton())
        return;

    if (isAutoProcessing) {
        if (const auto image =
                nuvrel::renderSVGImage(nuvrelYellowIconSVG, statusIconSize, statusIconSize))
            statusItem->setImage(*image, false);
        if (processingTimer)
            return; // one pulse at a time, or the rhythm would double
        QPointer<AppDelegate> weak(this);
        MainQueue* queue = &desktop.mainQueue;
        processingTimer = desktop.mainQueue.repeating(timing.pulseInterval, [weak, queue] {
            queue->async([weak] {
                if (!weak || !weak->statusItem || !weak->statusItem->hasButton())
                    return;
                // A tick queued just before the run ended would dim the
                // success or idle look that has replaced the pulse.
                if (!weak->isAutoProcessing || !weak->processingTimer)
                    return;
                StatusItem& button = *weak->statusItem;
                // The pulse only fades; rendering again on every tick would
                // cost for nothing.
                button.setAlphaValue(button.alphaValue() == 1.0 ? 0.5 : 1.0);
            });
        });
        return;
    }

    if (lastOperationSucceeded) {
        if (const auto image =
                nuvrel::renderSVGImage(nuvrelGreenIconSVG, statusIconSize, statusIconSize))
            statusItem->setImage(*image, false);
        statusItem->setAlphaValue(1.0);
        if (processingTimer) {
            processingTimer->invalidate();
            processingTimer.reset();
        }
        QPointer<AppDelegate> weak(this);
        desktop.mainQueue.after(timing.successTimeout, [weak] {
            if (!weak)
                return;
            weak->lastOperationSucceeded = false;
            weak->updateStatusIcon();
        });
        return;
    }

    if (const auto image = nuvrel::renderSVGImage(nuvrelIconSVG, statusIconSize, statusIconSize))
        statusItem->setImage(*image, true);
    statusItem->setContentTintColor(isAutoModeEnabled() ? std::optional<QColor>(autoModeTint)
                                                        : std::nullopt);
    statusItem->setAlphaValue(1.0);
    if (processingTimer) {
        processingTimer->invalidate();
        processingTimer.reset();
    }
}
