#include "core/log.h"
#include "core/provider_protocol.h"
#include "core/run_texts.h"
#include "shell/app_delegate.h"

#include <QPointer>

#include <memory>
#include <utility>

namespace {

const QString defaultProcessTitle = QStringLiteral("Process Clipboard");

// The main-thread half of a delivery; `pasteboard` is the one the text came from.
void deliver(AppDelegate& d, const ProviderOutcome& outcome, const QString& savedTitle,
             Pasteboard& pasteboard, quint64 run) {
    // A cancelled run has already been wound up.
    if (run != d.runNumber)
        return;
    d.isAutoProcessing = false;
    // Held for this delivery only.
    std::optional<QString> runText = std::exchange(d.runClipboardText, std::nullopt);
    if (outcome.succeeded()) {
        // Whatever is on the clipboard now is what the answer replaces: the
        // copied text, or a newer copy made while the request ran.
        const std::optional<QString> replaced =
            runText && pasteboard.changeCount() == d.runClipboardChangeCount ? std::move(runText)
                                                                             : pasteboard.string();
        // One write replaces whatever the clipboard held: a clear first would
        // be a second change for every program watching the clipboard.
        pasteboard.setString(*outcome.text);
        // Recorded before anything else can run, so the watcher never takes
        // this write for newly copied text.
        d.lastChangeCount = pasteboard.changeCount();
        d.lastClipboardText = *outcome.text;
        d.previousClipboard =
            replaced && !replaced->isEmpty() ? replaced : std::optional<QString>();
    }
    // The rebuilt menu drops "Cancel Request"; its first item gets back the
    // title it had when the run began.
    if (d.statusItem && d.statusItem->hasMenu()) {
        d.setupMenu();
        if (!d.statusItem->menu().items.empty())
            d.statusItem->setItemTitle(0, savedTitle);
    }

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
                      const QString& savedTitle, Pasteboard* pasteboard, quint64 run) {
    queue.async([weak, outcome, savedTitle, pasteboard, run] {
        if (!weak)
            return;
        deliver(*weak, outcome, savedTitle, *pasteboard, run);
    });
}

} // namespace

void AppDelegate::processClipboardText() {
    runProcessing(std::nullopt);
}

void AppDelegate::processWithPrompt(const QString& promptIdText) {
    const std::optional<Prompt> prompt = nuvrel::findPrompt(prompts, promptIdText);
    if (!prompt) {
        nuvrel::logLine(QStringLiteral("No prompt with the id ") + promptIdText);
        return;
    }
    runProcessing(prompt);
}

void AppDelegate::runProcessing(const std::optional<Prompt>& prompt) {
    if (reviewAnswers()) {
        reviewClipboardText(prompt, false);
        return;
    }
    if (isAutoProcessing) {
        showNotification(QStringLiteral("Processing in Progress"),
                         QStringLiteral("Please wait for the current processing to complete"));
        return;
    }
    isAutoProcessing = true;

    if (playNotificationSounds())
        desktop.sounds.play(QStringLiteral("Tink"));

    // The keyring is asked as early as it may be asked, so that its answer
    // travels while the run reads the clipboard, logs and shows its
    // feedback. The request leaves once both the key and the feedback are
    // done, so the run reports in the same order whenever the key comes.
    struct KeyWait {
        bool feedbackShown = false;
        bool abandoned = false; // the run ended before sending
        bool textIn = false;
        bool askOnceTextIn = false; // the keyring is locked
        quint64 run = 0;
        // Whether the outcome came while sending, with no request made (no
        // key, say): shared with the completion, which may outlive the wait.
        std::shared_ptr<bool> sending = std::make_shared<bool>(false);
        std::shared_ptr<bool> endedAtOnce = std::make_shared<bool>(false);
        std::optional<CredentialStore::ReadResult> stored;
        CredentialStore::ReadCallback send;
    };
    auto wait = std::make_shared<KeyWait>();
    const auto keyCame = [wait](const CredentialStore::ReadResult& stored) {
        if (wait->abandoned)
            return;
        if (wait->feedbackShown)
            wait->send(stored);
        else
            wait->stored = stored;
    };
    // A read that may bring up the keyring's unlock prompt, and the saving
    // of a key still being typed in the settings window (which may prompt
    // too), wait until there is text: a run with nothing to send has no
    // business showing a prompt.
    const auto askKeyring = [weak = QPointer<AppDelegate>(this), keyCame] {
        if (!weak)
            return;
        weak->flushPendingSettings();
        weak->desktop.credentials.readAsync(keyCame);
    };
    Pasteboard& pasteboard = desktop.pasteboard;
    // At once for a key the keyring hands over without a prompt. Otherwise,
    // when the clipboard's owner offers text, before the text comes over,
    // which for a long one takes a while; else once it is in.
    enum class Ask { withoutPrompt, beforeText, onceTextIn };
    const Ask ask = !hasPendingSettings()       ? Ask::withoutPrompt
                    : pasteboard.offersString() ? Ask::beforeText
                                                : Ask::onceTextIn;
    if (ask == Ask::withoutPrompt) {
        desktop.credentials.readAsyncWithoutPrompt(
            [weak = QPointer<AppDelegate>(this), wait, keyCame,
             askKeyring](const std::optional<CredentialStore::ReadResult>& stored) {
                if (stored) {
                    keyCame(*stored);
                } else if (!wait->textIn) {
                    wait->askOnceTextIn = true;
                } else if (!wait->abandoned && weak && weak->runNumber == wait->run) {
                    askKeyring();
                }
            });
    } else if (ask == Ask::beforeText) {
        askKeyring();
    }
    const std::optional<QString> clipboardText = pasteboard.string();
    if (!clipboardText || clipboardText->isEmpty()) {
        wait->abandoned = true;
        isAutoProcessing = false;
        showNotification(QStringLiteral("Error"),
                         QStringLiteral("Clipboard does not contain text"));
        return;
    }
    const QString text = *clipboardText;
    wait->textIn = true;
    if (ask == Ask::onceTextIn || wait->askOnceTextIn)
        askKeyring();
    const LLMProvider provider = currentProvider();

    runClipboardText = text;
    runClipboardChangeCount = pasteboard.changeCount();
    const QString providerName = provider.rawValue();

    // A prompt's own shortcut names its prompt wherever the run reports.
    const QString promptNote =
        prompt ? QStringLiteral(" using \"") + prompt->name + QStringLiteral("\"") : QString();
    // A password copied on purpose may be processed, but not logged.
    nuvrel::logLine(QStringLiteral("Processing with ") + providerName + promptNote +
                    QStringLiteral(": ") +
                    (pasteboard.isMarkedSecret() ? QStringLiteral("[secret]...")
                                                 : nuvrel::userTextExcerpt(text)));

    QString savedTitle = defaultProcessTitle;
    if (statusItem && statusItem->hasMenu() && !statusItem->menu().items.empty())
        savedTitle = statusItem->menu().items.front().title;
    const quint64 run = ++runNumber;
    wait->run = run;

    // What the user had chosen when asking counts, whatever changes while
    // the keyring is asked.
    ProcessingSettings snapshot = makeProcessingSettings(QString());
    // The prompt's text for this run only; the selection stays as it is.
    if (prompt)
        snapshot.selectedPromptId = prompt->idText();

    // The keyring may wait for its unlock prompt for minutes. Nothing waits
    // here meanwhile: the menu, shortcuts and commands keep working, and
    // the busy flag turns a second request away. The key is read anew for
    // every run, so one changed with secret-tool is the one used.
    wait->send = [weak = QPointer<AppDelegate>(this), snapshot, text, savedTitle,
                  board = &pasteboard, run, sending = wait->sending,
                  endedAtOnce =
                      wait->endedAtOnce](const CredentialStore::ReadResult& stored) mutable {
        // A run cancelled while the keyring was asked sends nothing.
        if (!weak || run != weak->runNumber)
            return;
        snapshot.apiKey = weak->settings.apiKeyFrom(stored);
        auto completion = [weak, queue = &weak->desktop.mainQueue, savedTitle, board, run, sending,
                           endedAtOnce](const ProviderOutcome& outcome) {
            if (*sending)
                *endedAtOnce = true;
            scheduleDelivery(weak, *queue, outcome, savedTitle, board, run);
        };
        *sending = true;
        weak->providerClient->sendToProvider(text, snapshot, std::move(completion));
        *sending = false;
    };

    showNotification(QStringLiteral("Processing Text"),
                     QStringLiteral("Nuvrel is enhancing your text with ") + providerName +
                         promptNote + QStringLiteral("..."));
    showToast(QStringLiteral("Processing text with ") + providerName + promptNote +
                  QStringLiteral("..."),
              2.0);

    // Every outcome, even one found before sending, is delivered later from
    // the main queue, after the feedback above. A key that has come
    // meanwhile is taken now, so the request leaves before the menu is
    // rebuilt.
    desktop.credentials.deliverArrivedReads();
    wait->feedbackShown = true;
    if (wait->stored) {
        wait->send(*wait->stored);
    } else {
        // The connection's handshakes (TLS for a remote service) go on
        // while the keyring is asked. A request that leaves now opens its
        // own at once, and asking Qt for one ahead would only hold it up.
        providerClient->connectAhead(provider, settings.baseUrl(provider));
    }

    // Drawn once the request is on its way. Qt starts a request from the
    // event loop, so when the key was at hand the menu, which takes longer
    // to rebuild than anything else the run does before it sends, waits a
    // turn; no one can tell the difference. An outcome known at once is
    // delivered after the busy icon and menu, as one that comes later.
    const auto showBusy = [this] {
        updateStatusIcon();
        // Retitles the first item "Processing..." and offers "Cancel Request".
        if (statusItem && statusItem->hasMenu())
            setupMenu();
    };
    if (!wait->stored || *wait->endedAtOnce) {
        showBusy();
    } else {
        desktop.mainQueue.async([weak = QPointer<AppDelegate>(this), run, showBusy] {
            if (weak && weak->isAutoProcessing && weak->runNumber == run)
                showBusy();
        });
    }
}

void AppDelegate::deliverProcessingResult(const ProviderOutcome& outcome,
                                          const QString& savedTitle) {
    scheduleDelivery(this, desktop.mainQueue, outcome, savedTitle, &desktop.pasteboard, runNumber);
}

void AppDelegate::cancelRequest() {
    if (!isAutoProcessing) {
        nuvrel::logLine(QStringLiteral("No request is running; nothing to cancel"));
        return;
    }
    // Marked first: the abort below finishes the request at once, and its
    // outcome (which reads like a timeout) must find no run to report to.
    ++runNumber;
    providerClient->cancelRunning();
    isAutoProcessing = false;
    runClipboardText.reset();
    lastOperationSucceeded = false;
    setupMenu();
    nuvrel::logLine(QStringLiteral("Request cancelled"));
    showNotification(QStringLiteral("Request Cancelled"),
                     QStringLiteral("The clipboard was left as it was."));
    updateStatusIcon();
}

void AppDelegate::restorePreviousClipboard() {
    if (!previousClipboard) {
        nuvrel::logLine(QStringLiteral("No previous clipboard text to restore"));
        return;
    }
    const QString text = *previousClipboard;
    Pasteboard& pasteboard = desktop.pasteboard;
    const std::optional<QString> replaced = pasteboard.string();
    pasteboard.setString(text);
    // The program's own write: auto mode does not announce it.
    lastChangeCount = pasteboard.changeCount();
    lastClipboardText = text;
    // One level, swapped: a second restore brings the answer back.
    previousClipboard = replaced && !replaced->isEmpty() ? replaced : std::optional<QString>();
    nuvrel::logLine(QStringLiteral("Clipboard restored"));
    showNotification(QStringLiteral("Clipboard Restored"),
                     QStringLiteral("Your previous text is back on the clipboard."));
    setupMenu();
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
    snapshot.storedBaseUrl =
        settings.baseUrl(nuvrel::providerFromRaw(snapshot.selectedProviderRaw));
    return snapshot;
}
