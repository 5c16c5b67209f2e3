// The delegate's side of the review window: it opens the window, runs the
// window's requests as the program's one request in flight, and takes the
// answer the user chose to copy.

#include "core/log.h"
#include "core/run_texts.h"
#include "processing/replace_selection.h"
#include "review/review_window.h"
#include "shell/app_delegate.h"

#include <QLineEdit>
#include <QPointer>

#include <memory>

namespace {

const QString oneOffPromptName = QStringLiteral("One-off instruction");

// Runs one of the window's requests. `grown` and `done` reach the window on
// the main thread; `done` always comes, also for a run cancelled from the
// menu or the command line, so the window never waits for nothing.
void startReviewRequest(AppDelegate& d, const std::optional<Prompt>& prompt, const QString& text,
                        const std::optional<QString>& instruction,
                        std::function<void(const QString&)> grown,
                        std::function<void(const ProviderOutcome&)> done) {
    const auto cancelled = [] {
        return ProviderOutcome::failure({nuvrel::appErrorDomain,
                                         nuvrel::networkError::operationCanceled,
                                         QStringLiteral("Request cancelled")});
    };
    if (d.isAutoProcessing) {
        d.showNotification(QStringLiteral("Processing in Progress"),
                           QStringLiteral("Please wait for the current processing to complete"));
        done(ProviderOutcome::failure(
            {nuvrel::appErrorDomain, 409,
             QStringLiteral("Please wait for the current processing to complete")}));
        return;
    }
    d.isAutoProcessing = true;
    const quint64 run = ++d.runNumber;
    nuvrel::logLine(QStringLiteral("Processing with ") + d.currentProvider().rawValue() +
                    QStringLiteral(" for review: ") + nuvrel::userTextExcerpt(text));

    ProcessingSettings snapshot = d.makeProcessingSettings(QString());
    if (instruction) {
        // The instruction stands in for the prompt's text, inside the same
        // template and with the same language rules.
        const Prompt oneOff = Prompt::make(oneOffPromptName, *instruction);
        snapshot.prompts = {oneOff};
        snapshot.selectedPromptId = oneOff.idText();
    } else if (prompt) {
        snapshot.selectedPromptId = prompt->idText();
    }
    d.updateStatusIcon();
    d.setupMenu();

    QPointer<AppDelegate> weak(&d);
    auto finish = [weak, run, done](const ProviderOutcome& outcome) {
        if (weak && run == weak->runNumber) {
            weak->isAutoProcessing = false;
            weak->lastOperationSucceeded = outcome.succeeded();
            if (outcome.succeeded()) {
                nuvrel::logLine(nuvrel::answerLengthLine(*outcome.text));
                weak->recentAnswers.add(*outcome.text);
            } else {
                nuvrel::logLine(QStringLiteral("API ERROR: ") + outcome.error.description);
            }
            weak->setupMenu();
            weak->updateStatusIcon();
        }
        done(outcome);
    };
    d.flushPendingSettings();
    d.desktop.credentials.readAsync([weak, run, snapshot, text, grown, finish,
                                     cancelled](const CredentialStore::ReadResult& stored) mutable {
        if (!weak || run != weak->runNumber) {
            finish(cancelled());
            return;
        }
        snapshot.apiKey = weak->settings.apiKeyFrom(stored);
        MainQueue* queue = &weak->desktop.mainQueue;
        weak->providerClient->streamFromProvider(
            text, snapshot, grown, [queue, finish](const ProviderOutcome& outcome) {
                // Always after the pieces, and never inside the client's call.
                queue->async([finish, outcome] { finish(outcome); });
            });
    });
}

// The answer onto the clipboard, what it replaces kept in every format for
// Restore. `then` learns whether the clipboard took it.
void putOnClipboard(AppDelegate& d, const QString& answer, std::function<void(bool)> then = {}) {
    QPointer<AppDelegate> weak(&d);
    d.desktop.pasteboard.takeSnapshot([weak, answer, then](const ClipboardSnapshot& replaced) {
        if (!weak)
            return;
        Pasteboard& pasteboard = weak->desktop.pasteboard;
        pasteboard.setString(answer);
        // The program's own write: auto mode does not announce it.
        weak->lastChangeCount = pasteboard.changeCount();
        if (!pasteboard.holdsWrite(answer)) {
            nuvrel::logLine(
                QStringLiteral("CLIPBOARD ERROR: The answer could not be put on the clipboard."));
            weak->showNotification(QStringLiteral("Error"),
                                   QStringLiteral("The answer could not be put on the clipboard."));
            if (then)
                then(false);
            return;
        }
        weak->lastClipboardText = answer;
        weak->previousClipboard = replaced.hasContent() ? std::optional(replaced) : std::nullopt;
        nuvrel::logLine(QStringLiteral("Answer copied to the clipboard"));
        weak->setupMenu();
        if (then)
            then(true);
    });
}

void tellNotPasted(AppDelegate& d) {
    d.showNotification(QStringLiteral("Text Enhanced"),
                       QStringLiteral("Not pasted: press Ctrl+V to paste the answer."));
}

// "Replace": the keyboard back to the selection's window, and the answer
// over the selection. Where that cannot be done, the answer is left on the
// clipboard and the user is told so; nothing is lost.
void replaceWithAnswer(AppDelegate& d, const QString& answer) {
    if (!d.selectionReplacer || d.isAutoProcessing) {
        // Another run has the keyboard's steps or the clipboard now.
        putOnClipboard(d, answer, [weak = QPointer<AppDelegate>(&d)](bool written) {
            if (weak && written)
                tellNotPasted(*weak);
        });
        return;
    }
    // Busy while pasting: Cancel reaches the steps, and a second run waits.
    d.isAutoProcessing = true;
    const quint64 run = ++d.runNumber;
    using Pasted = ReplaceSelection::Pasted;
    d.selectionReplacer->pasteBack(answer, [weak = QPointer<AppDelegate>(&d), answer,
                                            run](Pasted pasted,
                                                 const std::optional<ClipboardSnapshot>& user) {
        // A cancel has wound the run up already.
        if (!weak || run != weak->runNumber || pasted == Pasted::cancelled)
            return;
        AppDelegate& d = *weak;
        d.isAutoProcessing = false;
        Pasteboard& pasteboard = d.desktop.pasteboard;
        d.lastChangeCount = pasteboard.changeCount();
        switch (pasted) {
        case Pasted::pasted:
            nuvrel::logLine(QStringLiteral("Answer pasted over the selection"));
            // The user's clipboard is back; Restore puts the answer there.
            d.lastClipboardText = user ? user->text() : std::nullopt;
            d.previousClipboard = ClipboardSnapshot::ofText(answer);
            break;
        case Pasted::focusMoved:
            nuvrel::logLine(QStringLiteral("Not pasted: another window has the keyboard"));
            putOnClipboard(d, answer, [weak](bool written) {
                if (weak && written)
                    tellNotPasted(*weak);
            });
            break;
        case Pasted::notFetched:
        case Pasted::refused:
            nuvrel::logLine(pasted == Pasted::refused
                                ? QStringLiteral("Not pasted: the desktop refused the keys")
                                : QStringLiteral("Not pasted: the window did not take it"));
            // The answer is on the clipboard already, offered for the paste.
            if (pasteboard.holdsWrite(answer)) {
                d.lastClipboardText = answer;
                d.previousClipboard =
                    user && user->hasContent() ? user : std::optional<ClipboardSnapshot>();
                tellNotPasted(d);
            } else {
                nuvrel::logLine(QStringLiteral(
                    "CLIPBOARD ERROR: The answer could not be put on the clipboard."));
                d.showNotification(QStringLiteral("Error"),
                                   QStringLiteral("The answer could not be put on the clipboard."));
            }
            break;
        case Pasted::cancelled:
            break;
        }
        d.setupMenu();
        d.updateStatusIcon();
    });
}

} // namespace

void AppDelegate::askNuvrel() {
    reviewSelection(std::nullopt, true);
}

void AppDelegate::reviewSelection(const std::optional<Prompt>& prompt, bool askFirst) {
    // An open window is brought forward as it is, and a run in flight turns
    // this one away, before any key is sent.
    if (reviewWindow || isAutoProcessing || !replaceSelection() || !desktop.keys.canSendKeys()) {
        reviewClipboardText(prompt, askFirst);
        return;
    }
    // Taken before the window opens and takes the keyboard.
    takeSelection([this, prompt, askFirst](const std::optional<QString>& selected) {
        if (selected)
            openReview(prompt, askFirst, *selected, true);
        else // the clipboard is the user's again: it is what gets reviewed
            reviewClipboardText(prompt, askFirst);
    });
}

void AppDelegate::reviewClipboardText(const std::optional<Prompt>& prompt, bool askFirst) {
    if (reviewWindow) {
        reviewWindow->show();
        reviewWindow->raise();
        reviewWindow->activateWindow();
        if (askFirst)
            reviewWindow->instructionField()->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (isAutoProcessing) {
        showNotification(QStringLiteral("Processing in Progress"),
                         QStringLiteral("Please wait for the current processing to complete"));
        return;
    }
    // Taken before the window opens and takes the focus.
    const std::optional<QString> text = desktop.pasteboard.string();
    if (!text || text->isEmpty()) {
        showNotification(QStringLiteral("Error"),
                         QStringLiteral("Clipboard does not contain text"));
        return;
    }
    openReview(prompt, askFirst, *text, false);
}

void AppDelegate::openReview(const std::optional<Prompt>& prompt, bool askFirst,
                             const QString& text, bool onSelection) {
    // Where the keyboard goes back to when the window closes.
    const KeySender::Window cameFrom =
        onSelection ? selectionReplacer->target() : desktop.keys.activeWindow();
    const LLMProvider provider = currentProvider();
    const QString model = customModel().isEmpty() ? nuvrel::defaultModel(provider) : customModel();
    const std::optional<Prompt> shown = prompt ? prompt : selectedPrompt();
    ReviewWindow::RunInfo info{shown ? shown->name : QString(), currentLanguage().rawValue(),
                               nuvrel::resolveModel(model, provider)};

    QPointer<AppDelegate> weak(this);
    ReviewActions actions;
    actions.start = [weak, prompt](const QString& t, const std::optional<QString>& instruction,
                                   std::function<void(const QString&)> grown,
                                   std::function<void(const ProviderOutcome&)> done) {
        if (weak)
            startReviewRequest(*weak, prompt, t, instruction, std::move(grown), std::move(done));
    };
    actions.cancel = [weak] {
        if (weak && weak->isAutoProcessing)
            weak->cancelRequest();
    };
    actions.copy = [weak](const QString& answer) {
        if (weak)
            putOnClipboard(*weak, answer);
    };
    if (onSelection) {
        actions.replace = [weak](const QString& answer) {
            if (weak)
                replaceWithAnswer(*weak, answer);
        };
    }
    actions.closed = [weak, cameFrom] {
        if (weak)
            weak->desktop.keys.activate(cameFrom);
    };
    actions.saveAsPrompt = [weak](const QString& instruction) {
        if (weak)
            weak->createPrompt(instruction);
    };

    reviewWindow = new ReviewWindow(text, info, std::move(actions));
    // The window never outlives the delegate that runs its requests.
    connect(this, &QObject::destroyed, reviewWindow.data(),
            [window = reviewWindow] { delete window.data(); });
    reviewWindow->adjustSize();
    reviewWindow->placeNearPointer();
    reviewWindow->show();
    reviewWindow->raise();
    reviewWindow->activateWindow();
    reviewWindow->begin(askFirst);
}

ReviewWindow* AppDelegate::openReviewWindow() const {
    return reviewWindow.data();
}

void AppDelegate::copyRecentAnswer(int index) {
    const QList<QString>& answers = recentAnswers.items();
    if (index < 0 || index >= answers.size())
        return;
    const QString answer = answers.at(index);
    Pasteboard& pasteboard = desktop.pasteboard;
    pasteboard.setString(answer);
    lastChangeCount = pasteboard.changeCount();
    lastClipboardText = answer;
    // The answer's text stays out of the log.
    nuvrel::logLine(QStringLiteral("Recent answer copied to the clipboard"));
}

void AppDelegate::clearRecentAnswers() {
    recentAnswers.clear();
    setupMenu();
}
