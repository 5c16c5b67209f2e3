#include "processing/replace_selection.h"

#include "core/replace_rules.h"

#include <QPointer>

#include <utility>

namespace {

// Something no one copies, so that any copy after it is the window's; marked
// as a password so that clipboard managers leave it out of their history.
ClipboardSnapshot sentinel() {
    ClipboardSnapshot s = ClipboardSnapshot::ofText(QString());
    s.formats.append({QStringLiteral("x-kde-passwordManagerHint"), "secret"});
    return s;
}

} // namespace

ReplaceSelection::ReplaceSelection(KeySender& keys, Pasteboard& pasteboard, QObject* parent)
    : QObject(parent), keys(keys), pasteboard(pasteboard) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
}

void ReplaceSelection::after(ms delay, std::function<void()> step) {
    timer.disconnect();
    connect(&timer, &QTimer::timeout, this, [step = std::move(step)] { step(); });
    timer.start(delay);
}

void ReplaceSelection::wrote() {
    ownCount = pasteboard.changeCount();
    if (ownWrite)
        ownWrite();
}

void ReplaceSelection::putBack(const ClipboardSnapshot& snapshot, qint64 count) {
    // A copy the user made meanwhile wins.
    if (pasteboard.changeCount() != count)
        return;
    pasteboard.setSnapshot(snapshot);
    wrote();
    keptCount = pasteboard.changeCount();
    kept = snapshot;
}

// ---- Taking the selection ----

void ReplaceSelection::take(std::function<void(const Selection&)> done) {
    cancel();
    ++generation;
    busy = true;
    takeDone = std::move(done);
    kept.reset();
    ownOnClipboard = false;
    window = {};
    terminal = false;
    released = false;
    clock.start();
    // The clipboard is read while the user lets go of the keys: off the way
    // from the release to the copy.
    keepClipboard();
    waitForRelease();
}

void ReplaceSelection::waitForRelease() {
    // A copy sent while a modifier of the shortcut is still down, or while
    // the shortcut's own grab holds the keyboard, copies nothing. Keys the
    // user holds are never released for them.
    if (keys.anyKeyDown()) {
        if (ms(clock.elapsed()) >= bounds.releaseLimit) {
            finishTake({Taken::keysHeld, {}});
            return;
        }
        after(bounds.releasePoll, [this] { waitForRelease(); });
        return;
    }
    after(bounds.releaseSettle, [this] {
        window = keys.activeWindow();
        terminal = nuvrel::isTerminalWindowClass(window.windowClass);
        released = true;
        if (kept)
            copySelection();
    });
}

void ReplaceSelection::keepClipboard() {
    const quint64 step = generation;
    const qint64 count = pasteboard.changeCount();
    pasteboard.takeSnapshot([this, step, count](const ClipboardSnapshot& snapshot) {
        if (step != generation)
            return;
        kept = snapshot;
        keptCount = count;
        if (released)
            copySelection();
    });
}

void ReplaceSelection::copySelection() {
    if (terminal) {
        // Ctrl+C would interrupt the program running in the terminal; what
        // is selected there is the PRIMARY selection anyway.
        const std::optional<QString> text = pasteboard.selectionString();
        finishTake(text && !text->isEmpty() ? Selection{Taken::selection, *text}
                                            : Selection{Taken::nothingSelected, {}});
        return;
    }
    if (pasteboard.changeCount() != keptCount) {
        // Someone copied while the clipboard was being read: keep that.
        kept.reset();
        keepClipboard();
        return;
    }
    pasteboard.setSnapshot(sentinel());
    wrote();
    ownOnClipboard = true;
    copyResent = false;
    clock.start();
    const quint64 step = generation;
    keys.sendCombination(QKeyCombination(Qt::ControlModifier, Qt::Key_C));
    if (step == generation) // not cancelled meanwhile
        after(bounds.copyPoll, [this] { pollCopy(); });
}

void ReplaceSelection::pollCopy() {
    if (pasteboard.changeCount() != ownCount) {
        // The window copied: its text, then the user's clipboard back. Only
        // the text is asked for, from a window that has just answered.
        ownOnClipboard = false;
        const qint64 copiedCount = pasteboard.changeCount();
        const std::optional<QString> text = pasteboard.string();
        putBack(*kept, copiedCount);
        finishTake(text && !text->isEmpty() ? Selection{Taken::selection, *text}
                                            : Selection{Taken::nothingSelected, {}});
        return;
    }
    const auto elapsed = ms(clock.elapsed());
    if (elapsed >= bounds.copyLimit) {
        // Nothing was selected: the sentinel goes, the clipboard comes back.
        putBack(*kept, ownCount);
        ownOnClipboard = false;
        finishTake({Taken::nothingSelected, {}});
        return;
    }
    // Some programs miss a copy sent the moment their window took the
    // keyboard back from a grab: once more.
    if (!copyResent && elapsed >= bounds.copyRetry) {
        copyResent = true;
        const quint64 step = generation;
        keys.sendCombination(QKeyCombination(Qt::ControlModifier, Qt::Key_C));
        if (step != generation)
            return;
    }
    after(bounds.copyPoll, [this] { pollCopy(); });
}

void ReplaceSelection::finishTake(const Selection& selection) {
    timer.stop();
    busy = false;
    ++generation;
    if (auto done = std::exchange(takeDone, nullptr))
        done(selection);
}

// ---- Pasting the answer ----

void ReplaceSelection::paste(const QString& answer, PasteDone done) {
    startPaste(answer, std::move(done));
    pasteInTarget();
}

void ReplaceSelection::pasteBack(const QString& answer, PasteDone done) {
    startPaste(answer, std::move(done));
    clock.start();
    keys.activate(window);
    waitForFocus();
}

void ReplaceSelection::startPaste(const QString& answer, PasteDone done) {
    cancel();
    ++generation;
    busy = true;
    pasteDone = std::move(done);
    pendingAnswer = answer;
}

void ReplaceSelection::waitForFocus() {
    if (keys.activeWindow() == window) {
        // The window may only now be told it has the keyboard.
        after(bounds.releaseSettle, [this] { pasteInTarget(); });
        return;
    }
    if (ms(clock.elapsed()) >= bounds.focusLimit) {
        pasteInTarget(); // finds the focus elsewhere, and sends nothing
        return;
    }
    after(bounds.focusPoll, [this] { waitForFocus(); });
}

void ReplaceSelection::pasteInTarget() {
    if (keys.activeWindow() != window) {
        finishPaste(Pasted::focusMoved, std::nullopt);
        return;
    }
    // What the answer replaces on the clipboard: what was kept, or a copy
    // the user made while the request ran.
    if (kept && pasteboard.changeCount() == keptCount) {
        offerAnswer(*kept);
        return;
    }
    const quint64 step = generation;
    pasteboard.takeSnapshot([this, step](const ClipboardSnapshot& user) {
        if (step == generation)
            offerAnswer(user);
    });
}

void ReplaceSelection::offerAnswer(const ClipboardSnapshot& user) {
    kept = user;
    const quint64 step = generation;
    // Only a fetch after the key counts: a clipboard manager may take the
    // answer the moment it is offered.
    auto keySent = std::make_shared<bool>(false);
    pasteboard.offerString(pendingAnswer, [self = QPointer<ReplaceSelection>(this), step, keySent] {
        if (!self || step != self->generation || !*keySent)
            return;
        ReplaceSelection* r = self.data();
        // Put back only once the window has the answer: before, it would
        // paste the user's clipboard instead.
        r->after(r->bounds.fetchGrace, [r] {
            r->putBack(*r->kept, r->ownCount);
            r->ownOnClipboard = false;
            r->finishPaste(Pasted::pasted, r->kept);
        });
    });
    wrote();
    ownOnClipboard = true;
    *keySent = true;
    const QKeyCombination pasteKey =
        terminal ? QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_V)
                 : QKeyCombination(Qt::ControlModifier, Qt::Key_V);
    const bool sent = keys.sendCombination(pasteKey);
    if (step != generation)
        return;
    if (!sent) {
        ownOnClipboard = false;
        finishPaste(Pasted::refused, user);
        return;
    }
    after(bounds.fetchLimit, [this] {
        ownOnClipboard = false;
        finishPaste(Pasted::notFetched, kept);
    });
}

void ReplaceSelection::finishPaste(Pasted outcome, const std::optional<ClipboardSnapshot>& user) {
    timer.stop();
    busy = false;
    ++generation;
    if (auto done = std::exchange(pasteDone, nullptr))
        done(outcome, user);
}

void ReplaceSelection::cancel() {
    if (!busy)
        return;
    timer.stop();
    ++generation;
    busy = false;
    if (ownOnClipboard && kept)
        putBack(*kept, ownCount);
    ownOnClipboard = false;
    if (auto done = std::exchange(takeDone, nullptr))
        done({Taken::cancelled, {}});
    if (auto done = std::exchange(pasteDone, nullptr))
        done(Pasted::cancelled, std::nullopt);
}
