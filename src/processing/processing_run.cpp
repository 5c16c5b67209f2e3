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
        // One write replaces whatever the clipboard held: a clear first would
        // be a second change for every program watching the clipboard.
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

    nuvrel::logLine(QStringLiteral("Processing with ") + providerName + QStringLiteral(": ") +
                    nuvrel::userTextExcerpt(text));

    const bool hasMenu = statusItem && statusItem->hasMenu() && !statusItem->menu().items.empty();
    const QString savedTitle =
        hasMenu ? statusItem->menu().items.front().title : defaultProcessTitle;

    updateStatusIcon();
    if (hasMenu)
        statusItem->setItemTitle(0, QStringLiteral("Processing..."));
    showNotification(QStringLiteral("Processing Text"),
                     QStringLiteral("Nuvrel is enhancing your text with ") + providerName +
                         QStringLiteral("..."));
    showToast(QStringLiteral("Processing text with ") + providerName + QStringLiteral("..."), 2.0);

    // What the user had chosen when asking counts, whatever changes while
    // the keyring is asked.
    flushPendingSettings();
    ProcessingSettings snapshot = makeProcessingSettings(QString());

    // The keyring may wait for its unlock prompt for minutes. Nothing waits
    // here meanwhile: the menu, shortcuts and commands keep working, and
    // the busy flag turns a second request away. The key is read anew for
    // every run, so one changed with secret-tool is the one used. Every
    // outcome, even one found before sending, is delivered later from the
    // main queue, after the feedback above.
    desktop.credentials.readAsync(
        [weak = QPointer<AppDelegate>(this), snapshot, text, savedTitle,
         board = &pasteboard](const CredentialStore::ReadResult& stored) mutable {
            if (!weak)
                return;
            snapshot.apiKey = weak->settings.apiKeyFrom(stored);
            auto completion = [weak, queue = &weak->desktop.mainQueue, savedTitle,
                               board](const ProviderOutcome& outcome) {
                scheduleDelivery(weak, *queue, outcome, savedTitle, board);
            };
            weak->providerClient->sendToProvider(text, snapshot, std::move(completion));
        });
}

void AppDelegate::deliverProcessingResult(const ProviderOutcome& outcome,
                                          const QString& savedTitle) {
    scheduleDelivery(this, desktop.mainQueue, outcome, savedTitle, &desktop.pasteboard);
}

ProcessingSettings AppDelegate::makeProcessingSettings() const {
    return makeProcessingSettings(apiKey());
}

ProcessingSettings AppDelegate::makeProcessingSettings(const QString& key) const {
    ProcessingSettings snapshot;
    snapshot.prompts = prompts;
    snapshot.selectedPromptId = selectedPromptId();
    snapshot.lastUsedPrompt = lastUsedPrompt();
    snapshot.selectedLanguageRaw = selectedLanguageRaw();
    snapshot.selectedProviderRaw = selectedProviderRaw();
    snapshot.apiKey = key;
    snapshot.customModel = customModel();
    return snapshot;
}
