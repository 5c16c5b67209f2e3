#pragma once

#include "desktop/clipboard_snapshot.h"
#include "desktop/key_sender.h"
#include "desktop/pasteboard.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

// Takes the selection of the window the user works in and, once the answer
// is there, pastes it over that selection, leaving the user's clipboard as it
// was. Each step waits on the desktop, so each has its bound; nothing here
// blocks the event loop.
class ReplaceSelection : public QObject {
    Q_OBJECT
public:
    using ms = std::chrono::milliseconds;
    struct Bounds {
        // Waiting for the user to let go of the shortcut.
        ms releasePoll{10};
        ms releaseLimit{1500};
        // After the keys are up: the window takes the keyboard back from
        // the shortcut's grab. No copy was missed at 0 ms on Xvfb alone,
        // under openbox or under KWin; a window slower than this gets the
        // copy again at copyRetry.
        ms releaseSettle{10};
        // Waiting for the window to copy its selection.
        ms copyPoll{5};
        ms copyRetry{250};
        ms copyLimit{800};
        // Waiting for the window to fetch the answer after the paste key.
        ms fetchLimit{2000};
        ms fetchGrace{150};
        // Waiting for the window to have the keyboard back, after one of
        // the program's own windows had it.
        ms focusPoll{10};
        ms focusLimit{1000};
    };

    enum class Taken {
        selection,       // `text` holds it
        nothingSelected, // the clipboard is as it was
        keysHeld,        // the user did not let go in time
        cancelled,
    };
    struct Selection {
        Taken outcome = Taken::nothingSelected;
        QString text;
    };

    enum class Pasted {
        pasted,     // in the window, and the user's clipboard is back
        focusMoved, // another window has the keyboard; nothing was sent
        notFetched, // sent, but the window never took the answer
        refused,    // the desktop did not take the key
        cancelled,
    };
    // `userClipboard` is the user's clipboard: back on the clipboard after
    // `pasted`; replaced by the answer, which stays there, after `notFetched`
    // and `refused`. None after `focusMoved` (nothing was touched) and
    // `cancelled`.
    using PasteDone =
        std::function<void(Pasted, const std::optional<ClipboardSnapshot>& userClipboard)>;

    ReplaceSelection(KeySender& keys, Pasteboard& pasteboard, QObject* parent = nullptr);
    Bounds bounds;
    // Runs after each of this class's own clipboard writes, so that they are
    // never taken for a copy of the user's.
    std::function<void()> ownWrite;

    // Waits for the keys to be let go, notes the target window, keeps the
    // clipboard and copies the selection. `done` runs once.
    void take(std::function<void(const Selection&)> done);
    // Pastes `answer` over the selection taken last, in the same window.
    void paste(const QString& answer, PasteDone done);
    // The same for an answer the user saw in one of the program's windows
    // first: hands the keyboard back to the window the selection came from
    // and waits, within its bound, for it to have it. A window that does
    // not get it back is `focusMoved`.
    void pasteBack(const QString& answer, PasteDone done);
    // Stops whatever step runs; the user's clipboard is put back where this
    // class had changed it. The pending callback is told `cancelled`.
    void cancel();
    // Between the start of take() and its end, or of paste() and its end.
    bool isBusy() const { return busy; }

    const KeySender::Window& target() const { return window; }
    bool targetIsTerminal() const { return terminal; }

private:
    void waitForRelease();
    void keepClipboard();
    void copySelection();
    void pollCopy();
    void finishTake(const Selection& selection);
    void startPaste(const QString& answer, PasteDone done);
    void waitForFocus();
    void pasteInTarget();
    void offerAnswer(const ClipboardSnapshot& user);
    void finishPaste(Pasted outcome, const std::optional<ClipboardSnapshot>& user);
    // Puts `snapshot` back if the clipboard still holds this class's write.
    void putBack(const ClipboardSnapshot& snapshot, qint64 ownCount);
    void wrote();
    // Runs `step` after `delay` unless a newer step or a cancel came first.
    void after(ms delay, std::function<void()> step);

    KeySender& keys;
    Pasteboard& pasteboard;
    QTimer timer;
    QElapsedTimer clock;
    quint64 generation = 0;
    bool busy = false;

    KeySender::Window window;
    bool terminal = false;
    std::optional<ClipboardSnapshot> kept;
    qint64 keptCount = -1;       // the clipboard's count with `kept` on it
    qint64 ownCount = -1;        // the count after this class's last write
    bool ownOnClipboard = false; // a sentinel or an answer is on the clipboard
    bool copyResent = false;
    bool released = false; // the keys are up, and the target is known
    QString pendingAnswer;
    std::function<void(const Selection&)> takeDone;
    PasteDone pasteDone;
};
