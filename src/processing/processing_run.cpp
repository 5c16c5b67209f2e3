#include "core/log.h"
#include "core/provider_protocol.h"
#include "core/run_texts.h"
#include "core/step_trace.h"
#include "processing/replace_selection.h"
#include "shell/app_delegate.h"

#include <QPointer>

#include <memory>
#include <utility>

// A snapshot being taken; those who need it wait for it.
struct AppDelegate::PendingSnapshot {
    std::optional<ClipboardSnapshot> snapshot;
    QList<std::function<void(const ClipboardSnapshot&)>> waiting;

    void arrived(const ClipboardSnapshot& s) {
        snapshot = s;
        for (const auto& w : std::exchange(waiting, {}))
            w(s);
    }
};

namespace {

const QString defaultProcessTitle = QStringLiteral("Process Clipboard");

// What an answer written now replaces, every format of it: the clipboard
// the run read, or a newer copy made while the request ran. `then` runs
// once it is known, only while the run is still the current one.
void withReplacedClipboard(AppDelegate& d, quint64 run,
                           std::function<void(const ClipboardSnapshot&)> then) {
    Pasteboard& pasteboard = d.desktop.pasteboard;
    const qint64 countNow = pasteboard.changeCount();
    auto checked = [weak = QPointer<AppDelegate>(&d), run, countNow,
                    then](const ClipboardSnapshot& replaced) {
        if (!weak || weak->runNumber != run)
            return;
        // A copy made while the snapshot was read is the one replaced.
        if (weak->desktop.pasteboard.changeCount() != countNow) {
            weak->runSnapshot.reset();
            withReplacedClipboard(*weak, run, then);
            return;
        }
        then(replaced);
    };
    const std::shared_ptr<AppDelegate::PendingSnapshot> pending = d.runSnapshot;
    if (pending && countNow == d.runClipboardChangeCount) {
        if (pending->snapshot)
            checked(*pending->snapshot);
        else
            pending->waiting.append(std::move(checked));
        return;
    }
    pasteboard.takeSnapshot(std::move(checked));
}

// Where an answer went.
enum class Placed {
    onClipboard,   // as always
    inSelection,   // pasted over the selection; the user's clipboard is back
    notPasted,     // meant for the selection, but left on the clipboard
    notPastedKept, // the same, already written by the paste attempt
};

// The main-thread half of a delivery; `pasteboard` is the one the text came
// from. For an answer, `replaced` is what it replaces on the clipboard.
void deliver(AppDelegate& d, const ProviderOutcome& outcome, const QString& savedTitle,
             Pasteboard& pasteboard, quint64 run,
             const std::optional<ClipboardSnapshot>& replaced = std::nullopt,
             Placed placed = Placed::onClipboard) {
    // A cancelled run has already been wound up.
    if (run != d.runNumber)
        return;
    d.isAutoProcessing = false;
    nuvrel::traceStep("answer-in");
    d.runSnapshot.reset();
    d.selectionRun = 0;
    bool written = false;
    if (outcome.succeeded()) {
        // One write replaces whatever the clipboard held: a clear first would
        // be a second change for every program watching the clipboard.
        if (placed == Placed::onClipboard || placed == Placed::notPasted)
            pasteboard.setString(*outcome.text);
        nuvrel::traceStep("clipboard-written");
        // Recorded before anything else can run, so the watcher never takes
        // this write for newly copied text.
        d.lastChangeCount = pasteboard.changeCount();
        // Success is what the user will paste, read back from the clipboard
        // the run reports on: a compositor may refuse or drop the write.
        written = placed == Placed::inSelection || pasteboard.holdsWrite(*outcome.text);
        if (placed == Placed::inSelection) {
            // The user's clipboard is back; Restore puts the answer there.
            d.lastClipboardText = replaced ? replaced->text() : std::nullopt;
            d.previousClipboard = ClipboardSnapshot::ofText(*outcome.text);
        } else if (written) {
            d.lastClipboardText = *outcome.text;
            d.previousClipboard =
                replaced && replaced->hasContent() ? replaced : std::optional<ClipboardSnapshot>();
        }
    }
    // The rebuilt menu drops "Cancel Request"; its first item gets back the
    // title it had when the run began.
    if (d.statusItem && d.statusItem->hasMenu()) {
        d.setupMenu();
        if (!d.statusItem->menu().items.empty())
            d.statusItem->setItemTitle(0, savedTitle);
    }

    if (!outcome.succeeded() || !written) {
        const QString description =
            outcome.succeeded() ? QStringLiteral("The answer could not be put on the clipboard.")
                                : outcome.error.description;
        d.lastOperationSucceeded = false;
        if (outcome.succeeded()) {
            nuvrel::logLine(nuvrel::answerLengthLine(*outcome.text));
            nuvrel::logLine(QStringLiteral("CLIPBOARD ERROR: ") + description);
        } else {
            nuvrel::logLine(QStringLiteral("API ERROR: ") + description);
        }
        // The alert is modal: the toast and the icon follow its dismissal.
        QPointer<AppDelegate> guard(&d);
        d.showAlert(outcome.succeeded() ? QStringLiteral("Clipboard Error")
                                        : QStringLiteral("API Error"),
                    description);
        if (!guard)
            return;
        d.showToast(QStringLiteral("❌ Error processing text"), 2.0);
    } else {
        const QString& answer = *outcome.text;
        nuvrel::logLine(nuvrel::answerLengthLine(answer));
        d.lastOperationSucceeded = true;
        if (placed == Placed::inSelection) {
            d.showNotification(QStringLiteral("Text Enhanced"),
                               QStringLiteral("Your selection was replaced."));
        } else if (placed == Placed::onClipboard) {
            d.showNotification(QStringLiteral("Text Enhanced"),
                               QStringLiteral("Enhanced text is now on your clipboard. Use "
                                              "Ctrl+V to paste it."));
        } else {
            d.showNotification(QStringLiteral("Text Enhanced"),
                               QStringLiteral("Not pasted: press Ctrl+V to paste the answer."));
        }
        d.showToast(QStringLiteral("✅ Text enhanced! Ready to paste."), 2.0);
        if (d.playNotificationSounds())
            d.desktop.sounds.play(QStringLiteral("Ping"));
    }
    d.updateStatusIcon();
}

// The answer goes where the selection was; where it cannot, it stays on
// the clipboard, and nothing is lost.
void pasteOverSelection(AppDelegate& d, const ProviderOutcome& outcome, const QString& savedTitle,
                        Pasteboard& pasteboard, quint64 run) {
    d.selectionReplacer->paste(*outcome.text, [weak = QPointer<AppDelegate>(&d), outcome,
                                               savedTitle, board = &pasteboard,
                                               run](ReplaceSelection::Pasted pasted,
                                                    const std::optional<ClipboardSnapshot>& user) {
        if (!weak || run != weak->runNumber)
            return;
        using Pasted = ReplaceSelection::Pasted;
        switch (pasted) {
        case Pasted::pasted:
            nuvrel::logLine(QStringLiteral("Answer pasted over the selection"));
            deliver(*weak, outcome, savedTitle, *board, run, user, Placed::inSelection);
            return;
        case Pasted::focusMoved:
            nuvrel::logLine(QStringLiteral("Not pasted: another window has the keyboard"));
            withReplacedClipboard(
                *weak, run,
                [weak, outcome, savedTitle, board, run](const ClipboardSnapshot& replaced) {
                    deliver(*weak, outcome, savedTitle, *board, run, replaced, Placed::notPasted);
                });
            return;
        case Pasted::notFetched:
        case Pasted::refused:
            nuvrel::logLine(pasted == Pasted::refused
                                ? QStringLiteral("Not pasted: the desktop refused the keys")
                                : QStringLiteral("Not pasted: the window did not take it"));
            deliver(*weak, outcome, savedTitle, *board, run, user, Placed::notPastedKept);
            return;
        case Pasted::cancelled:
            return;
        }
    });
}

// Callable from any thread, also after the delegate is gone: it touches only
// the queue until it is back on the main thread.
void scheduleDelivery(QPointer<AppDelegate> weak, MainQueue& queue, const ProviderOutcome& outcome,
                      const QString& savedTitle, Pasteboard* pasteboard, quint64 run) {
    queue.async([weak, outcome, savedTitle, pasteboard, run] {
        if (!weak)
            return;
        if (!outcome.succeeded() || run != weak->runNumber) {
            deliver(*weak, outcome, savedTitle, *pasteboard, run);
            return;
        }
        if (run == weak->selectionRun && weak->selectionReplacer) {
            pasteOverSelection(*weak, outcome, savedTitle, *pasteboard, run);
            return;
        }
        withReplacedClipboard(
            *weak, run,
            [weak, outcome, savedTitle, pasteboard, run](const ClipboardSnapshot& replaced) {
                deliver(*weak, outcome, savedTitle, *pasteboard, run, replaced);
            });
    });
}

} // namespace

void AppDelegate::processClipboardText() {
    runProcessing(std::nullopt);
}

void AppDelegate::processSelection() {
    runOnSelection(std::nullopt);
}

void AppDelegate::processWithPrompt(const QString& promptIdText) {
    const std::optional<Prompt> prompt = nuvrel::findPrompt(prompts, promptIdText);
    if (!prompt) {
        nuvrel::logLine(QStringLiteral("No prompt with the id ") + promptIdText);
        return;
    }
    runOnSelection(prompt);
}

ReplaceSelection& AppDelegate::replacer() {
    if (!selectionReplacer)
        selectionReplacer = std::make_shared<ReplaceSelection>(desktop.keys, desktop.pasteboard);
    // The sentinel, the put-back clipboard and the offered answer are the
    // program's own writes: auto mode never announces them.
    selectionReplacer->ownWrite = [this] { lastChangeCount = desktop.pasteboard.changeCount(); };
    return *selectionReplacer;
}

void AppDelegate::runOnSelection(const std::optional<Prompt>& prompt) {
    if (reviewAnswers()) {
        reviewSelection(prompt, false);
        return;
    }
    if (!replaceSelection() || !desktop.keys.canSendKeys() || isAutoProcessing) {
        runProcessing(prompt);
        return;
    }
    takeSelection([this, prompt](const std::optional<QString>& selected) {
        // With nothing selected, the clipboard is the user's again: it is
        // what gets processed.
        runProcessing(prompt, selected);
    });
}

void AppDelegate::takeSelection(std::function<void(const std::optional<QString>&)> then) {
    ReplaceSelection& selection = replacer();
    // Busy from here: a second press is turned away, and Cancel reaches
    // the steps before the request.
    isAutoProcessing = true;
    const quint64 run = ++runNumber;
    selection.take([weak = QPointer<AppDelegate>(this), run,
                    then = std::move(then)](const ReplaceSelection::Selection& taken) {
        if (!weak || run != weak->runNumber)
            return;
        AppDelegate& d = *weak;
        d.isAutoProcessing = false;
        d.lastChangeCount = d.desktop.pasteboard.changeCount();
        switch (taken.outcome) {
        case ReplaceSelection::Taken::selection:
            then(taken.text);
            return;
        case ReplaceSelection::Taken::nothingSelected:
            then(std::nullopt);
            return;
        case ReplaceSelection::Taken::keysHeld:
            nuvrel::logLine(QStringLiteral("Keys still held: nothing was taken"));
            d.showNotification(QStringLiteral("Keys Still Held"),
                               QStringLiteral("Let go of the shortcut's keys, then press it "
                                              "again."));
            return;
        case ReplaceSelection::Taken::cancelled:
            return;
        }
    });
}

void AppDelegate::runProcessing(const std::optional<Prompt>& prompt,
                                const std::optional<QString>& selectedText) {
    if (reviewAnswers() && !selectedText) {
        reviewClipboardText(prompt, false);
        return;
    }
    if (isAutoProcessing) {
        showNotification(QStringLiteral("Processing in Progress"),
                         QStringLiteral("Please wait for the current processing to complete"));
        return;
    }
    isAutoProcessing = true;
    nuvrel::traceStep("run-start");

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
    // An endpoint, model or prompt still being typed in the settings window
    // is what this run uses; and the key of the endpoint in force now, and
    // no other, goes with it.
    flushPendingTextSettings();
    const QString account = settings.apiKeyAccount();
    const auto keyCame = [wait](const CredentialStore::ReadResult& stored) {
        nuvrel::traceStep("key-in");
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
    const auto askKeyring = [weak = QPointer<AppDelegate>(this), keyCame, account] {
        if (!weak)
            return;
        weak->flushPendingSettings();
        weak->desktop.credentials.readAsync(account, keyCame);
    };
    Pasteboard& pasteboard = desktop.pasteboard;
    // At once for a key the keyring hands over without a prompt. Otherwise,
    // when the clipboard's owner offers text, before the text comes over,
    // which for a long one takes a while; else once it is in.
    enum class Ask { withoutPrompt, beforeText, onceTextIn };
    const Ask ask = !hasPendingSettings()                       ? Ask::withoutPrompt
                    : selectedText || pasteboard.offersString() ? Ask::beforeText
                                                                : Ask::onceTextIn;
    nuvrel::traceStep("key-asked");
    if (ask == Ask::withoutPrompt) {
        desktop.credentials.readAsyncWithoutPrompt(
            account, [weak = QPointer<AppDelegate>(this), wait, keyCame,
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
    const std::optional<QString> clipboardText = selectedText ? selectedText : pasteboard.string();
    // Never the program's own earlier answer, left on a clipboard that did
    // not see the user's newer copy.
    const bool stale = !selectedText && clipboardText && pasteboard.holdsStaleOwnWrite();
    if (!clipboardText || clipboardText->isEmpty() || stale) {
        wait->abandoned = true;
        isAutoProcessing = false;
        if (stale) {
            nuvrel::logLine(QStringLiteral("The clipboard still holds Nuvrel's own text"));
            showNotification(QStringLiteral("Error"),
                             QStringLiteral("The clipboard still holds Nuvrel's last text. Copy "
                                            "the text to process again."));
            return;
        }
        // The notification may be switched off or never shown: the log
        // still says why nothing happened.
        nuvrel::logLine(clipboardText
                            ? QStringLiteral("Nothing to process: the clipboard text is empty")
                            : QStringLiteral("Nothing to process: the clipboard holds no "
                                             "text, or its owner did not hand it over"));
        showNotification(QStringLiteral("Error"),
                         QStringLiteral("Clipboard does not contain text"));
        return;
    }
    const QString text = *clipboardText;
    nuvrel::traceStep("text-in");
    wait->textIn = true;
    if (ask == Ask::onceTextIn || wait->askOnceTextIn)
        askKeyring();
    const LLMProvider provider = currentProvider();

    runClipboardChangeCount = pasteboard.changeCount();
    // Kept in every format while the request runs, so that the answer's
    // Restore brings back an image or file list the text came with. A
    // selection's run keeps the clipboard where the selection was taken.
    if (!selectedText) {
        runSnapshot = std::make_shared<PendingSnapshot>();
        pasteboard.takeSnapshot(
            [pending = runSnapshot](const ClipboardSnapshot& taken) { pending->arrived(taken); });
    }
    const QString providerName = provider.rawValue();

    // A prompt's own shortcut names its prompt wherever the run reports.
    const QString promptNote =
        prompt ? QStringLiteral(" using \"") + prompt->name + QStringLiteral("\"") : QString();
    // A password copied on purpose may be processed, but not logged.
    nuvrel::logLine(QStringLiteral("Processing with ") + providerName + promptNote +
                    QStringLiteral(": ") +
                    (!selectedText && pasteboard.isMarkedSecret() ? QStringLiteral("[secret]...")
                                                                  : nuvrel::userTextExcerpt(text)));

    QString savedTitle = defaultProcessTitle;
    if (statusItem && statusItem->hasMenu() && !statusItem->menu().items.empty())
        savedTitle = statusItem->menu().items.front().title;
    const quint64 run = ++runNumber;
    wait->run = run;
    selectionRun = selectedText ? run : 0;

    // What the user had chosen when asking counts, whatever changes while
    // the keyring is asked.
    ProcessingSettings snapshot = makeProcessingSettings(QString());
    // The prompt's text for this run only; the selection stays as it is.
    if (prompt)
        snapshot.selectedPromptId = prompt->idText();
    snapshot.textIsSecret = pasteboard.isMarkedSecret();

    // The keyring may wait for its unlock prompt for minutes. Nothing waits
    // here meanwhile: the menu, shortcuts and commands keep working, and
    // the busy flag turns a second request away. The key is read anew for
    // every run, so one changed with secret-tool is the one used.
    wait->send = [weak = QPointer<AppDelegate>(this), snapshot, text, savedTitle, account,
                  board = &pasteboard, run, sending = wait->sending,
                  endedAtOnce =
                      wait->endedAtOnce](const CredentialStore::ReadResult& stored) mutable {
        // A run cancelled while the keyring was asked sends nothing.
        if (!weak || run != weak->runNumber)
            return;
        snapshot.apiKey = weak->settings.apiKeyFrom(stored, account);
        auto completion = [weak, queue = &weak->desktop.mainQueue, savedTitle, board, run, sending,
                           endedAtOnce](const ProviderOutcome& outcome) {
            if (*sending)
                *endedAtOnce = true;
            scheduleDelivery(weak, *queue, outcome, savedTitle, board, run);
        };
        *sending = true;
        weak->providerClient->sendToProvider(text, snapshot, std::move(completion));
        *sending = false;
        nuvrel::traceStep("request-handed-to-qt");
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
    nuvrel::traceStep("feedback-shown");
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
    // Whatever step of a selection's run is under way stops, and the user's
    // clipboard is put back where it had been changed.
    if (selectionReplacer)
        selectionReplacer->cancel();
    selectionRun = 0;
    lastChangeCount = desktop.pasteboard.changeCount();
    isAutoProcessing = false;
    runSnapshot.reset();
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
    // What is on the clipboard now is kept the same way, for the swap back.
    desktop.pasteboard.takeSnapshot([weak = QPointer<AppDelegate>(this)](
                                        const ClipboardSnapshot& replaced) {
        if (!weak || !weak->previousClipboard)
            return;
        AppDelegate& d = *weak;
        const ClipboardSnapshot previous = *std::exchange(d.previousClipboard, std::nullopt);
        Pasteboard& pasteboard = d.desktop.pasteboard;
        pasteboard.setSnapshot(previous);
        // The program's own write: auto mode does not announce it.
        d.lastChangeCount = pasteboard.changeCount();
        if (previous.text() && !pasteboard.holdsWrite(*previous.text())) {
            // Kept for another try; nothing was swapped.
            d.previousClipboard = previous;
            nuvrel::logLine(QStringLiteral("The previous text could not be put on the clipboard."));
            d.showNotification(
                QStringLiteral("Error"),
                QStringLiteral("The previous text could not be put on the clipboard."));
            return;
        }
        d.lastClipboardText = previous.text();
        // One level, swapped: a second restore brings the answer back.
        if (replaced.hasContent())
            d.previousClipboard = replaced;
        nuvrel::logLine(QStringLiteral("Clipboard restored"));
        d.showNotification(QStringLiteral("Clipboard Restored"),
                           QStringLiteral("Your previous text is back on the clipboard."));
        d.setupMenu();
    });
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
