#include "core/log.h"
#include "core/run_texts.h"
#include "core/shortcut_names.h"
#include "shell/app_delegate.h"

#include <QPointer>

void AppDelegate::toggleAutoMode() {
    setAutoModeEnabled(!isAutoModeEnabled());
    if (isAutoModeEnabled()) {
        startClipboardMonitoring();
        showNotification(
            QStringLiteral("Nuvrel Auto Mode Enabled"),
            QStringLiteral("Nuvrel will now monitor your clipboard for text to process."));
    } else {
        stopClipboardMonitoring();
        showNotification(QStringLiteral("Nuvrel Auto Mode Disabled"),
                         QStringLiteral("Clipboard monitoring has been turned off."));
    }
    updateStatusIcon();
    setupMenu();
}

void AppDelegate::stopClipboardMonitoring() {
    if (clipboardMonitor)
        clipboardMonitor->invalidate();
    clipboardMonitor.reset();
    nuvrel::logLine(QStringLiteral("Clipboard monitoring stopped"));
}

void AppDelegate::startClipboardMonitoring() {
    // Stopping first keeps at most one timer, however often this is called.
    stopClipboardMonitoring();
    clipboardMonitor =
        desktop.mainQueue.repeating(timing.pollInterval, [weak = QPointer<AppDelegate>(this)] {
            if (weak)
                weak->checkClipboard();
        });
    nuvrel::logLine(QStringLiteral("Clipboard monitoring started"));
}

void AppDelegate::checkClipboard() {
    // Only the count is read on an idle tick; the text only when it moved.
    const qint64 count = desktop.pasteboard.changeCount();
    if (count == lastChangeCount)
        return;
    lastChangeCount = count;

    // A password stays out of the log and out of notifications.
    if (desktop.pasteboard.isMarkedSecret())
        return;
    const std::optional<QString> text = desktop.pasteboard.string();
    if (!text || text->isEmpty() || text == lastClipboardText)
        return;
    // The keyring is not asked for the key here: a copied key is masked by
    // its shape, and a locked keyring must not prompt on every copy.
    lastClipboardText = *text;
    nuvrel::logLine(QStringLiteral("Clipboard changed: ") + nuvrel::userTextExcerpt(*text));

    if (isAutoModeEnabled() && !isAutoProcessing) {
        desktop.mainQueue.async([weak = QPointer<AppDelegate>(this)] {
            if (weak)
                weak->announceCapturedText();
        });
    }
}

void AppDelegate::announceCapturedText() {
    QString shortcut = QStringLiteral("the process shortcut");
    // Under the portal this is the desktop's trigger text, as in the menu.
    if (const QString text = desktop.shortcuts.displayText(nuvrel::shortcutNames::processText);
        !text.isEmpty())
        shortcut = text;
    showNotification(QStringLiteral("Text Captured"), QStringLiteral("Press ") + shortcut +
                                                          QStringLiteral(" to enhance this text."));
}
