#include "feedback/toast_overlay.h"

#include "desktop/main_queue.h"
#include "widgets/geometry.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>

namespace {

int milliseconds(double seconds) {
    return std::max(0, qRound(seconds * 1000.0));
}

} // namespace

ToastOverlay::ToastOverlay(QWidget* host, const QString& message, const QImage& icon)
    : QWidget(host), fullMessage(message) {
    setObjectName(QStringLiteral("nuvrelToast"));
    // A passing notice: clicks go to the window underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);

    textLabel = new QLabel(this);
    textLabel->setObjectName(QStringLiteral("nuvrelToastLabel"));
    textLabel->setTextFormat(Qt::PlainText);
    textLabel->setFont(messageFont());
    textLabel->setForegroundRole(QPalette::Text);
    textLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The lines are broken here rather than by the label, so that what is
    // shown is exactly two lines at most, the second one elided.
    textLabel->setWordWrap(false);
    textLabel->setText(fitToTwoLines(message, textLabel->font(), 230));
    nuvrel::placeAt(textLabel, 54, 0, 230, 60, panelHeight);

    iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("nuvrelToastIcon"));
    iconLabel->setPixmap(QPixmap::fromImage(icon));
    nuvrel::placeAt(iconLabel, 16, 18, iconSize, iconSize, panelHeight);

    opacityEffect = new QGraphicsOpacityEffect(this);
    opacityEffect->setOpacity(0.0);
    setGraphicsEffect(opacityEffect);

    place();
    host->installEventFilter(this);
}

double ToastOverlay::opacity() const {
    return opacityEffect->opacity();
}

QFont ToastOverlay::messageFont() {
    QFont font = QApplication::font();
    // 13 points of the original desktop, where a point is a logical pixel
    // like every frame of the panel: at Qt's 13 pt (17 px) "Processing text
    // with Anthropic..." would no longer fit the 230-pixel line.
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

QString ToastOverlay::fitToTwoLines(const QString& message, const QFont& font, int width) {
    // Line breaks in the message stay line breaks; the layout needs them as
    // Unicode line separators (same length, so positions still match).
    QString text = message;
    text.replace(u'\n', QChar::LineSeparator);

    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(width);
    layout.endLayout();
    if (layout.lineCount() <= 1)
        return message;

    auto lineText = [&](int index) {
        const QTextLine line = layout.lineAt(index);
        QString part = text.mid(line.textStart(), line.textLength());
        part.replace(QChar::LineSeparator, u' ');
        while (!part.isEmpty() && part.back().isSpace())
            part.chop(1);
        return part;
    };
    if (layout.lineCount() == 2)
        return lineText(0) + u'\n' + lineText(1);

    QString rest = text.mid(layout.lineAt(1).textStart());
    rest.replace(QChar::LineSeparator, u' ');
    const QString second = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    return lineText(0) + u'\n' + second;
}

QWidget* ToastOverlay::hostWindow() {
    QList<QWidget*> windows;
    const QWidgetList topLevels = QApplication::topLevelWidgets();
    for (QWidget* w : topLevels) {
        if (!w->isWindow() || !w->isVisible() || w->isMinimized())
            continue;
        const Qt::WindowType type = w->windowType();
        if (type != Qt::Window && type != Qt::Dialog)
            continue;
        // The tray icon's own embedding widget is a plain window to Qt.
        if (w->inherits("QSystemTrayIconSys") || qobject_cast<ToastOverlay*>(w))
            continue;
        windows.append(w);
    }
    if (windows.isEmpty())
        return nullptr;
    // Qt lists top-level widgets in no particular order. Native window ids are
    // handed out in increasing order, so they give the windows' creation order.
    return *std::min_element(windows.begin(), windows.end(), [](QWidget* a, QWidget* b) {
        return a->internalWinId() < b->internalWinId();
    });
}

void ToastOverlay::place() {
    const QWidget* host = parentWidget();
    if (!host)
        return;
    nuvrel::placeAt(this, (host->width() - panelWidth) * 0.5, bottomMargin, panelWidth, panelHeight,
                    host->height());
}

bool ToastOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Positions count from the host's lower left, so a resize moves the panel.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void ToastOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The text field colours, a little see-through, so the panel stands out
    // from the window behind it in light and dark themes alike.
    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.9f);
    QColor edge = palette().color(QPalette::Text);
    edge.setAlphaF(0.18f);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8.0, 8.0);
}

void ToastOverlay::setStage(Stage stage) {
    currentStage = stage;
    Q_EMIT stageChanged(stage);
}

void ToastOverlay::animateOpacity(double to, double seconds, std::function<void()> done) {
    const int ms = milliseconds(seconds);
    if (ms == 0) {
        // Same shape as a real animation: the end is reported from the event loop.
        opacityEffect->setOpacity(to);
        QTimer::singleShot(0, this, std::move(done));
        return;
    }
    auto* animation = new QPropertyAnimation(opacityEffect, "opacity", this);
    animation->setDuration(ms);
    animation->setStartValue(opacityEffect->opacity());
    animation->setEndValue(to);
    connect(animation, &QPropertyAnimation::finished, this, std::move(done));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastOverlay::start(double fade, double duration, MainQueue& queue) {
    show();
    raise();
    setStage(Stage::fadingIn);
    animateOpacity(1.0, fade, [this, fade, duration, &queue] {
        setStage(Stage::shown);
        // The host may close while the toast waits; then the toast is gone too.
        QPointer<ToastOverlay> self(this);
        queue.after(duration, [self, fade] {
            if (self)
                self->fadeOut(fade);
        });
    });
}

void ToastOverlay::fadeOut(double fade) {
    setStage(Stage::fadingOut);
    animateOpacity(0.0, fade, [this] {
        hide();
        setStage(Stage::removed);
        deleteLater();
    });
}
