#include "core/log.h"
#include "core/run_texts.h"
#include "shell/app_delegate.h"

#include <QPointer>

namespace {

const QString defaultProcessTitle = QStringLiteral("Process Clipboard");

// The main-thread half of a delivery; `pasteboard` is the one the text came from.
void deliver(AppDelegate& d, const ProviderOutcome& outcome, const QString& savedTitle,
             Pasteboard& pasteboard) {
    d.isAutoProcessing = false;
    if (d.statusItem && d.statusItem->hasMenu() && !d.statusItem->menu().items.empty())
        d.statusItem->setItemTitle(0, savedTitle);

    if (!outcome.succeeded()) {
        const QString description = outcome.error.description;
        d.lastOperationSucceeded = false;
        nuvrel::logLine(QStringLiteral("API ERROR: ") + description);
        // The alert is modal: the toast and the icon follow its dismissal.
        QPointer<AppDelegate> guard(&d);
        d.showAlert(QStringLiteral("API Error"), description);
        if (!guard)
            return;
        d.showToast(QStringLiteral("❌ Error processing text"), 2.0);
    } else {
        const QString& answer = *outcome.text;
        nuvrel::logLine(nuvrel::answerLengthLine(answer));
        d.lastOperationSucceeded = true;
        pasteboard.clearContents();
        pasteboard.setString(answer);
        // Recorded before anything else can run, so the watcher never takes
        // this write for newly copied text.
        d.lastChangeCount = pasteboard.changeCount();
        d.showNotification(QStringLiteral("Text Enhanced"),
                           QStringLiteral("Enhanced text is now on your clipboard. Use Ctrl+V to "
                                          "paste it."));
        d.showToast(QStringLiteral("✅ Text enhanced! Ready to paste."), 2.0);
        if (d.playNotificationSounds())
            d.desktop.sounds.play(QStringLiteral("Ping"));
    }
    d.updateStatusIcon();
}

// Callable from any thread, also after the delegate is gone: it touches only
// the queue until it is back on the main thread.
void scheduleDelivery(QPointer<AppDelegate> weak, MainQueue& queue, const ProviderOutcome& outcome,
                      const QString& savedTitle, Pasteboard* pasteboard) {
    queue.async([weak, outcome, savedTitle, pasteboard] {
        if (!weak)
            return;
        deliver(*weak, outcome, savedTitle, *pasteboard);
    });
}

} // namespace

void AppDelegate::processClipboardText() {
    if (isAutoProcessing) {
        showNotification(QStringLiteral("Processing in Progress"),
                         QStringLiteral("Please wait for the current processing to complete"));
        return;
    }
    isAutoProcessing = true;

    if (playNotificationSounds())
        desktop.sounds.play(QStringLiteral("Tink"));

    Pasteboard& pasteboard = desktop.pasteboard;
    const std::optional<QString> clipboardText = pasteboard.string();
    if (!clipboardText || clipboardText->isEmpty()) {
        isAutoProcessing = false;
        showNotification(QStringLiteral("Error"),
                         QStringLiteral("Clipboard does not contain text"));
        return;
    }
    const QString text = *clipboardText;
    const QString providerName = currentProvider().rawValue();

    // A password copied on purpose may be processed, but not logged.
    nuvrel::logLine(QStringLiteral("Processing with ") + providerName + QStringLiteral(": ") +
                    (pasteboard.isMarkedSecret() ? QStringLiteral("[secret]...")
                                                 : nuvrel::userTextExcerpt(text)));

    updateStatusIcon();

    QString savedTitle = defaultProcessTitle;
    if (statusItem && statusItem->hasMenu() && !statusItem->menu().items.empty()) {
        savedTitle = statusItem->menu().items.front().title;
        statusItem->setItemTitle(0, QStringLiteral("Processing..."));
    }

    showNotification(QStringLiteral("Processing Text"),
                     QStringLiteral("Nuvrel is enhancing your text with ") + providerName +
                         QStringLiteral("..."));
    showToast(QStringLiteral("Processing text with ") + providerName + QStringLiteral("..."), 2.0);

    auto completion = [weak = QPointer<AppDelegate>(this), queue = &desktop.mainQueue, savedTitle,
                       board = &pasteboard](const ProviderOutcome& outcome) {
        scheduleDelivery(weak, *queue, outcome, savedTitle, board);
    };
    providerClient->sendToProvider(text, makeProcessingSettings(), std::move(completion));
}

void AppDelegate::deliverProcessingResult(const ProviderOutcome& outcome,
                                          const QString& savedTitle) {
    scheduleDelivery(this, desktop.mainQueue, outcome, savedTitle, &desktop.pasteboard);
}

ProcessingSettings AppDelegate::makeProcessingSettings() const {
    ProcessingSettings snapshot;
    snapshot.prompts = prompts;
    snapshot.selectedPromptId = selectedPromptId();
    snapshot.lastUsedPrompt = lastUsedPrompt();
    snapshot.selectedLanguageRaw = selectedLanguageRaw();
    snapshot.selectedProviderRaw = selectedProviderRaw();
    snapshot.apiKey = apiKey();
    snapshot.customModel = customModel();
    return snapshot;
}
