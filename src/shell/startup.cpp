#include "shell/app_delegate.h"

#include "core/log.h"
#include "core/shortcut_names.h"
#include "widgets/svg_image.h"
#include "widgets/system_symbol.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QPointer>

#include <algorithm>

namespace {

// The application icon: the small sizes drawn at build time, read only when
// one is shown (at start, the tray's window hands them all to the window
// manager), the larger ones drawn from the SVG when first asked for. Qt's own
// engines would load every image plugin, QtSvg among them, at start.
class AppIconEngine : public QIconEngine {
public:
    AppIconEngine(QMap<int, QString> drawn, QString svgPath)
        : drawn(std::move(drawn)), svgPath(std::move(svgPath)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::max(size.width(), size.height());
        std::optional<QImage> image;
        const auto it = drawn.lowerBound(side);
        if (it != drawn.end()) {
            image = nuvrel::readDrawnImage(it.value(), QSize(it.key(), it.key()));
        } else if (QFile file(svgPath); file.open(QIODevice::ReadOnly)) {
            image = nuvrel::renderSVGImage(QString::fromUtf8(file.readAll()), side, side, 1);
        }
        if (!image)
            return {};
        if (image->size() != size)
            *image = image->scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        image->setDevicePixelRatio(1);
        return QPixmap::fromImage(std::move(*image));
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const int side : drawn.keys())
            sizes.append(QSize(side, side));
        return sizes;
    }
    bool isNull() override { return drawn.isEmpty(); }
    QString key() const override { return QStringLiteral("AppIconEngine"); }
    QIconEngine* clone() const override { return new AppIconEngine(drawn, svgPath); }

private:
    QMap<int, QString> drawn; // by side, in pixels
    QString svgPath;
};

// A named image among the program's resources, as an icon, or none.
std::optional<QIcon> resourceIcon(const QString& name) {
    // Sizes drawn at build time (":/images/<name>/<side>.argb32") with the
    // SVG for the rest: see AppIconEngine.
    const QString svgPath = QStringLiteral(":/images/") + name + QStringLiteral(".svg");
    QMap<int, QString> drawn;
    const QString folder = QStringLiteral(":/images/") + name;
    for (const QString& file : QDir(folder).entryList(QDir::Files)) {
        bool number = false;
        const int side = file.endsWith(QLatin1String(".argb32"))
                             ? QStringView(file).chopped(7).toInt(&number)
                             : 0;
        if (number && side > 0)
            drawn.insert(side, folder + QLatin1Char('/') + file);
    }
    if (!drawn.isEmpty() && QFile::exists(svgPath))
        return QIcon(new AppIconEngine(std::move(drawn), svgPath));
    for (const QString& suffix : {QStringLiteral(".svg"), QStringLiteral(".png")}) {
        const QString path = QStringLiteral(":/images/") + name + suffix;
        if (QFile::exists(path)) {
            QIcon icon(path);
            if (!icon.isNull())
                return icon;
        }
    }
    return std::nullopt;
}

} // namespace

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Permission is asked for, not waited for.
    requestNotificationAuthorization();

    // 2.
    setApplicationIcon();

    // 3, 4.
    loadPrompts();
    if (prompts.isEmpty())
        seedDefaultPrompt();

    // 5. The item lives for the whole process; its menu reaches the delegate
    // through the action handler, never keeping it alive.
    statusItem = &desktop.statusItem;
    statusItem->install();
    QPointer<AppDelegate> weak(this);
    statusItem->setActionHandler([weak](const MenuItem& sender) {
        if (weak)
            weak->performAction(sender);
    });

    // 6.
    if (statusItem->hasButton()) {
        if (const auto image =
                nuvrel::renderSVGImage(nuvrelIconSVG, statusIconSize, statusIconSize)) {
            statusItem->setTemplateIconName(nuvrelSymbolicIconName);
            statusItem->setImage(*image, true);
            nuvrel::logLine(QStringLiteral("✅ Successfully loaded nuvrel icon"));
        } else {
            if (const auto symbol = nuvrel::systemSymbolImage(QStringLiteral("text.bubble"),
                                                              statusIconSize, statusIconSize))
                statusItem->setImage(*symbol, true);
            nuvrel::logLine(QStringLiteral("❌ Failed to load nuvrel icon"));
        }
        updateStatusIcon();
    }

    // 7 to 9.
    loadLanguagePreferences();
    setupMenu();
    registerShortcuts();

    // 10. Text already on the clipboard at launch is not new.
    lastChangeCount = desktop.pasteboard.changeCount();

    // 11.
    if (isAutoModeEnabled())
        startClipboardMonitoring();

    // 12.
    registerLanguageShortcuts();
    registerPromptShortcuts();

    logEndpointsInForce();
}

void AppDelegate::registerShortcuts() {
    using Action = void (AppDelegate::*)();
    const std::pair<QString, Action> bindings[] = {
        {nuvrel::shortcutNames::processText, &AppDelegate::processSelection},
        {nuvrel::shortcutNames::toggleMonitoring, &AppDelegate::toggleAutoMode},
        {nuvrel::shortcutNames::switchLanguage, &AppDelegate::cycleLanguage},
        {nuvrel::shortcutNames::askNuvrel, &AppDelegate::askNuvrel},
    };
    QPointer<AppDelegate> weak(this);
    MainQueue* queue = &desktop.mainQueue;
    // The menu follows the shortcuts' texts (which the desktop may change at
    // any time when it owns the triggers) through the delegate's own change
    // handler.
    for (const auto& [name, action] : bindings) {
        // Never act inside the registry's callback: the registry may be in the
        // middle of its own event handling, and an action may open a dialog.
        desktop.shortcuts.addKeyUpHandler(name, [weak, queue, action] {
            queue->async([weak, action] {
                if (weak)
                    (weak.data()->*action)();
            });
        });
    }
}

void AppDelegate::setApplicationIcon() {
    for (const QString& name : {QStringLiteral("AppIcon"), QStringLiteral("nuvrel_icon")}) {
        if (const auto icon = resourceIcon(name)) {
            desktop.application.setApplicationIcon(*icon);
            return;
        }
    }
}
